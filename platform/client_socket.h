// The event-driven TCP client socket.
//
// A socket belongs to the thread that creates it. Its connect, read, error and
// disconnect events run on that thread, and only while it pumps its queue
// (platform/event_loop.h). Receive and send never block.
//
// Error codes are the classic Windows socket numbers:
//   10035 would block (EAGAIN)      10061 connection refused (ECONNREFUSED)
//   10060 timed out (ETIMEDOUT)     10054 reset by peer (ECONNRESET, EPIPE)
//   10051 network unreachable       10065 host unreachable
//   10053 connection aborted        10049 address not available
//   10048 address in use            10013 access denied (EACCES, EPERM)
//   10050 network down              10056 already connected
//   11001 host name not found (also a malformed numeric address)
//   other errno values: 10000 + errno.
//
// Reporting rules:
//   - A connect attempt that fails (refused, unreachable, unresolvable name)
//     raises OnError with the code while the owner pumps; no disconnect event.
//   - A lost connection — the peer closed (orderly), or a receive or send
//     failed — is reported on the thread that notices it: on a failure first
//     OnError with the code while Active is still true (the handler may close
//     the socket itself); then, unless the handler closed it, the socket closes
//     (Active false) and OnDisconnect runs. OnDisconnect runs once per
//     connection, whichever way it ends.
//   - An OnError handler may clear the code to 0; a code left non-zero raises
//     ESocketError after the report (from the operation that noticed it, or
//     to the pump's uncaught-exception handler for events).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/critical_section.h"
#include "platform/event_loop.h"
#include "platform/exception.h"

namespace plix {

class ESocketError : public Exception {
 public:
  ESocketError(std::string message, int errorCode)
      : Exception(std::move(message)), error_code_(errorCode) {}
  int ErrorCode() const { return error_code_; }

 private:
  int error_code_;
};

// Maps an errno value to the socket error numbers above.
int SocketErrorCode(int err);

class TClientSocket : private detail::TEventSource {
 public:
  TClientSocket();
  // Closes without raising any event and leaves the owner's watch set.
  ~TClientSocket() override;
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  void SetAddress(std::string address);  // numeric IPv4 address
  void SetHost(std::string host);        // a name, resolved when connecting
  void SetPort(int port);
  const std::string& Address() const { return address_; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

  // True once connected until closed; a lock-free read from any thread.
  bool Active() const { return active_.load(std::memory_order_acquire); }
  // true: starts a non-blocking connect and returns at once (a host name is
  // resolved first, which may block briefly); the outcome arrives as OnConnect
  // or OnError while the owner pumps. The address wins over the host when both
  // are set. false: closes; on a connected socket OnDisconnect runs once,
  // synchronously; a pending connect is dropped silently.
  void SetActive(bool active);

  // Events; skipped when empty. OnRead repeats while data remains unread and
  // is not raised while empty. Change OnRead from a thread other than the
  // owner only while holding Lock().
  std::function<void(TClientSocket&)> OnConnect, OnDisconnect, OnRead;
  std::function<void(TClientSocket&, int& errorCode)> OnError;

  // Reads up to count bytes: the number read; -1 when nothing is waiting;
  // 0 when not connected or when the connection is gone (reported at once, see
  // above).
  int ReceiveBuf(void* buf, int count);
  // Sends up to count bytes: the number accepted (may be fewer than count);
  // -1 when the send would block; 0 when not connected or the connection is
  // gone (reported at once).
  int SendBuf(const void* buf, int count);

  // The socket's own re-entrant lock; ReceiveBuf and SendBuf take it too.
  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }

  // Waits up to ms milliseconds until data, the peer's close or an error is
  // pending; true at once when one is, or when the socket is not connected.
  bool WaitReadable(int ms);

 private:
  enum class TState { kIdle, kConnecting, kConnected };

  bool HasPendingEvent() override;
  int PollFd(short& events) override;
  void Dispatch(short revents) override;

  void StartConnect();
  void FinishConnect(int err);
  void ReportConnectError(int code);
  void ReportLoss(int code);
  bool CloseLocked();  // closes the descriptor; true when it was connected
  static void RaiseIfSet(int code, const char* operation);  // may run after a handler freed the socket

  std::string address_, host_;
  int port_ = 0;
  TCriticalSection lock_;
  std::atomic<bool> active_{false};
  TState state_ = TState::kIdle;  // guarded by lock_
  int fd_ = -1;                   // guarded by lock_
  int pending_error_ = 0;         // connect error waiting for the owner's pump
  bool pending_connect_ = false;  // connect finished at once; event waiting
  bool loss_reported_ = false;    // the loss of this connection is being reported
  std::thread::id owner_;
  std::shared_ptr<int> alive_;    // expires with the object (handler may free it)
};

}  // namespace plix
