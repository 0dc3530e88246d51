// The stream form of a message: SaveToStream and LoadFromStream.
#include <cstring>
#include <limits>

#include "message/compression.h"
#include "message/framing.h"
#include "message/m_list.h"
#include "platform/exception.h"

namespace plix {

namespace {

// PutFormHeader writes the signature at offset 4, the compressed and crypt flags at offsets 8 and
// 9, and the body length at offset 24, and leaves every other byte zero. LoadForm reads the same
// offsets.
constexpr int64_t kFormHeaderSize = 28;  // kind word, 20-byte header, body length
constexpr int64_t kBodyHeaderSize = 28;  // 24 reserved bytes, entry count
// ParseBody uses this minimum to reject an entry count that the remaining bytes cannot hold. For
// example, 130 bytes after the count allow at most 10 entries.
constexpr int64_t kMinEntrySize = 13;    // Id, name length, kind byte, 4-byte payload field
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

int32_t LoadInt32(const uint8_t* p) {
  // The value is assembled in uint32_t, so the top byte's shift never reaches an int's sign bit.
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Only the low 32 bits are written. Callers keep values in range, because SaveToStream rejects
// bodies above kMaxInt32. The return value points past the written bytes so that calls chain.
uint8_t* Put32(uint8_t* p, int64_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
  return p + 4;
}

uint8_t* PutBytes(uint8_t* p, const void* bytes, size_t count) {
  // With a zero count, memcpy is skipped, so the possibly null data pointer of an empty name or
  // text is never passed.
  if (count) std::memcpy(p, bytes, count);
  return p + count;
}

// A stream entry without a stream counts as 0 bytes, both here and in PutBody.
int64_t StreamEntrySize(const TRefInfo& entry) { return entry.Stream() ? entry.Stream()->Size() : 0; }

int64_t WireSize(const TRefInfo& entry) {
  // This must match what PutBody writes, because the buffer is sized from it. For example, a
  // string entry named "ab" with Text "xyz" takes 4+4+2+1+4+3 = 18 bytes.
  int64_t size = 4 + 4 + static_cast<int64_t>(entry.Name.size()) + 1 + 4;
  switch (entry.Kind) {
    case ekString: return size + static_cast<int64_t>(entry.Text.size());
    case ekStream: return size + StreamEntrySize(entry);
    case ekInline: return size;
    // A negative Size counts as 0 here and in PutBody, so the two stay in step.
    default: return size + (entry.Size > 0 ? entry.Size : 0);
  }
}

void PutFormHeader(uint8_t* p, bool compressed, bool crypt, int64_t bodyLength) {
  std::memset(p, 0, kFormHeaderSize);
  Put32(p + 4, static_cast<int32_t>(MessageSignature));
  p[8] = compressed ? 1 : 0;
  p[9] = crypt ? 1 : 0;
  Put32(p + 24, bodyLength);
}

// Writes the body (bodySize bytes, computed by WireSize) at p.
void PutBody(const std::vector<TRefInfo>& entries, uint8_t* p) {
  std::memset(p, 0, 24);
  // The entry count follows the 24 zeroed reserved bytes. p then moves to the first entry.
  p = Put32(p + 24, static_cast<int64_t>(entries.size()));
  for (const TRefInfo& entry : entries) {
    p = Put32(p, entry.Id);
    p = Put32(p, static_cast<int64_t>(entry.Name.size()));
    p = PutBytes(p, entry.Name.data(), entry.Name.size());
    *p++ = entry.Kind == ekStream ? ekData : entry.Kind;
    switch (entry.Kind) {
      case ekString:
        p = Put32(p, static_cast<int64_t>(entry.Text.size()));
        p = PutBytes(p, entry.Text.data(), entry.Text.size());
        break;
      case ekStream: {
        const int64_t size = StreamEntrySize(entry);
        p = Put32(p, size);
        if (size > 0) {
          // The whole stream is read in from its start, which leaves its position at its end. The
          // size read here must be the one WireSize counted.
          entry.Stream()->Rewind();
          entry.Stream()->ReadBuffer(p, size);
          p += size;
        }
        break;
      }
      // The inline value fills the 4-byte payload field itself, and no bytes follow it.
      case ekInline: p = Put32(p, entry.InlineValue()); break;
      default: {
        const int32_t size = entry.Size > 0 ? entry.Size : 0;
        p = Put32(p, size);
        p = PutBytes(p, entry.Data(), static_cast<size_t>(size));
        break;
      }
    }
  }
}

// The bytes of a stream that lives in one memory block, read in place.
bool InPlace(TStream& stream, const uint8_t*& base) {
  // Only these two stream classes expose their buffer. For them LoadForm reads straight from
  // memory, and other streams go through Read.
  if (auto* mem = dynamic_cast<TMemoryStream*>(&stream)) {
    base = mem->Memory();
    return true;
  }
  if (auto* buf = dynamic_cast<TCustomBufStream*>(&stream)) {
    base = buf->Memory();
    return true;
  }
  return false;
}

std::unique_ptr<TMemoryStream> Inflate(const uint8_t* bytes, int64_t count) {
  // The packed bytes are wrapped rather than copied, so they must stay valid until decompression
  // finishes.
  TPlixBufferStream packed(const_cast<uint8_t*>(bytes), false, false, count);
  auto plain = std::make_unique<TMemoryStream>();
  DecompressStream(packed, *plain);
  return plain;
}

}  // namespace

void TmList::SaveToStream(TStream& stream) {
  int64_t bodySize = kBodyHeaderSize;
  for (const TRefInfo& entry : entries_) bodySize += WireSize(entry);
  // The size is checked before anything is written, so an oversized message leaves the target
  // untouched.
  if (bodySize > kMaxInt32) throw Exception("Message too large to serialize");
  // For example, with MinCompressSize 100, a 100-byte body stays plain and a 101-byte body is
  // compressed.
  const bool compressed = Compress && (MinCompressSize == 0 || bodySize > MinCompressSize);

  if (!compressed && !OnSendStream) {
    // The whole form is built once, in place when the target is a memory stream.
    const int64_t total = kFormHeaderSize + bodySize;
    auto* mem = dynamic_cast<TMemoryStream*>(&stream);
    const int64_t pos = mem ? mem->Position() : -1;
    const int64_t oldSize = mem ? mem->Size() : 0;
    // A memory target is grown to hold the form at its current position, and the form is written
    // straight into its memory, over any bytes already there.
    if (mem && pos >= 0) {
      if (pos + total > oldSize) mem->SetSize(pos + total);
      // If SetSize did not reach the needed size, the code falls through to the temporary-buffer
      // path below.
      if (mem->Size() >= pos + total) {
        try {
          PutFormHeader(mem->Memory() + pos, false, false, bodySize);
          PutBody(entries_, mem->Memory() + pos + kFormHeaderSize);
        } catch (...) {
          // A failure while writing the entries restores the old size, which drops the grown tail.
          mem->SetSize(oldSize);
          throw;
        }
        // The position is left at the end of the stream, not just after the form, on every path.
        mem->Seek(0, TSeekOrigin::soEnd);
        return;
      }
    }
    TMemoryStream form;
    form.SetSize(total);
    PutFormHeader(form.Memory(), false, false, bodySize);
    PutBody(entries_, form.Memory() + kFormHeaderSize);
    stream.WriteBuffer(form.Memory(), total);
    stream.Seek(0, TSeekOrigin::soEnd);
    return;
  }

  // The hook and the compressor work on streams, so the body is built on its own first.
  auto body = std::make_unique<TMemoryStream>();
  body->SetSize(bodySize);
  PutBody(entries_, body->Memory());
  body->Rewind();
  bool crypt = false;
  if (OnSendStream) {
    // The hook may replace the body or set crypt, and crypt goes into the header. A missing body
    // afterwards raises.
    OnSendStream(body, compressed, crypt);
    if (!body) throw Exception("OnSendStream left no message body");
    body->Rewind();
  }
  // Compression runs after the hook, so the hook always sees the uncompressed body.
  if (compressed) {
    auto packed = std::make_unique<TMemoryStream>();
    CompressStream(*body, *packed, zlFastest);
    body = std::move(packed);
  }
  // The hook or compression can change the size, so the limit is checked again.
  if (body->Size() > kMaxInt32) throw Exception("Message too large to serialize");
  uint8_t head[kFormHeaderSize];
  PutFormHeader(head, compressed, crypt, body->Size());
  stream.WriteBuffer(head, kFormHeaderSize);
  stream.WriteBuffer(body->Memory(), body->Size());
  stream.Seek(0, TSeekOrigin::soEnd);
}

bool TmList::LoadFromStream(TStream& stream) {
  // The list is cleared before and after, so a false result or an exception always leaves the list
  // empty.
  Clear();
  try {
    if (LoadForm(stream)) return true;
  } catch (...) {
    Clear();
    throw;
  }
  Clear();
  return false;
}

bool TmList::LoadForm(TStream& stream) {
  const int64_t start = stream.Position();
  const int64_t end = stream.Size();
  // At least a whole header must remain from the current position. Otherwise the result is false
  // without raising.
  if (start < 0 || end - start < kFormHeaderSize) return false;
  const uint8_t* base = nullptr;
  const bool inPlace = InPlace(stream, base);

  uint8_t headCopy[kFormHeaderSize];
  const uint8_t* head = headCopy;
  if (inPlace) {
    head = base + start;
  } else if (stream.Read(headCopy, kFormHeaderSize) != kFormHeaderSize) {
    return false;
  }
  // A wrong kind word or signature means this is not a message, so the result is false.
  if (LoadInt32(head) != skMessage) return false;
  if (static_cast<uint32_t>(LoadInt32(head + 4)) != MessageSignature) return false;
  const bool compressed = head[8] != 0;
  const bool crypt = head[9] != 0;
  const int32_t stored = LoadInt32(head + 24);
  // For example, with start 0 and end 100, the stored length may be at most 72.
  if (stored < 0 || stored > end - start - kFormHeaderSize) return false;
  const int64_t afterBody = start + kFormHeaderSize + stored;

  // The body: in place, or read once into memory; then inflated and passed
  // through the receive hook as the header says.
  const uint8_t* body = nullptr;
  int64_t bodyLength = stored;
  std::unique_ptr<TMemoryStream> held;
  if (inPlace) {
    // The in-place path never moves the stream's position until the final SetPosition or Seek.
    body = base + start + kFormHeaderSize;
  } else {
    held = std::make_unique<TMemoryStream>();
    held->SetSize(stored);
    if (stored > 0 && stream.Read(held->Memory(), stored) != stored) return false;
    body = held->Memory();
  }
  if (compressed) {
    // The inflated copy replaces held, and bodyLength becomes the inflated size.
    held = Inflate(body, bodyLength);
    body = held->Memory();
    bodyLength = held->Size();
  }
  // The hook needs an owned stream, so an in-place, uncompressed body is copied first. A crypt
  // body with no hook is parsed as it stands.
  if (crypt && OnReceiveStream) {
    if (!held) {
      held = std::make_unique<TMemoryStream>();
      held->WriteBuffer(body, bodyLength);
    }
    held->Rewind();
    bool isCrypt = crypt;
    OnReceiveStream(held, compressed, isCrypt);
    // A hook that leaves no stream makes the load fail.
    if (!held) return false;
    held->Rewind();
    body = held->Memory();
    bodyLength = held->Size();
  }

  int32_t fileEntry = -1;
  if (!ParseBody(body, bodyLength, fileEntry)) return false;

  if (fileEntry < 0) {
    // With no file entry, the position ends just after the body, ready for a following form.
    stream.SetPosition(afterBody);
    return true;
  }
  // Everything after the message is the file entry's content.
  const int64_t trailing = end - afterBody;
  TRefInfo& file = entries_[static_cast<size_t>(fileEntry)];
  // With no trailing bytes, the file entry keeps an empty block, and its Text still holds the file
  // name.
  if (trailing > 0) {
    std::unique_ptr<TMemoryStream> rest;
    const uint8_t* content = nullptr;
    if (inPlace) {
      content = base + afterBody;
    } else {
      rest = std::make_unique<TMemoryStream>();
      rest->SetSize(trailing);
      stream.SetPosition(afterBody);
      if (stream.Read(rest->Memory(), trailing) != trailing) return false;
      content = rest->Memory();
    }
    int64_t contentLength = trailing;
    // The trailing content is inflated whenever the header's compressed flag is set, the same flag
    // that applies to the body.
    if (compressed) {
      rest = Inflate(content, trailing);
      content = rest->Memory();
      contentLength = rest->Size();
    }
    if (contentLength > kMaxInt32) return false;
    file.SetData(content, static_cast<int32_t>(contentLength));
  }
  // The file content runs to the stream's end, so the position goes there.
  stream.Seek(0, TSeekOrigin::soEnd);
  return true;
}

bool TmList::ParseBody(const uint8_t* body, int64_t length, int32_t& fileEntry) {
  if (!body || length < kBodyHeaderSize) return false;
  // The 24 reserved bytes are skipped unread.
  const uint8_t* p = body + 24;
  const uint8_t* const end = body + length;
  const int32_t count = LoadInt32(p);
  p += 4;
  // Each entry takes at least kMinEntrySize bytes: a larger count is a lie.
  if (count < 0 || count > (end - p) / kMinEntrySize) return false;
  if (static_cast<size_t>(count) > entries_.capacity()) entries_.reserve(static_cast<size_t>(count));

  for (int32_t i = 0; i < count; ++i) {
    // The 8 bytes of Id and name length are needed, plus at least one more.
    if (end - p < 9) return false;
    TRefInfo entry;
    entry.Id = LoadInt32(p);
    const int32_t nameLength = LoadInt32(p + 4);
    p += 8;
    // A zero or negative name length gives an empty name and consumes no bytes.
    if (nameLength > 0) {
      if (nameLength > end - p) return false;
      entry.Name.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(nameLength));
      p += nameLength;
    }
    if (end - p < 5) return false;
    const uint8_t kind = *p++;
    const int32_t value = LoadInt32(p);
    p += 4;
    // A stream entry only exists in memory: on the wire it is a data entry, and
    // a peer's kind 6 is read as one (there is no stream behind it).
    entry.Kind = kind == ekStream ? ekData : static_cast<TEntryKind>(kind);
    switch (kind) {
      // For string and file entries, value is the Text length. A file's Text is its file name.
      case ekString:
      case ekFile:
        if (value > 0) {
          if (value > end - p) return false;
          entry.Text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(value));
          p += value;
        }
        if (kind == ekString) {
          entry.Size = static_cast<int32_t>(entry.Text.size());
        } else {
          entry.Kind = ekData;
          // If several file entries arrive, the last one's index wins.
          fileEntry = i;
        }
        break;
      case ekInline: entry.SetInline(value); break;
      // For every other kind, value is the block length, and the block is copied into the entry.
      default:
        if (value < 0 || value > end - p) return false;
        std::memcpy(entry.AllocData(value), p, static_cast<size_t>(value));
        p += value;
        break;
    }
    entries_.push_back(std::move(entry));
  }
  return true;
}

}  // namespace plix
