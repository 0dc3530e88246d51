/*
 * Tests the message list and its stream format. A saved message is a 28-byte header whose last
 * word is the body length, followed by a body of 24 zero bytes, an entry count and the entries.
 * Each entry is an Id, a name length, the name, one kind byte and a kind-specific value. Helpers
 * save to and load from memory streams and build byte strings piece by piece. The cases cover the
 * exact layout, round trips of every kind, compression and crypt hooks, file entries, malformed
 * and cut input, name lookup, typed readers and entry ids.
 */
#include "message/m_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "message/compression.h"
#include "message/framing.h"
#include "message/value_encoding.h"
#include "platform/exception.h"

namespace plix {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns every byte written into a fresh stream.
Bytes Save(TmList& m) {
  TMemoryStream s;
  m.SaveToStream(s);
  return Bytes(s.Memory(), s.Memory() + s.Size());
}

bool Load(TmList& m, const Bytes& bytes) {
  TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.Rewind();
  // Loads from the start after rewinding, and the result says whether the bytes parsed.
  return m.LoadFromStream(s);
}

void Put32(Bytes& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Little-endian 4-byte encoding, independent of host byte order.
Bytes Le(int32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Returns the message of a thrown Exception, or an empty string when nothing is thrown.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

// A message with one entry of every kind the client builds.
void FillAllKinds(TmList& m) {
  m.AddBoolean("B", true);
  m.AddInteger("I", -7);
  m.AddString("S", "LOGIN");
  m.AddInt64("L", int64_t(1) << 40);
  const char data[] = "payload";
  m.AddData("D", data, 7);
  auto stream = std::make_unique<TMemoryStream>();
  stream->WriteBuffer("streamed", 8);
  m.AddStream("ST", std::move(stream));
  m.AddVariant("V", Variant("text"));
  // An inline entry carries its value in the entry itself.
  TRefInfo inl;
  inl.Name = "IN";
  inl.Kind = ekInline;
  inl.SetInline(0x01020304);
  m.AddEntry(std::move(inl));
  TRefInfo odd;  // a kind this client does not use travels as size + bytes
  odd.Name = "K9";
  odd.Kind = static_cast<TEntryKind>(9);
  odd.SetData("xyz", 3);
  m.AddEntry(std::move(odd));
}

TEST(MListStream, WorkedExampleAndEmptyMessage) {
  TmList m;
  // An empty message is 56 bytes: the 28-byte header with body length 28, then 24 zero bytes and a
  // count of 0.
  EXPECT_EQ(Save(m), Cat({Zeros(4), {0xD6, 0x9E, 0xFF, 0x00}, Zeros(16), Le(28), Zeros(24), Le(0)}));
  m.AddInteger("ID", 5);
  m.AddString("TYPE", "LOGIN");
  // The body is 28 + 19 + 22 = 69, because ID takes 4 + 4 + 2 + 1 + 4 + 4 bytes and TYPE takes 4 +
  // 4 + 4 + 1 + 4 + 5. That gives 28 + 69 = 97 bytes in all.
  const Bytes expected = Cat({Zeros(4), {0xD6, 0x9E, 0xFF, 0x00}, Zeros(16), Le(69), Zeros(24), Le(2),  //
                              Le(0), Le(2), Str("ID"), {2}, Le(4), Le(5),                               //
                              Le(1), Le(4), Str("TYPE"), {3}, Le(5), Str("LOGIN")});
  ASSERT_EQ(expected.size(), 97u);
  EXPECT_EQ(Save(m), expected);

  TmList back;
  ASSERT_TRUE(Load(back, expected));
  ASSERT_EQ(back.Count(), 2);
  // Lookups ignore case, so "id" and "Type" find ID and TYPE.
  EXPECT_EQ(back.GetInteger("id", 0), 5);
  EXPECT_EQ(back.GetString("Type", ""), "LOGIN");
  // Ids come from the stream, and NextId is 0 after the load.
  EXPECT_EQ(back.Items(1).Id, 1);
  EXPECT_EQ(back.NextId, 0);
}

TEST(MListStream, EveryKindRoundTrips) {
  for (bool compress : {false, true}) {
    TmList m;
    FillAllKinds(m);
    m.Compress = compress;
    m.MinCompressSize = 0;
    Bytes bytes = Save(m);
    // Byte 8 of the header is the compression flag.
    EXPECT_EQ(bytes[8], compress ? 1 : 0);
    TmList back;
    ASSERT_TRUE(Load(back, bytes));
    ASSERT_EQ(back.Count(), m.Count());
    EXPECT_TRUE(back.GetBoolean("B", false));
    EXPECT_EQ(back.GetInteger("I", 0), -7);
    EXPECT_EQ(back.GetString("S", ""), "LOGIN");
    EXPECT_EQ(back.GetInt64("L", 0), int64_t(1) << 40);
    EXPECT_EQ(back.GetVariant("V", Variant()), Variant("text"));
    EXPECT_EQ(back.Items(7).Kind, ekInline);
    EXPECT_EQ(back.Items(7).InlineValue(), 0x01020304);
    // Inline entries read back with Size -1.
    EXPECT_EQ(back.Items(7).Size, -1);
    EXPECT_EQ(back.Items(8).Kind, 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.Items(8).Data()), 3), "xyz");
    // The stream entry travels as ekData with the same bytes.
    EXPECT_EQ(back.Items(5).Kind, ekData);
    TMemoryStream st;
    back.GetStream("ST", st);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.Memory()), st.Size()), "streamed");
    for (int i = 0; i < m.Count(); ++i) {
      EXPECT_EQ(back.Items(i).Name, m.Items(i).Name);
      EXPECT_EQ(back.Items(i).Id, m.Items(i).Id);
      // Only stream entries change kind, to ekData, while names and ids survive unchanged.
      EXPECT_EQ(back.Items(i).Kind, m.Items(i).Kind == ekStream ? ekData : m.Items(i).Kind);
    }
    // What was read writes back to the same bytes.
    back.Compress = compress;
    back.MinCompressSize = 0;
    // Re-saving the loaded message reproduces the original bytes, compressed or not.
    EXPECT_EQ(Save(back), bytes);
  }
}

