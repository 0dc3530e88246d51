// Cuts the byte flow of one server connection back into packet payloads.
//
// A packet is a 4-byte little-endian length N that counts itself, followed by
// N - 4 payload bytes. The reader buffers what it is fed and hands out every
// complete payload in arrival order. A length of 4 or less, or a payload
// longer than the configured maximum, is a protocol violation: the reader
// turns bad and stays bad, and the connection should be closed. Nothing is
// ever allocated from a length before it has been checked against the
// maximum, and a payload's buffer grows only as its bytes actually arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plix::server {

class TFrameReader {
 public:
  explicit TFrameReader(int64_t maxPayload) : max_payload_(maxPayload) {}

  enum class TResult { kNeedMore, kPayload, kBadLength };

  // Appends received bytes. Ignored once the reader is bad.
  void Append(const void* data, size_t count);

  // Takes the next complete payload out of the buffer into `payload`.
  // kNeedMore: no complete payload yet. kBadLength: the stream is broken.
  TResult Next(std::string& payload);

  // True when Next would hand out a payload or report a bad length.
  bool Ready() const;
  bool Bad() const { return bad_; }
  // Bytes buffered and not yet handed out.
  size_t Pending() const { return buffer_.size() - start_; }

 private:
  int64_t max_payload_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  bool bad_ = false;
};

}  // namespace plix::server
