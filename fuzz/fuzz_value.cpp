// One value and one text from the network (ReadValue, ReadText).
//
// Properties:
//  - ReadValue succeeds or raises EReadError, PlixException or EConvertError,
//    and never reads past the end of the stream;
//  - a value read, written again, reads back from exactly the written bytes to
//    an equal value (BCD travels as Currency), and writing that copy gives the
//    same bytes;
//  - the conversions a caller applies to a received value answer or raise the
//    system's conversion errors;
//  - ReadText never makes a text longer than the bytes after its length, and
//    the text written again reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "message/plix_exception.h"
#include "message/value_encoding.h"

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

bool Read(TStream& s, Variant& v) {
  try {
    ReadValue(s, v);
    return true;
  } catch (const EReadError&) {
  } catch (const PlixException&) {
  } catch (const EConvertError&) {
  } catch (const std::exception& e) {
    Unexpected("ReadValue", e);
  }
  return false;
}

template <typename F>
void Tolerate(const char* where, F&& f) {
  try {
    f();
  } catch (const EVariantError&) {
  } catch (const EConvertError&) {
  } catch (const std::exception& e) {
    Unexpected(where, e);
  }
}

void Convert(const Variant& v) {
  Tolerate("ToString", [&] { v.ToString(); });
  Tolerate("ToInt64", [&] { v.ToInt64(); });
  Tolerate("ToInteger", [&] { v.ToInteger(); });
  Tolerate("ToDouble", [&] { v.ToDouble(); });
  Tolerate("ToBoolean", [&] { v.ToBoolean(); });
  Tolerate("TypeName", [&] { Variant::TypeName(v.VarType()); });
}

void CheckValue(const uint8_t* data, size_t size) {
  TMemoryStream in;
  Fill(in, data, size);
  Variant value;
  if (!Read(in, value)) return;
  FUZZ_CHECK(in.Position() <= in.Size());
  Convert(value);

  TMemoryStream out;
  try {
    WriteValue(value, out);
  } catch (const Exception&) {
    // Only a BCD record outside Currency (or malformed) has no byte form.
    FUZZ_CHECK(HoldsBcd(value));
    return;
  } catch (const std::exception& e) {
    Unexpected("WriteValue", e);
  }
  const Bytes written = Contents(out);
  out.Rewind();
  Variant again;
  FUZZ_CHECK(Read(out, again));
  FUZZ_CHECK(out.Position() == out.Size());
  if (!HoldsBcd(value)) FUZZ_CHECK(again == value);
  TMemoryStream rewritten;
  WriteValue(again, rewritten);
  FUZZ_CHECK(Contents(rewritten) == written);
}

void CheckText(const uint8_t* data, size_t size) {
  TMemoryStream in;
  Fill(in, data, size);
  std::string text;
  try {
    ReadText(in, text);
  } catch (const EReadError&) {
    return;
  } catch (const std::exception& e) {
    Unexpected("ReadText", e);
  }
  FUZZ_CHECK(size >= 4 && text.size() <= size - 4);
  FUZZ_CHECK(in.Position() == static_cast<int64_t>(4 + text.size()));
  TMemoryStream out;
  WriteText(text, out);
  out.Rewind();
  std::string again;
  ReadText(out, again);
  FUZZ_CHECK(again == text && out.Position() == out.Size());
}

}  // namespace
}  // namespace plix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plix::fuzz::CheckValue(data, size);
  plix::fuzz::CheckText(data, size);
  return 0;
}
