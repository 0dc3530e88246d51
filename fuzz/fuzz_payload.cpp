// A received payload: its class, pong records, and the streams laid over it
// (ClassifyPayload, ReadPong, TPlixBufferStream, TPlixHeadStream).
//
// Properties:
//  - the class follows the kind word alone; only a short payload or an
//    unknown kind raises, and only "Invalid network stream format";
//  - a pong is reported exactly for kind 13, text length 6 and "^PONG^",
//    with the value at offset 14; WritePongRecord of that value reads back;
//  - a message payload loads the same from a buffer stream laid over it as
//    from a memory stream holding a copy;
//  - a head stream with the packet length in front of the payload reads, in
//    pieces of any size and after any seek, as the length then the payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "message/framing.h"
#include "message/m_list.h"

namespace plix::fuzz {
namespace {

int32_t Word(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void CheckClass(const uint8_t* data, size_t size) {
  const auto n = static_cast<int64_t>(size);
  int32_t version = 0x5A5A5A5A;
  TPayloadClass cls;
  try {
    cls = ClassifyPayload(data, n, &version);
  } catch (const Exception& e) {
    FUZZ_CHECK(e.Message() == "Invalid network stream format");
    FUZZ_CHECK(size < 4 || (Word(data) != skMessage && Word(data) != skCustomStream && Word(data) != skTextRecord));
    return;
  } catch (const std::exception& e) {
    Unexpected("ClassifyPayload", e);
  }
  FUZZ_CHECK(size >= 4);
  const int32_t kind = Word(data);
  const bool pong = kind == skTextRecord && size >= 18 && Word(data + 4) == 6 && std::memcmp(data + 8, "^PONG^", 6) == 0;
  int32_t readVersion = 0;
  FUZZ_CHECK(ReadPong(data, n, readVersion) == pong);
  switch (cls) {
    case TPayloadClass::pcPong:
      FUZZ_CHECK(pong && version == Word(data + 14) && readVersion == version);
      break;
    case TPayloadClass::pcTextRecord: FUZZ_CHECK(kind == skTextRecord && !pong && version == 0x5A5A5A5A); break;
    case TPayloadClass::pcCustomStream: {
      FUZZ_CHECK(kind == skCustomStream);
      TPlixBufferStream app(const_cast<uint8_t*>(data) + 4, false, false, n - 4);
      Bytes got(size - 4);
      FUZZ_CHECK(app.Read(got.data(), n) == n - 4);
      FUZZ_CHECK(size == 4 || std::memcmp(got.data(), data + 4, size - 4) == 0);
      break;
    }
    case TPayloadClass::pcMessage: {
      FUZZ_CHECK(kind == skMessage);
      TPlixBufferStream over(const_cast<uint8_t*>(data), false, false, n);
      TMemoryStream copy;
      Fill(copy, data, size);
      TmList a, b;
      int answerA = -1, answerB = -1;
      try {
        answerA = a.LoadFromStream(over);
      } catch (const Exception&) {
        answerA = 2;
      }
      try {
        answerB = b.LoadFromStream(copy);
      } catch (const Exception&) {
        answerB = 2;
      }
      FUZZ_CHECK(answerA == answerB && a.Count() == b.Count());
      if (answerA == 1) FUZZ_CHECK(over.Position() == copy.Position());
      break;
    }
  }
  if (pong) {
    TMemoryStream s;
    WritePongRecord(s, version, true);
    FUZZ_CHECK(s.Size() == kPongRecordSize + 4 && Word(s.Memory()) == kPongRecordSize + 4);
    int32_t back = 0;
    FUZZ_CHECK(ReadPong(s.Memory() + 4, kPongRecordSize, back) && back == version);
  }
}

void CheckHeadStream(const uint8_t* data, size_t size) {
  if (size < 1) return;
  TChoices choices(data[0] * 2654435761u + static_cast<uint32_t>(size));
  TMemoryStream payload;
  Fill(payload, data, size);
  payload.Seek(static_cast<int64_t>(choices.Next() % (size + 1)), TSeekOrigin::soBeginning);
  TPlixHeadStream head(&payload, false);
  head.SetLengthHeader(static_cast<int32_t>(size + 4));
  Bytes expect(4);
  const int32_t prefix = static_cast<int32_t>(size + 4);
  std::memcpy(expect.data(), &prefix, 4);
  expect.insert(expect.end(), data, data + size);
  const auto total = static_cast<int64_t>(expect.size());
  FUZZ_CHECK(head.Size() == total && head.Position() == 0);

  Bytes got;
  uint8_t buf[64];
  for (;;) {
    const int64_t n = head.Read(buf, choices.Between1And(sizeof buf));
    if (n == 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  FUZZ_CHECK(got == expect);

  for (int k = 0; k < 4; ++k) {
    const int64_t target = choices.Next() % (total + 1);
    FUZZ_CHECK(head.Seek(target, TSeekOrigin::soBeginning) == target);
    const int64_t want = std::min<int64_t>(choices.Between1And(sizeof buf), total - target);
    FUZZ_CHECK(head.Read(buf, want) == want);
    FUZZ_CHECK(want == 0 || std::memcmp(buf, expect.data() + target, static_cast<size_t>(want)) == 0);
  }
}

}  // namespace
}  // namespace plix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plix::fuzz::CheckClass(data, size);
  plix::fuzz::CheckHeadStream(data, size);
  return 0;
}
