/*
 * Provides the server's socket helpers. TFd owns one descriptor, passing it on with Release and
 * closing the old one in Reset. ListenTcp resolves the host, tries IPv4 addresses before the
 * others until one binds and listens, and returns it non-blocking; LocalPort and PeerAddress read
 * addresses back from a socket.
 */
#include "server/socket_io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/exception.h"

namespace plix::server {

TFd& TFd::operator=(TFd&& other) noexcept {
  // The self-move check keeps Reset from closing the descriptor it is about to keep.
  if (this != &other) Reset(other.Release());
  return *this;
}

int TFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void TFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  // Close-on-exec is a descriptor flag, set apart from the O_NONBLOCK status flag.
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

TFd ListenTcp(const std::string& host, uint16_t port) {
  auto fail = [&](const std::string& reason) {
    return Exception("Cannot listen on " + host + ":" + std::to_string(port) + ": " + reason);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  // An empty host passes null, which with AI_PASSIVE gives the wildcard address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) throw fail(::gai_strerror(rc));
  // IPv4 first: a name such as "localhost" then listens where IPv4 clients look.
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) candidates.push_back(ai);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
    if (ai->ai_family != AF_INET) candidates.push_back(ai);
  // Holds the error of the last failed candidate, which the raised message reports.
  std::string reason = "no usable address";
  TFd result;
  for (addrinfo* ai : candidates) {
    // Stops at the first address that binds and listens.
    if (result.Valid()) break;
    TFd fd(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!fd.Valid()) {
      reason = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0 ||
        !SetNonBlocking(fd.Get())) {
      reason = std::strerror(errno);
      // The TFd closes the socket as the iteration ends.
      continue;
    }
    result = std::move(fd);
  }
  ::freeaddrinfo(list);
  if (!result.Valid()) throw fail(reason);
  return result;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // 0 on failure or for a family other than IPv4 and IPv6.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[NI_MAXHOST];
  // NI_NUMERICHOST yields the numeric form without a name lookup.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return text;
}

}  // namespace plix::server
