/*
 * Implements Variant, a value tagged by a 16-bit type code that decides where its content lives:
 * integers, floats and booleans as bits in bits_, and strings, Decimal, BCD and arrays behind the
 * shared ref_ pointer. StoreOf maps each code to one of these storage kinds, and the conversions,
 * raw accessors, equality and array operations all switch on that kind. Strings, Decimal, BCD and
 * byte arrays convert to numbers through their decimal text, using ScaledText, RoundDecimalText
 * and the parse helpers. Array writers clone the shared data when ref_ is held elsewhere, so a
 * change never shows through another Variant that holds the same data.
 */
#include "message/variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/exception.h"

namespace plix {

// The payload of a Variant array: its lower bound and its elements, where index i lives at items[i
// - low].
struct Variant::ArrayData {
  int32_t low = 0;
  std::vector<Variant> items;
};

// The payload of a byte array, which is stored as plain bytes rather than as one Variant per
// element.
struct Variant::ByteArrayData {
  int32_t low = 0;
  std::vector<uint8_t> bytes;
};

namespace {

using u128 = unsigned __int128;

// How a type code keeps its content.
enum class Store { kNone, kInt, kFloat, kBool, kString, kWide, kDecimal, kBcd, kArray, kBytes };

Store StoreOf(uint16_t type) {
  // ByRef codes have no storage here. Array codes with high bits other than varArray also get
  // kNone, and so fail in every accessor that needs array storage.
  if (type & varByRef) return Store::kNone;
  if (type & varArray) {
    if ((type & 0xF000) != varArray) return Store::kNone;
    return (type & varTypeMask) == varByte ? Store::kBytes : Store::kArray;
  }
  switch (type) {
    case varSmallint: case varInteger: case varCurrency: case varShortInt: case varByte:
    case varWord: case varLongWord: case varInt64:
      return Store::kInt;
    case varSingle: case varDouble: case varDate: return Store::kFloat;
    case varBoolean: return Store::kBool;
    case varString: return Store::kString;
    case varOleStr: case varStrArg: return Store::kWide;
    case varDecimal: return Store::kDecimal;
    case varFMTBcd: return Store::kBcd;
    default: return Store::kNone;
  }
}

// Currency also keeps its scaled value in bits_ but is excluded, so that integer paths never treat
// the scaled number as the real value.
bool IsIntegerType(uint16_t t) { return StoreOf(t) == Store::kInt && t != varCurrency; }

// Decimal text of an unsigned 128-bit integer.
std::string U128ToStr(u128 v) {
  char buf[48];
  char* p = buf + sizeof buf;
  // do-while so that 0 still produces "0". Digits are filled from the end of the buffer backwards;
  // 48 bytes is more than the 39 digits of the largest 128-bit value.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

// Places a decimal point `places` digits from the right of `digits`, trims
// leading zeros of the integer part and trailing zeros of the fraction.
std::string ScaledText(std::string_view digits, int places, bool negative) {
  size_t n = digits.size();
  size_t p = static_cast<size_t>(places);
  // Integer part: the digits left of the point (none when places >= n).
  std::string_view whole = p < n ? digits.substr(0, n - p) : std::string_view();
  std::string_view frac = p < n ? digits.substr(n - p) : digits;
  // For example, digits "5" with places 3 give lead 2, producing "0.005".
  size_t lead = p > n ? p - n : 0;  // zeros between the point and the digits
  size_t nz = whole.find_first_not_of('0');
  whole = nz == std::string_view::npos ? std::string_view() : whole.substr(nz);
  size_t last = frac.find_last_not_of('0');
  frac = last == std::string_view::npos ? std::string_view() : frac.substr(0, last + 1);
  std::string out;
  out.reserve(whole.size() + lead + frac.size() + 3);
  // The sign is dropped when every digit is zero, so a negative zero prints as "0".
  if (negative && (!whole.empty() || !frac.empty())) out.push_back('-');
  if (whole.empty())
    out.push_back('0');
  else
    out.append(whole);
  if (!frac.empty()) {
    out.push_back('.');
    out.append(lead, '0');
    out.append(frac);
  }
  return out;
}

// Rounds a decimal text "[-]digits[.digits]" to the nearest int64, ties to
// even. False when the text is malformed or the result is out of range.
bool RoundDecimalText(std::string_view text, int64_t& out) {
  bool neg = !text.empty() && text[0] == '-';
  if (neg) text.remove_prefix(1);
  size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Text with no integer digits, such as ".5" or "", is rejected.
  if (whole.empty()) return false;
  u128 v = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Bounds v so that the multiply-add cannot overflow the 128-bit value; the exact int64 range
    // is checked after rounding.
    if (v > (u128(1) << 64)) return false;
  }
  if (!frac.empty()) {
    int first = frac[0] - '0';
    bool rest = frac.substr(1).find_first_not_of('0') != std::string_view::npos;
    // Only the first fraction digit and whether any nonzero digit follows it decide the rounding.
    // For example, "2.5" gives 2, "3.5" gives 4 and "-2.51" gives -3.
    if (first > 5 || (first == 5 && (rest || (v & 1)))) ++v;
  }
  u128 limit = neg ? (u128(1) << 63) : (u128(1) << 63) - 1;
  if (v > limit) return false;
  // -(v - 1) - 1 stays inside int64 for v = 2^63.
  out = neg && v != 0 ? -static_cast<int64_t>(v - 1) - 1 : static_cast<int64_t>(v);
  return true;
}

// Strict decimal integer: optional sign, at least one digit, nothing else.
bool ParseInt64(std::string_view s, int64_t& out) {
  // One leading '+' is stripped by hand because from_chars accepts only '-'; a second '+' is
  // rejected.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return ec == std::errc() && p == s.data() + s.size();
}

template <typename F>
std::string ShortestText(F v) {
  char buf[64];
  // to_chars without a precision gives the shortest text that reads back to the same value; for
  // example, 0.1 gives "0.1".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

// Date: days since 1899-12-30 as "yyyy-mm-dd[ hh:nn:ss]".
std::string DateText(double days) {
  // Values that are not finite, or that lie beyond about 8000 years from the epoch, fall back to
  // plain number text.
  if (!std::isfinite(days) || std::fabs(days) > 3.0e6) return ShortestText(days);
  double whole = std::trunc(days);
  // The time of day comes from the absolute fraction, rounded to whole seconds. A fraction that
  // rounds up to 86400 carries one day away from zero.
  int64_t secs = std::llround(std::fabs(days - whole) * 86400.0);
  int64_t day = static_cast<int64_t>(whole);
  if (secs >= 86400) {
    secs -= 86400;
    day += days < 0 ? -1 : 1;
  }
  // Civil date from days since 1970-01-01.
  int64_t z = day - 25569 + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                        static_cast<long long>(d));
  // Midnight values print only the date.
  if (secs != 0)
    std::snprintf(buf + n, sizeof buf - n, " %02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

std::string DecimalText(const TDecimal& d) {
  // The 96-bit mantissa is Hi32 above Lo64, and Scale places the decimal point.
  u128 m = (u128(d.Hi32) << 64) | d.Lo64;
  return ScaledText(U128ToStr(m), d.Scale, d.Negative);
}

[[noreturn]] void BoundsError() { throw EVariantError("Variant array index out of bounds"); }

const std::string kEmptyString;
const std::u16string kEmptyWide;
const TBcd kZeroBcd;
const TDecimal kZeroDecimal;

}  // namespace

// ---- TBcd and TDecimal

TBcd StrToBcd(std::string_view text) {
  // Every failure path throws, so the TBcd return type exists only to make "return fail()"
  // compile.
  auto fail = [&]() -> TBcd { throw EConvertError("'" + std::string(text) + "' is not a valid BCD value"); };
  std::string_view s = text;
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t point = s.find('.');
  std::string_view whole = s.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  if (whole.empty() && frac.empty()) return fail();
  // A trailing point with no fraction digits, such as "5.", is rejected, while ".5" is accepted.
  if (point != std::string_view::npos && frac.empty()) return fail();
  for (std::string_view part : {whole, frac})
    for (char c : part)
      if (c < '0' || c > '9') return fail();
  size_t nz = whole.find_first_not_of('0');
  whole = nz == std::string_view::npos ? std::string_view() : whole.substr(nz);
  // Leading zeros of the integer part are dropped, but fraction zeros are kept, since Places
  // counts them. For example, "-012.50" gives digits "1250", Precision 4 and SignSpecialPlaces 2 |
  // 0x80.
  std::string digits = std::string(whole) + std::string(frac);
  if (digits.size() > 64 || frac.size() > 63) return fail();
  TBcd b;
  b.Precision = static_cast<uint8_t>(digits.size());
  b.SignSpecialPlaces = static_cast<uint8_t>(frac.size() | (neg ? 0x80 : 0));
  for (size_t i = 0; i < digits.size(); ++i)
    b.Fraction[i / 2] |= static_cast<uint8_t>((digits[i] - '0') << (i & 1 ? 0 : 4));
  return b;
}

namespace {
// The digits of a well-formed record, or false.
bool BcdDigits(const TBcd& b, std::string& digits) {
  // A precision above 64 or any nibble above 9 marks the record as not well-formed.
  if (b.Precision > 64) return false;
  digits.clear();
  for (int i = 0; i < b.Precision; ++i) {
    int d = b.Digit(i);
    if (d > 9) return false;
    digits += static_cast<char>('0' + d);
  }
  return true;
}
}  // namespace

std::string BcdToStr(const TBcd& bcd) {
  std::string digits;
  if (!BcdDigits(bcd, digits)) throw EConvertError("Invalid BCD value");
  return ScaledText(digits, bcd.Places(), bcd.IsNegative());
}

bool BcdToCurrency(const TBcd& bcd, int64_t& scaled) {
  std::string digits;
  if (!BcdDigits(bcd, digits)) return false;
  int places = bcd.Places();
  // Keeps the digits up to the fourth fraction place, and the first dropped digit decides the
  // rounding. For example, "123456" with 6 places keeps 1234 and rounds up to 1235, meaning
  // 0.1235.
  int keep = static_cast<int>(digits.size()) - std::max(0, places - 4);
  u128 v = 0;
  bool round_up = false;
  for (int i = 0; i < static_cast<int>(digits.size()); ++i) {
    int d = digits[i] - '0';
    if (i < keep) {
      v = v * 10 + static_cast<unsigned>(d);
      if (v > (u128(1) << 64)) return false;
    } else {
      round_up = i == keep && d >= 5;  // half away from zero
      break;
    }
  }
  if (round_up) ++v;
  // Fewer than 4 places are scaled up. For example, "125" with 1 place becomes 125000, meaning
  // 12.5000.
  for (int i = places; i < 4; ++i) {
    v *= 10;
    if (v > (u128(1) << 64)) return false;
  }
  u128 limit = bcd.IsNegative() ? (u128(1) << 63) : (u128(1) << 63) - 1;
  if (v > limit) return false;
  // Negation is written as -(v - 1) - 1 so that v = 2^63 does not overflow.
  scaled = bcd.IsNegative() && v != 0 ? -static_cast<int64_t>(v - 1) - 1 : static_cast<int64_t>(v);
  return true;
}

double TDecimal::ToDouble() const {
  u128 m = (u128(Hi32) << 64) | Lo64;
  double scale = 1;
  for (int i = 0; i < Scale; ++i) scale *= 10;  // exact up to 10^22
  double v = static_cast<double>(m) / scale;
  return Negative ? -v : v;
}

// ---- construction

Variant::Variant(const char* s) : type_(varString) {
  // Null and empty C strings leave ref_ unset, and StringValue then returns a shared empty string.
  if (s && *s) ref_ = std::make_shared<std::string>(s);
}

Variant::Variant(std::string s) : type_(varString) {
  if (!s.empty()) ref_ = std::make_shared<std::string>(std::move(s));
}

Variant Variant::Null() { return OfType(varNull); }

// Sets only the type code on a default-constructed Variant; its content stays whatever that
// default leaves.
Variant Variant::OfType(uint16_t code) {
  Variant v;
  v.type_ = code;
  return v;
}

// Signed values are sign-extended into bits_ so that Int() returns them unchanged.
Variant Variant::Smallint(int16_t v) { Variant r = OfType(varSmallint); r.bits_ = static_cast<uint64_t>(int64_t{v}); return r; }
Variant Variant::ShortInt(int8_t v) { Variant r = OfType(varShortInt); r.bits_ = static_cast<uint64_t>(int64_t{v}); return r; }
Variant Variant::Byte(uint8_t v) { Variant r = OfType(varByte); r.bits_ = v; return r; }
Variant Variant::Word(uint16_t v) { Variant r = OfType(varWord); r.bits_ = v; return r; }
Variant Variant::LongWord(uint32_t v) { Variant r = OfType(varLongWord); r.bits_ = v; return r; }
// Only the 32 float bits are kept in bits_; SingleValue reads them back.
Variant Variant::Single(float v) { Variant r = OfType(varSingle); r.bits_ = std::bit_cast<uint32_t>(v); return r; }
Variant Variant::Currency(int64_t scaled) { Variant r = OfType(varCurrency); r.bits_ = static_cast<uint64_t>(scaled); return r; }
Variant Variant::Date(double days) { Variant r = OfType(varDate); r.bits_ = std::bit_cast<uint64_t>(days); return r; }

Variant Variant::OleStr(std::u16string s) {
  return Variant(varOleStr, s.empty() ? nullptr : std::make_shared<std::u16string>(std::move(s)));
}

Variant Variant::StrArg(std::u16string s) {
  return Variant(varStrArg, s.empty() ? nullptr : std::make_shared<std::u16string>(std::move(s)));
}

Variant Variant::Decimal(TDecimal d) { return Variant(varDecimal, std::make_shared<TDecimal>(d)); }
Variant Variant::Bcd(TBcd b) { return Variant(varFMTBcd, std::make_shared<TBcd>(b)); }

Variant Variant::ByteArray(std::vector<uint8_t> bytes) {
  return Variant(varArray | varByte, std::make_shared<ByteArrayData>(ByteArrayData{0, std::move(bytes)}));
}

Variant Variant::Array(uint16_t elementType, int32_t low, int32_t high) {
  // high = low - 1 gives an empty array, and anything lower throws.
  int64_t count = int64_t{high} - low + 1;
  if (count < 0) throw EVariantError("Variant array bounds error");
  elementType &= varTypeMask;
  uint16_t type = static_cast<uint16_t>(varArray | elementType);
  // Byte elements get the compact ByteArrayData form, zero-filled.
  if (elementType == varByte)
    return Variant(type, std::make_shared<ByteArrayData>(ByteArrayData{low, std::vector<uint8_t>(count)}));
  // Every element starts as a Variant of the element type; varVariant elements start as a default
  // Variant.
  Variant fill = elementType == varVariant ? Variant() : OfType(elementType);
  return Variant(type, std::make_shared<ArrayData>(ArrayData{low, std::vector<Variant>(count, fill)}));
}

Variant Variant::Array(std::vector<Variant> items, int32_t low) {
  // Rejects a lower bound that would push the high bound past INT32_MAX, for example low =
  // INT32_MAX with two items.
  if (int64_t{low} + static_cast<int64_t>(items.size()) - 1 > std::numeric_limits<int32_t>::max())
    throw EVariantError("Variant array bounds error");
  return Variant(varArray | varVariant, std::make_shared<ArrayData>(ArrayData{low, std::move(items)}));
}

// ---- conversions

void Variant::CastError(uint16_t to) const {
  throw EVariantTypeCastError("Could not convert variant of type (" + TypeName(type_) + ") into type (" +
                              TypeName(to) + ")");
}

std::string Variant::ToString() const {
  switch (type_) {
    case varEmpty: return std::string();
    case varBoolean: return bits_ ? "True" : "False";
    case varSingle: return ShortestText(SingleValue());
    case varDouble: return ShortestText(Dbl());
    case varDate: return DateText(Dbl());
    // Currency prints its scaled integer with 4 places. For example, -12345 gives "-1.2345" and
    // 50000 gives "5".
    case varCurrency: return ScaledText(U128ToStr(Int() < 0 ? -u128(Int()) : u128(Int())), 4, Int() < 0);
    case varString: return StringValue();
    case varOleStr: case varStrArg: return Utf16ToUtf8(WideValue());
    case varDecimal: return DecimalText(DecimalValue());
    case varFMTBcd: return BcdToStr(BcdValue());
    default: break;
  }
  if (IsIntegerType(type_)) return std::to_string(Int());
  CastError(varString);
}

int64_t Variant::ToInt64() const {
  if (IsIntegerType(type_)) return Int();
  int64_t out = 0;
  switch (type_) {
    case varEmpty: return 0;
    case varBoolean: return bits_ ? 1 : 0;
    case varSingle: case varDouble: case varDate: {
      double d = std::nearbyint(type_ == varSingle ? double{SingleValue()} : Dbl());
      // The test is written in negated form so that NaN also fails. Rounding uses the current
      // floating-point rounding mode.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) CastError(varInt64);
      return static_cast<int64_t>(d);
    }
    case varCurrency: case varDecimal: case varFMTBcd:
      // Currency, Decimal and BCD go through their decimal text so that rounding is exact, with
      // ties to even.
      if (!RoundDecimalText(ToString(), out)) CastError(varInt64);
      return out;
    case varString: case varOleStr: case varStrArg: {
      std::string s = ToString();
      if (!ParseInt64(s, out)) throw EConvertError("'" + s + "' is not a valid integer value");
      return out;
    }
    default: CastError(varInt64);
  }
}

int32_t Variant::ToInteger() const {
  int64_t v = ToInt64();
  // Values outside the int32 range raise a cast error rather than being truncated.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) CastError(varInteger);
  return static_cast<int32_t>(v);
}

double Variant::ToDouble() const {
  if (IsIntegerType(type_)) return static_cast<double>(Int());
  switch (type_) {
    case varEmpty: return 0;
    case varBoolean: return bits_ ? 1 : 0;
    case varSingle: return SingleValue();
    case varDouble: case varDate: return Dbl();
    case varCurrency: return static_cast<double>(Int()) / 10000.0;
    case varDecimal: return DecimalValue().ToDouble();
    // BCD goes through its text so that digits beyond the 64-bit range still convert.
    case varFMTBcd: return std::strtod(BcdToStr(BcdValue()).c_str(), nullptr);
    case varString: case varOleStr: case varStrArg: {
      std::string s = ToString();
      double d = 0;
      if (!ParseDouble(s, d)) throw EConvertError("'" + s + "' is not a valid floating point value");
      return d;
    }
    default: CastError(varDouble);
  }
}

bool Variant::ToBoolean() const {
  switch (type_) {
    case varEmpty: return false;
    case varBoolean: return bits_ != 0;
    case varString: case varOleStr: case varStrArg: {
      std::string s = ToString();
      std::string lower;
      // Only ASCII letters are lowered, so "TRUE" and "True" match but non-ASCII text does not.
      for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lower == "true") return true;
      if (lower == "false") return false;
      double d = 0;
      // Text that is neither word nor number, such as "yes", raises a cast error; "0.0" gives
      // false.
      if (!ParseDouble(s, d)) CastError(varBoolean);
      return d != 0;
    }
    default: break;
  }
  Store st = StoreOf(type_);
  // Every numeric kind counts as true when it is nonzero.
  if (st == Store::kInt || st == Store::kFloat || st == Store::kDecimal || st == Store::kBcd) return ToDouble() != 0;
  CastError(varBoolean);
}

// ---- raw content

int64_t Variant::CurrencyValue() const {
  if (type_ != varCurrency) CastError(varCurrency);
  return Int();
}

double Variant::DateValue() const {
  if (type_ != varDate) CastError(varDate);
  return Dbl();
}

float Variant::SingleValue() const {
  if (type_ != varSingle) CastError(varSingle);
  return std::bit_cast<float>(static_cast<uint32_t>(bits_));
}

const std::string& Variant::StringValue() const {
  if (type_ != varString) CastError(varString);
  // A string Variant with no ref_ holds the empty string; the same pattern holds for the wide, BCD
  // and Decimal accessors below.
  return ref_ ? *static_cast<const std::string*>(ref_.get()) : kEmptyString;
}

const std::u16string& Variant::WideValue() const {
  if (type_ != varOleStr && type_ != varStrArg) CastError(varOleStr);
  return ref_ ? *static_cast<const std::u16string*>(ref_.get()) : kEmptyWide;
}

const TBcd& Variant::BcdValue() const {
  if (type_ != varFMTBcd) CastError(varFMTBcd);
  return ref_ ? *static_cast<const TBcd*>(ref_.get()) : kZeroBcd;
}

const TDecimal& Variant::DecimalValue() const {
  if (type_ != varDecimal) CastError(varDecimal);
  return ref_ ? *static_cast<const TDecimal*>(ref_.get()) : kZeroDecimal;
}

const std::vector<uint8_t>& Variant::Bytes() const {
  static const std::vector<uint8_t> kNoBytes;
  if (StoreOf(type_) != Store::kBytes) CastError(varArray | varByte);
  // Requires the compact byte form; a varArray|varVariant array raises a cast error here.
  return ref_ ? static_cast<const ByteArrayData*>(ref_.get())->bytes : kNoBytes;
}

// ---- arrays

const Variant::ArrayData* Variant::ArrayPtr() const {
  static const ArrayData kNoItems;
  // An array without ref_ behaves as empty, with low bound 0.
  return ref_ ? static_cast<const ArrayData*>(ref_.get()) : &kNoItems;
}

const Variant::ByteArrayData* Variant::BytePtr() const {
  static const ByteArrayData kNoBytes;
  return ref_ ? static_cast<const ByteArrayData*>(ref_.get()) : &kNoBytes;
}

Variant::ArrayData* Variant::MutableArray() {
  // An array without ref_ has no elements, so any write is out of bounds.
  if (!ref_) BoundsError();
  // Clones the elements when ref_ is held by another Variant, so that the write below changes only
  // this one.
  if (ref_.use_count() != 1) ref_ = std::make_shared<ArrayData>(*ArrayPtr());
  return static_cast<ArrayData*>(ref_.get());
}

int32_t Variant::LowBound() const {
  switch (StoreOf(type_)) {
    case Store::kArray: return ArrayPtr()->low;
    case Store::kBytes: return BytePtr()->low;
    default: CastError(varArray | varVariant);
  }
}

int32_t Variant::ElementCount() const {
  switch (StoreOf(type_)) {
    case Store::kArray: return static_cast<int32_t>(ArrayPtr()->items.size());
    case Store::kBytes: return static_cast<int32_t>(BytePtr()->bytes.size());
    default: CastError(varArray | varVariant);
  }
}

// In 64 bits an empty array gives low - 1 without overflow; for example, low 0 gives -1.
int32_t Variant::HighBound() const { return static_cast<int32_t>(int64_t{LowBound()} + ElementCount() - 1); }

Variant Variant::Element(int32_t index) const {
  // The offset is taken in 64 bits so that index and bound far apart cannot overflow.
  int64_t i = int64_t{index} - LowBound();
  if (i < 0 || i >= ElementCount()) BoundsError();
  // Byte arrays hand out each element as a new Byte Variant.
  if (StoreOf(type_) == Store::kBytes) return Byte(BytePtr()->bytes[i]);
  return ArrayPtr()->items[i];
}

void Variant::SetElement(int32_t index, Variant value) {
  int64_t i = int64_t{index} - LowBound();
  if (i < 0 || i >= ElementCount()) BoundsError();
  if (StoreOf(type_) == Store::kBytes) {
    // The value is converted first and only its low 8 bits are kept, so 300 is stored as 44.
    // Strings must parse as integers.
    uint8_t b = static_cast<uint8_t>(value.ToInt64());
    if (ref_.use_count() != 1) ref_ = std::make_shared<ByteArrayData>(*BytePtr());
    static_cast<ByteArrayData*>(ref_.get())->bytes[i] = b;
    return;
  }
  MutableArray()->items[i] = std::move(value);
}

// ---- names and equality

std::string Variant::TypeName(uint16_t code) {
  // High-nibble bits other than array and by-ref make the code unknown, so it is shown as "$XXXX".
  if ((code & 0xF000) & ~(varArray | varByRef)) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "$%04X", code);
    return buf;
  }
  // Prefixes nest; for example, by-ref array of Integer prints as "ByRef Array Integer".
  if (code & varByRef) return "ByRef " + TypeName(code & ~varByRef);
  if (code & varArray) return "Array " + TypeName(code & varTypeMask);
  switch (code) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varDispatch: return "Dispatch";
    case varError: return "Error";
    case varBoolean: return "Boolean";
    case varVariant: return "Variant";
    case varUnknown: return "Unknown";
    case varDecimal: return "Decimal";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varStrArg: return "StrArg";
    case varString: return "String";
    case varFMTBcd: return "FMTBcd";
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "$%04X", code);
      return buf;
    }
  }
}

