// Drives the plixmsg executable: decode/encode round trips byte for byte,
// hand-written JSON, packets, and bad input.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "message/compression.h"
#include "message/framing.h"
#include "message/m_list.h"
#include "message/value_encoding.h"
#include "message/variant.h"

namespace plix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Outcome of one tool run: the exit code, or -1 when the process did not exit normally, plus all
// it wrote to standard output and standard error.
struct Result {
  int status = -1;
  std::string out, err;
};

class Plixmsg : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id, so test binaries running at the same time do not
    // share input and output files.
    dir_ = fs::temp_directory_path() / ("plixmsg_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ASSERT_TRUE(fs::exists(kTool)) << "build the plixmsg target first: " << kTool;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads a whole file as raw bytes; a file that cannot be opened yields an empty string.
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs plixmsg with args, feeding input on standard input.
  Result Run(const std::string& args, const std::string& input) {
    // Input, output and error each pass through a file in the test directory, so binary data
    // survives the shell, and each run overwrites the previous run's files.
    fs::path in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
    std::ofstream(in, std::ios::binary) << input;
    std::string cmd = std::string(kTool) + " " + args + " < " + in.string() + " > " + out.string() + " 2> " +
                      err.string();
    // std::system returns a wait status; WEXITSTATUS gives the tool's own exit code only when it
    // exited normally, and any other end maps to -1.
    int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
  }

  Json Decode(const std::string& bytes, const std::string& flags = "") {
    Result r = Run("decode " + flags, bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out);
  }

  std::string Encode(const Json& json, const std::string& flags = "") {
    Result r = Run("encode " + flags, json.dump());
    EXPECT_EQ(r.status, 0) << r.err;
    // The output is the raw encoded bytes, which callers compare byte for byte.
    return r.out;
  }

  // decode, then encode: must give the input back.
  void ExpectRoundTrip(const std::string& bytes, const std::string& flags = "") {
    // Encode gets the same flags as decode except --all: the encoder is handed the array that
    // decode --all produced and must rebuild the whole flow from it with no flag.
    EXPECT_EQ(Encode(Decode(bytes, flags), flags == "--all" ? "" : flags), bytes) << flags;
  }

  static constexpr const char* kTool = PLIX_BUILD_DIR "/tools/plixmsg/plixmsg";
  fs::path dir_;
};

// Serializes the message with the library's own writer and copies the in-memory result, giving the
// exact bytes the tool must reproduce.
std::string Save(TmList& m) {
  TMemoryStream s;
  m.SaveToStream(s);
  return std::string(reinterpret_cast<const char*>(s.Memory()), s.Size());
}

std::string Packet(const std::string& payload) {
  // The 4-byte length counts itself plus the payload and is written in the machine's byte order; a
  // 56-byte message gets the prefix 60.
  int32_t n = static_cast<int32_t>(payload.size() + 4);
  return std::string(reinterpret_cast<const char*>(&n), 4) + payload;
}

// An entry added as it could arrive from a peer.
void AddRaw(TmList& m, const std::string& name, uint8_t kind, const std::string& bytes) {
  TRefInfo e;
  e.Name = name;
  // Takes the next id from the message, so raw entries are numbered in the same sequence as
  // entries added through the typed helpers.
  e.Id = m.NextId++;
  e.Kind = static_cast<TEntryKind>(kind);
  // The bytes are stored unchanged under the given kind, bypassing the typed Add calls, so forms
  // those calls never write can be tested.
  e.SetData(bytes.data(), static_cast<int32_t>(bytes.size()));
  m.AddEntry(std::move(e));
}