TEST(MListStream, StreamEntryIsWrittenAsDataKind) {
  TmList m;
  auto stream = std::make_unique<TMemoryStream>();
  stream->WriteBuffer("abc", 3);
  m.AddStream("X", std::move(stream));
  Bytes bytes = Save(m);
  // kind byte after Id, name length and the name "X"
  EXPECT_EQ(bytes[28 + 28 + 4 + 4 + 1], ekData);

  // A peer that sends kind 6 sends bytes, not a stream: they arrive as data
  // and travel on unchanged.
  bytes[28 + 28 + 4 + 4 + 1] = ekStream;
  TmList back;
  ASSERT_TRUE(Load(back, bytes));
  // The patched entry loads as ekData, and GetStream still returns its bytes.
  EXPECT_EQ(back.Items(0).Kind, ekData);
  TMemoryStream content;
  back.GetStream("X", content);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.Memory()), content.Size()), "abc");
  bytes[28 + 28 + 4 + 4 + 1] = ekData;
  // Saving writes ekData back at that offset, so only that byte differed from the patched input.
  EXPECT_EQ(Save(back), bytes);
}

TEST(MListStream, CompressionSwitchAndThreshold) {
  struct Case {
    bool compress;
    int32_t minSize;
    size_t textLength;  // body = 28 + 13 + 1 + textLength
    bool compressed;
  } cases[] = {
      {true, 100, 58, false}, {true, 100, 59, true}, {true, 0, 0, true}, {false, 0, 500, false},
  };
  // A body is compressed only when it is larger than MinCompressSize. With 100, text 58 gives a
  // body of exactly 100 and stays plain, while 59 gives 101 and is compressed. With Compress off,
  // nothing is compressed.
  for (const Case& c : cases) {
    TmList m;
    m.Compress = c.compress;
    m.MinCompressSize = c.minSize;
    m.AddString("S", std::string(c.textLength, 'a'));
    Bytes bytes = Save(m);
    EXPECT_EQ(bytes[8], c.compressed ? 1 : 0) << c.textLength;
    TmList back;
    ASSERT_TRUE(Load(back, bytes));
    // Loading undoes compression in every case.
    EXPECT_EQ(back.GetString("S", "?"), std::string(c.textLength, 'a'));
  }
}