bool operator==(const Variant& a, const Variant& b) {
  // Values of different types are never equal, even when they are numerically equal, such as
  // Smallint 1 and Integer 1.
  if (a.type_ != b.type_) return false;
  switch (StoreOf(a.type_)) {
    // Types with no content, such as Empty and Null, are equal whenever their codes match.
    case Store::kNone: return true;
    // Raw bits are compared, so +0.0 and -0.0 differ while NaNs with identical bits are equal.
    case Store::kInt: case Store::kFloat: case Store::kBool: return a.bits_ == b.bits_;
    case Store::kString: return a.StringValue() == b.StringValue();
    case Store::kWide: return a.WideValue() == b.WideValue();
    case Store::kDecimal: return a.DecimalValue() == b.DecimalValue();
    case Store::kBcd: return a.BcdValue() == b.BcdValue();
    case Store::kBytes:
      // Arrays also need the same lower bound, so equal elements at different bounds compare
      // unequal.
      return a.BytePtr()->low == b.BytePtr()->low && a.BytePtr()->bytes == b.BytePtr()->bytes;
    case Store::kArray:
      return a.ArrayPtr()->low == b.ArrayPtr()->low && a.ArrayPtr()->items == b.ArrayPtr()->items;
  }
  return false;
}

}  // namespace plix
