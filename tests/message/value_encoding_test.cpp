/*
 * Tests the value encoding: WriteValue and ReadValue for Variants, WriteText and ReadText for
 * length-prefixed strings, and StreamToByteArray. The global operator new replacement counts the
 * largest single allocation and the total allocated, so tests can show that hostile lengths are
 * refused before memory is reserved for them. Hex, Bytes, Encode and Decode turn values into hex
 * text and back. Golden vectors fix the exact bytes, and the remaining tests cover type changes on
 * the round trip, loose input forms, error texts, truncation, nesting limits and partial results
 * after a failure.
 */
#include "message/value_encoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "message/plix_exception.h"
#include "platform/exception.h"

// Records the largest single allocation so that tests can show that hostile
// lengths are refused before anything is allocated for them.
namespace {
std::atomic<size_t> g_largest_alloc{0};
std::atomic<size_t> g_total_alloc{0};
}  // namespace

// The replacement pair below uses malloc/free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_total_alloc.fetch_add(n, std::memory_order_relaxed);
  size_t seen = g_largest_alloc.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads seen, so the loop ends once n is no larger than the
  // recorded maximum or the store succeeds.
  while (n > seen && !g_largest_alloc.compare_exchange_weak(seen, n)) {
  }
  // A zero-byte request asks malloc for one byte, so that a null result from malloc(0) is not
  // taken for a failure.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace plix {
