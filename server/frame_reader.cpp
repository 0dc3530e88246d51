/*
 * Buffers received bytes in a vector and hands out length-prefixed payloads from start_; bytes
 * already handed out stay in front until Append compacts them or the buffer drains completely.
 */
#include "server/frame_reader.h"

#include <cstring>

namespace plix::server {

void TFrameReader::Append(const void* data, size_t count) {
  if (bad_ || count == 0) return;
  // Drop what was already handed out before growing the buffer.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + count);
}

namespace {
int32_t LengthAt(const uint8_t* p) {
  // Lengths of 0x80000000 and above come out negative here and so fail the <= 4 check.
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
}  // namespace

bool TFrameReader::Ready() const {
  if (bad_) return true;
  size_t avail = buffer_.size() - start_;
  if (avail < 4) return false;
  int32_t length = LengthAt(buffer_.data() + start_);
  // A bad length also counts as ready, so the caller goes on to call Next and learns of it there.
  return length <= 4 || int64_t(length) - 4 > max_payload_ || avail >= size_t(length);
}

TFrameReader::TResult TFrameReader::Next(std::string& payload) {
  if (bad_) return TResult::kBadLength;
  size_t avail = buffer_.size() - start_;
  if (avail < 4) return TResult::kNeedMore;
  const uint8_t* p = buffer_.data() + start_;
  int32_t length = LengthAt(p);
  // The subtraction is done in int64_t so it cannot overflow; on failure the whole buffer is
  // dropped and the reader stays bad.
  if (length <= 4 || int64_t(length) - 4 > max_payload_) {
    bad_ = true;
    buffer_.clear();
    start_ = 0;
    return TResult::kBadLength;
  }
  // Bytes 0A 00 00 00 followed by 6 more give a length of 10 and a 6-byte payload.
  size_t size = static_cast<size_t>(length) - 4;
  if (avail - 4 < size) return TResult::kNeedMore;
  payload.assign(reinterpret_cast<const char*>(p + 4), size);
  start_ += 4 + size;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return TResult::kPayload;
}

}  // namespace plix::server
