// One encoded value (a type tag and its body) as JSON, and back.
//
// A value is {"type": <type name>, ...}: "value" for numbers, Booleans and
// texts (Currency and BCD as decimal text, Date as days since 1899-12-30 with
// an informative "text"), "bytes" (hex) for byte arrays and for Strings that
// are not valid UTF-8, and "low", "high", "items" for arrays. The type names
// are those of Variant::TypeName ("Integer", "String", "Array Variant").
#pragma once

#include <string>

#include "message/variant.h"
#include "tools/plixmsg/byte_reader.h"
#include "tools/plixmsg/json_bytes.h"

namespace plix::plixmsg {

// Reads one encoded value as it stands on the wire (the tag is kept: an
// Empty is shown as Empty, a Word as Word). ToolError for a truncated value,
// an unknown tag or arrays nested deeper than 64.
Json DecodeValue(ByteReader& reader);

// The Variant a JSON value describes; ToolError when it is malformed.
Variant VariantFromJson(const Json& value);

// The encoded bytes of a JSON value (VariantFromJson, then WriteValue).
std::string EncodeValue(const Json& value);

}  // namespace plix::plixmsg