namespace {

std::string Hex(const uint8_t* p, int64_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int64_t i = 0; i < n; ++i) {
    // The high nibble comes first, so 0xC8 becomes "c8".
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// "0c200000 0100" -> bytes; spaces are ignored.
std::string Bytes(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // OR with 0x20 lower-cases A to F; the input is assumed to hold only hex digits and spaces.
    int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      // A trailing odd digit is never emitted.
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  return out;
}

std::string Encode(const Variant& v) {
  TMemoryStream m;
  WriteValue(v, m);
  return Hex(m.Memory(), m.Size());
}

std::string NoSpaces(std::string_view hex) {
  std::string s;
  for (char c : hex)
    if (c != ' ') s += c;
  return s;
}

// Reads one value from the given bytes; the stream must be consumed exactly.
Variant Decode(const std::string& bytes) {
  TMemoryStream m;
  m.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  m.Rewind();
  // Starting from a non-empty value makes it visible if ReadValue forgets to set the result.
  Variant v = Variant(123);
  ReadValue(m, v);
  // Exact consumption shows the reader took no more and no fewer bytes than the value holds.
  EXPECT_EQ(m.Position(), m.Size());
  return v;
}

struct Golden {
  const char* name;
  Variant value;
  const char* hex;
};

const std::vector<Golden>& GoldenVectors() {
  // Built once as a function-local static and shared by the encode test and the truncation test.
  // Single, Double and Decimal share one 8-byte form, as do Currency and Bcd, and Int64 is written
  // as length-prefixed text.
  static const std::vector<Golden> kCases = {
      {"Empty", Variant(), "00000000"},
      {"Null", Variant::Null(), "01000000"},
      {"EmptyString", Variant(""), "00010000 00000000"},
      {"String", Variant(std::string("a\0\xff", 3)), "00010000 03000000 6100ff"},
      {"EmptyOleStr", Variant::OleStr(u""), "08000000 00000000"},
      {"OleStr", Variant::OleStr(u"A\uD55C"), "08000000 04000000 41005cd5"},
      {"StrArg", Variant::StrArg(u"A"), "48000000 02000000 4100"},
      {"Int64Minus1", Variant(int64_t{-1}), "14000000 02000000 2d31"},
      {"Int64TwoTo40", Variant(int64_t{1} << 40), "14000000 0d000000 31303939353131363237373736"},
      {"Smallint", Variant::Smallint(-2), "02000000 feff"},
      {"ShortInt", Variant::ShortInt(-5), "10000000 fbff"},
      {"Integer", Variant(7), "03000000 07000000"},
      {"Byte", Variant::Byte(200), "11000000 c8"},
      {"Word", Variant::Word(65535), "12000000 ffff0000"},
      {"LongWord", Variant::LongWord(0x80000001u), "13000000 01000080"},
      {"Single", Variant::Single(1.5f), "05000000 000000000000f83f"},
      {"Double", Variant(1.5), "05000000 000000000000f83f"},
      {"Decimal", Variant::Decimal({1, false, 0, 15}), "05000000 000000000000f83f"},
      {"Currency", Variant::Currency(123456), "06000000 40e2010000000000"},
      {"Bcd", Variant::Bcd(StrToBcd("12.3456")), "06000000 40e2010000000000"},
      {"Date", Variant::Date(2.25), "07000000 0000000000000240"},
      {"BooleanTrue", Variant(true), "0b000000 01"},
      {"BooleanFalse", Variant(false), "0b000000 00"},
      {"VariantArray", Variant::Array({Variant(7), Variant("a"), Variant::Null()}, 1),
       "0c200000 01000000 03000000 03000000 07000000 00010000 01000000 61 01000000"},
      {"EmptyArray", Variant::Array(varInteger, 5, 4), "03200000 05000000 04000000"},
      {"ByteArray", Variant::ByteArray({1, 2, 3}), "11200000 03000000 010203"},
      {"EmptyByteArray", Variant::ByteArray({}), "11200000 00000000"},
  };
  return kCases;
}

TEST(ValueEncoding, GoldenVectors) {
  for (const Golden& g : GoldenVectors()) EXPECT_EQ(Encode(g.value), NoSpaces(g.hex)) << g.name;
}

TEST(ValueEncoding, RoundTripsWithTheirTypeChanges) {
  // Array bounds -1..0 with only element -1 set, so element 0 keeps its default and reads back as
  // 0.
  Variant typed = Variant::Array(varInteger, -1, 0);
  typed.SetElement(-1, Variant(4));
  Variant nested = Variant::Array({Variant::Array({Variant::Word(9), Variant::ByteArray({7})}), Variant(2.5)});
  struct Case {
    const char* name;
    Variant in;
    Variant out;
  } cases[] = {
      {"Empty->Null", Variant(), Variant::Null()},
      {"Null", Variant::Null(), Variant::Null()},
      {"ShortInt->Smallint", Variant::ShortInt(-5), Variant::Smallint(-5)},
      {"Smallint", Variant::Smallint(-32768), Variant::Smallint(-32768)},
      {"Word->LongWord", Variant::Word(65535), Variant::LongWord(65535)},
      {"LongWord", Variant::LongWord(4294967295u), Variant::LongWord(4294967295u)},
      {"Byte", Variant::Byte(255), Variant::Byte(255)},
      {"Integer", Variant(-2147483647 - 1), Variant(-2147483647 - 1)},
      {"Single->Double", Variant::Single(1.5f), Variant(1.5)},
      {"Decimal->Double", Variant::Decimal({2, true, 0, 1234}), Variant(-12.34)},
      {"Bcd->Currency", Variant::Bcd(StrToBcd("12.3456")), Variant::Currency(123456)},
      {"Bcd rounds half away", Variant::Bcd(StrToBcd("-0.00005")), Variant::Currency(-1)},
      {"Currency", Variant::Currency(INT64_MIN), Variant::Currency(INT64_MIN)},
      {"Date bit for bit", Variant::Date(45000.123456789), Variant::Date(45000.123456789)},
      {"Double", Variant(-0.0), Variant(-0.0)},
      {"Int64 max", Variant(INT64_MAX), Variant(INT64_MAX)},
      {"Int64 min", Variant(INT64_MIN), Variant(INT64_MIN)},
      {"Boolean", Variant(true), Variant(true)},
      {"String bytes", Variant(std::string("\x00\xb0\xa1\xff", 4)), Variant(std::string("\x00\xb0\xa1\xff", 4))},
      {"StrArg->OleStr", Variant::StrArg(u"x\U0001F600"), Variant::OleStr(u"x\U0001F600")},
      {"typed array->Variant array", typed, Variant::Array({Variant(4), Variant(0)}, -1)},
      {"nested arrays", nested,
       Variant::Array({Variant::Array({Variant::LongWord(9), Variant::ByteArray({7})}), Variant(2.5)})},
      {"empty byte array->Null", Variant::ByteArray({}), Variant::Null()},
  };
  for (const Case& c : cases) {
    TMemoryStream m;
    WriteValue(c.in, m);
    m.Rewind();
    Variant out;
    ReadValue(m, out);
    EXPECT_EQ(out, c.out) << c.name << ": got " << Variant::TypeName(out.VarType());
    // Each case must also consume exactly what it wrote.
    EXPECT_EQ(m.Position(), m.Size()) << c.name;
  }
}

TEST(ValueEncoding, ReadsOddAndLooseForms) {
  struct Case {
    const char* name;
    const char* hex;
    Variant out;
  } cases[] = {
      {"Single tag reads 8 bytes", "04000000 000000000000f83f", Variant(1.5)},
      {"Decimal tag reads 8 bytes", "0e000000 000000000000f83f", Variant(1.5)},
      {"Boolean: any non-zero byte", "0b000000 7f", Variant(true)},
      {"String: negative length", "00010000 ffffffff", Variant("")},
      {"OleStr: negative count", "08000000 feffffff", Variant::OleStr(u"")},
      {"OleStr: odd count drops the stray byte", "08000000 03000000 410042", Variant::OleStr(u"A")},
      {"Int64: length 0", "14000000 00000000", Variant(int64_t{0})},
      {"BCD record", "0f010000 02 81 1500000000000000000000000000000000000000000000000000000000000000",
       Variant::Bcd(StrToBcd("-1.5"))},
      {"array tag of any element type", "02210000 00000000 00000000 0b000000 01",
       Variant::Array({Variant(true)})},
  };
  // Each hex form is decoded on its own; Decode also checks that all its bytes were consumed.
  for (const Case& c : cases) EXPECT_EQ(Decode(Bytes(c.hex)), c.out) << c.name;
}

TEST(ValueEncoding, WriteErrors) {
  struct Case {
    Variant value;
    const char* text;
  } cases[] = {
      {Variant::OfType(13), "Invalid data format to save: $000D"},
      {Variant::OfType(varDispatch), "Invalid data format to save: $0009"},
      {Variant::OfType(varByRef | varInteger), "Invalid data format to save: $4003"},
      {Variant::OfType(varArray), "Invalid data format to save: $2000"},
      {Variant::OfType(0x3003), "Invalid data format to save: $3003"},
      {Variant::OfType(257), "Invalid data format to save: $0101"},
      {Variant::Array({Variant(1), Variant::OfType(varError)}), "Invalid data format to save: $000A"},
  };
  for (const Case& c : cases) {
    TMemoryStream m;
    try {
      WriteValue(c.value, m);
      ADD_FAILURE() << c.text;
    } catch (const PlixException& e) {
      EXPECT_EQ(e.Message(), c.text);
    }
  }
  // A BCD beyond Currency's range fails with the general class.
  TMemoryStream m;
  try {
    WriteValue(Variant::Bcd(StrToBcd("100000000000000000000")), m);
    ADD_FAILURE();
  } catch (const PlixException&) {
    ADD_FAILURE() << "not a PlixException";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Failed to serialize BCD");
  }
}

// A stream that accepts only `room` bytes.
class TightStream : public TMemoryStream {
 public:
  explicit TightStream(int64_t room) : room_(room) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // Accepts no more than room_ minus the position and returns the short count; nothing ever
    // throws here.
    int64_t n = std::min(count, room_ - Position());
    return n > 0 ? TMemoryStream::Write(buffer, n) : 0;
  }

 private:
  int64_t room_;
};

TEST(ValueEncoding, ByteArrayWriteFailureIsReplaced) {
  // The tag and count take 8 bytes and the bytes 3 more: room 5 runs out inside the count, room 9
  // inside the bytes, and both must give the same message.
  for (int64_t room : {5, 9}) {  // fails in the count, then in the bytes
    TightStream s(room);
    try {
      WriteValue(Variant::ByteArray({1, 2, 3}), s);
      ADD_FAILURE();
    } catch (const PlixException& e) {
      EXPECT_EQ(e.Message(), "Error on saving byte array");
    }
  }
}

TEST(ValueEncoding, ReadErrors) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"09000000", "Invalid data format to load: $0009"},
      {"00200000", "Invalid data format to load: $2000"},
      {"00300000", "Invalid data format to load: $3000"},
      {"03400000 00000000", "Invalid data format to load: $4003"},
      {"45230100", "Invalid data format to load: $12345"},
  };
  for (const Case& c : cases) {
    try {
      Decode(Bytes(c.hex));
      ADD_FAILURE() << c.text;
    } catch (const PlixException& e) {
      EXPECT_EQ(e.Message(), c.text);
    }
  }
  // Each text is written after an Int64 tag with a 4-byte length in host byte order.
  for (const char* text : {"12a", "", " 1", "99999999999999999999", "--1", "0x10"}) {
    std::string bytes = Bytes("14000000");
    int32_t n = static_cast<int32_t>(std::string(text).size());
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    bytes += text;
    // The empty text is skipped because a zero length reads as the value 0.
    if (n == 0) continue;  // length 0 is a valid zero
    try {
      Decode(bytes);
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

TEST(ValueEncoding, TruncatedValuesFailAtEveryCut) {
  for (const Golden& g : GoldenVectors()) {
    std::string bytes = Bytes(g.hex);
    // Every proper prefix of each golden value must raise EReadError, not return a partial value.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      if (cut >= 4 && (bytes.substr(0, 4) == Bytes("00000000") || bytes.substr(0, 4) == Bytes("01000000"))) continue;
      EXPECT_THROW(Decode(bytes.substr(0, cut)), EReadError) << g.name << " cut at " << cut;
    }
  }
}

TEST(ValueEncoding, HostileLengthsFailBeforeAllocating) {
  const char* cases[] = {
      "00010000 ffffff7f",                    // String of 2 GiB
      "08000000 ffffff7f",                    // OleStr of 2 GiB
      "14000000 ffffff7f",                    // Int64 text of 2 GiB
      "14000000 ffffffff",                    // Int64 text of negative length
      "11200000 ffffff7f",                    // byte array of 2^31 - 1 bytes
      "11200000 ffffffff",                    // byte array of negative count
      "0c200000 00000000 feffff7f",           // 2^31 - 1 elements
      "0c200000 00000080 ffffff7f",           // 2^32 elements
      "0c200000 05000000 02000000",           // upper bound below lower - 1
      "0c200000 00000000 09000000 03000000",  // 10 elements, bytes for 1
  };
  for (const char* hex : cases) {
    // The zero padding gives the reader enough bytes for the header, so only the announced length
    // can cause the failure.
    std::string bytes = Bytes(hex) + std::string(24, '\0');  // 36..40 bytes in all
    g_largest_alloc = 0;
    EXPECT_THROW(Decode(bytes), EReadError) << hex;
    // 4096 bytes stands for a bound far below any announced size.
    EXPECT_LT(g_largest_alloc.load(), 4096u) << hex;
  }
}

// Nested arrays whose counts each claim every remaining byte: together they
// may not hold more elements than the input has room for.
TEST(ValueEncoding, NestedArraysShareTheBytesPresent) {
  const size_t size = 64 * 1024;
  std::string bytes;
  for (int level = 0; level < 64; ++level) {
    // Each level has a 12-byte header, and its upper bound claims one 4-byte element per byte that
    // remains. At the first level, (65536 - 12) / 4 - 1 gives bounds 0..16380.
    int32_t high = static_cast<int32_t>((size - bytes.size() - 12) / 4) - 1;
    bytes += Bytes("0c200000 00000000");
    bytes.append(reinterpret_cast<const char*>(&high), 4);
  }
  bytes.resize(size, '\0');
  g_total_alloc = 0;
  EXPECT_THROW(Decode(bytes), EReadError);
  // Together the levels may allocate no more than 16 times the input size.
  EXPECT_LT(g_total_alloc.load(), 16 * size);
}

TEST(ValueEncoding, NestingIsLimited) {
  auto nested = [](int depth) {
    std::string bytes;
    // Each header has bounds 0..0, so every level holds exactly one element, and the innermost
    // value is Integer 42.
    for (int i = 0; i < depth; ++i) bytes += Bytes("0c200000 00000000 00000000");
    return bytes + Bytes("03000000 2a000000");
  };
  Variant v = Decode(nested(kMaxValueNesting));
  // Unwraps one level at a time down to the Integer.
  for (int i = 0; i < kMaxValueNesting; ++i) v = v.Element(0);
  EXPECT_EQ(v, Variant(42));
  EXPECT_THROW(Decode(nested(kMaxValueNesting + 1)), EReadError);
  // A very deep input must fail with the same read error as one level past the limit.
  EXPECT_THROW(Decode(nested(100000)), EReadError);
}

TEST(ValueEncoding, FailedReadLeavesNullOrThePartlyFilledArray) {
  TMemoryStream m;
  // Bounds 1..3; element 1 is Integer 7 and element 2 has a tag the reader refuses.
  std::string bytes = Bytes("0c200000 01000000 03000000 03000000 07000000 09000000");
  m.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  m.Rewind();
  Variant v(5);
  EXPECT_THROW(ReadValue(m, v), PlixException);
  // The array keeps its bounds and what was read, and the unread slots stay Null.
  EXPECT_EQ(v, Variant::Array({Variant(7), Variant::Null(), Variant::Null()}, 1));

  m.Clear();
  m.WriteBuffer(Bytes("0300").data(), 2);
  m.Rewind();
  // Two bytes cannot hold a 4-byte tag; the earlier array in v is replaced by Null.
  EXPECT_THROW(ReadValue(m, v), EReadError);
  EXPECT_TRUE(v.IsNull());
}

TEST(ValueEncoding, Texts) {
  TMemoryStream m;
  WriteText("", m);
  WriteText("LOGIN", m);
  WriteText(std::string(100, 'x'), m);
  m.WriteInt32(-7);
  m.WriteBuffer("zz", 2);
  // Only the first 13 bytes are checked: the empty text's zero length, then LOGIN with its length.
  EXPECT_EQ(Hex(m.Memory(), 13), "0000000005000000" "4c4f47494e");
  m.Rewind();
  std::string t = "old";
  ReadText(m, t);
  EXPECT_EQ(t, "");
  ReadText(m, t);
  EXPECT_EQ(t, "LOGIN");
  ReadText(m, t);
  EXPECT_EQ(t, std::string(100, 'x'));
  // The negative length consumes only its own 4 bytes, so the two "zz" bytes stay unread.
  ReadText(m, t);  // a negative length reads nothing more
  EXPECT_EQ(t, "");
  EXPECT_EQ(m.Size() - m.Position(), 2);

  TMemoryStream big;
  big.WriteInt32(1 << 30);
  big.WriteBuffer("abc", 3);
  big.Rewind();
  g_largest_alloc = 0;
  // 2^30 announced bytes with only three present must fail before the buffer is allocated.
  EXPECT_THROW(ReadText(big, t), EReadError);
  EXPECT_LT(g_largest_alloc.load(), 4096u);
}

TEST(ValueEncoding, StreamToByteArrayTakesTheWholeStream) {
  TMemoryStream m;
  Variant v(1);
  // An empty stream gives Null rather than an empty array.
  StreamToByteArray(m, v);
  EXPECT_TRUE(v.IsNull());
  m.WriteBuffer("\x01\x02\x03", 3);
  m.Seek(2, TSeekOrigin::soBeginning);
  // The whole stream is copied, not just what lies after position 2, and the position is left at
  // the end.
  StreamToByteArray(m, v);
  EXPECT_EQ(v, Variant::ByteArray({1, 2, 3}));
  EXPECT_EQ(v.VarType(), varArray | varByte);
  EXPECT_EQ(v.LowBound(), 0);
  EXPECT_EQ(m.Position(), 3);
}

}  // namespace
}  // namespace plix
