/*
 * Checks Variant through its public surface: text conversion of each kind, cast and convert
 * errors, numeric and boolean conversion, type names, same-type equality and bounded copy-on-write
 * arrays, plus the free helpers for BCD parsing, BCD-to-currency scaling and UTF-8/UTF-16
 * conversion. Every case compares a result with a literal expectation, so a change to formatting
 * or rounding fails here.
 */
#include "message/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/exception.h"

namespace plix {
namespace {

TEST(Variant, ToStringOfEveryTextualType) {
  // The texts pin the formats: Currency counts ten-thousandths (123456 is 12.3456, -1 is -0.0001);
  // Date counts days from 1899-12-30 with the fraction as time of day (45000.5 is noon, -1.25 the
  // day before at 06:00); BCD text drops leading and trailing zeros; Decimal reads its fields as
  // scale, sign, units of 2^64 and low part, so {0, false, 1, 0} prints 2^64.
  struct Case {
    Variant value;
    const char* text;
  } cases[] = {
      {Variant(), ""},
      {Variant(42), "42"},
      {Variant(INT64_MIN), "-9223372036854775808"},
      {Variant::LongWord(4294967295u), "4294967295"},
      {Variant::ShortInt(-128), "-128"},
      {Variant::Byte(255), "255"},
      {Variant(1.5), "1.5"},
      {Variant(0.1), "0.1"},
      {Variant(-2.0), "-2"},
      {Variant::Single(1.1f), "1.1"},
      {Variant::Currency(123456), "12.3456"},
      {Variant::Currency(-50000), "-5"},
      {Variant::Currency(-1), "-0.0001"},
      {Variant::Currency(INT64_MIN), "-922337203685477.5808"},
      {Variant::Date(0), "1899-12-30"},
      {Variant::Date(45000.5), "2023-03-15 12:00:00"},
      {Variant::Date(-1.25), "1899-12-29 06:00:00"},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant(std::string("\xb0\xa1", 2)), "\xb0\xa1"},
      {Variant::OleStr(u"\uD55C\uAE00"), "\xed\x95\x9c\xea\xb8\x80"},
      {Variant::StrArg(u"\U0001F600"), "\xf0\x9f\x98\x80"},
      {Variant::OleStr(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd"},
      {Variant::Bcd(StrToBcd("-012.3400")), "-12.34"},
      {Variant::Bcd(StrToBcd("0.005")), "0.005"},
      {Variant::Decimal({3, true, 0, 1500}), "-1.5"},
      {Variant::Decimal({0, false, 1, 0}), "18446744073709551616"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.ToString(), c.text) << Variant::TypeName(c.value.VarType());
}

TEST(Variant, ConversionErrors) {
  struct Case {
    Variant value;
    const char* text;
  } cases[] = {
      {Variant::Null(), "Could not convert variant of type (Null) into type (String)"},
      {Variant::Array({Variant(1)}), "Could not convert variant of type (Array Variant) into type (String)"},
      {Variant::ByteArray({1}), "Could not convert variant of type (Array Byte) into type (String)"},
      {Variant::OfType(varByRef | varInteger), "Could not convert variant of type (ByRef Integer) into type (String)"},
  };
  // Each value must make ToString raise EVariantTypeCastError naming its source type; reaching
  // ADD_FAILURE means nothing was raised.
  for (const Case& c : cases) {
    try {
      c.value.ToString();
      ADD_FAILURE() << c.text;
    } catch (const EVariantTypeCastError& e) {
      EXPECT_EQ(e.Message(), c.text);
    }
  }
  try {
    // Unparseable text raises EConvertError, not the cast error used below for values out of range
    // such as 1e30 for ToInt64 or 2^40 for ToInteger.
    Variant("12a").ToInt64();
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'12a' is not a valid integer value");
  }
  EXPECT_THROW(Variant::Null().ToInt64(), EVariantTypeCastError);
  EXPECT_THROW(Variant(1e30).ToInt64(), EVariantTypeCastError);
  EXPECT_THROW(Variant(int64_t{1} << 40).ToInteger(), EVariantTypeCastError);
  EXPECT_THROW(Variant("maybe").ToBoolean(), EVariantTypeCastError);
}

TEST(Variant, NumericConversions) {
  EXPECT_EQ(Variant("-17").ToInt64(), -17);
  EXPECT_EQ(Variant::OleStr(u"300").ToInteger(), 300);
  EXPECT_EQ(Variant(2.5).ToInt64(), 2);  // ties to even
  EXPECT_EQ(Variant(3.5).ToInt64(), 4);
  // Currency is divided by 10000 and then rounded like doubles, half to even: 25000 is 2.5 and
  // gives 2, -35000 is -3.5 and gives -4.
  EXPECT_EQ(Variant::Currency(25000).ToInt64(), 2);
  EXPECT_EQ(Variant::Currency(-35000).ToInt64(), -4);
  EXPECT_EQ(Variant::Bcd(StrToBcd("7.51")).ToInt64(), 8);
  EXPECT_EQ(Variant::Word(65535).ToInt64(), 65535);
  EXPECT_EQ(Variant::Currency(15000).ToDouble(), 1.5);
  EXPECT_EQ(Variant("2.25").ToDouble(), 2.25);
  // Text converts to Boolean by its word in any letter case or by number, where zero is false.
  EXPECT_TRUE(Variant("TRUE").ToBoolean());
  EXPECT_FALSE(Variant("0").ToBoolean());
  EXPECT_TRUE(Variant::Byte(3).ToBoolean());
  EXPECT_EQ(Variant().ToInt64(), 0);
}

TEST(Variant, TypeNames) {
  struct Case {
    // The 0x2000 and 0x4000 bits add Array and ByRef prefixes; an unknown base code, or both bits
    // at once, prints as $ and four hex digits.
    uint16_t code;
    const char* name;
  } cases[] = {
      {varEmpty, "Empty"},     {varNull, "Null"},         {varSmallint, "Smallint"}, {varInteger, "Integer"},
      {varSingle, "Single"},   {varDouble, "Double"},     {varCurrency, "Currency"}, {varDate, "Date"},
      {varOleStr, "OleStr"},   {varBoolean, "Boolean"},   {varDecimal, "Decimal"},   {varShortInt, "ShortInt"},
      {varByte, "Byte"},       {varWord, "Word"},         {varLongWord, "LongWord"}, {varInt64, "Int64"},
      {varString, "String"},   {0x200C, "Array Variant"}, {0x4003, "ByRef Integer"}, {0x000F, "$000F"},
      {0x3003, "$3003"},
  };
  for (const Case& c : cases) EXPECT_EQ(Variant::TypeName(c.code), c.name);
}

TEST(Variant, EqualityIsSameTypeAndSameContent) {
  // Equal means same type code and same content: Integer and Int64 holding 1 differ, 0.0 differs
  // from -0.0, NaN equals itself, and arrays also compare their low bounds.
  EXPECT_EQ(Variant("a"), Variant(std::string("a")));
  EXPECT_NE(Variant(1), Variant(int64_t{1}));
  EXPECT_NE(Variant(1), Variant(2));
  EXPECT_NE(Variant(), Variant::Null());
  EXPECT_NE(Variant(0.0), Variant(-0.0));
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Variant(nan), Variant(nan));
  EXPECT_NE(Variant::OleStr(u"a"), Variant::StrArg(u"a"));
  EXPECT_NE(Variant::Array({Variant(1)}, 0), Variant::Array({Variant(1)}, 1));
  EXPECT_EQ(Variant::OfType(varString), Variant(""));
}

TEST(Variant, ArraysHaveBoundsAndCopyOnWrite) {
  // Bounds are inclusive, so 2..4 holds three elements, each starting Empty.
  Variant a = Variant::Array(varVariant, 2, 4);
  EXPECT_EQ(a.VarType(), varArray | varVariant);
  EXPECT_EQ(a.LowBound(), 2);
  EXPECT_EQ(a.HighBound(), 4);
  EXPECT_EQ(a.ElementCount(), 3);
  EXPECT_TRUE(a.Element(3).IsEmpty());
  // The copy shares elements until a write, so setting an element of a leaves copy unchanged.
  Variant copy = a;
  a.SetElement(3, Variant("x"));
  EXPECT_EQ(a.Element(3), Variant("x"));
  EXPECT_TRUE(copy.Element(3).IsEmpty());
  EXPECT_THROW(a.Element(5), EVariantError);
  EXPECT_THROW(a.SetElement(1, Variant()), EVariantError);

  // Typed elements start at that type's zero; a high bound one below the low gives an empty array,
  // while two below is rejected.
  EXPECT_EQ(Variant::Array(varInteger, 0, 1).Element(1), Variant(0));
  EXPECT_EQ(Variant::Array(varInteger, 0, -1).ElementCount(), 0);
  EXPECT_THROW(Variant::Array(varInteger, 0, -2), EVariantError);

  Variant bytes = Variant::ByteArray({1, 2});
  Variant before = bytes;
  // Only the low byte of 0x1FF, 0xFF, is stored, and the earlier copy keeps the original bytes.
  bytes.SetElement(1, Variant(0x1FF));
  EXPECT_EQ(bytes.Bytes(), (std::vector<uint8_t>{1, 0xFF}));
  EXPECT_EQ(before.Bytes(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(bytes.Element(0), Variant::Byte(1));
  EXPECT_THROW(Variant(1).LowBound(), EVariantTypeCastError);
}

TEST(Variant, BcdParsingAndCurrencyConversion) {
  struct Case {
    // BcdToCurrency scales to four places, rounding half away from zero (1.23455 gives 12346), and
    // returns false when the result leaves the Int64 range even by one unit.
    const char* text;
    bool ok;
    int64_t scaled;
  } cases[] = {
      {"12.3456", true, 123456},
      {"1.23455", true, 12346},  // more than four places: half away from zero
      {"-1.23455", true, -12346},
      {"1.23454999", true, 12345},
      {"0", true, 0},
      {"-0.00004", true, 0},
      {"922337203685477.5807", true, INT64_MAX},
      {"-922337203685477.5808", true, INT64_MIN},
      {"922337203685477.5808", false, 0},
      {"100000000000000000000", false, 0},
  };
  for (const Case& c : cases) {
    int64_t scaled = -99;
    EXPECT_EQ(BcdToCurrency(StrToBcd(c.text), scaled), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(scaled, c.scaled) << c.text;
    }
  }
  // Empty text, a bare sign or point, a point with no digits after it, two points, exponents,
  // letters and a leading plus all raise EConvertError.
  for (const char* bad : {"", "-", "1.", ".", "1.2.3", "1e5", "abc", "+1"}) EXPECT_THROW(StrToBcd(bad), EConvertError) << bad;
  TBcd broken = StrToBcd("1.5");
  broken.Fraction[0] = 0x1C;  // a nibble above 9
  int64_t scaled = 0;
  // A corrupt digit makes the scaling report failure rather than yield a number.
  EXPECT_FALSE(BcdToCurrency(broken, scaled));
  broken.Precision = 65;
  EXPECT_THROW(BcdToStr(broken), EConvertError);
}

TEST(Variant, Utf8Utf16) {
  EXPECT_EQ(Utf8ToUtf16("A\xed\x95\x9c\xf0\x9f\x98\x80"), u"A\uD55C\U0001F600");
  // Each invalid byte becomes U+FFFD, so the overlong two-byte form yields two replacement
  // characters.
  EXPECT_EQ(Utf8ToUtf16("\xff" "a\xc0\x80"), u"\uFFFDa\uFFFD\uFFFD");
  EXPECT_EQ(Utf16ToUtf8(u"A\uD55C\U0001F600"), "A\xed\x95\x9c\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace plix
