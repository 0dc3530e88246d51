/*
 * Implements the TCP client socket over a non-blocking POSIX descriptor, driven by its owner
 * thread's event loop through the TEventSource hooks. SetActive(true) resolves the peer and starts
 * a connect; HasPendingEvent, PollFd and Dispatch then let the loop pick up the outcome and later
 * readability, turning them into OnConnect, OnError, OnRead and OnDisconnect. ReceiveBuf and
 * SendBuf may run on any thread and report a lost connection themselves through ReportLoss. State,
 * descriptor and pending flags sit under the re-entrant lock_, which is released before any
 * handler runs; alive_ lets code notice that a handler has destroyed the object.
 */
#include "platform/client_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plix {
namespace {

constexpr int kHostNotFound = 11001;
constexpr int kAddressNotAvailable = 10049;

// The peer's address, or a socket error code.
int ResolveIPv4(const std::string& address, const std::string& host, in_addr& out) {
  // A numeric address takes precedence over the host name; text inet_pton cannot read gives the
  // host-not-found code, not a separate one.
  if (!address.empty()) return inet_pton(AF_INET, address.c_str(), &out) == 1 ? 0 : kHostNotFound;
  if (host.empty()) return kHostNotFound;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return kHostNotFound;
  // Only the first IPv4 result is used; the rest of the list is freed unread.
  out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return 0;
}

int PendingSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // When SO_ERROR itself cannot be read, the getsockopt errno stands in for the connection's
  // error.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

// errno values without a listed case are offset by 10000, so an errno of 2 becomes 10002; 0 stays
// 0, meaning no error.
int SocketErrorCode(int err) {
  switch (err) {
    case 0: return 0;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case EACCES:
    case EPERM: return 10013;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case ECONNRESET:
    case EPIPE: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10000 + err;
  }
}

// Registering in the constructor ties the socket to the creating thread; owner_ is kept so the
// destructor and StartConnect can reach that thread's queue.
TClientSocket::TClientSocket() : owner_(detail::WatchSource(this)), alive_(std::make_shared<int>(0)) {}

TClientSocket::~TClientSocket() {
  // Leaving the watch set first keeps the event loop from calling Dispatch on a half-destroyed
  // object.
  detail::UnwatchSource(owner_, this);
  TCriticalSectionGuard guard(lock_);
  CloseLocked();
}

void TClientSocket::SetAddress(std::string address) { address_ = std::move(address); }
void TClientSocket::SetHost(std::string host) { host_ = std::move(host); }
void TClientSocket::SetPort(int port) { port_ = port; }

void TClientSocket::SetActive(bool active) {
  if (active) {
    StartConnect();
    return;
  }
  bool wasConnected;
  {
    TCriticalSectionGuard guard(lock_);
    wasConnected = CloseLocked();
  }
  // OnDisconnect runs after the lock is dropped, and only for a connection that had reached
  // kConnected, so cancelling a pending connect raises nothing.
  if (wasConnected && OnDisconnect) OnDisconnect(*this);
}

void TClientSocket::StartConnect() {
  {
    TCriticalSectionGuard guard(lock_);
    // A quick check so an already connecting or connected socket skips name resolution.
    if (state_ != TState::kIdle) return;
  }
  in_addr peer{};
  int error = ResolveIPv4(address_, host_, peer);  // may block: no lock held
  if (error == 0 && (port_ <= 0 || port_ > 65535)) error = kAddressNotAvailable;
  {
    TCriticalSectionGuard guard(lock_);
    // Checked again because the lock was released during resolution and another thread may have
    // started a connect meanwhile.
    if (state_ != TState::kIdle) return;
    state_ = TState::kConnecting;
    // Cleared per connection so the new connection's loss can be reported once.
    loss_reported_ = false;
    if (error == 0) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd_ < 0) {
        error = SocketErrorCode(errno);
      } else {
        // Requests go out as a length prefix and a body in separate sends:
        // without this the second send would wait for the first one's ACK.
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr = peer;
        // A connect that completes at once produces no POLLOUT wake-up to rely on, so the flag
        // makes HasPendingEvent report it on the next pump.
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          pending_connect_ = true;
        } else if (errno != EINPROGRESS) {
          error = SocketErrorCode(errno);
        }
      }
    }
    // Every failure before or during connect stays in kConnecting with pending_error_ set, so it
    // reaches OnError on the owner thread rather than from this call.
    if (error != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      pending_error_ = error;
    }
  }
  // The owner may be asleep in poll with an old watch set; waking it makes it collect this
  // socket's new descriptor or pending event.
  detail::WakeThread(owner_);
}

bool TClientSocket::HasPendingEvent() {
  TCriticalSectionGuard guard(lock_);
  return state_ == TState::kConnecting && (pending_error_ != 0 || pending_connect_);
}

int TClientSocket::PollFd(short& events) {
  TCriticalSectionGuard guard(lock_);
  switch (state_) {
    case TState::kConnecting:
      // A connect that failed before a descriptor existed has nothing to poll; its pending_error_
      // is found through HasPendingEvent instead.
      if (fd_ < 0) return kNoFd;
      events = POLLOUT;
      return fd_;
    case TState::kConnected:
      // A detached read handler watches nothing (a blocking reader has the
      // socket); it may be attached again from another thread.
      if (!OnRead) return kRecheckFd;
      events = POLLIN | POLLRDHUP;
      return fd_;
    case TState::kIdle:
      break;
  }
  return kNoFd;
}

