/*
 * Test-side TCP endpoints on 127.0.0.1. BindLoopback binds an ephemeral port. TLoopbackListener
 * listens on that port, while UnusedPort releases it at once. The free helpers move whole buffers
 * over the sockets that Accept returns. Socket and bind failures throw std::runtime_error; send
 * failures throw, while receive failures return false.
 */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace plix::testing {

namespace {

// The address keeps port 0, so the kernel picks a free port, and getsockname reads the chosen port
// back into port.
int BindLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

TLoopbackListener::TLoopbackListener(int rcvbuf) {
  fd_ = BindLoopback(port_);
  // Set before listen so that accepted sockets start with it.
  if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (listen(fd_, 8) != 0) throw std::runtime_error("listen");
}

TLoopbackListener::~TLoopbackListener() { CloseFd(fd_); }

// Polls first so a test never blocks forever; -1 on time-out or poll error, otherwise whatever
// accept4 returns.
int TLoopbackListener::Accept(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int TLoopbackListener::UnusedPort() {
  int port = 0;
  CloseFd(BindLoopback(port));
  return port;
}

void SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

bool RecvAll(int fd, void* data, size_t size, int timeoutMs) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    pollfd pf{fd, POLLIN, 0};
    // The time-out applies to each poll, not to the whole read, so a slow trickle may take longer
    // than timeoutMs in total.
    if (poll(&pf, 1, timeoutMs) <= 0) return false;
    ssize_t n = recv(fd, p, size, 0);
    // recv returns 0 when the peer has closed.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void CloseFd(int fd) {
  if (fd >= 0) close(fd);
}

std::vector<uint8_t> Packet(const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size() + 4);
  std::vector<uint8_t> b(payload.size() + 4);
  // For payload "abc", n is 7, giving the bytes 07 00 00 00 followed by a, b, c.
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(n >> (8 * i));
  if (!payload.empty()) std::memcpy(b.data() + 4, payload.data(), payload.size());
  return b;
}

}  // namespace plix::testing
