/*
 * Implements the test client over one blocking loopback TCP socket. Sending adds the 4-byte
 * little-endian length prefix, which counts itself. Reading parses that prefix, then collects
 * exactly that many payload bytes, with each wait bounded by poll. Every read reports a timeout, a
 * closed connection or an error as nullopt, null or false rather than throwing. MakeRequest and
 * Encode build and serialize the TmList messages the tests send.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "message/framing.h"

namespace plix::testkit {

// If socket or connect fails, the constructor throws. A constructed client is therefore always
// connected.
TRawClient::TRawClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to the test server");
}

TRawClient::~TRawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void TRawClient::SendBytes(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a peer that has closed fail with an error instead of raising
    // SIGPIPE and killing the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed: what follows shows it
    done += static_cast<size_t>(n);
  }
}

void TRawClient::SendPayload(std::string_view payload) {
  // The length counts the prefix itself: a 3-byte payload is sent with n = 7.
  uint32_t n = static_cast<uint32_t>(payload.size() + 4);
  char prefix[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  std::string packet(prefix, 4);
  packet.append(payload);
  SendBytes(packet);
}

void TRawClient::Send(TmList& message) { SendPayload(Encode(message)); }

// The timeout applies to each poll, not to the whole read. A peer that keeps trickling bytes can
// therefore take longer than timeoutMs.
bool TRawClient::ReadExact(char* out, size_t count, int timeoutMs) {
  size_t done = 0;
  while (done < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t n = ::recv(fd_, out + done, count - done, 0);
    // A recv interrupted by a signal is retried; any other error, or 0 at end of stream, ends the
    // read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> TRawClient::ReadPayload(int timeoutMs) {
  unsigned char prefix[4];
  if (!ReadExact(reinterpret_cast<char*>(prefix), 4, timeoutMs)) return std::nullopt;
  uint32_t n = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 | uint32_t(prefix[3]) << 24;
  // A length below 4 cannot cover its own prefix. A length above 64 MiB is rejected before the
  // buffer is allocated.
  if (n < 4 || n > (64u << 20)) return std::nullopt;
  std::string payload(n - 4, '\0');
  if (!ReadExact(payload.data(), payload.size(), timeoutMs)) return std::nullopt;
  return payload;
}

std::unique_ptr<TmList> TRawClient::ReadMessage(int timeoutMs) {
  auto payload = ReadPayload(timeoutMs);
  if (!payload) return nullptr;
  auto message = std::make_unique<TmList>();
  // The stream reads from the payload's own bytes, so the payload must outlive LoadFromStream,
  // which it does here.
  TPlixBufferStream stream(payload->data(), false, false, static_cast<int64_t>(payload->size()));
  if (!message->LoadFromStream(stream)) return nullptr;
  return message;
}

std::unique_ptr<TmList> TRawClient::Call(TmList& request, int timeoutMs) {
  Send(request);
  return ReadMessage(timeoutMs);
}

// Bytes that arrive before the close are read and thrown away. Each arriving byte starts a new
// poll timeout, so a peer that keeps sending can hold this open past timeoutMs.
bool TRawClient::WaitClosed(int timeoutMs) {
  char byte;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    // A return of 0 is an orderly close, and an error such as a reset also counts as closed. EINTR
    // and EAGAIN just lead to another poll.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

std::unique_ptr<TmList> MakeRequest(int32_t id, std::string_view type) {
  auto message = std::make_unique<TmList>();
  // ID is added before TYPE, and the recorded-message test depends on that order.
  message->AddInteger("ID", id);
  message->AddString("TYPE", type);
  return message;
}

std::string Encode(TmList& message) {
  TMemoryStream stream;
  message.SaveToStream(stream);
  // The stream's bytes are copied into the returned string.
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

}  // namespace plix::testkit
