// Variant: the tagged value that travels inside messages and parameter lists.
//
// A Variant holds exactly one value of one of the types below, named by a
// 16-bit type code (VarType()). Scalars live inline; strings, decimals and
// arrays live in an immutable block shared between copies, so copying any
// Variant is cheap (a refcount at most). Changing an array element copies the
// block first when it is shared.
//
// Strings of type varString are 8-bit byte strings kept exactly as received
// (std::string holding raw bytes); varOleStr and varStrArg hold UTF-16 code
// units.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/utf16.h"

namespace plix {

// Type codes. Every code not listed here (and every code with varByRef set)
// can be held for completeness but has no content and no byte form.
enum : uint16_t {
  varEmpty = 0,
  varNull = 1,
  varSmallint = 2,
  varInteger = 3,
  varSingle = 4,
  varDouble = 5,
  varCurrency = 6,
  varDate = 7,
  varOleStr = 8,
  varDispatch = 9,
  varError = 10,
  varBoolean = 11,
  varVariant = 12,  // element type of arrays of Variant
  varUnknown = 13,
  varDecimal = 14,
  varShortInt = 16,
  varByte = 17,
  varWord = 18,
  varLongWord = 19,
  varInt64 = 20,
  varStrArg = 72,
  varString = 256,
  varFMTBcd = 271,
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
  varByRef = 0x4000,
};

// A BCD decimal: up to 64 decimal digits with a sign and a number of decimal
// places. The 34-byte layout is also the byte form on the wire.
struct TBcd {
  uint8_t Precision = 0;          // significant digits held in Fraction (0..64)
  uint8_t SignSpecialPlaces = 0;  // bit 7 negative; bits 0..5 decimal places
  uint8_t Fraction[32] = {};      // two digits per byte, first digit in the high nibble

  bool IsNegative() const { return (SignSpecialPlaces & 0x80) != 0; }
  int Places() const { return SignSpecialPlaces & 0x3F; }
  // Digit i (0 = most significant) of the digit area.
  int Digit(int i) const { return i & 1 ? Fraction[i / 2] & 0x0F : Fraction[i / 2] >> 4; }
  friend bool operator==(const TBcd&, const TBcd&) = default;
};

// Parses "[-]digits[.digits]" (at most 64 digits, at most 63 places) into a
// BCD; raises EConvertError "'%s' is not a valid BCD value" otherwise.
TBcd StrToBcd(std::string_view text);
// The decimal text of a BCD ("-12.3456", "0"); EConvertError for a record with
// a precision above 64, more places than digits or a nibble above 9.
std::string BcdToStr(const TBcd& bcd);
// Converts to Currency's scaled integer (value x 10000). More than four places
// are rounded half away from zero to four. False when the record is malformed
// or the value lies outside the signed 64-bit range.
bool BcdToCurrency(const TBcd& bcd, int64_t& scaled);

// A 96-bit scaled decimal: value = (Hi32 * 2^64 + Lo64) / 10^Scale, negated
// when Negative.
struct TDecimal {
  uint8_t Scale = 0;  // 0..28
  bool Negative = false;
  uint32_t Hi32 = 0;
  uint64_t Lo64 = 0;

  double ToDouble() const;
  friend bool operator==(const TDecimal&, const TDecimal&) = default;
};

class Variant {
 public:
  Variant() noexcept : type_(varEmpty) {}  // Empty
  Variant(bool v) noexcept : type_(varBoolean), bits_(v ? 1 : 0) {}
  Variant(int32_t v) noexcept : type_(varInteger), bits_(static_cast<uint64_t>(int64_t{v})) {}
  Variant(int64_t v) noexcept : type_(varInt64), bits_(static_cast<uint64_t>(v)) {}
  Variant(double v) noexcept : type_(varDouble), bits_(std::bit_cast<uint64_t>(v)) {}
  Variant(const char* s);  // String; nullptr gives an empty String
  Variant(std::string s);  // String (raw bytes)