// A message holding every entry kind and every value type, odd wire forms
// included.
void FillEveryKind(TmList& m) {
  m.AddInteger("ID", -7);
  m.AddBoolean("RESULT", true);
  m.AddString("MSG", "\xb0\xa1\xb3\xaa");  // 8-bit text that is not UTF-8
  m.AddString("\xc7\xd1", "name not UTF-8");
  m.AddString("EMPTY", "");
  m.AddInt64("COUNTER", INT64_MIN);
  m.AddData("DATA", "\x00\x01\xff", 3);
  m.AddStream("STREAM", std::make_unique<TMemoryStream>());
  m.AddVariant("V_EMPTY", Variant());
  m.AddVariant("V_WORD", Variant::Word(65535));
  m.AddVariant("V_SHORT", Variant::ShortInt(-5));
  m.AddVariant("V_SINGLE", Variant::Single(1.1f));
  m.AddVariant("V_CURR", Variant::Currency(-123456));
  m.AddVariant("V_DATE", Variant::Date(45000.75));
  m.AddVariant("V_OLE", Variant::OleStr(u"\uD55C\U0001F600"));
  m.AddVariant("V_INT64", Variant(int64_t{1} << 40));
  m.AddVariant("V_STR", Variant(std::string("\xff\x00", 2)));
  // The outer array has low bound 1 and holds a nested array with low bound -3; the decode test
  // reads that bound back from item 3.
  m.AddVariant("V_ARRAY", Variant::Array({Variant(7), Variant("a"), Variant::Null(),
                                          Variant::Array({Variant(true)}, -3)}, 1));
  m.AddVariant("V_BYTES", Variant::ByteArray({1, 2, 3}));
  m.AddVariant("V_NAN", Variant(std::nan("")));
  // Forms only a peer writes: tag 4 and a BCD record, a Boolean byte 7, an
  // Int64 text with a leading zero, undecodable bytes; an inline value, a
  // 4-byte Int64, kind 4, a Boolean of two bytes.
  AddRaw(m, "W_SINGLE", ekVariant, std::string("\x04\0\0\0", 4) + std::string(8, '\x11'));
  TBcd bcd = StrToBcd("-1.5");
  // The 34-byte TBcd record is copied unchanged after its 4-byte header.
  AddRaw(m, "W_BCD", ekVariant, std::string("\x0f\x01\0\0", 4) + std::string(reinterpret_cast<char*>(&bcd), 34));
  AddRaw(m, "W_BOOL", ekVariant, std::string("\x0b\0\0\0\x07", 5));
  AddRaw(m, "W_INT64", ekVariant, std::string("\x14\0\0\0\x02\0\0\0" "07", 10));
  AddRaw(m, "W_GARBAGE", ekVariant, std::string("\x09\0\0\0zz", 6));
  TRefInfo inl;
  inl.Name = "INLINE";
  inl.Id = m.NextId++;
  inl.Kind = ekInline;
  // The value -2 is held in the entry itself rather than in a data block.
  inl.SetInline(-2);
  m.AddEntry(std::move(inl));
  AddRaw(m, "I64_4", ekInt64, std::string("\xfe\xff\xff\xff", 4));
  AddRaw(m, "KIND4", 4, "abc");
  AddRaw(m, "BOOL2", ekBoolean, std::string("\x01\x00", 2));
}

TEST_F(Plixmsg, WorkedAndEmptyMessagesRoundTrip) {
  TmList m;
  m.AddInteger("ID", 5);
  m.AddString("TYPE", "LOGIN");
  std::string bytes = Save(m);
  ASSERT_EQ(bytes.size(), 97u);
  Json j = Decode(bytes);
  // Decoded JSON gives the header flags, then the entries in order, with ids counted from 0 and
  // kinds given by name.
  EXPECT_EQ(j, Json::parse(R"({"compressed": false, "encrypted": false, "entries": [
      {"name": "ID", "id": 0, "kind": "Integer", "value": 5},
      {"name": "TYPE", "id": 1, "kind": "String", "value": "LOGIN"}]})"));
  ExpectRoundTrip(bytes);

  TmList empty;
  std::string none = Save(empty);
  ASSERT_EQ(none.size(), 56u);
  ExpectRoundTrip(none);
  // With --packet, decode expects the message behind a length prefix and encode writes the prefix
  // back.
  ExpectRoundTrip(Packet(none), "--packet");
}

