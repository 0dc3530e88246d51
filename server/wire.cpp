/*
 * Builds and inspects the byte forms the server exchanges: little-endian 32-bit words, packets
 * prefixed by their total length, ping and pong text records, and encoded messages. InflateBounded
 * replaces a compressed message body with its plain form before the message is loaded,
 * decompressing into a stream that raises once a size limit would be passed.
 */
#include "server/wire.h"

#include <climits>
#include <cstring>

#include "message/compression.h"
#include "message/framing.h"
#include "message/m_list.h"
#include "platform/exception.h"
#include "platform/stream.h"

namespace plix::server {

namespace {

// Offsets of the message stream form.
constexpr size_t kFlagOffset = 8;
constexpr size_t kBodyLengthOffset = 24;
constexpr size_t kBodyOffset = 28;

// A memory stream that refuses to grow beyond a limit.
class TBoundedStream : public TMemoryStream {
 public:
  explicit TBoundedStream(int64_t limit) : limit_(limit) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // Written as limit minus position so a huge count cannot overflow the comparison.
    if (count > limit_ - Position()) throw Exception("Inflated body too large");
    return TMemoryStream::Write(buffer, count);
  }

 private:
  int64_t limit_;
};

}  // namespace

int32_t LoadLe32(const void* bytes) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  // Built byte by byte, so the result does not depend on the host's byte order.
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void AppendLe32(std::string& out, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.append(b, 4);
}

std::string Packet(std::string_view payload) {
  std::string packet;
  packet.reserve(payload.size() + 4);
  // The length counts its own 4 bytes: a 14-byte ping becomes an 18-byte packet.
  AppendLe32(packet, static_cast<int32_t>(payload.size() + 4));
  packet.append(payload);
  return packet;
}

std::string EncodeMessage(TmList& message) {
  TMemoryStream stream;
  message.SaveToStream(stream);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

int32_t PayloadKind(std::string_view payload) { return payload.size() < 4 ? -1 : LoadLe32(payload.data()); }

bool IsPing(std::string_view payload) {
  // 14 bytes are the kind word, the text length word and the 6 text bytes.
  return payload.size() == 14 && PayloadKind(payload) == skTextRecord && LoadLe32(payload.data() + 4) == 6 &&
         payload.substr(8) == "^PING^";
}

std::string PongPayload(int32_t version) {
  std::string payload;
  AppendLe32(payload, skTextRecord);
  AppendLe32(payload, 6);
  payload += "^PONG^";
  AppendLe32(payload, version);
  return payload;
}

bool InflateBounded(std::string& payload, int64_t maxInflated) {
  // A payload too short to hold the body, or with a zero flag byte, is passed on unchanged for
  // loading to judge.
  if (payload.size() < kBodyOffset || payload[kFlagOffset] == 0) return true;
  int32_t length = LoadLe32(payload.data() + kBodyLengthOffset);
  // The declared body length must cover exactly the rest of the payload.
  if (length < 0 || size_t(length) != payload.size() - kBodyOffset) return false;  // trailing file content is not taken compressed
  try {
    TPlixBufferStream body(payload.data() + kBodyOffset, false, false, length);
    TBoundedStream plain(maxInflated);
    DecompressStream(body, plain);
    // A plain body over INT32_MAX bytes cannot be stated in the length word.
    if (plain.Size() > INT32_MAX) return false;
    std::string rewritten = payload.substr(0, kBodyOffset);
    rewritten[kFlagOffset] = 0;
    // Keeps the header up to the length word, with the flag cleared, then writes the plain length
    // and body.
    rewritten.resize(kBodyLengthOffset);
    AppendLe32(rewritten, static_cast<int32_t>(plain.Size()));
    rewritten.append(reinterpret_cast<const char*>(plain.Memory()), static_cast<size_t>(plain.Size()));
    payload = std::move(rewritten);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace plix::server