void TClientSocket::Dispatch(short revents) {
  enum class TAction { kNone, kConnected, kConnectFailed, kRead, kLoss };
  TAction action = TAction::kNone;
  int code = 0;
  std::function<void(TClientSocket&)> onRead;
  bool peerClosing = false;
  {
    TCriticalSectionGuard guard(lock_);
    if (state_ == TState::kConnecting) {
      if (pending_error_ != 0) {
        code = pending_error_;
        CloseLocked();
        action = TAction::kConnectFailed;
      } else if (pending_connect_ || (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        pending_connect_ = false;
        code = SocketErrorCode(PendingSocketError(fd_));
        if (code == 0) {
          state_ = TState::kConnected;
          active_.store(true, std::memory_order_release);
          action = TAction::kConnected;
        } else {
          CloseLocked();
          action = TAction::kConnectFailed;
        }
      }
    } else if (state_ == TState::kConnected) {
      // POLLERR is tested before POLLIN so a failed connection is reported even when data is also
      // readable.
      if ((revents & POLLERR) != 0) {
        code = SocketErrorCode(PendingSocketError(fd_));
        action = TAction::kLoss;
      } else if ((revents & POLLIN) != 0) {
        // The handler is copied under the lock because another thread may replace OnRead while
        // holding Lock(); the copy is called after the lock is released.
        onRead = OnRead;
        peerClosing = (revents & POLLRDHUP) != 0;
        action = TAction::kRead;
      } else if ((revents & POLLHUP) != 0) {
        action = TAction::kLoss;
      }
    }
  }

  switch (action) {
    case TAction::kNone:
      return;
    case TAction::kConnected:
      if (OnConnect) OnConnect(*this);
      return;
    case TAction::kConnectFailed:
      ReportConnectError(code);
      return;
    case TAction::kLoss:
      ReportLoss(code);
      return;
    case TAction::kRead:
      break;
  }
  std::weak_ptr<int> alive = alive_;
  if (onRead) {
    onRead(*this);
    // The read handler may have destroyed the socket; nothing of it is touched after that.
    if (alive.expired()) return;
  }
  if (!peerClosing) return;
  // The peer has closed its side: once everything it sent has been read, the
  // connection is gone, even when the read handler never reads to the end.
  bool closed = false;
  {
    TCriticalSectionGuard guard(lock_);
    if (state_ == TState::kConnected) {
      char byte;
      // A zero-byte peek means the peer's close is the only thing left, while data still unread
      // keeps the connection alive for the next OnRead.
      closed = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
  }
  if (closed) ReportLoss(0);
}

void TClientSocket::ReportConnectError(int code) {
  // A copy the OnError handler can clear to 0 to suppress the exception.
  int errorCode = code;
  if (OnError) OnError(*this, errorCode);
  RaiseIfSet(errorCode, "connect");
}

void TClientSocket::ReportLoss(int code) {
  {
    TCriticalSectionGuard guard(lock_);
    // Only the first report for a connection goes on, so a failing send and a later poll event
    // cannot both raise OnError and OnDisconnect.
    if (state_ != TState::kConnected || loss_reported_) return;
    loss_reported_ = true;
  }
  std::weak_ptr<int> alive = alive_;
  int errorCode = code;
  // An orderly close (code 0) skips OnError and only leads to OnDisconnect.
  if (errorCode != 0 && OnError) {
    OnError(*this, errorCode);
    if (alive.expired()) {
      // RaiseIfSet is static, so it can still run after the handler freed the socket.
      RaiseIfSet(errorCode, "recv/send");
      return;
    }
  }
  bool wasConnected;
  {
    TCriticalSectionGuard guard(lock_);
    // If the OnError handler already closed the socket, CloseLocked sees kIdle and returns false,
    // so OnDisconnect is not run twice.
    wasConnected = CloseLocked();
  }
  if (wasConnected && OnDisconnect) {
    OnDisconnect(*this);
  }
  RaiseIfSet(errorCode, "recv/send");
}

bool TClientSocket::CloseLocked() {
  const bool wasConnected = state_ == TState::kConnected;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  state_ = TState::kIdle;
  pending_error_ = 0;
  pending_connect_ = false;
  // Cleared on every close, including failed connects, so Active() is true only between kConnected
  // and the next close.
  active_.store(false, std::memory_order_release);
  return wasConnected;
}

void TClientSocket::RaiseIfSet(int code, const char* operation) {
  if (code == 0) return;
  throw ESocketError("Socket error " + std::to_string(code) + " (" + operation + ")", code);
}

int TClientSocket::ReceiveBuf(void* buf, int count) {
  int lossCode;
  {
    TCriticalSectionGuard guard(lock_);
    if (state_ != TState::kConnected || count <= 0) return 0;
    const ssize_t n = recv(fd_, buf, static_cast<size_t>(count), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    // EINTR is treated like an empty buffer: the caller gets -1 and may try again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    // recv returning 0 is the peer's orderly close, reported as a loss with code 0, so only
    // OnDisconnect follows.
    lossCode = n == 0 ? 0 : SocketErrorCode(errno);
  }
  ReportLoss(lossCode);
  return 0;
}

int TClientSocket::SendBuf(const void* buf, int count) {
  int lossCode;
  {
    TCriticalSectionGuard guard(lock_);
    if (state_ != TState::kConnected || count <= 0) return 0;
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, mapped to 10054, instead of
    // raising SIGPIPE.
    const ssize_t n = send(fd_, buf, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    lossCode = SocketErrorCode(errno);
  }
  ReportLoss(lossCode);
  return 0;
}

bool TClientSocket::WaitReadable(int ms) {
  int fd;
  {
    TCriticalSectionGuard guard(lock_);
    // Returning true at once keeps callers from sleeping on a socket that will never become
    // readable.
    if (state_ != TState::kConnected) return true;
    fd = fd_;
  }
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  // A timeout (0) or a poll error (-1) both give false.
  return poll(&p, 1, ms) > 0;
}

}  // namespace plix
