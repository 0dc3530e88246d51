/*
 * Implements the named parameter list: lookup by name without regard to letter case, appending,
 * the byte form that SaveToStream writes and LoadFromStream reads, and SaveToList/LoadFromList,
 * which carry that byte form inside a message entry. Names are compared by SameText, which folds
 * ASCII letters when both names are pure ASCII and otherwise lowercases code point by code point
 * in a C.UTF-8 locale. items_ owns each parameter through a unique_ptr, and Append records the
 * owning list in each new parameter.
 */
#include "message/plix_params.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "message/framing.h"
#include "message/value_encoding.h"
#include "platform/exception.h"

namespace plix {

namespace {

// Decodes one UTF-8 sequence at s[i]; false for a malformed one.
bool NextCodePoint(std::string_view s, size_t& i, char32_t& cp) {
  // Lead bytes 0xC2–0xDF start two-byte sequences (0xC0 and 0xC1 are rejected), 0xE0–0xEF
  // three-byte ones and 0xF0–0xF4 four-byte ones. A stray continuation byte (0x80–0xBF) or any
  // higher byte takes the else branch and fails.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = 0;
  if (b0 < 0x80) {
    cp = b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    cp = b0 & 0x1F;
    extra = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    cp = b0 & 0x0F;
    extra = 2;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    cp = b0 & 0x07;
    extra = 3;
  } else {
    return false;
  }
  // The sequence must fit in the string. For example, a lone "\xC3" gives i 0, extra 1 and size 1,
  // so 1 >= 1 and the decode fails.
  if (i + extra >= s.size() && extra > 0) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits. For example, C3 A9 gives cp 0x03, then (0x03 << 6) |
    // 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += extra + 1;
  return true;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Only A–Z are folded. Every other byte, including bytes of 0x80 and above, must match exactly.
bool AsciiSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The locale is created once, on the first call. If it cannot be created, the result is null and
// SameText falls back to ASCII rules.
locale_t CaseLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Letter case ignored: Unicode case mapping for valid UTF-8 names, ASCII
// rules otherwise.
bool SameText(std::string_view a, std::string_view b) {
  if (IsAscii(a) && IsAscii(b)) return AsciiSameText(a, b);
  locale_t locale = CaseLocale();
  if (!locale) return AsciiSameText(a, b);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x, y;
    // A malformed sequence in either name makes the whole comparison fall back to byte-wise ASCII
    // rules.
    if (!NextCodePoint(a, i, x) || !NextCodePoint(b, j, y)) return AsciiSameText(a, b);
    // towlower_l maps one code point to one code point, so case foldings that change the number of
    // characters do not match.
    if (x != y && towlower_l(static_cast<wint_t>(x), locale) != towlower_l(static_cast<wint_t>(y), locale)) return false;
  }
  // Both names must be used up. If one has code points left over, the names differ.
  return i == a.size() && j == b.size();
}

// A stream that ends here raises from ReadBuffer, which is how a truncated parameter surfaces in
// LoadFromStream.
uint8_t ReadByte(TStream& stream) {
  uint8_t b;
  stream.ReadBuffer(&b, 1);
  return b;
}

}  // namespace

// CheckListIndex raises for any index outside 0..Count()-1 before the vector is touched.
TPlixParam& TPlixParams::Items(int32_t index) {
  CheckListIndex(index, Count());
  return *items_[static_cast<size_t>(index)];
}

const TPlixParam& TPlixParams::Items(int32_t index) const {
  CheckListIndex(index, Count());
  return *items_[static_cast<size_t>(index)];
}

void TPlixParams::Clear() {
  items_.clear();
  Extended = false;
}

// A linear scan in which the first match wins. Add keeps names unique, but LoadFromStream appends
// whatever it reads, so loaded lists may hold duplicates.
TPlixParam* TPlixParams::FindParam(std::string_view name) {
  for (auto& param : items_)
    if (SameText(param->Name, name)) return param.get();
  return nullptr;
}

const TPlixParam* TPlixParams::FindParam(std::string_view name) const {
  return const_cast<TPlixParams*>(this)->FindParam(name);
}

Variant TPlixParams::ParamValue(std::string_view name, const Variant& def) const {
  const TPlixParam* param = FindParam(name);
  return param ? param->Value : def;
}

TPlixParam& TPlixParams::Append() {
  auto param = std::make_unique<TPlixParam>();
  // Each parameter records its list, which Owner() returns.
  param->owner_ = this;
  items_.push_back(std::move(param));
  return *items_.back();
}

// For an existing name, only Value changes: the stored spelling of the name and the three
// attribute codes are kept.
TPlixParam& TPlixParams::Add(std::string_view name, const Variant& value) {
  TPlixParam* param = FindParam(name);
  if (!param) {
    param = &Append();
    param->Name.assign(name);
  }
  param->Value = value;
  return *param;
}

void TPlixParams::SaveToStream(TStream& stream) const {
  // The form is built in memory first, so the target stream receives a single write.
  TMemoryStream out;
  if (Extended) out.WriteInt32(-1);
  out.WriteInt32(Count());
  for (const auto& param : items_) {
    out.WriteBuffer(&param->TypeCode, 1);
    WriteText(param->Name, out);
    out.WriteInt32(param->SizeValue);
    out.WriteBuffer(&param->ModeCode, 1);
    if (Extended) out.WriteBuffer(&param->ExtraCode, 1);
    WriteValue(param->Value, out);
  }
  stream.WriteBuffer(out.Memory(), out.Size());
}

void TPlixParams::LoadFromStream(TStream& stream) {
  Clear();
  // A negative first word is only the extended marker. The real count follows it.
  int32_t count = stream.ReadInt32();
  if (count < 0) {
    Extended = true;
    count = stream.ReadInt32();
  }
  // A zero or negative count gives an empty list, and Extended stays set when the marker was
  // present.
  if (count <= 0) return;
  // Every parameter takes at least 14 bytes (15 extended): reserve no more
  // than the rest of the stream can hold.
  const int64_t remaining = stream.Size() - stream.Position();
  // For example, 140 remaining bytes with a claimed count of 1000000 reserves only 10 slots (not
  // extended). The loop still runs to the claimed count and raises when the stream ends.
  const int64_t fit = remaining / (Extended ? 15 : 14);
  items_.reserve(static_cast<size_t>(std::clamp<int64_t>(fit, 0, count)));
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t typeCode = ReadByte(stream);
    // The parameter is appended before its fields are read, so a failure on the name or value
    // leaves it in the list with its value still Null.
    TPlixParam& param = Append();
    param.TypeCode = typeCode;
    ReadText(stream, param.Name);
    param.SizeValue = stream.ReadInt32();
    param.ModeCode = ReadByte(stream);
    if (Extended) param.ExtraCode = ReadByte(stream);
    ReadValue(stream, param.Value);
  }
}

void TPlixParams::SaveToList(std::string_view name, TmList& message) const {
  auto stream = std::make_unique<TMemoryStream>();
  SaveToStream(*stream);
  // The message takes ownership of the stream.
  message.AddStream(name, std::move(stream));
}

void TPlixParams::LoadFromList(std::string_view name, TmList& message) {
  Clear();
  // Find leaves the found entry's index in LastIndex, which is read next.
  if (!message.Find(name)) return;
  const TRefInfo& entry = message.Items(message.LastIndex);
  TmList::CheckKindIn(entry, {ekData, ekStream});
  if (entry.Kind == ekData) {
    if (entry.Size <= 0) return;
    // A data entry is read in place, through a buffer stream laid over its block, without copying.
    TPlixBufferStream bytes(const_cast<uint8_t*>(entry.Data()), false, false, entry.Size);
    LoadFromStream(bytes);
    return;
  }
  TMemoryStream scratch;
  // A stream entry is copied out through StreamAt into a scratch stream, which is rewound before
  // loading.
  message.StreamAt(message.LastIndex, scratch);
  if (scratch.Size() == 0) return;
  scratch.Rewind();
  LoadFromStream(scratch);
}

}  // namespace plix