TEST(MListStream, HooksTransformBodyAndSetCryptFlag) {
  // Stands in for a cipher: it XORs each byte with 0x5A, so applying it twice restores the body,
  // and it marks the body as encrypted.
  auto xorBody = [](std::unique_ptr<TMemoryStream>& s, bool, bool& crypt) {
    for (int64_t i = 0; i < s->Size(); ++i) s->Memory()[i] ^= 0x5A;
    crypt = true;
  };
  for (bool compress : {false, true}) {
    TmList m;
    m.Compress = compress;
    m.MinCompressSize = 0;
    bool sawCompress = !compress;
    int64_t sawSize = 0;
    // The hook receives the uncompressed body even when compression is on, told by isCompress
    // whether it will follow, and it may swap the stream.
    m.OnSendStream = [&](std::unique_ptr<TMemoryStream>& s, bool isCompress, bool& crypt) {
      sawCompress = isCompress;
      sawSize = s->Size();
      // replace the stream: the message must free the one it ends with
      auto other = std::make_unique<TMemoryStream>();
      other->WriteBuffer(s->Memory(), s->Size());
      s = std::move(other);
      xorBody(s, isCompress, crypt);
    };
    m.AddString("TYPE", "BOEXEC");
    Bytes bytes = Save(m);
    EXPECT_EQ(sawCompress, compress);
    // The size is 28 for the zeros and count, 4 + 4 + 4 + 1 + 4 for TYPE's fixed fields and name,
    // and 6 for the value, giving 51.
    EXPECT_EQ(sawSize, 28 + 13 + 4 + 6);  // the plain body
    // The crypt flag set by the hook lands in header byte 9.
    EXPECT_EQ(bytes[9], 1);

    TmList noHook;  // flag set, no handler: parsed unchanged (garbage here)
    EXPECT_FALSE(Load(noHook, bytes));
    TmList back;
    // The same XOR undoes the body before parsing.
    back.OnReceiveStream = xorBody;
    ASSERT_TRUE(Load(back, bytes));
    EXPECT_EQ(back.GetString("TYPE", ""), "BOEXEC");
  }
  // Without the flag the receive hook is not called.
  TmList plain;
  plain.AddInteger("ID", 1);
  Bytes bytes = Save(plain);
  TmList back;
  bool called = false;
  // The body carries no crypt flag, so this hook must stay uncalled.
  back.OnReceiveStream = [&](std::unique_ptr<TMemoryStream>&, bool, bool&) { called = true; };
  ASSERT_TRUE(Load(back, bytes));
  EXPECT_FALSE(called);
}

TEST(MListStream, EncryptedFlagWithoutHandlerParsesBody) {
  TmList m;
  m.AddInteger("ID", 3);
  Bytes bytes = Save(m);
  // Only the crypt flag is set on an unencrypted body, and with no handler the body is parsed as
  // it is.
  bytes[9] = 1;
  TmList back;
  ASSERT_TRUE(Load(back, bytes));
  EXPECT_EQ(back.GetInteger("ID", 0), 3);
}

// A message whose entry "F" is a file entry (kind 7, file name as text),
// followed by content, compressed or not.
Bytes FileMessage(bool compressed, const Bytes& content) {
  TmList m;
  m.AddInteger("ID", 1);
  m.AddString("F", "a.txt");
  m.AddString("F2", "b.txt");
  Bytes plain = Save(m);
  // kind bytes of "F" and "F2" become 7
  size_t f = 28 + 28 + (4 + 4 + 2 + 1 + 4 + 4);
  // F's kind byte follows its Id, name length and 1-byte name.
  plain[f + 4 + 4 + 1] = ekFile;
  // F takes 4 + 4 + 1 + 1 + 4 + 5 = 19 bytes, so F2 starts 19 later, and F2's name is 2 bytes.
  size_t f2 = f + 4 + 4 + 1 + 1 + 4 + 5;
  plain[f2 + 4 + 4 + 2] = ekFile;
  Bytes body(plain.begin() + 28, plain.end());
  Bytes tail = content;
  if (compressed) {
    auto deflate = [](const Bytes& in) {
      TMemoryStream src, dst;
      src.WriteBuffer(in.data(), static_cast<int64_t>(in.size()));
      src.Rewind();
      CompressStream(src, dst, zlFastest);
      return Bytes(dst.Memory(), dst.Memory() + dst.Size());
    };
    body = deflate(body);
    // The content is deflated as its own stream, separate from the body.
    tail = deflate(content);
  }
  Bytes out(plain.begin(), plain.begin() + 28);
  out[8] = compressed ? 1 : 0;
  // The header's body length covers only the body, so the tail sits after it.
  Put32(out, 24, static_cast<int32_t>(body.size()));
  return Cat({out, body, tail});
}

