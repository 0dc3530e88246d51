// The network baseline of the benchmarks: a blocking TCP ping-pong over
// loopback with plain sockets, so that a protocol figure can be given as a
// ratio to what the kernel alone costs in the same run.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

namespace plix::bench {

// Sends or receives exactly size bytes; throws when the peer is gone.
inline void ExactIo(int fd, void* data, size_t size, bool write) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = write ? ::send(fd, p, size, MSG_NOSIGNAL) : ::recv(fd, p, size, 0);
    if (n <= 0) throw std::runtime_error("ping-pong peer closed");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

inline void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// requestBytes out, replyBytes back, per RoundTrip; the peer is a thread.
class TPingPong {
 public:
  TPingPong(size_t requestBytes, size_t replyBytes) : in_(requestBytes, 'q'), out_(replyBytes) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener_, 1);
    peer_ = std::thread([this, replyBytes] {
      int fd = accept(listener_, nullptr, nullptr);
      NoDelay(fd);
      std::vector<char> in(in_.size()), out(replyBytes, 'r');
      try {
        for (;;) {
          ExactIo(fd, in.data(), in.size(), false);
          ExactIo(fd, out.data(), out.size(), true);
        }
      } catch (const std::exception&) {
      }
      close(fd);
    });
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    NoDelay(fd_);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("ping-pong connect failed");
  }
  ~TPingPong() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    peer_.join();
    close(listener_);
  }
  TPingPong(const TPingPong&) = delete;
  TPingPong& operator=(const TPingPong&) = delete;

  void RoundTrip() {
    ExactIo(fd_, in_.data(), in_.size(), true);
    ExactIo(fd_, out_.data(), out_.size(), false);
  }

 private:
  int listener_ = -1;
  int fd_ = -1;
  std::vector<char> in_, out_;
  std::thread peer_;
};

}  // namespace plix::bench
