/*
 * Checks that TFrameReader splits a byte flow of length-prefixed packets back into their payloads,
 * whatever sizes the flow arrives in, and that a refused length stays refused.
 */
#include "server/frame_reader.h"

#include <gtest/gtest.h>

namespace plix::server {
namespace {

// Frames a payload the way the reader expects: a 4-byte little-endian length that counts itself.
// For example, "a" gives n = 5 and the bytes 05 00 00 00 'a'.
std::string Packet(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size() + 4);
  return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + payload;
}

// However the flow is cut, the same payloads come out in order.
TEST(FrameReaderTest, ReassemblesPayloadsAcrossAnyCut) {
  // The 70000-byte payload needs a length of 70004, which spills into the third prefix byte, and
  // it is far larger than the chunks of 1, 3 and 4097 bytes.
  const std::vector<std::string> payloads = {"a", std::string(70000, 'b'), "ccc"};
  std::string flow;
  for (const auto& p : payloads) flow += Packet(p);
  // A chunk of 1 or 3 cuts every prefix apart, 4097 cuts inside the large payload, and flow.size()
  // delivers everything in one Append.
  for (size_t chunk : {size_t(1), size_t(3), size_t(4097), flow.size()}) {
    TFrameReader reader(1 << 20);
    std::vector<std::string> out;
    std::string payload;
    for (size_t at = 0; at < flow.size(); at += chunk) {
      // Next is drained after every Append, so a payload is only taken once its last byte has
      // arrived.
      reader.Append(flow.data() + at, std::min(chunk, flow.size() - at));
      while (reader.Next(payload) == TFrameReader::TResult::kPayload) out.push_back(payload);
    }
    EXPECT_EQ(out, payloads) << "chunk " << chunk;
    // Pending of zero means that no bytes are left over once the last packet has been read.
    EXPECT_EQ(reader.Pending(), 0u);
  }
}

TEST(FrameReaderTest, BadLengthIsFinal) {
  // The limit of 100 is smaller than the 101-byte payload, so only the length prefix needs to be
  // read before the packet is refused.
  TFrameReader reader(100);
  std::string payload;
  std::string flow = Packet(std::string(101, 'x'));
  reader.Append(flow.data(), 4);  // the length alone is enough to refuse it
  EXPECT_EQ(reader.Next(payload), TFrameReader::TResult::kBadLength);
  // A well-formed packet that arrives after the refusal still gets kBadLength, so the reader's bad
  // state is never cleared.
  std::string good = Packet("ok");
  reader.Append(good.data(), good.size());
  EXPECT_EQ(reader.Next(payload), TFrameReader::TResult::kBadLength);
  EXPECT_TRUE(reader.Bad());
}

}  // namespace
}  // namespace plix::server