TEST(MListStream, FileEntryTakesTheBytesAfterTheMessage) {
  const Bytes content = Str("0123456789");
  for (bool compressed : {false, true}) {
    TmList m;
    ASSERT_TRUE(Load(m, FileMessage(compressed, content)));
    ASSERT_EQ(m.Count(), 3);
    // The later file entry is the one that gets the content.
    EXPECT_EQ(m.Items(1).Kind, ekData);
    // The earlier file entry becomes empty data that keeps its file name as Text.
    EXPECT_EQ(m.Items(1).Size, 0);
    EXPECT_EQ(m.Items(1).Text, "a.txt");
    const TRefInfo& f = m.Items(2);
    EXPECT_EQ(f.Kind, ekData);
    EXPECT_EQ(f.Text, "b.txt");
    // The last file entry takes the 10 bytes that follow the message.
    ASSERT_EQ(f.Size, 10);
    EXPECT_EQ(Bytes(f.Data(), f.Data() + f.Size), content);
  }
}

TEST(MListStream, LoadLeavesPositionAfterTheMessage) {
  TmList a, b;
  a.AddInteger("ID", 1);
  b.AddInteger("ID", 2);
  TMemoryStream s;
  a.SaveToStream(s);
  b.SaveToStream(s);
  // Also through a stream that is not a memory block.
  TPlixHeadStream head(&s, false);
  TmList m;
  ASSERT_TRUE(m.LoadFromStream(head));
  EXPECT_EQ(m.GetInteger("ID", 0), 1);
  ASSERT_TRUE(m.LoadFromStream(head));
  EXPECT_EQ(m.GetInteger("ID", 0), 2);
  // Each load stops exactly at the end of its message. The second load therefore starts right
  // after the first, and a third finds nothing.
  EXPECT_EQ(head.Position(), head.Size());
  EXPECT_FALSE(m.LoadFromStream(head));
}

TEST(MListStream, SaveToOtherStreamsMatchesMemory) {
  TmList m;
  FillAllKinds(m);
  const Bytes expected = Save(m);
  Bytes block(expected.size() + 5, 0xEE);
  // A 5-byte prefix is kept, and the message is saved after it at the end of the stream.
  TPlixBufferStream buf(block.data(), false, false, static_cast<int64_t>(block.size()));
  buf.SetSize(5);
  buf.Seek(0, TSeekOrigin::soEnd);
  m.SaveToStream(buf);
  EXPECT_EQ(Bytes(block.begin() + 5, block.end()), expected);
  EXPECT_EQ(buf.Position(), buf.Size());
  // Too small a target raises instead of writing past it.
  Bytes small(10);
  TPlixBufferStream tiny(small.data(), false, false, 10);
  // A 10-byte target cannot hold even the 28-byte header.
  EXPECT_THROW(m.SaveToStream(tiny), Exception);
}

