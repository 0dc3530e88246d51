/*
 * Tests the framing streams and record helpers. The head stream shows a header followed by an
 * inner stream, and the buffer stream works over a fixed block. The file also covers the ping and
 * pong text records and the classifier that sorts a received payload. ReadAll drains a stream in
 * fixed chunks and can record the size of each read, which is how the packet tests observe
 * chunking.
 */
#include "message/framing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message/m_list.h"
#include "platform/exception.h"

namespace plix {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Content(TMemoryStream& s) { return Bytes(s.Memory(), s.Memory() + s.Size()); }

Bytes ReadAll(TStream& s, int64_t chunk, std::vector<int64_t>* sizes = nullptr) {
  Bytes out;
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  for (;;) {
    // A read of 0 or less ends the loop.
    int64_t n = s.Read(buf.data(), chunk);
    if (n <= 0) break;
    if (sizes) sizes->push_back(n);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

TEST(HeadStream, PresentsHeaderThenInnerStream) {
  TMemoryStream inner;
  inner.WriteBuffer("abcdef", 6);
  // Attaching rewinds the inner stream, which WriteBuffer had left at 6.
  TPlixHeadStream head(&inner, false);
  EXPECT_EQ(inner.Position(), 0);
  head.SetHeader("HDR!", 4);
  // Size is header plus inner, 4 + 6 = 10.
  EXPECT_EQ(head.Size(), 10);
  uint8_t two[2];
  ASSERT_EQ(head.Read(two, 2), 2);
  EXPECT_EQ(std::memcmp(two, "HD", 2), 0);
  ASSERT_EQ(head.Read(two, 2), 2);
  EXPECT_EQ(std::memcmp(two, "R!", 2), 0);
  // +3 from the current position lands inside the inner stream.
  EXPECT_EQ(head.Seek(3, TSeekOrigin::soCurrent), 7);
  // Position 4 plus 3 gives 7, which is inner offset 3, so the rest reads as "def".
  EXPECT_EQ(ReadAll(head, 100), Bytes({'d', 'e', 'f'}));
  // Back into the header: reading across its end starts the inner stream over.
  head.Seek(-8, TSeekOrigin::soEnd);
  // Seeking −8 from the end of 10 lands at 2, inside the header. Chunks of 3 then read "R!" and
  // carry on from the inner stream's first byte.
  EXPECT_EQ(ReadAll(head, 3), Bytes({'R', '!', 'a', 'b', 'c', 'd', 'e', 'f'}));
  head.SetPosition(9);
  // Moving back from 9 to 1 puts the position inside the header again.
  head.SetPosition(1);
  uint8_t three[3];
  ASSERT_EQ(head.Read(three, 3), 3);  // exactly to the header's end
  // A read that ends exactly at the header's end still resumes the inner stream from its start.
  EXPECT_EQ(ReadAll(head, 100), Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));

  // Without a header, the head stream reads as the inner stream alone.
  head.ClearHeader();
  EXPECT_EQ(head.Size(), 6);
  EXPECT_EQ(ReadAll(head, 4), Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
  // Writes are refused by returning 0, and resizing raises.
  EXPECT_EQ(head.Write("x", 1), 0);
  try {
    head.SetSize(1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Can not change Size");
  }
}

TEST(HeadStream, OwnsItsStreamOnlyWhenAsked) {
  auto* inner = new TMemoryStream;  // freed by the head stream (ASan checks)
  inner->WriteBuffer("x", 1);
  { TPlixHeadStream head(inner, true); }
  TMemoryStream kept;
  { TPlixHeadStream head(&kept, false); }
  kept.WriteBuffer("still here", 10);
}

TEST(HeadStream, PacketOfAMessage) {
  TmList empty;
  TMemoryStream payload;
  empty.SaveToStream(payload);
  TPlixHeadStream packet(&payload, false);
  // The length prefix counts itself: the empty message is 56 bytes, so the prefix is 60, written
  // little-endian as 0x3C.
  packet.SetLengthHeader(static_cast<int32_t>(payload.Size() + 4));
  Bytes bytes = ReadAll(packet, 8192);
  ASSERT_EQ(bytes.size(), 60u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), Bytes({0x3C, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.end()), Content(payload));

  // A large message leaves in 8192-byte chunks that add up to the prefix.
  TmList big;
  std::string data(20000, 'q');
  big.AddString("DATA", data);
  TMemoryStream bigPayload;
  big.SaveToStream(bigPayload);
  TPlixHeadStream bigPacket(&bigPayload, false);
  bigPacket.SetLengthHeader(static_cast<int32_t>(bigPayload.Size() + 4));
  std::vector<int64_t> sizes;
  // The payload is 28 + 28 + 4 + 4 + 4 + 1 + 4 + 20000 = 20073 bytes, which makes 20077 with the
  // prefix, read as 8192, 8192 and 3693.
  Bytes all = ReadAll(bigPacket, 8192, &sizes);
  EXPECT_EQ(sizes.size(), 3u);
  int32_t prefix;
  std::memcpy(&prefix, all.data(), 4);
  EXPECT_EQ(static_cast<size_t>(prefix), all.size());
}

TEST(BufferStream, CapacityBoundsWrites) {
  uint8_t block[10] = {};
  // The stream starts sized to its whole 10-byte capacity.
  TPlixBufferStream s(block, false, false, 10);
  EXPECT_EQ(s.Capacity(), 10);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Write("0123456789", 10), 10);
  try {
    s.Write("X", 1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Out of memory. There is no capacity to write this data.");
  }
  // The refused write left the position at the end.
  EXPECT_EQ(s.Position(), 10);
  // Size shrinks and grows back only up to the capacity.
  s.SetSize(4);
  // Shrinking the size pulls the position back to the new end.
  EXPECT_EQ(s.Position(), 4);
  EXPECT_EQ(s.Write("ab", 2), 2);
  EXPECT_EQ(s.Size(), 6);
  s.SetSize(50);
  EXPECT_EQ(s.Size(), 10);
  // Seeks are clamped to 0 ... size; reads stop at the size.
  EXPECT_EQ(s.Seek(-3, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(s.Seek(5, TSeekOrigin::soEnd), 10);
  s.Seek(-2, TSeekOrigin::soEnd);
  char out[8] = {};
  EXPECT_EQ(s.Read(out, 8), 2);
  EXPECT_EQ(s.Read(out, 8), 0);
  // Writing at 4 after the shrink overwrote bytes in the caller's block in place.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 10), "0123ab6789");
}

TEST(BufferStream, ReleasesAnOwnedBlock) {
  void* block = std::malloc(16);  // freed by the stream (ASan checks)
  // With both flags set, the stream owns the block and frees it.
  TPlixBufferStream s(block, true, true, 16);
  EXPECT_TRUE(s.GlobalBuffer());
}

TEST(TextRecords, PingAndPongBytes) {
  TMemoryStream ping;
  WriteTextRecord(ping, kPingText, true);
  // A framed record is a 4-byte total length of 18 ahead of the 14-byte bare record, whose last 4
  // + 6 bytes are the text length and the text.
  EXPECT_EQ(Content(ping), Bytes({0x12, 0, 0, 0, 0x0D, 0, 0, 0, 6, 0, 0, 0, '^', 'P', 'I', 'N', 'G', '^'}));
  TMemoryStream bare;
  WriteTextRecord(bare, kPingText, false);
  EXPECT_EQ(bare.Size(), 14);

  TMemoryStream pong;
  WritePongRecord(pong, 32, false);
  // A pong is the text record followed by a 4-byte version: 18 bytes bare, and 22 framed with a
  // prefix of 22.
  EXPECT_EQ(Content(pong), Bytes({0x0D, 0, 0, 0, 6, 0, 0, 0, '^', 'P', 'O', 'N', 'G', '^', 32, 0, 0, 0}));
  TMemoryStream framed;
  WritePongRecord(framed, 32, true);
  EXPECT_EQ(framed.Size(), 22);
  EXPECT_EQ(framed.Memory()[0], 22);
}

TEST(TextRecords, ClassifyPayloads) {
  TMemoryStream pong;
  WritePongRecord(pong, -5, false);
  Bytes pongBytes = Content(pong);
  TMemoryStream ping;
  WriteTextRecord(ping, kPingText, false);
  TMemoryStream shortText;
  WriteTextRecord(shortText, "^PONG", false);
  TmList m;
  TMemoryStream message;
  m.SaveToStream(message);

  struct Case {
    const char* what;
    Bytes payload;
    TPayloadClass expected;
  } cases[] = {
      {"pong", pongBytes, TPayloadClass::pcPong},
      {"17-byte pong", Bytes(pongBytes.begin(), pongBytes.end() - 1), TPayloadClass::pcTextRecord},
      {"ping", Content(ping), TPayloadClass::pcTextRecord},
      {"text length 5", Content(shortText), TPayloadClass::pcTextRecord},
      {"empty custom stream", {3, 0, 0, 0}, TPayloadClass::pcCustomStream},
      {"message", Content(message), TPayloadClass::pcMessage},
  };
  for (const Case& c : cases) {
    int32_t version = 99;
    EXPECT_EQ(ClassifyPayload(c.payload.data(), static_cast<int64_t>(c.payload.size()), &version), c.expected)
        << c.what;
    // The version output is written only for a pong, so every other payload leaves 99 in place.
    EXPECT_EQ(version, c.expected == TPayloadClass::pcPong ? -5 : 99) << c.what;
  }
  // An unknown leading word, a payload shorter than 4 bytes and an empty payload all raise.
  const Bytes invalid[] = {{7, 0, 0, 0, 1}, {0, 0}, {}};
  for (const Bytes& b : invalid) {
    try {
      ClassifyPayload(b.data(), static_cast<int64_t>(b.size()));
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Invalid network stream format");
    }
  }
  int32_t version = 0;
  // ReadPong needs all 18 bytes.
  EXPECT_FALSE(ReadPong(pongBytes.data(), 17, version));
  EXPECT_TRUE(ReadPong(pongBytes.data(), 18, version));
  EXPECT_EQ(version, -5);
}

}  // namespace
}  // namespace plix
