// The server's own view of the packet envelope: framing payloads, the ping
// and pong records, and encoding messages. Written apart from the client's
// framing code on purpose, so that a fault there cannot hide behind shared
// code when the two talk to each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plix {
class TmList;
}

namespace plix::server {

int32_t LoadLe32(const void* bytes);
void AppendLe32(std::string& out, int32_t value);

// The packet for a payload: its 4-byte length (payload + 4), then the payload.
std::string Packet(std::string_view payload);

// The payload of a message (its stream form).
std::string EncodeMessage(TmList& message);

// The payload kind word; -1 for a payload shorter than 4 bytes.
int32_t PayloadKind(std::string_view payload);

// True for a ping record: kind 13, text length 6, "^PING^".
bool IsPing(std::string_view payload);

// The 18-byte pong payload: kind 13, 6, "^PONG^", version.
std::string PongPayload(int32_t version);

// A message payload whose body is compressed is rewritten in place to its
// uncompressed form, inflating at most maxInflated bytes. False when the
// payload is malformed or would inflate beyond the limit (the connection is
// then to be closed). Payloads that are not compressed are left alone.
bool InflateBounded(std::string& payload, int64_t maxInflated);

}  // namespace plix::server