  static Variant Null();
  static Variant Smallint(int16_t v);
  static Variant ShortInt(int8_t v);
  static Variant Byte(uint8_t v);
  static Variant Word(uint16_t v);
  static Variant LongWord(uint32_t v);
  static Variant Single(float v);
  // scaled = value x 10000
  static Variant Currency(int64_t scaled);
  // days since 1899-12-30 00:00; the fraction is the time of day
  static Variant Date(double days);
  static Variant OleStr(std::u16string s);
  static Variant StrArg(std::u16string s);
  static Variant Decimal(TDecimal d);
  static Variant Bcd(TBcd b);
  // A zero-based array of bytes (type varArray | varByte).
  static Variant ByteArray(std::vector<uint8_t> bytes);
  // A one-dimensional array with bounds low..high (high = low - 1 is empty)
  // of elementType; elements start as Empty for varVariant and as the zero
  // value of elementType otherwise. elementType varByte makes a byte array
  // (lower bound kept). Raises EVariantError when high < low - 1.
  static Variant Array(uint16_t elementType, int32_t low, int32_t high);
  // An array of Variant (varArray | varVariant) with the given elements.
  static Variant Array(std::vector<Variant> items, int32_t low = 0);
  // A value carrying the type code as is, with zero content: a way to build
  // codes that have no byte form (varDispatch, varByRef | varInteger, ...).
  static Variant OfType(uint16_t code);

  uint16_t VarType() const { return type_; }
  bool IsNull() const { return type_ == varNull; }
  bool IsEmpty() const { return type_ == varEmpty; }
  bool IsArray() const { return (type_ & varArray) != 0 && (type_ & varByRef) == 0; }

  // Conversions. Each raises EVariantTypeCastError "Could not convert variant
  // of type (%s) into type (%s)" for a type it cannot convert (Null included).
  //
  // ToString: integers as decimal text; Single/Double in the shortest form that
  // reads back ("1.5"); Currency with up to four places ("12.3456", "5");
  // Date as "yyyy-mm-dd" plus " hh:nn:ss" when it has a time of day; Boolean as
  // "True"/"False"; String as its bytes; OleStr/StrArg converted from UTF-16 to
  // UTF-8 (unpaired surrogates become U+FFFD); BCD and Decimal as decimal text;
  // Empty as "".
  std::string ToString() const;
  // Integer types exactly; Boolean 1/0; Single/Double/Date/Currency/Decimal/BCD
  // rounded to nearest (ties to even), EVariantTypeCastError outside int64;
  // String/OleStr parsed as decimal integer text (EConvertError "'%s' is not a
  // valid integer value"); Empty 0.
  int64_t ToInt64() const;
  // ToInt64 narrowed; EVariantTypeCastError outside int32.
  int32_t ToInteger() const;
  // Numbers as double (Currency divided by 10000); String/OleStr parsed
  // (EConvertError "'%s' is not a valid floating point value"); Empty 0.
  double ToDouble() const;
  // Boolean; numbers are true when non-zero; String "True"/"False" (any case)
  // or a number; Empty false.
  bool ToBoolean() const;

  // Raw content, without conversion. Each raises EVariantTypeCastError when
  // the value is not of the named type (listed after the accessor).
  int64_t CurrencyValue() const;                 // Currency: the scaled integer
  double DateValue() const;                      // Date
  float SingleValue() const;                     // Single
  const std::string& StringValue() const;        // String
  const std::u16string& WideValue() const;       // OleStr, StrArg
  const TBcd& BcdValue() const;                  // BCD
  const TDecimal& DecimalValue() const;          // Decimal
  const std::vector<uint8_t>& Bytes() const;     // byte array

  // Arrays (byte arrays included). Raise EVariantTypeCastError for non-arrays;
  // Element/SetElement raise EVariantError "Variant array index out of bounds"
  // for an index outside LowBound..HighBound.
  uint16_t ElementType() const { return type_ & varTypeMask; }
  int32_t LowBound() const;
  int32_t HighBound() const;
  int32_t ElementCount() const;
  Variant Element(int32_t index) const;
  // Byte arrays take ToInt64() of the value modulo 256.
  void SetElement(int32_t index, Variant value);

  // "Null", "String", "Integer", ...; arrays "Array " + element name
  // ("Array Variant"), by-reference codes "ByRef " + name; codes without a
  // name as "$" + four hex digits.
  static std::string TypeName(uint16_t code);

  // Same type code and same content; floating values compare bit for bit.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  struct ArrayData;
  struct ByteArrayData;

  explicit Variant(uint16_t type, std::shared_ptr<void> ref) : type_(type), ref_(std::move(ref)) {}
  [[noreturn]] void CastError(uint16_t to) const;
  ArrayData* MutableArray();
  const ArrayData* ArrayPtr() const;
  const ByteArrayData* BytePtr() const;

  int64_t Int() const { return static_cast<int64_t>(bits_); }
  double Dbl() const { return std::bit_cast<double>(bits_); }

  uint16_t type_;
  // Scalars: integers sign- or zero-extended to 64 bits, Double and Date as
  // their bits, Single in the low 32 bits, Boolean 0/1.
  uint64_t bits_ = 0;
  // Content of strings, decimals and arrays; immutable once shared.
  std::shared_ptr<void> ref_;
};

}  // namespace plix
