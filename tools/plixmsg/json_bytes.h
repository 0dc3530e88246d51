// Byte fields in JSON: hexadecimal text, and texts that are shown as text when
// they are valid UTF-8 and as hexadecimal otherwise ("name" or "nameHex").
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace plix::plixmsg {

using Json = nlohmann::ordered_json;

std::string ToHex(std::string_view bytes);
// Raises ToolError for odd lengths and non-hex characters (what names the field).
std::string FromHex(const std::string& hex, const std::string& what);

bool IsValidUtf8(std::string_view bytes);

// obj[key] = text when bytes are valid UTF-8, else obj[key + "Hex"] = hex.
void PutText(Json& obj, const std::string& key, std::string_view bytes);
// The bytes of obj[key] or obj[key + "Hex"]; ToolError when neither is there.
std::string GetText(const Json& obj, const std::string& key);

// obj[key] as a string; ToolError when missing or not a string.
std::string GetString(const Json& obj, const std::string& key);
// obj[key] as an integer within [lo, hi]; ToolError otherwise.
int64_t GetInt(const Json& obj, const std::string& key, int64_t lo, int64_t hi);
// A 0/1 flag given as a boolean or a byte value as an integer; def when missing.
uint8_t GetFlag(const Json& obj, const std::string& key, uint8_t def);
// A byte flag as JSON: true/false for 0/1, the number otherwise.
Json FlagJson(uint8_t flag);

}  // namespace plix::plixmsg
