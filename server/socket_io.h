// Small POSIX socket helpers for the server: an owning file descriptor, a
// listening socket, and the numeric address of a peer.
#pragma once

#include <cstdint>
#include <string>

namespace plix::server {

// Owns one file descriptor and closes it on destruction.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& other) noexcept : fd_(other.Release()) {}
  TFd& operator=(TFd&& other) noexcept;
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a non-blocking TCP socket listening on host:port (port 0 picks a free
// port). The host is a numeric IPv4/IPv6 address or a name. Raises
// plix::Exception "Cannot listen on HOST:PORT: REASON" on failure.
TFd ListenTcp(const std::string& host, uint16_t port);

// The port a bound socket listens on.
uint16_t LocalPort(int fd);

// The numeric address of the connected peer ("127.0.0.1"), empty if unknown.
std::string PeerAddress(int fd);

// Makes a socket non-blocking (and close-on-exec); false on failure.
bool SetNonBlocking(int fd);

}  // namespace plix::server