TEST(MListStream, MalformedInputLoadsAsFalseAndEmpty) {
  TmList ok;
  ok.AddInteger("ID", 5);
  ok.AddString("TYPE", "LOGIN");
  const Bytes good = Save(ok);
  // Returns the good bytes with one 4-byte word replaced. Its body is 69 bytes, so a body length
  // of 70 points past the input.
  auto patched = [&](size_t at, int32_t v) {
    Bytes b = good;
    Put32(b, at, v);
    return b;
  };
  // Builds a valid header with the given body length around a hand-made body.
  auto header = [](int32_t bodyLength, const Bytes& body) {
    return Cat({Zeros(4), {0xD6, 0x9E, 0xFF, 0x00}, Zeros(16), Le(bodyLength), body});
  };
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"kind word 3", patched(0, 3)},
      {"wrong signature", patched(4, 0x00FF9ED7)},
      {"negative body length", patched(24, -1)},
      {"body length beyond the bytes", patched(24, 70)},
      {"body shorter than its header", header(10, Zeros(10))},
      {"negative count", header(28, Cat({Zeros(24), Le(-1)}))},
      {"count of 2^31 - 1", header(40, Cat({Zeros(24), Le(0x7FFFFFFF), Zeros(12)}))},
      {"name of 2 GiB", header(41, Cat({Zeros(24), Le(1), Le(0), Le(0x7FFFFFFF), Zeros(5)}))},
      {"string of 2 GiB", header(41, Cat({Zeros(24), Le(1), Le(0), Le(0), {3}, Le(0x7FFFFFFF)}))},
      {"data of 2 GiB", header(41, Cat({Zeros(24), Le(1), Le(0), Le(0), {5}, Le(0x7FFFFFFF)}))},
      {"negative data size", header(41, Cat({Zeros(24), Le(1), Le(0), Le(0), {5}, Le(-4)}))},
      {"entry count beyond the entries", patched(28 + 24, 3)},
      {"empty input", {}},
  };
  // Each case starts from a message with one entry and NextId 9, so a failed load is seen to clear
  // both.
  for (const Case& c : cases) {
    TmList m;
    m.AddInteger("OLD", 1);
    m.NextId = 9;
    EXPECT_FALSE(Load(m, c.bytes)) << c.what;
    EXPECT_EQ(m.Count(), 0) << c.what;
    EXPECT_EQ(m.NextId, 0) << c.what;
  }
  // A damaged compressed body raises, and the message is left empty.
  TmList z;
  z.AddInteger("ID", 1);
  z.Compress = true;
  z.MinCompressSize = 0;
  Bytes bad = Save(z);
  // Byte 28 is the first byte of the compressed body.
  bad[28] ^= 0xFF;
  TmList m;
  m.AddInteger("OLD", 1);
  // A damaged compressed body raises instead of returning false, and it still empties the message.
  EXPECT_THROW(Load(m, bad), EZCompressionError);
  EXPECT_EQ(m.Count(), 0);
}

// Every cut of a valid message, read from a memory block and from a stream
// that is not one, loads as false or (a cut zlib stream) raises, and leaves
// the message empty.
TEST(MListStream, EveryCutFailsCleanly) {
  for (bool compress : {false, true}) {
    TmList src;
    FillAllKinds(src);
    src.Compress = compress;
    src.MinCompressSize = 0;
    const Bytes full = Save(src);
    for (size_t cut = 0; cut < full.size(); ++cut) {
      // Every prefix of the saved bytes, from empty up to one byte short.
      Bytes bytes(full.begin(), full.begin() + cut);
      // Also with the body length made to agree with the cut, so that the
      // body itself ends early.
      Bytes agreed = bytes;
      // Cuts below 28 have no full header to patch.
      if (cut >= 28) Put32(agreed, 24, static_cast<int32_t>(cut - 28));
      for (const Bytes* b : {&bytes, &agreed}) {
        TMemoryStream mem;
        mem.WriteBuffer(b->data(), static_cast<int64_t>(b->size()));
        mem.Rewind();
        TPlixHeadStream other(&mem, false);
        for (TStream* s : {static_cast<TStream*>(&mem), static_cast<TStream*>(&other)}) {
          // Both views share mem, so each one is rewound before use.
          s->Rewind();
          TmList m;
          try {
            EXPECT_FALSE(m.LoadFromStream(*s)) << "cut " << cut;
          } catch (const EZCompressionError&) {
            EXPECT_TRUE(compress);
          }
          EXPECT_EQ(m.Count(), 0);
        }
      }
    }
    // The plain body cut at every offset and then compressed still fails.
    if (compress) {
      TmList plainSrc;
      FillAllKinds(plainSrc);
      const Bytes plain = Save(plainSrc);
      for (size_t cut = 28; cut < plain.size(); ++cut) {
        TMemoryStream in, packed;
        // The zlib stream is complete, but the body inside ends early, so the load must return
        // false rather than raise.
        in.WriteBuffer(plain.data() + 28, static_cast<int64_t>(cut - 28));
        in.Rewind();
        CompressStream(in, packed, zlFastest);
        Bytes b(plain.begin(), plain.begin() + 28);
        b[8] = 1;
        Put32(b, 24, static_cast<int32_t>(packed.Size()));
        b.insert(b.end(), packed.Memory(), packed.Memory() + packed.Size());
        TmList m;
        EXPECT_FALSE(Load(m, b)) << "cut " << cut;
        EXPECT_EQ(m.Count(), 0);
      }
    }
  }
}

