/*
 * Buffers one client's socket traffic: ReadAvailable feeds received bytes into the frame reader,
 * and Queue collects outgoing bytes that Flush sends from out_start_ onward, so a partly sent
 * buffer is resumed without copying.
 */
#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace plix::server {

TConnection::TConnection(int id, TFd fd, int64_t maxPayload, size_t maxOpenFiles)
    : id_(id), fd_(std::move(fd)), peer_(PeerAddress(fd_.Get())), reader_(maxPayload), files_(maxOpenFiles) {}

bool TConnection::ReadAvailable(size_t budget) {
  char buffer[65536];
  size_t total = 0;
  // The budget is checked only between recv calls, so one call can read up to 65535 bytes past it.
  while (total < budget) {
    ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      reader_.Append(buffer, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN ends the read with the connection still usable; any other error fails it.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

void TConnection::Queue(std::string_view bytes) {
  if (out_start_ > 0 && out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
  }
  out_.append(bytes);
}

bool TConnection::Flush() {
  while (out_start_ < out_.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_.Get(), out_.data() + out_start_, out_.size() - out_start_, MSG_NOSIGNAL);
    if (n > 0) {
      out_start_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
  } else if (out_start_ > (1u << 20) && out_start_ > out_.size() / 2) {
    out_.erase(0, out_start_);
    out_start_ = 0;
  }
  return true;
}

}  // namespace plix::server
