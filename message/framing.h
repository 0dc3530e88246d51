// The packet envelope: payload kinds, the ping and pong text records, and the
// two stream classes the send and receive paths use to avoid copies.
//
// A packet on the wire is a 4-byte little-endian length N (counting itself)
// followed by N - 4 bytes of payload. Every payload starts with a 4-byte kind
// word (TStreamKind).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/stream.h"

namespace plix {

// The kind word that begins every payload.
enum TStreamKind : int32_t {
  skMessage = 0,       // a message stream form (TmList::SaveToStream)
  skCustomStream = 3,  // application bytes after the kind word
  skTextRecord = 13,   // a ping or pong record
};

inline constexpr std::string_view kPingText = "^PING^";
inline constexpr std::string_view kPongText = "^PONG^";
// kind 13, text length 6, "^PONG^", a signed 32-bit version value.
inline constexpr int64_t kPongRecordSize = 18;

// A read-only stream that presents a header block followed by the whole
// content of another stream, without copying that stream.
class TCustomHeadStream : public TStream {
 public:
  // No header; the size is the inner stream's; the inner stream is rewound.
  // With ownsStream the inner stream is destroyed with the head stream.
  TCustomHeadStream(TStream* inner, bool ownsStream);
  ~TCustomHeadStream() override;

  // Keeps a private copy of the header; position 0; size = length + inner
  // size; rewinds the inner stream.
  void SetHeader(const void* data, int32_t length);
  // SetHeader with the 4-byte little-endian form of value.
  void SetLengthHeader(int32_t value);
  // Drops the header; position 0; size = inner size; rewinds the inner stream.
  void ClearHeader();

  // Header bytes first, then the inner stream's. Crossing from the header into
  // the inner stream rewinds the inner stream to its start.
  int64_t Read(void* buffer, int64_t count) override;
  // Not available: writes nothing and returns 0.
  int64_t Write(const void* buffer, int64_t count) override;
  // A target inside the header only moves the position; a target beyond it
  // positions the inner stream, and the position follows the inner stream's.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Fixed by the last SetHeader / ClearHeader / construction.
  int64_t Size() override { return size_; }
  // Raises EStreamError "Can not change Size".
  void SetSize(int64_t new_size) override;

  TStream* Inner() const { return inner_; }
  bool OwnsStream() const { return owned_ != nullptr; }
  int32_t HeaderLength() const { return static_cast<int32_t>(header_.size()); }

 private:
  TStream* inner_;
  std::unique_ptr<TStream> owned_;
  std::vector<uint8_t> header_;
  int64_t position_ = 0;
  int64_t size_ = 0;
};

class TPlixHeadStream : public TCustomHeadStream {
 public:
  using TCustomHeadStream::TCustomHeadStream;
};

// A stream over a memory block that it does not allocate. Capacity is the
// size given at construction; the content (Size) never exceeds it.
class TCustomBufStream : public TStream {
 public:
  // Capacity = size = the given size; position 0. With ownsBuffer the block is
  // released with std::free when the stream is destroyed (both the global and
  // the program heap are the C heap here; globalBuffer is recorded only).
  TCustomBufStream(void* memory, bool globalBuffer, bool ownsBuffer, int64_t size);
  ~TCustomBufStream() override;

  // min(count, size - position) bytes; 0 at the end.
  int64_t Read(void* buffer, int64_t count) override;
  // Raises EOutOfMemory "Out of memory. There is no capacity to write this
  // data." (writing nothing) when position + count exceeds Capacity;
  // otherwise writes, growing the size up to position + count.
  int64_t Write(const void* buffer, int64_t count) override;
  // The result is clamped to 0 ... size.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  // min(new_size, Capacity), at least 0; pulls the position back if needed.
  void SetSize(int64_t new_size) override;

  uint8_t* Memory() const { return memory_; }
  int64_t Capacity() const { return capacity_; }
  bool GlobalBuffer() const { return global_buffer_; }
  bool OwnsBuffer() const { return owns_buffer_; }

 private:
  uint8_t* memory_;
  int64_t capacity_;
  int64_t size_;
  int64_t position_ = 0;
  bool global_buffer_;
  bool owns_buffer_;
};

class TPlixBufferStream : public TCustomBufStream {
 public:
  using TCustomBufStream::TCustomBufStream;
};

// Writes a text record at the stream's position: kind 13, the 4-byte text
// length and the text; with lengthPrefix the 4-byte packet length (record
// size + 4) goes first. The ping is WriteTextRecord(s, kPingText, true).
void WriteTextRecord(TStream& stream, std::string_view text, bool lengthPrefix);

// Writes the server's pong: kind 13, 6, "^PONG^", version (18 bytes), with the
// packet length 22 first when lengthPrefix is set.
void WritePongRecord(TStream& stream, int32_t version, bool lengthPrefix);

// True when the payload (without packet length) is a valid pong: at least 18
// bytes, kind 13, text length 6, text "^PONG^"; version is then its value.
bool ReadPong(const uint8_t* payload, int64_t size, int32_t& version);

// What a received payload is.
enum class TPayloadClass {
  pcPong,          // a valid pong; its version is reported
  pcTextRecord,    // another text record: ignored by the receiver
  pcCustomStream,  // application bytes from offset 4
  pcMessage,       // a message stream form from offset 0
};

// Classifies a payload by its kind word. Raises plix::Exception "Invalid
// network stream format" for any other kind, or a payload too short to hold
// a kind word. pongVersion (optional) receives a valid pong's value.
TPayloadClass ClassifyPayload(const uint8_t* payload, int64_t size, int32_t* pongVersion = nullptr);

}  // namespace plix