TEST_F(Plixmsg, EveryKindRoundTripsPlainAndCompressed) {
  TmList m;
  FillEveryKind(m);
  std::string plain = Save(m);
  ExpectRoundTrip(plain);
  Json j = Decode(plain);
  const Json& entries = j["entries"];
  // Returns a null Json when no entry has the name, so a missing entry fails the comparisons below
  // instead of throwing.
  auto find = [&](const std::string& name) {
    for (const Json& e : entries)
      if (e.value("name", "") == name) return e;
    return Json();
  };
  EXPECT_EQ(find("V_WORD")["value"], Json::parse(R"({"type": "Word", "value": 65535})"));
  EXPECT_EQ(find("V_EMPTY")["value"]["type"], "Empty");
  // Currency is held in ten-thousandths: -123456 is written as the exact decimal text -12.3456.
  EXPECT_EQ(find("V_CURR")["value"]["value"], "-12.3456");
  // The UTF-16 string comes out as UTF-8 bytes, with the surrogate pair joined into one four-byte
  // character.
  EXPECT_EQ(find("V_OLE")["value"]["value"], "\xed\x95\x9c\xf0\x9f\x98\x80");
  EXPECT_EQ(find("V_ARRAY")["value"]["items"][3]["low"], -3);
  EXPECT_EQ(find("W_BCD")["value"]["value"], "-1.5");
  // Text that is not valid UTF-8 is shown as valueHex, so no byte is lost to a text conversion.
  EXPECT_EQ(find("MSG")["valueHex"], "b0a1b3aa");
  EXPECT_EQ(find("V_STR")["value"], Json::parse(R"({"type": "String", "bytes": "ff00"})"));
  EXPECT_EQ(find("STREAM")["kind"], "Data");
  // Ordinary values carry no raw field; peer-only forms such as the Boolean byte 7 keep their
  // stored bytes in raw.
  EXPECT_FALSE(find("V_WORD").contains("raw"));
  EXPECT_TRUE(find("W_BOOL").contains("raw"));  // kept exactly
  // Bytes the variant reader rejects come out as hex, together with the reader's error text.
  EXPECT_EQ(find("W_GARBAGE")["hex"], "090000007a7a");
  EXPECT_EQ(find("W_GARBAGE")["note"], "Invalid data format to load: $0009");

  m.Compress = true;
  // MinCompressSize 0 forces compression even for a body this small.
  m.MinCompressSize = 0;
  std::string packed = Save(m);
  // Header byte 8 is the compressed flag: 1 here, and 0 for a plain save.
  ASSERT_EQ(packed[8], 1);
  ExpectRoundTrip(packed);
  EXPECT_EQ(Decode(packed)["entries"], entries);  // the body is shown inflated
}

TEST_F(Plixmsg, HeaderOddities) {
  TmList m;
  m.AddString("TYPE", "LOGIN");
  std::string bytes = Save(m);
  std::string reserved = bytes;
  reserved[12] = '\x5a';  // a reserved header byte
  reserved[30] = '\x01';  // a reserved body byte
  // Reserved bytes must come back exactly as they were, not zeroed.
  ExpectRoundTrip(reserved);
  // A file entry: its content follows the message.
  std::string body = std::string(24, '\0') + std::string("\x01\0\0\0\x09\0\0\0\x04\0\0\0FILE\x07\x05\0\0\0a.exe", 26);
  std::string file = std::string("\0\0\0\0\xd6\x9e\xff\0", 8) + std::string(16, '\0');
  int32_t n = static_cast<int32_t>(body.size());
  // The ten digits after the body belong to the file entry and are shown as trailing hex.
  file += std::string(reinterpret_cast<char*>(&n), 4) + body + "0123456789";
  ExpectRoundTrip(file);
  EXPECT_EQ(Decode(file)["trailing"], "30313233343536373839");
  // An encrypted body that does not parse stays a block of hex.
  m.OnSendStream = [](std::unique_ptr<TMemoryStream>& s, bool, bool& crypt) {
    for (int64_t i = 0; i < s->Size(); ++i) s->Memory()[i] ^= 0xA5;
    crypt = true;
  };
  std::string secret = Save(m);
  Json j = Decode(secret);
  EXPECT_TRUE(j.contains("bodyHex"));
  ExpectRoundTrip(secret);
  // A body compressed by a peer at another level is kept as it was stored.
  TMemoryStream body_in, stored;
  // The body starts at byte 28, after the 24 header bytes and the 4-byte body length.
  body_in.WriteBuffer(bytes.data() + 28, static_cast<int64_t>(bytes.size() - 28));
  body_in.Rewind();
  CompressStream(body_in, stored, zlMax);
  int32_t len = static_cast<int32_t>(stored.Size());
  // The spliced message keeps header bytes 0 to 7 and 9 to 23, sets the compressed flag, and puts
  // the new length before the max-level deflate output.
  std::string level9 = bytes.substr(0, 8) + "\x01" + bytes.substr(9, 15) + std::string(reinterpret_cast<char*>(&len), 4) +
                       std::string(reinterpret_cast<const char*>(stored.Memory()), len);
  // Decode reports the stored form under deflated, and encode writes it back instead of
  // compressing again.
  EXPECT_TRUE(Decode(level9).contains("deflated"));
  ExpectRoundTrip(level9);
}

