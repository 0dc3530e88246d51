/*
 * Builds and reads the packet envelope: little-endian 32-bit helpers, a read-only stream that puts
 * a header block in front of another stream, a stream over a memory block it does not allocate,
 * and the text records used for ping and pong. WriteTextRecord and WritePongRecord each build a
 * whole record in one buffer and write it with a single WriteBuffer. ClassifyPayload reads a
 * received payload's kind word and hands text records to ReadPong to tell a pong from any other
 * text record.
 */
#include "message/framing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/exception.h"

namespace plix {

namespace {

// Stores the value least significant byte first, whatever the host byte order; 22 becomes 16 00 00
// 00.
void PutInt32(uint8_t* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Inverse of PutInt32: the bytes 16 00 00 00 give 22, and FF FF FF FF gives -1 through the signed
// cast.
int32_t GetInt32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

}  // namespace

// ---- TCustomHeadStream

TCustomHeadStream::TCustomHeadStream(TStream* inner, bool ownsStream) : inner_(inner) {
  // inner_ is used for all access either way; owned_ only decides whether the inner stream is
  // destroyed with this one.
  if (ownsStream) owned_.reset(inner);
  ClearHeader();
}

TCustomHeadStream::~TCustomHeadStream() = default;

void TCustomHeadStream::SetHeader(const void* data, int32_t length) {
  if (length < 0) length = 0;
  // assign() keeps the block when the length does not change.
  header_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  position_ = 0;
  // The size is fixed here, so bytes the inner stream gains later are not counted until the next
  // SetHeader or ClearHeader.
  size_ = length + (inner_ ? inner_->Size() : 0);
  if (inner_) inner_->Rewind();
}

void TCustomHeadStream::SetLengthHeader(int32_t value) {
  uint8_t b[4];
  PutInt32(b, value);
  SetHeader(b, 4);
}

void TCustomHeadStream::ClearHeader() {
  header_.clear();
  position_ = 0;
  size_ = inner_ ? inner_->Size() : 0;
  if (inner_) inner_->Rewind();
}

// Example: a 4-byte header, a 10-byte inner stream and Read(count 6) at position 0 copy the 4
// header bytes, rewind the inner stream, read 2 bytes from it and leave the position at 6.
int64_t TCustomHeadStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t hlen = static_cast<int64_t>(header_.size());
  int64_t done = 0;
  if (position_ < hlen) {
    int64_t n = std::min(count, hlen - position_);
    std::memcpy(out, header_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    done = n;
    // Reaching the end of the header starts the inner stream from its start.
    if (position_ == hlen && inner_) inner_->Rewind();
    // A request met entirely by the header leaves the inner stream untouched.
    if (done == count) return done;
  }
  if (!inner_) return done;
  int64_t n = inner_->Read(out + done, count - done);
  if (n > 0) done += n;
  // The position is taken from the inner stream rather than added up, so it stays in step with
  // Seek, which also positions the inner stream.
  position_ = hlen + inner_->Position();
  return done;
}

int64_t TCustomHeadStream::Write(const void*, int64_t) { return 0; }

int64_t TCustomHeadStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning: target = offset; break;
    case TSeekOrigin::soCurrent: target = position_ + offset; break;
    case TSeekOrigin::soEnd: target = size_ + offset; break;
  }
  if (target < 0) target = 0;
  const int64_t hlen = static_cast<int64_t>(header_.size());
  // Without an inner stream the position is stored even past the header; Read then returns
  // nothing.
  if (target < hlen || !inner_) {
    position_ = target;
  } else {
    position_ = hlen + inner_->Seek(target - hlen, TSeekOrigin::soBeginning);
  }
  return position_;
}

void TCustomHeadStream::SetSize(int64_t) { throw EStreamError("Can not change Size"); }

// ---- TCustomBufStream

TCustomBufStream::TCustomBufStream(void* memory, bool globalBuffer, bool ownsBuffer, int64_t size)
    : memory_(static_cast<uint8_t*>(memory)),
      capacity_(size < 0 ? 0 : size),
      size_(capacity_),
      global_buffer_(globalBuffer),
      owns_buffer_(ownsBuffer) {}

