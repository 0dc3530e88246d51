// The byte flow of a connection cut into packets (TByteReaderClient::Feed).
//
// Input: 4 bytes seeding the cuts, 1 byte of switches, then the flow.
// Switches: 1 the handler takes every other stream, 2 the packet handler
// feeds the next piece from inside, 4 the progress handler does, 8 a small
// MaxPacketSize, 16 Feed takes the lock.
//
// Properties:
//  - the flow fed in one piece, and fed cut at the seeded places (with the
//    switches' handlers), delivers exactly the complete packets a plain
//    reading of the flow finds, in order, each positioned at 0;
//  - the reader stops exactly when that reading meets a bad length, exactly
//    one Feed call answers false then, and a stopped reader ignores input;
//  - a running reader expects the length of the packet the flow is inside;
//  - progress never exceeds its total, and the last progress report before a
//    packet is delivered is (size, size) of that packet.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "transport/byte_reader.h"

namespace plix::fuzz {
namespace {

enum : uint8_t { kTake = 1, kFeedInPacket = 2, kFeedInProgress = 4, kSmallMax = 8, kLock = 16 };

struct Expected {
  std::vector<Bytes> packets;
  bool stopped = false;
  int32_t expecting = 0;  // payload length being assembled at the end
};

// A plain reading of the flow.
Expected Reference(const uint8_t* flow, size_t size, int32_t maxPacket) {
  Expected e;
  size_t pos = 0;
  while (size - pos >= 4) {
    int32_t prefix;
    std::memcpy(&prefix, flow + pos, 4);
    const int64_t length = int64_t{prefix} - 4;
    if (length <= 0 || length > maxPacket) {
      e.stopped = true;
      return e;
    }
    if (static_cast<int64_t>(size - pos - 4) < length) {
      e.expecting = static_cast<int32_t>(length);
      return e;
    }
    e.packets.emplace_back(flow + pos + 4, flow + pos + 4 + length);
    pos += 4 + static_cast<size_t>(length);
  }
  return e;
}

struct Run {
  TByteReaderClient reader;
  std::vector<Bytes> packets;
  std::vector<std::pair<uint32_t, uint32_t>> lastProgress;  // before each packet
  std::pair<uint32_t, uint32_t> progress{0, 0};
  std::vector<std::unique_ptr<TMemoryStream>> taken;
  std::vector<Bytes> pieces;
  size_t next = 0;
  int falseAnswers = 0;
  bool lock = false;
  TChoices* choices = nullptr;

  bool FeedNext() {
    const Bytes& piece = pieces[next++];
    const bool ok = reader.Feed(piece.data(), static_cast<int32_t>(piece.size()), lock);
    if (!ok) ++falseAnswers;
    return ok;
  }

  Run(uint8_t switches, int32_t maxPacket, TChoices* c) : lock(switches & kLock), choices(c) {
    reader.MaxPacketSize = maxPacket;
    reader.OnPacket = [this, switches](int32_t, std::unique_ptr<TMemoryStream>& s) {
      FUZZ_CHECK(s && s->Position() == 0);
      packets.push_back(Contents(*s));
      lastProgress.push_back(progress);
      if ((switches & kTake) && packets.size() % 2 == 1) taken.push_back(std::move(s));
      if ((switches & kFeedInPacket) && choices && choices->Next() % 2 && next < pieces.size()) FeedNext();
    };
    reader.OnProgress = [this, switches](uint32_t cur, uint32_t total) {
      FUZZ_CHECK(total > 0 && cur <= total);
      progress = {cur, total};
      if ((switches & kFeedInProgress) && choices && choices->Next() % 2 && next < pieces.size()) FeedNext();
    };
  }

  void FeedAll() {
    while (next < pieces.size()) FeedNext();
  }

  void Check(const Expected& e) {
    FUZZ_CHECK(packets == e.packets);
    FUZZ_CHECK(reader.IsStopped() == e.stopped);
    FUZZ_CHECK(falseAnswers == (e.stopped ? 1 : 0));
    if (!e.stopped) FUZZ_CHECK(reader.GetExpected() == e.expecting);
    for (size_t i = 0; i < packets.size(); ++i) {
      const auto n = static_cast<uint32_t>(packets[i].size());
      FUZZ_CHECK(lastProgress[i] == std::make_pair(n, n));
    }
  }
};

}  // namespace
}  // namespace plix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plix;
  using namespace plix::fuzz;
  if (size < 5 || size > (1u << 20)) return 0;
  uint32_t seed;
  std::memcpy(&seed, data, 4);
  const uint8_t switches = data[4];
  const uint8_t* flow = data + 5;
  const size_t flowSize = size - 5;
  const int32_t maxPacket = switches & kSmallMax ? 64 : 1 << 20;
  const Expected expected = Reference(flow, flowSize, maxPacket);

  // In one piece, with the plain handlers.
  Run whole(switches & (kTake | kLock), maxPacket, nullptr);
  if (flowSize > 0) whole.pieces.emplace_back(flow, flow + flowSize);
  whole.FeedAll();
  whole.Check(expected);

  // Cut at the seeded places (empty pieces included), with every switch.
  TChoices choices(seed);
  Run cut(switches, maxPacket, &choices);
  for (size_t at = 0; at < flowSize;) {
    const size_t n = choices.Next() % 8 == 0 ? 0 : std::min<size_t>(choices.Between1And(16), flowSize - at);
    cut.pieces.emplace_back(flow + at, flow + at + n);
    at += n;
  }
  cut.FeedAll();
  cut.Check(expected);

  // A stopped reader ignores what follows.
  if (expected.stopped) {
    const uint8_t good[8] = {8, 0, 0, 0, 1, 2, 3, 4};
    FUZZ_CHECK(cut.reader.Feed(good, 8, true));
    FUZZ_CHECK(cut.packets.size() == expected.packets.size());
  }
  return 0;
}
