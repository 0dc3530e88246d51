// Writes the seed corpus of every fuzz target: fuzz_seeds <dir> makes
// <dir>/<target>/seed-<name> files (existing seeds are overwritten, other
// corpus files are left alone).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "message/compression.h"
#include "message/framing.h"
#include "message/m_list.h"
#include "message/plix_params.h"
#include "message/value_encoding.h"

namespace plix {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Set by main from its one argument before any seed is written; Write places every target
// directory under it.
fs::path g_root;

// Makes the target directory if it is absent and truncates an existing file of the same name, so
// rerunning replaces each seed but leaves other corpus files in that directory untouched.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / ("seed-" + name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Contents(TMemoryStream& s) { return Bytes(s.Memory(), s.Memory() + s.Size()); }

Bytes Save(TmList& m) {
  TMemoryStream s;
  m.SaveToStream(s);
  return Contents(s);
}

// Four bytes, least significant first: Le(0x01020304) gives 04 03 02 01.
Bytes Le(int32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length word counts its own four bytes as well as the payload, so a 3-byte payload gets Le(7)
// in front, the same size + 4 prefix the payload target expects of a head stream.
Bytes Packet(const Bytes& payload) { return Cat({Le(static_cast<int32_t>(payload.size() + 4)), payload}); }

// One entry through each Add method, then two built by hand: an ekInline entry holding a number,
// and an entry whose kind is the raw value 9 set by a cast, carrying three data bytes.
void FillAllKinds(TmList& m) {
  m.AddBoolean("B", true);
  m.AddInteger("I", -7);
  m.AddString("S", "LOGIN");
  m.AddInt64("L", int64_t(1) << 40);
  m.AddData("D", "payload", 7);
  auto stream = std::make_unique<TMemoryStream>();
  stream->WriteBuffer("streamed", 8);
  m.AddStream("ST", std::move(stream));
  m.AddVariant("V", Variant("text"));
  TRefInfo inl;
  inl.Name = "IN";
  inl.Kind = ekInline;
  inl.SetInline(0x01020304);
  m.AddEntry(std::move(inl));
  TRefInfo odd;
  odd.Name = "K9";
  odd.Kind = static_cast<TEntryKind>(9);
  odd.SetData("xyz", 3);
  m.AddEntry(std::move(odd));
}

// The value set shared by the message, parameter and value seeds; the two arrays use low bounds 1
// and -1, and the second nests a zero-based array and a byte array inside it.
std::vector<std::pair<std::string, Variant>> Values() {
  TBcd bcd = StrToBcd("12.3456");
  return {
      {"null", Variant::Null()},
      {"smallint", Variant::Smallint(-5)},
      {"integer", Variant(int32_t{-123456})},
      {"byte", Variant::Byte(200)},
      {"longword", Variant::LongWord(4000000000u)},
      {"double", Variant(1.5)},
      {"currency", Variant::Currency(123456)},
      {"date", Variant::Date(45000.25)},
      {"olestr", Variant::OleStr(u"w\u00e9rt")},
      {"boolean", Variant(true)},
      {"int64", Variant(int64_t(1) << 40)},
      {"string", Variant("abc")},
      {"bcd", Variant::Bcd(bcd)},
      {"bytes", Variant::ByteArray({1, 2, 3})},
      {"array", Variant::Array({Variant(int32_t{7}), Variant("a"), Variant::Null()}, 1)},
      {"nested", Variant::Array({Variant::Array({Variant(true)}, 0), Variant::ByteArray({9})}, -1)},
  };
}

Bytes Encode(const Variant& v) {
  TMemoryStream s;
  WriteValue(v, s);
  return Contents(s);
}

void MessageSeeds() {
  TmList login;
  login.AddInteger("ID", 5);
  login.AddString("TYPE", "LOGIN");
  Write("fuzz_m_list", "login97", Save(login));
  TmList empty;
  Write("fuzz_m_list", "empty56", Save(empty));

  TmList all;
  FillAllKinds(all);
  Write("fuzz_m_list", "every-kind", Save(all));
  // The second save of the same list sets Compress and zeroes MinCompressSize first, so the two
  // seeds differ only in those settings.
  all.Compress = true;
  all.MinCompressSize = 0;
  Write("fuzz_m_list", "compressed", Save(all));

  // A file entry whose content follows the message, plain and compressed.
  for (bool compress : {false, true}) {
    TMemoryStream body;
    // A hand-built body: 24 zero bytes, three words, the name DATA, an ekFile kind byte, a length
    // word 5 and the five-byte file name.
    const Bytes plain = Cat({Bytes(24, 0), Le(1), Le(0), Le(4), {'D', 'A', 'T', 'A'}, {ekFile}, Le(5),
                             {'a', '.', 'b', 'i', 'n'}});
    Bytes content = {'c', 'o', 'n', 't', 'e', 'n', 't', '!', '!', '!'};
    Bytes storedBody = plain;
    // Body and file content are compressed separately; each input stream is rewound after writing
    // so CompressStream reads it from the start.
    if (compress) {
      TMemoryStream in, out, cin, cout;
      in.WriteBuffer(plain.data(), static_cast<int64_t>(plain.size()));
      in.Rewind();
      CompressStream(in, out, zlFastest);
      storedBody = Contents(out);
      cin.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
      cin.Rewind();
      CompressStream(cin, cout, zlFastest);
      content = Contents(cout);
    }
    Bytes head = Cat({Le(0), {0xD6, 0x9E, 0xFF, 0x00}, Bytes(16, 0)});
    // Byte 8 of the head is 1 only for the compressed variant; the seed is head, a body length
    // word, the body, then the content after it.
    head[8] = compress ? 1 : 0;
    Write("fuzz_m_list", compress ? "file-compressed" : "file",
          Cat({head, Le(static_cast<int32_t>(storedBody.size())), storedBody, content}));
  }

  // Encrypted flag set (parsed unchanged without a handler), and a variant
  // entry of every value type.
  Bytes crypt = Save(login);
  crypt[9] = 1;
  Write("fuzz_m_list", "crypt-flag", crypt);
  TmList variants;
  for (const auto& [name, v] : Values()) variants.AddVariant(name, v);
  Write("fuzz_m_list", "variants", Save(variants));
}

// For each setting a fresh list is saved once empty and once filled; the codes follow the index,
// so the eighth value (i = 7) gets TypeCode 7, SizeValue 21, ModeCode 3 and ExtraCode 8.
void ParamSeeds() {
  for (bool extended : {false, true}) {
    TPlixParams p;
    p.Extended = extended;
    TMemoryStream s0;
    p.SaveToStream(s0);
    Write("fuzz_plix_params", extended ? "empty-extended" : "empty", Contents(s0));
    int i = 0;
    for (const auto& [name, v] : Values()) {
      TPlixParam& param = p.Add(name, v);
      param.TypeCode = static_cast<uint8_t>(i);
      param.SizeValue = i * 3;
      param.ModeCode = static_cast<uint8_t>(i & 3);
      param.ExtraCode = static_cast<uint8_t>(i + 1);
      ++i;
    }
    // A name with a non-ASCII letter, which the ASCII-only upper-casing in the parameter target
    // leaves unchanged.
    p.Add("R\u00c9SULT", Variant(true));
    TMemoryStream s;
    p.SaveToStream(s);
    Write("fuzz_plix_params", extended ? "extended" : "plain", Contents(s));
  }
}

void ValueSeeds() {
  for (const auto& [name, v] : Values()) Write("fuzz_value", name, Encode(v));
  // The BCD record as it may arrive (writers send Currency).
  TBcd bcd = StrToBcd("-98.76");
  // The BCD record's memory image, copied byte for byte after a varFMTBcd type word.
  Bytes raw(sizeof bcd);
  std::memcpy(raw.data(), &bcd, sizeof bcd);
  Write("fuzz_value", "bcd-record", Cat({Le(varFMTBcd), raw}));
  // A length word followed by that many bytes, the layout ReadText consumes.
  Write("fuzz_value", "text", Cat({Le(5), {'h', 'e', 'l', 'l', 'o'}}));
}

void StreamSeeds() {
  TmList login;
  login.AddInteger("ID", 5);
  login.AddString("TYPE", "LOGIN");
  const Bytes message = Save(login);
  TMemoryStream ping, pong;
  WriteTextRecord(ping, kPingText, false);
  WritePongRecord(pong, 32, false);
  // The custom-stream kind word followed by three bytes of application data.
  const Bytes custom = Cat({Le(skCustomStream), {'a', 'p', 'p'}});

  Write("fuzz_payload", "message", message);
  Write("fuzz_payload", "ping", Contents(ping));
  Write("fuzz_payload", "pong", Contents(pong));
  Write("fuzz_payload", "custom", custom);
  Write("fuzz_payload", "kind7", Le(7));

  // Three packets back to back; the byte-reader seeds each put a word and one byte ahead of them.
  const Bytes flow = Cat({Packet(message), Packet(Contents(pong)), Packet(custom)});
  Write("fuzz_byte_reader", "three-packets", Cat({Le(0x12345678), {0}, flow}));
  Write("fuzz_byte_reader", "reentrant", Cat({Le(0x0BADF00D), {0x17}, flow}));
  // Le(4) between the two packets is a length that counts only its own prefix, an empty packet by
  // the Packet rule.
  Write("fuzz_byte_reader", "bad-length", Cat({Le(7), {0x10}, Packet(custom), Le(4), Packet(custom)}));

  for (TZLevel level : {zlNone, zlFastest, zlMax}) {
    TMemoryStream in, out;
    in.WriteBuffer(message.data(), static_cast<int64_t>(message.size()));
    in.Rewind();
    CompressStream(in, out, level);
    // Each seed is one byte 7 followed by the compressed message; the file name carries the
    // level's numeric value.
    Write("fuzz_decompress", "level" + std::to_string(static_cast<int>(level)), Cat({{7}, Contents(out)}));
  }
}

}  // namespace
}  // namespace plix

// Exactly one argument is accepted, otherwise usage goes to stderr with exit code 2; g_root must
// be set before the seed functions run.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  plix::g_root = argv[1];
  plix::MessageSeeds();
  plix::ParamSeeds();
  plix::ValueSeeds();
  plix::StreamSeeds();
  return 0;
}
