// Message stream form from the network (TmList::LoadFromStream).
//
// Properties:
//  - a load answers true, false, or raises EZCompressionError; nothing else.
//    A failed load leaves the message empty;
//  - reading from a memory block (in place) and from an opaque stream that
//    starts further in gives the same answer, entries and relative position;
//  - an OnReceiveStream handler that hands back an equal body changes nothing;
//  - a loaded message holds no wire-only or stream kinds, and every typed
//    reader either answers or raises one of the system's exceptions;
//  - a loaded message saved again (plain and compressed) loads to the same
//    entries (a file entry's name aside, which does not travel again), and
//    saving that copy reproduces the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "message/compression.h"
#include "message/m_list.h"
#include "message/plix_params.h"

namespace plix::fuzz {
namespace {

struct EntryView {
  std::string Name;
  int32_t Id;
  int Kind;
  int32_t Size;
  std::string Text;
  Bytes Data;
  bool operator==(const EntryView&) const = default;
};

std::vector<EntryView> View(const TmList& m) {
  std::vector<EntryView> out;
  for (int32_t i = 0; i < m.Count(); ++i) {
    const TRefInfo& e = m.Items(i);
    EntryView v{e.Name, e.Id, e.Kind, e.Size, e.Text, {}};
    if (e.Kind == ekInline) {
      const int32_t value = e.InlineValue();
      v.Data.assign(reinterpret_cast<const uint8_t*>(&value), reinterpret_cast<const uint8_t*>(&value) + 4);
    } else if (e.Kind == ekStream) {
      TMemoryStream copy;
      if (e.Stream()) copy.CopyFrom(*e.Stream(), 0);
      v.Data = Contents(copy);
    } else if (e.Kind != ekString && e.Size > 0) {
      v.Data.assign(e.Data(), e.Data() + e.Size);
    }
    out.push_back(std::move(v));
  }
  return out;
}

enum Answer { kFalse, kTrue, kRaised };

Answer Load(TmList& m, TStream& s) {
  m.AddInteger("OLD", 1);
  m.NextId = 7;
  Answer answer;
  try {
    answer = m.LoadFromStream(s) ? kTrue : kFalse;
  } catch (const EZCompressionError&) {
    answer = kRaised;
  } catch (const std::exception& e) {
    Unexpected("TmList::LoadFromStream", e);
  }
  FUZZ_CHECK(m.NextId == 0);
  if (answer != kTrue) FUZZ_CHECK(m.Count() == 0);
  return answer;
}

// Runs f; the system's own exceptions are accepted answers, anything else
// (std::bad_alloc, std::length_error, ...) is a fault.
template <typename F>
void Tolerate(const char* where, F&& f) {
  try {
    f();
  } catch (const Exception&) {
  } catch (const std::exception& e) {
    Unexpected(where, e);
  }
}

void CheckEntries(TmList& m) {
  for (int32_t i = 0; i < m.Count(); ++i) {
    const TRefInfo& e = m.Items(i);
    FUZZ_CHECK(e.Kind != ekFile && e.Kind != ekStream);
    if (e.Kind == ekString) FUZZ_CHECK(e.Size == static_cast<int32_t>(e.Text.size()));
    if (e.Kind == ekInline) FUZZ_CHECK(e.Size == -1);
    if (e.Kind != ekInline) FUZZ_CHECK(e.Size >= 0);

    Tolerate("BooleanAt", [&] { m.BooleanAt(i); });
    Tolerate("IntegerAt", [&] { m.IntegerAt(i); });
    Tolerate("Int64At", [&] { m.Int64At(i); });
    Tolerate("StringAt", [&] { m.StringAt(i); });
    Tolerate("VariantAt", [&] { m.VariantAt(i); });
    Tolerate("StreamAt", [&] {
      TMemoryStream out;
      m.StreamAt(i, out);
      FUZZ_CHECK(out.Size() == (e.Size > 0 ? e.Size : 0));
      FUZZ_CHECK(out.Size() == 0 || std::memcmp(out.Memory(), e.Data(), static_cast<size_t>(out.Size())) == 0);
    });
    // Lookup by name finds this entry or an earlier one of the same name.
    FUZZ_CHECK(m.Find(e.Name) && m.LastIndex <= i);
    if (e.Kind == ekData) {
      TPlixParams params;
      Tolerate("TPlixParams::LoadFromList", [&] { params.LoadFromList(m.Items(i).Name, m); });
    }
  }
}

Bytes Save(TmList& m) {
  TMemoryStream s;
  m.SaveToStream(s);
  FUZZ_CHECK(s.Position() == s.Size());
  return Contents(s);
}

void CheckRoundTrip(TmList& m) {
  // The file name of a received file entry is not part of the data entry it
  // became, and does not travel again.
  std::vector<EntryView> entries = View(m);
  for (EntryView& e : entries)
    if (e.Kind != ekString) e.Text.clear();
  m.Compress = false;
  const Bytes plain = Save(m);

  TmList again;
  TMemoryStream in;
  Fill(in, plain.data(), plain.size());
  FUZZ_CHECK(Load(again, in) == kTrue);
  FUZZ_CHECK(in.Position() == in.Size());
  FUZZ_CHECK(View(again) == entries);
  FUZZ_CHECK(Save(again) == plain);

  again.Compress = true;
  again.MinCompressSize = 0;
  const Bytes packed = Save(again);
  TmList unpacked;
  TMemoryStream packedIn;
  Fill(packedIn, packed.data(), packed.size());
  FUZZ_CHECK(Load(unpacked, packedIn) == kTrue);
  FUZZ_CHECK(View(unpacked) == entries);
}

}  // namespace
}  // namespace plix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plix;
  using namespace plix::fuzz;

  TMemoryStream mem;
  Fill(mem, data, size);
  TmList inPlace;
  const Answer answer = Load(inPlace, mem);
  const int64_t position = mem.Position();

  // The same bytes behind three others, read through a stream that hides its
  // memory.
  Bytes shifted(3, 0xEE);
  shifted.insert(shifted.end(), data, data + size);
  TOpaqueStream opaque(shifted.data(), static_cast<int64_t>(shifted.size()));
  opaque.SetPosition(3);
  TmList streamed;
  FUZZ_CHECK(Load(streamed, opaque) == answer);
  if (answer == kTrue) {
    FUZZ_CHECK(View(streamed) == View(inPlace));
    FUZZ_CHECK(opaque.Position() == position + 3);
  }

  // A receive hook that replaces the body with an equal copy.
  TmList hooked;
  hooked.OnReceiveStream = [](std::unique_ptr<TMemoryStream>& body, bool, bool&) {
    auto copy = std::make_unique<TMemoryStream>();
    copy->CopyFrom(*body, 0);
    body = std::move(copy);
  };
  mem.Rewind();
  FUZZ_CHECK(Load(hooked, mem) == answer);
  if (answer == kTrue) FUZZ_CHECK(View(hooked) == View(inPlace));

  if (answer != kTrue) return 0;
  // The position is after the body, or at the end when a file entry took the
  // rest.
  int32_t bodyLength;
  std::memcpy(&bodyLength, data + 24, 4);
  FUZZ_CHECK(position == 28 + int64_t{bodyLength} || position == static_cast<int64_t>(size));
  CheckEntries(inPlace);
  CheckRoundTrip(inPlace);
  return 0;
}
