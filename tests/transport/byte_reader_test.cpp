/*
 * Checks TByteReaderClient, which rebuilds payloads from a stream of packets, each led by a 4-byte
 * little-endian length that counts itself. It hands each finished payload to OnPacket, while
 * OnProgress reports how much of the current payload has arrived. Recorder wires both handlers to
 * vectors; each test feeds bytes through Feed, cut in different places, then compares what was
 * delivered. Feed returns false when a bad length or a throwing handler stops the reader, and a
 * stopped reader ignores later bytes but returns true. Handlers may feed more bytes themselves,
 * and the tests fix the order in which that nested input is consumed.
 */
#include "transport/byte_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plix {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Packet(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size() + 4);
  Bytes b(payload.size() + 4);
  // Writes the prefix least significant byte first, whatever the machine's byte order; "first"
  // gives 9 bytes with prefix 9.
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(n >> (8 * i));
  if (!payload.empty()) std::memcpy(b.data() + 4, payload.data(), payload.size());
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string Text(TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// A reader whose handler records every payload (and, optionally, takes it).
struct Recorder {
  TByteReaderClient reader;
  std::vector<std::string> packets;
  std::vector<std::pair<uint32_t, uint32_t>> progress;
  // When true, the handler resets the stream and so takes it from the reader; when false, the
  // reader keeps it.
  bool take = true;

  Recorder() {
    reader.OnPacket = [this](int32_t, std::unique_ptr<TMemoryStream>& s) {
      // Each payload arrives with its stream rewound to position 0.
      EXPECT_EQ(s->Position(), 0);
      packets.push_back(Text(*s));
      if (take) s.reset();
    };
    reader.OnProgress = [this](uint32_t cur, uint32_t total) { progress.emplace_back(cur, total); };
  }
  bool Feed(const Bytes& b, size_t from, size_t count) {
    return reader.Feed(b.data() + from, static_cast<int32_t>(count), true);
  }
  // Feeds b cut into pieces of the given sizes (the last piece takes the rest).
  void FeedCut(const Bytes& b, std::vector<size_t> cuts) {
    size_t at = 0;
    for (size_t c : cuts) {
      ASSERT_TRUE(Feed(b, at, c));
      at += c;
    }
    // Whatever the cut list leaves is fed as one last piece, so an empty list feeds the whole
    // buffer at once.
    if (at < b.size()) {
      ASSERT_TRUE(Feed(b, at, b.size() - at));
    }
  }
};

TEST(ByteReaderTest, ReassemblesPacketsCutAnywhere) {
  const Bytes two = Concat({Packet("first"), Packet("second!")});
  // Packet("first") is 9 bytes, so a cut at 11 lands two bytes into the second packet's prefix.
  struct Case {
    const char* name;
    std::vector<size_t> cuts;
  } cases[] = {
      {"whole buffer", {}},
      {"prefix one byte per call", {1, 1, 1, 1}},
      {"prefix split 2+2", {2, 2}},
      {"cut in the second prefix", {11}},
      {"one byte per call", std::vector<size_t>(two.size(), 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.FeedCut(two, c.cuts);
    EXPECT_EQ(r.packets, (std::vector<std::string>{"first", "second!"}));
    // After both packets, nothing is expected, so no half-read packet is left over.
    EXPECT_EQ(r.reader.GetExpected(), 0);
  }
}

TEST(ByteReaderTest, TwoPacketsInOneCallAreDeliveredBeforeItReturns) {
  Recorder r;
  Bytes two = Concat({Packet("a"), Packet("bc")});
  r.reader.OnPacket = [&](int32_t, std::unique_ptr<TMemoryStream>& s) {
    // Both payloads are delivered inside the one Feed call, which counts as busy until it returns.
    EXPECT_TRUE(r.reader.IsBusy());
    r.packets.push_back(Text(*s));
  };
  EXPECT_TRUE(r.Feed(two, 0, two.size()));
  EXPECT_FALSE(r.reader.IsBusy());
  EXPECT_EQ(r.packets, (std::vector<std::string>{"a", "bc"}));
}

TEST(ByteReaderTest, ReportsProgressOfALargePayload) {
  Recorder r;
  Bytes p = Packet(std::string(20000, 'x'));
  // The 20004 bytes are a 4-byte prefix and 20000 payload bytes. The first piece carries 8380
  // payload bytes, then 8380 + 8384 = 16764, then 16764 + 3236 = 20000, and the expected list has
  // the first figure twice.
  r.FeedCut(p, {8384, 8384, 3236});
  EXPECT_EQ(r.progress, (std::vector<std::pair<uint32_t, uint32_t>>{
                            {8380, 20000}, {8380, 20000}, {16764, 20000}, {20000, 20000}}));
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0], std::string(20000, 'x'));

  Recorder prefixOnly;
  prefixOnly.FeedCut(Packet("12345"), {4});
  // Feeding only the prefix already reports progress: 0 of the 5 payload bytes.
  EXPECT_EQ(prefixOnly.progress.front(), std::make_pair(0u, 5u));
}

TEST(ByteReaderTest, BadLengthStopsTheReaderForGood) {
  // Length 4 means an empty payload. 0xFFFFFFF0 and 0x80000000 are negative as signed 32-bit
  // values. 15 means an 11-byte payload, which is over the limit of 10.
  struct Case {
    const char* name;
    uint32_t prefix;
    int32_t max;
  } cases[] = {{"length 4 (empty payload)", 4, 0},
               {"negative length", 0xFFFFFFF0u, 0},
               {"lowest length", 0x80000000u, 0},
               {"above MaxPacketSize", 4 + 11, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.reader.MaxPacketSize = c.max;
    Bytes b = {uint8_t(c.prefix), uint8_t(c.prefix >> 8), uint8_t(c.prefix >> 16), uint8_t(c.prefix >> 24)};
    Bytes after = Packet("ignored");
    b.insert(b.end(), after.begin(), after.end());
    EXPECT_FALSE(r.Feed(b, 0, b.size()));
    EXPECT_TRUE(r.reader.IsStopped());
    // After stopping, the reader reports success but delivers nothing, even for a well-formed
    // packet.
    EXPECT_TRUE(r.Feed(after, 0, after.size()));
    EXPECT_TRUE(r.packets.empty());
  }

  Recorder atLimit;
  // The limit applies to the payload: 5 payload bytes pass with a limit of 5, although the prefix
  // says 9.
  atLimit.reader.MaxPacketSize = 5;
  atLimit.FeedCut(Packet("12345"), {});
  EXPECT_EQ(atLimit.packets.size(), 1u);
}

TEST(ByteReaderTest, ZeroCountChangesNothing) {
  Recorder r;
  Bytes p = Packet("xyz");
  ASSERT_TRUE(r.Feed(p, 0, 2));
  // A count of 0 or -1 returns true and leaves the two prefix bytes already fed in place.
  EXPECT_TRUE(r.reader.Feed(p.data(), 0, true));
  EXPECT_TRUE(r.reader.Feed(p.data(), -1, true));
  ASSERT_TRUE(r.Feed(p, 2, p.size() - 2));
  EXPECT_EQ(r.packets, std::vector<std::string>{"xyz"});
  EXPECT_TRUE(r.progress.size() >= 1u);
}

TEST(ByteReaderTest, RandomStreamCutAtRandomPlacesComesOutWholeAndInOrder) {
  std::mt19937 rng(20240611);
  std::vector<std::string> sent;
  Bytes flow;
  for (int i = 0; i < 300; ++i) {
    // Every tenth payload is up to 40000 bytes long and the rest up to 300, so large and small
    // packets mix.
    size_t len = 1 + rng() % (i % 10 == 0 ? 40000 : 300);
    std::string payload(len, '\0');
    for (char& ch : payload) ch = static_cast<char>(rng());
    sent.push_back(payload);
    Bytes p = Packet(payload);
    flow.insert(flow.end(), p.begin(), p.end());
  }
  Recorder r;
  int n = 0;
  // Alternately take the stream and leave it for reuse.
  r.reader.OnPacket = [&](int32_t, std::unique_ptr<TMemoryStream>& s) {
    r.packets.push_back(Text(*s));
    // Odd-numbered deliveries take the stream and even ones leave it with the reader, so both
    // paths run between packets.
    if (++n % 2) s.reset();
  };
  size_t at = 0;
  while (at < flow.size()) {
    size_t c = std::min(flow.size() - at, size_t(1 + rng() % 9000));
    ASSERT_TRUE(r.Feed(flow, at, c));
    at += c;
  }
  EXPECT_EQ(r.packets, sent);
}

TEST(ByteReaderTest, InputFedFromInsideAHandlerKeepsArrivalOrder) {
  // Packet 1 arrives with the first half of packet 2. While packet 1 is handled
  // (its handler pumps the socket) the rest of packet 2 and packet 3 arrive.
  const Bytes flow = Concat({Packet("one"), Packet("two-two"), Packet("three")});
  // The first call holds packet one's 7 bytes plus 6 bytes of packet two: its whole prefix and two
  // payload bytes.
  const size_t cut = Packet("one").size() + 6;

  Recorder r;
  r.reader.OnPacket = [&](int32_t, std::unique_ptr<TMemoryStream>& s) {
    std::string text = Text(*s);
    r.packets.push_back(text);
    if (text == "one") {
      EXPECT_TRUE(r.Feed(flow, cut, flow.size() - cut));
      // The packet being handled was not touched, and the nested input was
      // consumed after the outer call's own remaining bytes.
      EXPECT_EQ(Text(*s), "one");
      EXPECT_EQ(r.packets, (std::vector<std::string>{"one", "two-two", "three"}));
    }
  };
  r.take = false;
  ASSERT_TRUE(r.Feed(flow, 0, cut));
  EXPECT_EQ(r.packets, (std::vector<std::string>{"one", "two-two", "three"}));

  // Bytes fed from a progress handler wait until the running call has
  // consumed its own bytes: the completed packet is delivered first.
  Recorder q;
  bool fed = false;
  q.reader.OnProgress = [&](uint32_t cur, uint32_t total) {
    // cur reaches total once packet one's 3 payload bytes are in, before its OnPacket runs.
    if (!fed && cur == total) {
      fed = true;
      EXPECT_TRUE(q.Feed(flow, cut, flow.size() - cut));
      EXPECT_TRUE(q.packets.empty());
    }
  };
  ASSERT_TRUE(q.Feed(flow, 0, cut));
  EXPECT_EQ(q.packets, (std::vector<std::string>{"one", "two-two", "three"}));
}

TEST(ByteReaderTest, RaisingHandlerStopsTheReader) {
  Recorder r;
  r.reader.OnPacket = [&](int32_t, std::unique_ptr<TMemoryStream>& s) {
    r.packets.push_back(Text(*s));
    // The exception stops the reader before packet b is handled.
    throw std::runtime_error("handler failed");
  };
  Bytes two = Concat({Packet("a"), Packet("b")});
  EXPECT_FALSE(r.Feed(two, 0, two.size()));
  EXPECT_TRUE(r.reader.IsStopped());
  EXPECT_EQ(r.packets, std::vector<std::string>{"a"});
  EXPECT_TRUE(r.Feed(two, 0, two.size()));
  EXPECT_EQ(r.packets.size(), 1u);

  Recorder p;
  p.reader.OnProgress = [](uint32_t, uint32_t) { throw std::runtime_error("progress failed"); };
  Bytes one = Packet("abc");
  // Five bytes are the prefix plus one payload byte, enough to trigger progress and its exception.
  EXPECT_FALSE(p.Feed(one, 0, 5));
  EXPECT_TRUE(p.reader.IsStopped());
}

}  // namespace
}  // namespace plix
