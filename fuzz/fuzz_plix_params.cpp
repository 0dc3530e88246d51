// Parameter lists from the network (TPlixParams::LoadFromStream).
//
// Properties:
//  - a load succeeds or raises EReadError, PlixException or EConvertError;
//  - a loaded list, saved, loads again from exactly the saved bytes to the
//    same parameters (values equal, except BCD values, which travel as
//    Currency), and saving that copy reproduces the same bytes: the byte form
//    of values that round-trip unchanged is a fixed point;
//  - the list survives the trip through a message entry;
//  - every parameter is found by its name with ASCII letters upper-cased.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "message/m_list.h"
#include "message/plix_exception.h"
#include "message/plix_params.h"

namespace plix::fuzz {
namespace {

bool HoldsBcd(const Variant& v) {
  if (v.VarType() == varFMTBcd) return true;
  if (v.VarType() == (varArray | varVariant)) {
    for (int64_t i = v.LowBound(); i <= v.HighBound(); ++i)
      if (HoldsBcd(v.Element(static_cast<int32_t>(i)))) return true;
  }
  return false;
}

// Loads; false when the load raised one of the accepted exceptions.
bool Load(TPlixParams& params, TStream& s) {
  try {
    params.LoadFromStream(s);
    return true;
  } catch (const EReadError&) {
  } catch (const PlixException&) {
  } catch (const EConvertError&) {
  } catch (const std::exception& e) {
    Unexpected("TPlixParams::LoadFromStream", e);
  }
  return false;
}

// Saves; false when a value has no byte form (a malformed BCD from the wire).
bool Save(const TPlixParams& params, Bytes& out) {
  TMemoryStream s;
  try {
    params.SaveToStream(s);
  } catch (const Exception&) {
    return false;
  } catch (const std::exception& e) {
    Unexpected("TPlixParams::SaveToStream", e);
  }
  out = Contents(s);
  return true;
}

void CheckSame(const TPlixParams& a, const TPlixParams& b) {
  FUZZ_CHECK(a.Count() == b.Count());
  FUZZ_CHECK(a.Extended == b.Extended);
  for (int32_t i = 0; i < a.Count(); ++i) {
    const TPlixParam& x = a.Items(i);
    const TPlixParam& y = b.Items(i);
    FUZZ_CHECK(x.Name == y.Name);
    FUZZ_CHECK(x.TypeCode == y.TypeCode && x.SizeValue == y.SizeValue && x.ModeCode == y.ModeCode);
    FUZZ_CHECK(x.ExtraCode == y.ExtraCode || !a.Extended);
    if (!HoldsBcd(x.Value)) FUZZ_CHECK(x.Value == y.Value);
    FUZZ_CHECK(y.Owner() == &b);
  }
}

std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace
}  // namespace plix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plix;
  using namespace plix::fuzz;

  TMemoryStream in;
  Fill(in, data, size);
  TPlixParams params;
  if (!Load(params, in)) return 0;
  FUZZ_CHECK(in.Position() <= in.Size());

  for (int32_t i = 0; i < params.Count(); ++i) {
    const TPlixParam& p = params.Items(i);
    FUZZ_CHECK(p.Owner() == &params);
    const TPlixParam* found = params.FindParam(AsciiUpper(p.Name));
    FUZZ_CHECK(found != nullptr);
  }

  Bytes saved;
  if (!Save(params, saved)) return 0;
  TMemoryStream again;
  Fill(again, saved.data(), saved.size());
  TPlixParams reloaded;
  FUZZ_CHECK(Load(reloaded, again));
  FUZZ_CHECK(again.Position() == again.Size());
  CheckSame(params, reloaded);
  Bytes resaved;
  FUZZ_CHECK(Save(reloaded, resaved));
  FUZZ_CHECK(resaved == saved);

  // Through a message: an ekStream entry that goes out as ekData.
  TmList message;
  reloaded.SaveToList("PARAMS", message);
  TMemoryStream wire;
  message.SaveToStream(wire);
  wire.Rewind();
  TmList received;
  FUZZ_CHECK(received.LoadFromStream(wire));
  TPlixParams fromList;
  fromList.LoadFromList("params", received);
  Bytes fromListBytes;
  FUZZ_CHECK(Save(fromList, fromListBytes));
  // An empty plain list is one zero word, which LoadFromList also reads.
  FUZZ_CHECK(fromListBytes == saved);
  return 0;
}
