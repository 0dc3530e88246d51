/*
 * Translates the framed wire format to JSON and back, byte for byte. Decoding runs DecodePackets,
 * DecodePayload, DecodeMessage, DecodeEntries and DecodeEntry in that order; encoding mirrors it
 * through EncodePacket, EncodePayload, EncodeMessage, EncodeBody and EncodeEntry. A message has a
 * fixed header and a length-prefixed body that may be zlib-compressed, and the body holds reserved
 * bytes, an entry count and the entries. DecodeEntry re-encodes each entry and DecodeMessage
 * re-deflates the body. Whenever the plain fields would not reproduce the input, the original
 * bytes are stored as hex.
 */
#include "tools/plixmsg/message_json.h"

#include <cstring>
#include <limits>

#include "message/compression.h"
#include "message/framing.h"
#include "message/m_list.h"
#include "tools/plixmsg/byte_reader.h"
#include "tools/plixmsg/value_json.h"

namespace plix::plixmsg {

namespace {

constexpr size_t kHeaderReserved = 14;
constexpr size_t kBodyReserved = 24;

// Copies the int in host byte order, the same representation ByteReader's memcpy reads, so encode
// and decode agree.
void AppendI32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

void AppendText(std::string& out, std::string_view text) {
  // The prefix is a signed 32-bit count, so a longer text cannot be framed.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw ToolError("text too long");
  AppendI32(out, static_cast<int32_t>(text.size()));
  out += text;
}

void AppendBlock(std::string& out, std::string_view bytes) { AppendText(out, bytes); }

// Unlike ReadText, a negative length here is an error.
std::string_view ReadBlock(ByteReader& r, const char* what) {
  int32_t n = r.I32(what);
  if (n < 0) throw ToolError(std::string("negative size of ") + what);
  return r.Bytes(static_cast<size_t>(n), what);
}

// A length-prefixed text; a length of 0 or less is an empty text.
std::string_view ReadText(ByteReader& r, const char* what) {
  // A prefix of -1 decodes as an empty text, but that re-encodes with prefix 0. DecodeEntry's
  // re-encode check then keeps the original bytes in "raw".
  int32_t n = r.I32(what);
  return r.Bytes(n > 0 ? static_cast<size_t>(n) : 0, what);
}

// Returns nullptr for kinds without a name. DecodeEntry then prints the kind as a number, and
// KindOf takes it back as an integer.
const char* KindName(uint8_t kind) {
  switch (kind) {
    case ekBoolean: return "Boolean";
    case ekInteger: return "Integer";
    case ekString: return "String";
    case ekData: return "Data";
    case ekStream: return "Stream";
    case ekFile: return "File";
    case ekInt64: return "Int64";
    case ekInline: return "Inline";
    case ekVariant: return "Variant";
    default: return nullptr;
  }
}

uint8_t KindOf(const Json& entry) {
  auto it = entry.find("kind");
  if (it == entry.end()) throw ToolError("missing \"kind\"");
  // A numeric kind is taken as is, so unknown kinds survive a round trip.
  if (it->is_number_integer()) return static_cast<uint8_t>(GetInt(entry, "kind", 0, 255));
  std::string name = GetString(entry, "kind");
  for (int k = 0; k < 256; ++k)
    if (const char* n = KindName(static_cast<uint8_t>(k)); n && name == n) return static_cast<uint8_t>(k);
  throw ToolError("unknown entry kind \"" + name + "\"");
}

template <typename T>
std::string_view AsBytes(const T& v) {
  return std::string_view(reinterpret_cast<const char*>(&v), sizeof v);
}

// ---- entries

std::string EncodeEntry(const Json& e) {
  if (!e.is_object()) throw ToolError("an entry must be an object");
  // "raw" overrides every other field, because DecodeEntry sets it only when the fields alone fall
  // short.
  if (e.contains("raw")) return FromHex(GetString(e, "raw"), "raw");
  std::string out;
  AppendI32(out, static_cast<int32_t>(GetInt(e, "id", INT32_MIN, INT32_MAX)));
  AppendText(out, GetText(e, "name"));
  uint8_t kind = KindOf(e);
  out += static_cast<char>(kind);
  // With "hex", the kind's value fields are ignored and the bytes go out as one length-prefixed
  // block. This is the form for Data, Stream, unknown kinds and variants that did not decode.
  if (e.contains("hex")) {
    AppendBlock(out, FromHex(GetString(e, "hex"), "hex"));
    return out;
  }
  switch (kind) {
    case ekBoolean: {
      auto it = e.find("value");
      if (it == e.end() || !it->is_boolean()) throw ToolError("a Boolean entry needs \"value\": true or false");
      AppendBlock(out, std::string(1, it->get<bool>() ? '\1' : '\0'));
      break;
    }
    case ekInteger: AppendBlock(out, AsBytes(static_cast<int32_t>(GetInt(e, "value", INT32_MIN, INT32_MAX)))); break;
    // An Inline value has no length prefix: its four bytes follow the kind byte directly, unlike
    // Integer's 4-byte block.
    case ekInline: out += AsBytes(static_cast<int32_t>(GetInt(e, "value", INT32_MIN, INT32_MAX))); break;
    case ekString: AppendText(out, GetText(e, "value")); break;
    // A File entry carries only its name here. The content after the message is kept as the
    // message's "trailing".
    case ekFile: AppendText(out, GetText(e, "fileName")); break;
    case ekInt64: {
      // Size defaults to 8. GetInt admits 4..8, and the else branch refuses 5, 6 and 7.
      int64_t size = e.contains("size") ? GetInt(e, "size", 4, 8) : 8;
      if (size == 4) {
        AppendBlock(out, AsBytes(static_cast<int32_t>(GetInt(e, "value", INT32_MIN, INT32_MAX))));
      } else if (size == 8) {
        AppendBlock(out, AsBytes(GetInt(e, "value", INT64_MIN, INT64_MAX)));
      } else {
        throw ToolError("an Int64 entry has \"size\" 4 or 8");
      }
      break;
    }
    case ekVariant: {
      auto it = e.find("value");
      if (it == e.end()) throw ToolError("a Variant entry needs \"value\"");
      AppendBlock(out, EncodeValue(*it));
      break;
    }
    default: throw ToolError("an entry of kind " + std::to_string(kind) + " needs \"hex\"");
  }
  return out;
}

Json DecodeEntry(ByteReader& r) {
  // Remembering the start lets the entry's exact wire bytes be sliced out after parsing, for the
  // re-encode comparison.
  size_t start = r.Pos();
  int32_t id = r.I32("an entry id");
  Json entry;
  PutText(entry, "name", ReadText(r, "an entry name"));
  entry["id"] = id;
  uint8_t kind = r.U8("an entry kind");
  if (const char* name = KindName(kind))
    entry["kind"] = name;
  else
    entry["kind"] = kind;
  std::string note;
  switch (kind) {
    case ekString: PutText(entry, "value", ReadText(r, "a string entry")); break;
    case ekFile: PutText(entry, "fileName", ReadText(r, "a file name")); break;
    case ekInline: entry["value"] = r.I32("an inline value"); break;
    default: {
      std::string_view block = ReadBlock(r, "an entry payload");
      // A block whose length does not fit its kind gets no "value" and falls through to "hex"
      // below, for example a Boolean of 2 bytes.
      if (kind == ekBoolean && block.size() == 1) {
        entry["value"] = block[0] != 0;
      } else if (kind == ekInteger && block.size() == 4) {
        int32_t v;
        std::memcpy(&v, block.data(), 4);
        entry["value"] = v;
      } else if (kind == ekInt64 && (block.size() == 4 || block.size() == 8)) {
        if (block.size() == 4) {
          int32_t v;
          std::memcpy(&v, block.data(), 4);
          entry["value"] = v;
        } else {
          int64_t v;
          std::memcpy(&v, block.data(), 8);
          entry["value"] = v;
        }
        // Recording the width makes a 4-byte Int64 encode back as 4 bytes instead of the default
        // 8.
        entry["size"] = block.size();
      } else if (kind == ekVariant) {
        // A variant that throws, or leaves bytes unread, is kept as hex with the reason in "note",
        // so it does not abort the whole message.
        try {
          ByteReader vr(block);
          entry["value"] = DecodeValue(vr);
          if (!vr.AtEnd()) note = "bytes after the value";
        } catch (const ToolError& err) {
          note = err.what();
        }
      }
      if (!entry.contains("value")) entry["hex"] = ToHex(block);
      break;
    }
  }
  std::string_view wire = r.Span(start, r.Pos());
  std::string again;
  // The entry is re-encoded before "note" and "raw" exist, so neither key affects the result. If
  // encoding throws, again stays empty, and any mismatch stores the full wire form.
  try {
    again = EncodeEntry(entry);
  } catch (const ToolError&) {
  }
  if (!note.empty()) entry["note"] = note;
  if (again != wire) entry["raw"] = ToHex(wire);
  return entry;
}

// ---- bodies

Json DecodeEntries(std::string_view body, Json& message) {
  ByteReader r(body);
  std::string_view reserved = r.Bytes(kBodyReserved, "the body header");
  // All-zero reserved bytes are omitted; EncodeBody supplies 24 zeros when the key is absent.
  if (reserved.find_first_not_of('\0') != std::string_view::npos) message["bodyReserved"] = ToHex(reserved);
  int32_t count = r.I32("the entry count");
  if (count < 0) throw ToolError("negative entry count");
  Json entries = Json::array();
  for (int32_t i = 0; i < count; ++i) entries.push_back(DecodeEntry(r));
  // Bytes after the declared number of entries are kept so the body length stays exact.
  if (!r.AtEnd()) message["bodyTrailing"] = ToHex(r.Rest());
  return entries;
}

std::string EncodeBody(const Json& m) {
  // "bodyHex" replaces the whole body, reserved bytes and entries included. This matches
  // DecodeMessage's fallback for encrypted bodies.
  if (m.contains("bodyHex")) return FromHex(GetString(m, "bodyHex"), "bodyHex");
  std::string body(kBodyReserved, '\0');
  if (m.contains("bodyReserved")) {
    body = FromHex(GetString(m, "bodyReserved"), "bodyReserved");
    if (body.size() != kBodyReserved) throw ToolError("\"bodyReserved\" must hold 24 bytes");
  }
  auto entries = m.find("entries");
  if (entries == m.end() || !entries->is_array()) throw ToolError("a message needs \"entries\"");
  if (entries->size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw ToolError("too many entries");
  AppendI32(body, static_cast<int32_t>(entries->size()));
  for (const Json& e : *entries) body += EncodeEntry(e);
  if (m.contains("bodyTrailing")) body += FromHex(GetString(m, "bodyTrailing"), "bodyTrailing");
  return body;
}

std::string Deflate(std::string_view plain) {
  TMemoryStream src, dst;
  src.WriteBuffer(plain.data(), static_cast<int64_t>(plain.size()));
  src.Rewind();
  // zlFastest is the zlib level 1 that --compress promises. DecodeMessage compares against this
  // level to decide on "deflated".
  CompressStream(src, dst, zlFastest);
  return std::string(reinterpret_cast<const char*>(dst.Memory()), static_cast<size_t>(dst.Size()));
}

std::string Inflate(std::string_view packed) {
  TMemoryStream src, dst;
  src.WriteBuffer(packed.data(), static_cast<int64_t>(packed.size()));
  src.Rewind();
  try {
    DecompressStream(src, dst);
  } catch (const EZCompressionError& e) {
    throw ToolError("cannot inflate the body: " + e.Message());
  }
  return std::string(reinterpret_cast<const char*>(dst.Memory()), static_cast<size_t>(dst.Size()));
}

}  // namespace

Json DecodeMessage(std::string_view bytes) {
  ByteReader r(bytes);
  // The kind word and the signature are both checked before any header byte is read.
  if (r.I32("the kind word") != skMessage) throw ToolError("not a message: the kind word is not 0");
  if (static_cast<uint32_t>(r.I32("the signature")) != MessageSignature) throw ToolError("not a message: bad signature");
  // Each flag is a whole byte; values other than 0 and 1 are kept as numbers by FlagJson.
  uint8_t compressed = r.U8("the header");
  uint8_t encrypted = r.U8("the header");
  std::string_view reserved = r.Bytes(kHeaderReserved, "the header");
  std::string_view stored = ReadBlock(r, "the body");
  Json m;
  m["compressed"] = FlagJson(compressed);
  m["encrypted"] = FlagJson(encrypted);
  if (reserved.find_first_not_of('\0') != std::string_view::npos) m["reserved"] = ToHex(reserved);
  std::string plain = compressed ? Inflate(stored) : std::string(stored);
  // If deflating the inflated body at the encoder's level does not give the stored bytes, the
  // stored bytes are kept so encoding can reuse them.
  if (compressed && Deflate(plain) != stored) m["deflated"] = ToHex(stored);
  try {
    // Entries are parsed into a copy, so a failure leaves m without partial keys such as
    // "bodyReserved".
    Json parsed = m;
    parsed["entries"] = DecodeEntries(plain, parsed);
    m = std::move(parsed);
  } catch (const ToolError& e) {
    // Only an encrypted message may have an unparsable body, and it is then kept whole as
    // "bodyHex". For an unencrypted one the error propagates.
    if (!encrypted) throw ToolError(std::string("malformed message body: ") + e.what());
    m["bodyHex"] = ToHex(plain);
  }
  if (!r.AtEnd()) m["trailing"] = ToHex(r.Rest());
  return m;
}

std::string EncodeMessage(const Json& m, bool forceCompress) {
  if (!m.is_object()) throw ToolError("a message must be an object");
  uint8_t compressed = GetFlag(m, "compressed", 0);
  // forceCompress only turns a zero flag into 1; a stored flag of 2 stays 2.
  if (forceCompress && !compressed) compressed = 1;
  uint8_t encrypted = GetFlag(m, "encrypted", 0);
  std::string reserved(kHeaderReserved, '\0');
  if (m.contains("reserved")) {
    reserved = FromHex(GetString(m, "reserved"), "reserved");
    if (reserved.size() != kHeaderReserved) throw ToolError("\"reserved\" must hold 14 bytes");
  }
  std::string body = EncodeBody(m);
  if (compressed) {
    std::string stored;
    // The kept "deflated" bytes are reused only if they still inflate to the body built from the
    // current entries. After an edit they are dropped and the body is deflated afresh.
    if (m.contains("deflated")) {
      stored = FromHex(GetString(m, "deflated"), "deflated");
      try {
        if (Inflate(stored) != body) stored.clear();
      } catch (const ToolError&) {
        stored.clear();
      }
    }
    body = stored.empty() ? Deflate(body) : stored;
  }
  std::string out;
  AppendI32(out, skMessage);
  AppendI32(out, static_cast<int32_t>(MessageSignature));
  out += static_cast<char>(compressed);
  out += static_cast<char>(encrypted);
  out += reserved;
  AppendBlock(out, body);
  // Trailing bytes follow the framed body, outside its length prefix.
  if (m.contains("trailing")) out += FromHex(GetString(m, "trailing"), "trailing");
  return out;
}

Json DecodePayload(std::string_view payload) {
  ByteReader r(payload);
  int32_t kind = r.I32("the payload kind");
  // The whole payload, kind word included, is passed on, because DecodeMessage reads the kind word
  // itself.
  if (kind == skMessage) return DecodeMessage(payload);
  Json p;
  p["payloadKind"] = kind;
  std::string_view rest = r.Rest();
  p["hex"] = ToHex(rest);
  // "text" and "version" are only a reading aid. EncodePayload writes just the kind and "hex", so
  // "hex" alone determines the bytes.
  if (kind == skTextRecord && rest.size() >= 4) {
    ByteReader t(rest);
    int32_t n = t.I32("a text record");
    if (n >= 0 && static_cast<size_t>(n) <= t.Left()) {
      PutText(p, "text", t.Bytes(static_cast<size_t>(n), "a text record"));
      // A version is shown only when exactly four bytes follow the text.
      if (t.Left() == 4) p["version"] = t.I32("a pong version");
    }
  }
  return p;
}

std::string EncodePayload(const Json& p, bool forceCompress) {
  if (!p.is_object()) throw ToolError("a packet must be an object");
  // Without "payloadKind" the object is treated as a message, which is how DecodePayload prints
  // message payloads.
  int64_t kind = p.contains("payloadKind") ? GetInt(p, "payloadKind", INT32_MIN, INT32_MAX) : int64_t{skMessage};
  if (kind == skMessage) return EncodeMessage(p, forceCompress);
  std::string out;
  AppendI32(out, static_cast<int32_t>(kind));
  return out + FromHex(GetString(p, "hex"), "hex");
}

Json DecodePackets(std::string_view bytes, bool single) {
  ByteReader r(bytes);
  Json packets = Json::array();
  while (!r.AtEnd()) {
    int32_t length = r.I32("a packet length");
    // The length counts its own four bytes, so 4 or less leaves no payload; a length of 12 reads
    // an 8-byte payload.
    if (length <= 4) throw ToolError("bad packet length " + std::to_string(length));
    packets.push_back(DecodePayload(r.Bytes(static_cast<size_t>(length) - 4, "a packet")));
    if (single) {
      // Single mode requires exactly one packet covering the whole input.
      if (!r.AtEnd()) throw ToolError("bytes after the packet (use --all for a byte flow)");
      return packets[0];
    }
  }
  if (single) throw ToolError("no packet in the input");
  return packets;
}

std::string EncodePacket(const Json& payload, bool forceCompress) {
  std::string body = EncodePayload(payload, forceCompress);
  // Leaves room for the four bytes the length adds for itself.
  if (body.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 4) throw ToolError("packet too long");
  std::string out;
  AppendI32(out, static_cast<int32_t>(body.size() + 4));
  return out + body;
}

}  // namespace plix::plixmsg
