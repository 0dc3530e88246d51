// Messages and packets of the wire format as JSON, and back, byte for byte.
//
// A message is
//   {"compressed": false, "encrypted": false, "entries": [...]}
// with, only when they are needed to reproduce the input exactly:
//   "reserved" (hex of the 14 reserved header bytes when not all zero),
//   "bodyReserved" (hex of the 24 reserved body bytes when not all zero),
//   "deflated" (hex of the stored body when zlib level 1 does not reproduce it;
//     used only while it still inflates to the body that the entries make),
//   "bodyHex" (the plain body of an encrypted message whose entries cannot be
//     parsed), "bodyTrailing" (body bytes after the last entry), "trailing"
//     (bytes after the message: the content of a file entry).
// An entry is {"name", "id", "kind", ...}: "value" for Boolean, Integer,
// String, Int64 (with "size" 4 or 8), Inline and Variant (a value object, see
// value_json.h); "hex" for Data, Stream and unknown kinds; "fileName" for File.
// Texts that are not valid UTF-8 appear as "nameHex", "valueHex" or
// "fileNameHex". A Variant entry whose bytes are not one value is shown as
// "hex" with a "note". An entry that the fields above cannot reproduce exactly
// also carries "raw", the hex of its complete wire form, which then wins on
// encoding.
//
// A packet is a message object, or {"payloadKind": k, "hex": ...} for the
// other payload kinds (with informative "text" and "version" for text
// records).
#pragma once

#include <string>
#include <string_view>

#include "tools/plixmsg/json_bytes.h"

namespace plix::plixmsg {

// One message stream form (kind word 0 first); every input byte after it is
// kept as "trailing". ToolError for anything that is not a message.
Json DecodeMessage(std::string_view bytes);
// The message stream form of a JSON message; forceCompress sets the
// compressed flag.
std::string EncodeMessage(const Json& message, bool forceCompress);

// One payload (without the packet length) as JSON, and back.
Json DecodePayload(std::string_view payload);
std::string EncodePayload(const Json& payload, bool forceCompress);

// Packets: a 4-byte length (payload length + 4) and the payload.
// DecodePackets reads every packet of the input (exactly one when single).
Json DecodePackets(std::string_view bytes, bool single);
std::string EncodePacket(const Json& payload, bool forceCompress);

}  // namespace plix::plixmsg