TEST(MList, AddReplacesByNameIgnoringAsciiCase) {
  TmList m;
  m.AddInteger("ID", 1);
  m.AddString("TYPE", "X");
  // A name equal ignoring case removes the old entry and appends the new one with the new spelling
  // and the next id, 2.
  m.AddInteger("id", 2);
  ASSERT_EQ(m.Count(), 2);
  EXPECT_EQ(m.Items(1).Name, "id");
  EXPECT_EQ(m.Items(1).Id, 2);
  EXPECT_EQ(m.GetInteger("Id", 0), 2);
  // Only ASCII letters fold: other bytes compare as they are.
  m.AddString("\xC4", "upper");
  EXPECT_FALSE(m.Find("\xE4"));
  // A failed Find sets LastIndex to -1, and a hit sets it to the entry's index.
  EXPECT_EQ(m.LastIndex, -1);
  EXPECT_TRUE(m.Find("type"));
  EXPECT_EQ(m.LastIndex, 0);
}

TEST(MList, ReadersCheckKinds) {
  TmList m;
  FillAllKinds(m);
  const std::function<void()> mismatches[] = {
      [&] { m.GetInteger("S", 0); },         [&] { m.GetBoolean("I", false); },
      [&] { m.GetString("I", ""); },         [&] { m.GetInt64("I", 0); },
      [&] { m.GetVariant("S", Variant()); }, [&] {
        TMemoryStream s;
        m.GetStream("V", s);
      },
      [&] { m.CheckKind(0, ekString); },     [&] { TmList::CheckKindIn(m.Items(0), {ekData, ekStream}); },
  };
  // Every reader raises the same message on an entry of another kind.
  for (const auto& f : mismatches) EXPECT_EQ(ErrorOf(f), "Incompatible data type");
  // Missing names return the default without raising, and GetStream leaves its target untouched.
  EXPECT_EQ(m.GetInteger("NONE", 9), 9);
  EXPECT_EQ(m.GetString("NONE", "d"), "d");
  EXPECT_EQ(m.GetVariant("NONE", Variant(int32_t(4))), Variant(int32_t(4)));
  TMemoryStream untouched;
  m.GetStream("NONE", untouched);
  EXPECT_EQ(untouched.Size(), 0);
  // Index-based access out of range raises EListError.
  EXPECT_THROW(m.IntegerAt(m.Count()), EListError);
  EXPECT_THROW(m.Items(-1), EListError);
  EXPECT_THROW(m.Delete(m.Count()), EListError);
  EXPECT_EQ(m.IntegerAt(1), -7);
  EXPECT_EQ(m.StringAt(2), "LOGIN");
}

TEST(MList, Int64WidthsAndVariants) {
  auto entry = [](int32_t size, TEntryKind kind) {
    TRefInfo e;
    e.Name = "N";
    e.Kind = kind;
    uint8_t bytes[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0};  // -2, or 0x1FFFFFFFE in 8 bytes
    e.SetData(bytes, size);
    return e;
  };
  TmList m;
  m.AddEntry(entry(8, ekInt64));
  m.AddEntry(entry(4, ekInt64));
  m.AddEntry(entry(2, ekInt64));
  m.AddEntry(entry(0, ekData));
  m.AddEntry(entry(2, ekInteger));
  // Int64 reads take 8 bytes as they are and sign-extend a 4-byte value, and any other width is a
  // kind error.
  EXPECT_EQ(m.Int64At(0), 0x1FFFFFFFEll);
  EXPECT_EQ(m.Int64At(1), -2);
  EXPECT_EQ(ErrorOf([&] { m.Int64At(2); }), "Incompatible data type");
  // A zero-size data entry reads as a null variant.
  EXPECT_TRUE(m.VariantAt(3).IsNull());
  // A 2-byte integer entry is refused as a kind error.
  EXPECT_EQ(ErrorOf([&] { m.IntegerAt(4); }), "Incompatible data type");
  m.AddData("D", "\x01\x02", 2);
  // Data entries read as byte-array variants.
  EXPECT_EQ(m.GetVariant("D", Variant()), Variant::ByteArray({1, 2}));
}

