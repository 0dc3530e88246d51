/*
 * Converts byte fields to JSON and typed JSON fields back. Bytes become lowercase hex, or plain
 * text when they are valid UTF-8. Every reader raises ToolError that names the key, so a bad field
 * turns into a one-line user message. GetText accepts whichever of key or key + "Hex" PutText
 * wrote.
 */
#include "tools/plixmsg/json_bytes.h"

#include "tools/plixmsg/tool_error.h"

namespace plix::plixmsg {

// Each byte gives two digits, high nibble first, so 0xA5 becomes "a5". The unsigned char loop
// variable keeps the shift from seeing a negative char.
std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string FromHex(const std::string& hex, const std::string& what) {
  auto digit = [&](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw ToolError("\"" + what + "\" is not hexadecimal");
  };
  if (hex.size() % 2) throw ToolError("\"" + what + "\" has an odd number of hex digits");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  return out;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = s[i];
    // The lead byte fixes the sequence length. Continuation bytes 0x80..0xBF, 0xC0, 0xC1 and 0xF5
    // and above give 0, so the whole input is rejected.
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // This keeps the lead byte's payload bits. For len 2 the mask is 0x7F >> 2 = 0x1F.
    uint32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char t = s[i + k];
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, surrogate code points and values past U+10FFFF.
    if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

void PutText(Json& obj, const std::string& key, std::string_view bytes) {
  if (IsValidUtf8(bytes))
    obj[key] = std::string(bytes);
  else
    obj[key + "Hex"] = ToHex(bytes);
}

std::string GetText(const Json& obj, const std::string& key) {
  if (obj.contains(key)) return GetString(obj, key);
  if (obj.contains(key + "Hex")) return FromHex(GetString(obj, key + "Hex"), key + "Hex");
  throw ToolError("missing \"" + key + "\"");
}

std::string GetString(const Json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ToolError("missing \"" + key + "\"");
  if (!it->is_string()) throw ToolError("\"" + key + "\" must be a string");
  return it->get<std::string>();
}

int64_t GetInt(const Json& obj, const std::string& key, int64_t lo, int64_t hi) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ToolError("missing \"" + key + "\"");
  // An unsigned JSON number above hi is refused before get<int64_t>, so a value above INT64_MAX
  // cannot come back as a negative number.
  bool ok = it->is_number_integer() &&
            (it->is_number_unsigned() ? it->get<uint64_t>() <= static_cast<uint64_t>(hi) : true);
  int64_t v = ok ? it->get<int64_t>() : 0;
  if (!ok || v < lo || v > hi)
    throw ToolError("\"" + key + "\" must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
  return v;
}

uint8_t GetFlag(const Json& obj, const std::string& key, uint8_t def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  // Any non-boolean must be an integer 0..255. That lets FlagJson's numeric output, such as 2,
  // read back unchanged.
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return static_cast<uint8_t>(GetInt(obj, key, 0, 255));
}

Json FlagJson(uint8_t flag) { return flag <= 1 ? Json(flag == 1) : Json(flag); }

}  // namespace plix::plixmsg
