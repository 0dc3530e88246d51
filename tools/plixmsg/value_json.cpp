/*
 * Converts serialized variant values to JSON objects and back. Decode reads the tagged byte form
 * with ByteReader, producing {"type", "value"} or, for arrays, "low", "high" and "items". Encoding
 * instead builds a Variant from JSON in FromJson and lets WriteValue produce the bytes. CodeOfName
 * inverts Variant::TypeName over kNamedCodes, plus "$XXXX" codes and "Array " prefixes. The public
 * entry points turn library Exception into ToolError, and both paths cap array nesting at
 * kMaxDepth.
 */
#include "tools/plixmsg/value_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "message/value_encoding.h"
#include "platform/exception.h"
#include "platform/stream.h"

namespace plix::plixmsg {

namespace {

constexpr int kMaxDepth = 64;
// These are the codes whose TypeName CodeOfName can match; any other code must be written as
// "$XXXX".
constexpr uint16_t kNamedCodes[] = {varEmpty,   varNull,    varSmallint, varInteger,  varSingle, varDouble,
                                    varCurrency, varDate,   varOleStr,   varDispatch, varError,  varBoolean,
                                    varVariant, varUnknown, varDecimal,  varShortInt, varByte,   varWord,
                                    varLongWord, varInt64,  varStrArg,   varString,   varFMTBcd};

// The type code of a type name: a named code, "$XXXX", or "Array " + a name.
uint16_t CodeOfName(const std::string& name) {
  // Each recursion strips one "Array " prefix and ORs in varArray, so "Array Integer" gives
  // varArray | varInteger.
  if (name.rfind("Array ", 0) == 0) return static_cast<uint16_t>(varArray | CodeOfName(name.substr(6)));
  for (uint16_t code : kNamedCodes)
    if (Variant::TypeName(code) == name) return code;
  unsigned code = 0;
  // Exactly four hex digits must follow '$', and from_chars must consume them all, so "$12G4" is
  // rejected.
  if (name.size() == 5 && name[0] == '$' &&
      std::from_chars(name.data() + 1, name.data() + 5, code, 16).ptr == name.data() + 5)
    return static_cast<uint16_t>(code);
  throw ToolError("unknown value type \"" + name + "\"");
}

Json DoubleJson(double d) {
  // JSON has no NaN or infinities, so they travel as strings that DoubleOf reads back.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

double DoubleOf(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (v == "Infinity") return std::numeric_limits<double>::infinity();
  if (v == "-Infinity") return -std::numeric_limits<double>::infinity();
  throw ToolError("\"value\" must be a number");
}

Json Decode(ByteReader& r, int depth) {
  uint32_t tag = static_cast<uint32_t>(r.I32("a value tag"));
  Json out;
  // A tag above 0xFFFF still throws on the next line, so the truncated type name set here is never
  // returned.
  out["type"] = Variant::TypeName(static_cast<uint16_t>(tag));
  if (tag > 0xFFFF) throw ToolError("unknown value tag " + std::to_string(tag));
  switch (tag) {
    case varEmpty: case varNull: return out;
    case varSmallint: case varShortInt: out["value"] = r.Scalar<int16_t>("a value"); return out;
    case varInteger: out["value"] = r.Scalar<int32_t>("a value"); return out;
    case varByte: out["value"] = r.U8("a value"); return out;
    case varWord: case varLongWord: out["value"] = r.Scalar<uint32_t>("a value"); return out;
    // Single, Double and Decimal are all read here as an 8-byte double.
    case varSingle: case varDouble: case varDecimal: out["value"] = DoubleJson(r.Scalar<double>("a value")); return out;
    case varCurrency: out["value"] = Variant::Currency(r.Scalar<int64_t>("a value")).ToString(); return out;
    case varDate: {
      double days = r.Scalar<double>("a value");
      out["value"] = DoubleJson(days);
      out["text"] = Variant::Date(days).ToString();
      return out;
    }
    case varBoolean: out["value"] = r.U8("a value") != 0; return out;
    case varOleStr: case varStrArg: {
      int32_t n = r.I32("a text length");
      // The length counts bytes and a negative one reads as empty. w holds size / 2 units, so of 5
      // bytes only 4 are copied.
      std::string_view bytes = r.Bytes(n > 0 ? static_cast<size_t>(n) : 0, "a text");
      std::u16string w(bytes.size() / 2, u'\0');
      std::memcpy(w.data(), bytes.data(), w.size() * 2);
      out["value"] = Utf16ToUtf8(w);
      return out;
    }
    case varInt64: {
      int32_t n = r.I32("a text length");
      if (n < 0) throw ToolError("negative Int64 text length");
      // The value travels as decimal text. An empty text skips the check below and decodes as 0.
      std::string_view text = r.Bytes(static_cast<size_t>(n), "an Int64 text");
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (!text.empty() && (ec != std::errc() || end != text.data() + text.size()))
        throw ToolError("'" + std::string(text) + "' is not a valid integer value");
      out["value"] = v;
      return out;
    }
    case varString: {
      int32_t n = r.I32("a text length");
      std::string_view bytes = r.Bytes(n > 0 ? static_cast<size_t>(n) : 0, "a text");
      // Text that is not valid UTF-8 goes under "bytes", which FromJson prefers over "value".
      if (IsValidUtf8(bytes))
        out["value"] = std::string(bytes);
      else
        out["bytes"] = ToHex(bytes);
      return out;
    }
    case varFMTBcd: {
      TBcd bcd;
      std::memcpy(&bcd, r.Bytes(sizeof bcd, "a BCD record").data(), sizeof bcd);
      out["value"] = BcdToStr(bcd);
      return out;
    }
    case varArray | varByte: {
      int32_t n = r.I32("a byte count");
      if (n < 0) throw ToolError("negative byte array count");
      out["bytes"] = ToHex(r.Bytes(static_cast<size_t>(n), "a byte array"));
      return out;
    }
    default: break;
  }
  // Tags strictly between varArray and 0x3000 are read as arrays. Each has 32-bit low and high
  // bounds followed by that many tagged values.
  if (tag > varArray && tag < 0x3000) {
    if (depth >= kMaxDepth) throw ToolError("arrays nested too deeply");
    int32_t low = r.I32("array bounds");
    int32_t high = r.I32("array bounds");
    // 64-bit arithmetic keeps high - low from overflowing. Each item needs at least a 4-byte tag,
    // so low 0 and high 9 need 40 bytes left, while high = low - 1 gives an empty array.
    int64_t count = int64_t{high} - low + 1;
    if (count < 0 || count > static_cast<int64_t>(r.Left() / 4)) throw ToolError("bad array bounds");
    out["low"] = low;
    out["high"] = high;
    Json items = Json::array();
    // Passing depth + 1 lets deeply nested input stop with ToolError at kMaxDepth.
    for (int64_t i = 0; i < count; ++i) items.push_back(Decode(r, depth + 1));
    out["items"] = std::move(items);
    return out;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%04X", tag);
  throw ToolError(std::string("Invalid data format to load: $") + hex);
}

Variant FromJson(const Json& j, int depth) {
  if (!j.is_object()) throw ToolError("a value must be an object");
  if (depth > kMaxDepth) throw ToolError("arrays nested too deeply");
  uint16_t code = CodeOfName(GetString(j, "type"));
  auto value = [&]() -> const Json& {
    auto it = j.find("value");
    if (it == j.end()) throw ToolError("missing \"value\"");
    return *it;
  };
  // The JSON value is range-checked before the narrowing cast, so 300 for a Byte is an error
  // rather than 44.
  auto integer = [&](int64_t lo, int64_t hi) { return GetInt(j, "value", lo, hi); };
  switch (code) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varSmallint: return Variant::Smallint(static_cast<int16_t>(integer(INT16_MIN, INT16_MAX)));
    case varShortInt: return Variant::ShortInt(static_cast<int8_t>(integer(INT8_MIN, INT8_MAX)));
    case varInteger: return Variant(static_cast<int32_t>(integer(INT32_MIN, INT32_MAX)));
    case varByte: return Variant::Byte(static_cast<uint8_t>(integer(0, UINT8_MAX)));
    case varWord: return Variant::Word(static_cast<uint16_t>(integer(0, UINT16_MAX)));
    case varLongWord: return Variant::LongWord(static_cast<uint32_t>(integer(0, UINT32_MAX)));
    case varInt64: return Variant(integer(INT64_MIN, INT64_MAX));
    case varSingle: return Variant::Single(static_cast<float>(DoubleOf(value())));
    case varDouble: case varDecimal: return Variant(DoubleOf(value()));
    case varDate: return Variant::Date(DoubleOf(value()));
    case varBoolean:
      if (!value().is_boolean()) throw ToolError("\"value\" must be true or false");
      return Variant(value().get<bool>());
    case varCurrency: {
      int64_t scaled = 0;
      TBcd bcd = StrToBcd(GetString(j, "value"));
      // A Currency value may have at most four decimal places and must convert through
      // BcdToCurrency.
      if (bcd.Places() > 4 || !BcdToCurrency(bcd, scaled)) throw ToolError("bad Currency value");
      return Variant::Currency(scaled);
    }
    case varFMTBcd: return Variant::Bcd(StrToBcd(GetString(j, "value")));
    case varOleStr: return Variant::OleStr(Utf8ToUtf16(GetString(j, "value")));
    case varStrArg: return Variant::StrArg(Utf8ToUtf16(GetString(j, "value")));
    case varString:
      // "bytes" is preferred over "value", mirroring Decode's choice for non-UTF-8 text.
      return Variant(j.contains("bytes") ? FromHex(GetString(j, "bytes"), "bytes") : GetString(j, "value"));
    case varArray | varByte: {
      std::string bytes = FromHex(GetString(j, "bytes"), "bytes");
      return Variant::ByteArray(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    default: break;
  }
  // Any array code except a bare varArray takes this path; varTypeMask gives the element type.
  if ((code & 0xF000) == varArray && code != varArray) {
    auto items = j.find("items");
    if (items == j.end() || !items->is_array()) throw ToolError("an array needs \"items\"");
    // low defaults to 0 and high follows from the item count: low 5 with 3 items gives high 7. A
    // "high" that is given must agree.
    int64_t low = j.contains("low") ? GetInt(j, "low", INT32_MIN, INT32_MAX) : 0;
    int64_t high = low + static_cast<int64_t>(items->size()) - 1;
    // The sum is computed in 64 bits, so a large low with many items is caught before the int32
    // cast.
    if (high > INT32_MAX) throw ToolError("bad array bounds");
    if (j.contains("high") && GetInt(j, "high", INT32_MIN, INT32_MAX) != high)
      throw ToolError("\"high\" does not match the number of items");
    Variant array = Variant::Array(code & varTypeMask, static_cast<int32_t>(low), static_cast<int32_t>(high));
    for (size_t i = 0; i < items->size(); ++i)
      array.SetElement(static_cast<int32_t>(low + static_cast<int64_t>(i)), FromJson((*items)[i], depth + 1));
    return array;
  }
  return Variant::OfType(code);  // has no byte form: WriteValue refuses it
}

}  // namespace

Json DecodeValue(ByteReader& reader) {
  try {
    return Decode(reader, 0);
  } catch (const Exception& e) {
    throw ToolError(e.Message());
  }
}

Variant VariantFromJson(const Json& value) {
  try {
    return FromJson(value, 0);
  } catch (const Exception& e) {
    throw ToolError(e.Message());
  }
}

std::string EncodeValue(const Json& value) {
  // Building the Variant first lets JSON errors and write errors both surface as ToolError.
  Variant v = VariantFromJson(value);
  TMemoryStream m;
  try {
    WriteValue(v, m);
  } catch (const Exception& e) {
    throw ToolError(e.Message());
  }
  return std::string(reinterpret_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size()));
}

}  // namespace plix::plixmsg