TEST(MList, AddStreamAndAddVariantFailures) {
  TmList m;
  m.AddString("S", "keep");
  // A null stream adds nothing whether copied or not, and the existing S stays.
  m.AddStream("S", nullptr, true);
  m.AddStream("S", nullptr, false);
  EXPECT_EQ(m.GetString("S", ""), "keep");
  // A copy leaves the caller's stream at its end.
  TMemoryStream src;
  src.WriteBuffer("hello", 5);
  src.SetPosition(2);
  // Copying takes the whole stream rather than only the part from position 2, and leaves the
  // source at its end.
  m.AddStream("C", &src, true);
  EXPECT_EQ(src.Position(), 5);
  EXPECT_EQ(m.Items(1).Kind, ekData);
  EXPECT_EQ(m.Items(1).Size, 5);
  // Without copying the message owns the stream (freed with the message).
  auto* owned = new TMemoryStream;
  owned->WriteBuffer("x", 1);
  m.AddStream("O", owned, false);
  EXPECT_EQ(m.Items(2).Stream(), owned);
  // A value that cannot be encoded leaves the message unchanged.
  EXPECT_THROW(m.AddVariant("S", Variant::OfType(varUnknown)), Exception);
  EXPECT_EQ(m.Count(), 3);
  EXPECT_EQ(m.GetString("S", ""), "keep");
}

TEST(MList, ClearMoveAndIds) {
  TmList m;
  m.AddInteger("A", 1);
  m.AddInteger("B", 2);
  // ClearEntries keeps the id counter, so C gets 2, while Clear resets the counter and the
  // capacity to 32.
  m.ClearEntries();
  m.AddInteger("C", 3);
  EXPECT_EQ(m.Items(0).Id, 2);
  m.Clear();
  EXPECT_EQ(m.Capacity(), 32);
  m.AddInteger("D", 4);
  EXPECT_EQ(m.Items(0).Id, 0);

  m.AddString("E", "e");
  TmList target;
  target.AddInteger("OLD", 0);
  target.NextId = 7;
  // Moving replaces target's entries with their ids kept, sets target.NextId to 0 and empties the
  // source, whose NextId stays 2.
  m.MoveEntriesTo(target);
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.NextId, 2);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(target.NextId, 0);
  EXPECT_EQ(target.Items(1).Name, "E");
  EXPECT_EQ(target.Items(1).Id, 1);
  // Moving a list onto itself is run with no expectation beyond returning.
  m.MoveEntriesTo(m);
  // Capacity cannot drop below the 2 entries held.
  EXPECT_THROW(target.SetCapacity(1), EListError);
}

struct FakeRequest : TListHookSource {
  // A non-empty send hook, so the test can see whether a list picks it up.
  TOnListSTream send = [](std::unique_ptr<TMemoryStream>&, bool, bool&) {};
  TOnListSTream GetOnSendStream() const override { return send; }
  TOnListSTream GetOnReceiveStream() const override { return nullptr; }
};

TEST(MList, CreationDefaultsAndHooks) {
  FakeRequest request;
  // Built from a hook source, the list takes its send and receive hooks and starts with Compress
  // off, MinCompressSize 20480 and capacity 32.
  TmList m(&request);
  EXPECT_TRUE(static_cast<bool>(m.OnSendStream));
  EXPECT_FALSE(static_cast<bool>(m.OnReceiveStream));
  EXPECT_FALSE(m.Compress);
  EXPECT_EQ(m.MinCompressSize, 20480);
  EXPECT_EQ(m.Capacity(), 32);
  // Rebinding to no source clears the hooks.
  m.BindHooks(nullptr);
  EXPECT_FALSE(static_cast<bool>(m.OnSendStream));
}

}  // namespace
}  // namespace plix