TEST_F(Plixmsg, HandWrittenJsonEncodes) {
  Json j = Json::parse(R"({"entries": [
      {"name": "ID", "id": 3, "kind": "Integer", "value": 12},
      {"name": "TYPE", "id": 4, "kind": "String", "value": "BOEXEC"},
      {"name": "P", "id": 5, "kind": "Variant",
       "value": {"type": "Array Variant", "low": 1, "items": [
         {"type": "Currency", "value": "1.5"}, {"type": "OleStr", "value": "x"},
         {"type": "String", "bytes": "b0a1"}, {"type": "Word", "value": 9}]}}]})");
  // The same JSON is encoded plain and with --compress, and each result must load through the
  // library's own reader.
  for (const char* flags : {"", "--compress"}) {
    std::string bytes = Encode(j, flags);
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.Rewind();
    TmList m;
    ASSERT_TRUE(m.LoadFromStream(s)) << flags;
    EXPECT_EQ(bytes[8], std::string(flags).empty() ? 0 : 1);
    EXPECT_EQ(m.GetInteger("ID", 0), 12);
    // The id 3 from the JSON is kept instead of being renumbered from 0.
    EXPECT_EQ(m.Items(0).Id, 3);
    EXPECT_EQ(m.GetString("TYPE", ""), "BOEXEC");
    // Currency text 1.5 becomes 15000 ten-thousandths, and the hex b0a1 becomes the two raw bytes
    // of a String variant.
    EXPECT_EQ(m.GetVariant("P", Variant()),
              Variant::Array({Variant::Currency(15000), Variant::OleStr(u"x"), Variant(std::string("\xb0\xa1")),
                              Variant::LongWord(9)},
                             1));
  }
}

TEST_F(Plixmsg, PacketFlows) {
  TmList m;
  m.AddInteger("ID", 1);
  std::string msg = Save(m);
  m.Compress = true;
  m.MinCompressSize = 0;
  std::string packed = Save(m);
  std::string ping = std::string("\x0d\0\0\0\x06\0\0\0^PING^", 14);
  std::string pong = std::string("\x0d\0\0\0\x06\0\0\0^PONG^\x20\0\0\0", 18);
  std::string custom = std::string("\x03\0\0\0", 4);
  // Five packets back to back: ping, the plain message, pong, a custom payload and the compressed
  // message.
  std::string flow = Packet(ping) + Packet(msg) + Packet(pong) + Packet(custom) + Packet(packed);
  Json j = Decode(flow, "--all");
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[0]["text"], "^PING^");
  // The four bytes after the pong text are read as version 32.
  EXPECT_EQ(j[2]["version"], 32);
  // A payload of only its 4-byte header is reported by its number, 3, as payloadKind.
  EXPECT_EQ(j[3]["payloadKind"], 3);
  ExpectRoundTrip(flow, "--all");
  ExpectRoundTrip(Packet(pong), "--packet");
}

TEST_F(Plixmsg, BadInputFailsWithOneLine) {
  TmList m;
  m.AddString("TYPE", "LOGIN");
  std::string bytes = Save(m);
  std::string damaged = bytes;
  damaged[8] = 1;  // says compressed, is not
  struct Case {
    const char* args;
    std::string input;
  } cases[] = {
      {"decode", "garbage"},
      {"decode", bytes.substr(0, 50)},
      {"decode", damaged},
      {"decode --packet", bytes},
      {"decode --packet", Packet(bytes) + "x"},
      {"decode --all", std::string("\x02\0\0\0", 4)},
      {"encode", "{not json"},
      {"encode", R"({"entries": [{"name": "A", "id": 0, "kind": "Nope"}]})"},
      {"encode", R"({"entries": [{"name": "A", "id": 0, "kind": "Variant", "value": {"type": "Dispatch"}}]})"},
      {"encode", R"({"entries": [{"name": "A", "id": 0, "kind": "Integer", "value": 4294967296}]})"},
      {"encode", R"({"entries": [{"name": "A", "id": 0, "kind": "Data", "hex": "abc"}]})"},
      {"frobnicate", ""},
      {"decode --bogus", ""},
  };
  // Every failure must exit with 1, write nothing to standard output and write exactly one line to
  // standard error.
  for (const Case& c : cases) {
    Result r = Run(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_TRUE(r.out.empty()) << c.args;
    ASSERT_FALSE(r.err.empty()) << c.args;
    // The first newline must be the last character, so the error text is a single line ending in a
    // newline.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.args << ": " << r.err;
  }
  // Help is the one successful path here: it exits with 0 and prints usage text that states the
  // round-trip rule.
  Result help = Run("--help", "");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("encode(decode(x))"), std::string::npos);
}

}  // namespace
}  // namespace plix