TCustomBufStream::~TCustomBufStream() {
  // A block not owned, such as one wrapped around an entry's data, is left to its owner.
  if (owns_buffer_) std::free(memory_);
}

int64_t TCustomBufStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TCustomBufStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t end = position_ + count;
  // size_ never exceeds capacity_, so this fails exactly when end passes the capacity, before any
  // byte is copied: capacity 10, position 8, count 3 gives end 11 and raises.
  if (end > size_ && end > capacity_) throw EOutOfMemory("Out of memory. There is no capacity to write this data.");
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  if (end > size_) size_ = end;
  position_ = end;
  return count;
}

int64_t TCustomBufStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning: target = offset; break;
    case TSeekOrigin::soCurrent: target = position_ + offset; break;
    case TSeekOrigin::soEnd: target = size_ + offset; break;
  }
  // Unlike the head stream, a seek cannot go past the current size; writing beyond it has to grow
  // the size from the end.
  position_ = std::clamp<int64_t>(target, 0, size_);
  return position_;
}

void TCustomBufStream::SetSize(int64_t new_size) {
  size_ = std::clamp<int64_t>(new_size, 0, capacity_);
  if (position_ > size_) position_ = size_;
}

// ---- text records

void WriteTextRecord(TStream& stream, std::string_view text, bool lengthPrefix) {
  // Kind word and text length take 8 bytes; "^PING^" gives 14, and the length prefix, which counts
  // itself, makes it 18.
  const int64_t record = 8 + static_cast<int64_t>(text.size());
  std::vector<uint8_t> buf(static_cast<size_t>(record + (lengthPrefix ? 4 : 0)));
  uint8_t* p = buf.data();
  if (lengthPrefix) {
    PutInt32(p, static_cast<int32_t>(record + 4));
    p += 4;
  }
  PutInt32(p, skTextRecord);
  PutInt32(p + 4, static_cast<int32_t>(text.size()));
  if (!text.empty()) std::memcpy(p + 8, text.data(), text.size());
  // One write for prefix and record keeps a packet together in the destination stream.
  stream.WriteBuffer(buf.data(), static_cast<int64_t>(buf.size()));
}

void WritePongRecord(TStream& stream, int32_t version, bool lengthPrefix) {
  // Sized for the prefixed form; without the prefix only the first 18 bytes are filled and
  // written.
  uint8_t buf[4 + kPongRecordSize];
  uint8_t* p = buf;
  if (lengthPrefix) {
    PutInt32(p, static_cast<int32_t>(kPongRecordSize + 4));
    p += 4;
  }
  PutInt32(p, skTextRecord);
  PutInt32(p + 4, static_cast<int32_t>(kPongText.size()));
  std::memcpy(p + 8, kPongText.data(), kPongText.size());
  // The version sits at offset 14, right after the 6 text bytes that start at 8.
  PutInt32(p + 14, version);
  stream.WriteBuffer(buf, kPongRecordSize + (lengthPrefix ? 4 : 0));
}

bool ReadPong(const uint8_t* payload, int64_t size, int32_t& version) {
  // Checking the size first makes the read of bytes 14 to 17 stay inside the payload.
  if (!payload || size < kPongRecordSize) return false;
  if (GetInt32(payload) != skTextRecord || GetInt32(payload + 4) != 6) return false;
  if (std::memcmp(payload + 8, kPongText.data(), kPongText.size()) != 0) return false;
  version = GetInt32(payload + 14);
  return true;
}

TPayloadClass ClassifyPayload(const uint8_t* payload, int64_t size, int32_t* pongVersion) {
  if (!payload || size < 4) throw Exception("Invalid network stream format");
  switch (GetInt32(payload)) {
    case skTextRecord: {
      int32_t version = 0;
      // A text record that is not a valid pong, such as a ping, is reported as a plain text
      // record.
      if (!ReadPong(payload, size, version)) return TPayloadClass::pcTextRecord;
      if (pongVersion) *pongVersion = version;
      return TPayloadClass::pcPong;
    }
    case skCustomStream: return TPayloadClass::pcCustomStream;
    case skMessage: return TPayloadClass::pcMessage;
    default: throw Exception("Invalid network stream format");
  }
}

}  // namespace plix
