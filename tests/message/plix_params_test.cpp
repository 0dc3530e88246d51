/*
 * Tests TPlixParams, a list of named parameters, through its exact byte layout, its name lookup,
 * its round trip through a TmList message entry and its behaviour on damaged input. Save and Load
 * wrap SaveToStream and LoadFromStream around a TMemoryStream. Le and Cat build the expected bytes
 * by hand, so each test compares whole layouts. The Extended flag chooses between two layouts:
 * loading sets it from the first word, and Clear resets it.
 */
#include "message/plix_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "message/m_list.h"
#include "message/plix_exception.h"
#include "message/value_encoding.h"
#include "platform/exception.h"

namespace plix {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Save(const TPlixParams& p) {
  TMemoryStream s;
  p.SaveToStream(s);
  return Bytes(s.Memory(), s.Memory() + s.Size());
}

void Load(TPlixParams& p, const Bytes& b) {
  TMemoryStream s;
  s.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
  // Writing leaves the position at the end, so the stream must be rewound before LoadFromStream
  // reads it.
  s.Rewind();
  p.LoadFromStream(s);
}

// Little-endian two's complement: Le(-1) gives four 0xFF bytes and Le(256) gives 00 01 00 00.
Bytes Le(int32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PlixParams, ByteForm) {
  TPlixParams p;
  EXPECT_EQ(Save(p), Bytes({0, 0, 0, 0}));
  p.Extended = true;
  // In the extended form a -1 word comes before the count.
  EXPECT_EQ(Save(p), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));

  TPlixParam& r = p.Add("RESULT", Variant("1.2"));
  r.TypeCode = 1;
  r.SizeValue = 7;
  r.ModeCode = 2;
  r.ExtraCode = 3;
  // Per parameter: the TypeCode byte, the name with its length, SizeValue, then both ModeCode and
  // ExtraCode. The value follows in the WriteValue form: a tag word, a length and the three text
  // bytes.
  const Bytes extended = Cat({Le(-1), Le(1), {1}, Le(6), Bytes{'R', 'E', 'S', 'U', 'L', 'T'}, Le(7), {2, 3},
                              Le(256), Le(3), Bytes{'1', '.', '2'}});
  EXPECT_EQ(Save(p), extended);
  p.Extended = false;
  // The plain form has no leading -1 and drops the ExtraCode byte.
  const Bytes plain = Cat({Le(1), {1}, Le(6), Bytes{'R', 'E', 'S', 'U', 'L', 'T'}, Le(7), {2}, Le(256), Le(3),
                           Bytes{'1', '.', '2'}});
  EXPECT_EQ(Save(p), plain);

  // Read back and written again: the same bytes, form kept.
  for (const Bytes& b : {plain, extended}) {
    TPlixParams back;
    Load(back, b);
    // Only the bytes that begin with the marker should load as Extended.
    EXPECT_EQ(back.Extended, b == extended);
    ASSERT_EQ(back.Count(), 1);
    EXPECT_EQ(back.Items(0).Owner(), &back);
    EXPECT_EQ(back.Items(0).SizeValue, 7);
    EXPECT_EQ(Save(back), b);
  }
  // Any negative first word marks the extended form.
  TPlixParams neg;
  // First word -7, then a count of 0.
  Load(neg, Cat({Le(-7), Le(0)}));
  EXPECT_TRUE(neg.Extended);
  neg.Clear();
  EXPECT_FALSE(neg.Extended);
}

TEST(PlixParams, LookupIgnoresLetterCase) {
  TPlixParams p;
  p.Add("Result", Variant(int32_t(1)));
  p.Add("\xC3\x84pfel", Variant("apples"));  // "Äpfel" in UTF-8
  EXPECT_EQ(p.ParamValue("RESULT", Variant()), Variant(int32_t(1)));
  EXPECT_EQ(p.ParamValue("\xC3\xA4PFEL", Variant()), Variant("apples"));
  EXPECT_EQ(p.ParamValue("missing", Variant("d")), Variant("d"));
  // Names must match whole, so a prefix finds nothing.
  EXPECT_EQ(p.FindParam("Resul"), nullptr);
  // Add of an existing name sets its value.
  p.Add("result", Variant(int32_t(2)));
  EXPECT_EQ(p.Count(), 2);
  EXPECT_EQ(p.ParamValue("Result", Variant()), Variant(int32_t(2)));
  EXPECT_THROW(p.Items(2), EListError);
}

TEST(PlixParams, ThroughAMessage) {
  TPlixParams p;
  p.Add("A", Variant(int32_t(5)));
  p.Add("B", Variant::Currency(123456));
  TmList m;
  p.SaveToList("PARAMS", m);
  EXPECT_EQ(m.Items(0).Kind, ekStream);

  TPlixParams direct;  // from the ekStream entry
  direct.LoadFromList("params", m);
  EXPECT_EQ(direct.ParamValue("B", Variant()), Variant::Currency(123456));

  TMemoryStream wire;  // and from the ekData entry it becomes on the wire
  m.SaveToStream(wire);
  wire.Rewind();
  TmList received;
  ASSERT_TRUE(received.LoadFromStream(wire));
  TPlixParams back;
  back.Add("STALE", Variant(true));
  // Loading replaces what was there, so STALE must not survive.
  back.LoadFromList("PARAMS", received);
  EXPECT_EQ(Save(back), Save(p));

  // A name the list lacks leaves the parameters empty, not unchanged.
  back.LoadFromList("NONE", received);
  EXPECT_EQ(back.Count(), 0);
  received.AddString("S", "x");
  try {
    back.LoadFromList("S", received);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Incompatible data type");
  }
}

TEST(PlixParams, MalformedInputRaisesAndKeepsWhatWasRead) {
  TPlixParams good;
  good.Add("ONE", Variant(int32_t(1)));
  good.Add("TWO", Variant("two"));
  const Bytes full = Save(good);
  // Cut at every offset: raises, never reads past the bytes.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    TPlixParams p;
    EXPECT_THROW(Load(p, Bytes(full.begin(), full.begin() + cut)), Exception) << cut;
    // Whatever was read before the cut stays in the list, never more than the two saved.
    EXPECT_LE(p.Count(), 2);
  }
  // Announced sizes far beyond the bytes fail at once.
  const Bytes lies[] = {
      Cat({Le(0x7FFFFFFF), Bytes(36, 0)}),
      Cat({Le(1), {0}, Le(0x7FFFFFFF), Bytes(20, 0)}),
      Cat({Le(1), {0}, Le(1), {'N'}, Le(0), {0}, Le(256), Le(0x7FFFFFFF)}),
  };
  for (const Bytes& b : lies) {
    TPlixParams p;
    EXPECT_THROW(Load(p, b), EReadError);
  }
  // A value error keeps the failing parameter, its value Null.
  TPlixParams p;
  // A is an Integer 9, and B's value tag is one the value reader refuses, so the load fails after
  // B was added.
  EXPECT_THROW(Load(p, Cat({Le(2), {0}, Le(1), {'A'}, Le(0), {0}, Le(3), Le(9), {0}, Le(1), {'B'}, Le(0), {0}, Le(9)})),
               PlixException);
  ASSERT_EQ(p.Count(), 2);
  EXPECT_EQ(p.ParamValue("A", Variant()), Variant(int32_t(9)));
  EXPECT_TRUE(p.Items(1).Value.IsNull());
}

}  // namespace
}  // namespace plix
