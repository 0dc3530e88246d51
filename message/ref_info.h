// One entry of a message (TmList): a name, a sequence number and a typed payload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace plix {

// What an entry holds. Codes are the kind bytes of the wire form.
enum TEntryKind : uint8_t {
  ekBoolean = 1,   // 1-byte block: 0 false, 1 true
  ekInteger = 2,   // 4-byte block: signed 32-bit
  ekString = 3,    // Text; Size = byte length of Text; no block
  ekData = 5,      // block of Size bytes
  ekStream = 6,    // an owned stream (sent as ekData)
  ekFile = 7,      // wire only: read as ekData whose content follows the body
  ekInt64 = 8,     // block holding an integer (4 or 8 bytes)
  ekInline = 10,   // a 32-bit value held in the entry itself; Size -1
  ekVariant = 11,  // the encoded bytes of one value, tag included
};

// An entry owns its payload: a private block (Data), an owned stream (Stream),
// or the inline value. Blocks of up to 8 bytes live inside the entry itself.
// Entries are movable, not copyable.
class TRefInfo {
 public:
  std::string Name;       // matched without regard to ASCII letter case
  int32_t Id = 0;         // sequence number given when added; carried on the wire
  std::string Text;       // value of an ekString entry; file name of a received ekFile
  TEntryKind Kind = ekData;
  int32_t Size = 0;       // bytes in the block; -1 for ekInline

  TRefInfo() = default;
  TRefInfo(TRefInfo&&) noexcept = default;
  TRefInfo& operator=(TRefInfo&&) noexcept = default;
  TRefInfo(const TRefInfo&) = delete;
  TRefInfo& operator=(const TRefInfo&) = delete;

  // The block; valid for Size bytes (never null).
  const uint8_t* Data() const { return block_ ? block_.get() : small_; }
  uint8_t* Data() { return block_ ? block_.get() : small_; }

  // Replaces the payload with an uninitialised block of size bytes (size >= 0)
  // and sets Size; returns the block for the caller to fill.
  uint8_t* AllocData(int32_t size);
  // Replaces the payload with a copy of size bytes and sets Size.
  void SetData(const void* bytes, int32_t size);

  // The owned stream of an ekStream entry, or null.
  TStream* Stream() const { return stream_.get(); }
  // Replaces the payload with the stream (taking it) and sets Size to its size.
  void SetStream(std::unique_ptr<TStream> stream);
  // Gives up the owned stream (the entry keeps no payload).
  std::unique_ptr<TStream> TakeStream() { return std::move(stream_); }

  // The value of an ekInline entry.
  int32_t InlineValue() const;
  // Replaces the payload with the inline value and sets Size to -1.
  void SetInline(int32_t value);

  // Frees the block and the stream; Size 0.
  void FreePayload();

 private:
  std::unique_ptr<uint8_t[]> block_;
  std::unique_ptr<TStream> stream_;
  uint8_t small_[8] = {};
};

}  // namespace plix
