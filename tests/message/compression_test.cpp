/*
 * Tests stream compression through in-memory round trips. The helpers fill a source stream from
 * its start, compress or decompress it into a fresh stream and copy the whole result out. A
 * counting stream records how the compressor reads, and ErrorOf turns an EZCompressionError into
 * its message. The cases pin the empty output, block boundaries, level mapping, damaged input and
 * trailing bytes.
 */
#include "message/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace plix {
namespace {

// Copies the whole stream, whatever its position.
std::string Content(TMemoryStream& m) { return std::string(reinterpret_cast<const char*>(m.Memory()), m.Size()); }

void Fill(TMemoryStream& m, const std::string& bytes) {
  m.Clear();
  m.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Rewinds so that reads start at the first byte rather than at the end where WriteBuffer left
  // the position.
  m.Rewind();
}

std::string Compress(const std::string& plain, TZLevel level = zlFastest) {
  TMemoryStream src, dst;
  Fill(src, plain);
  CompressStream(src, dst, level);
  return Content(dst);
}

std::string Decompress(const std::string& packed) {
  TMemoryStream src, dst;
  Fill(src, packed);
  DecompressStream(src, dst);
  return Content(dst);
}

// Semi-compressible bytes: records with a running counter and noise.
std::string Sample(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    // A fixed-seed linear congruential step, so every run yields the same bytes for a given n.
    x = x * 1103515245 + 12345;
    s += "ORDER;" + std::to_string(s.size()) + ";" + std::to_string(x >> 20) + ";";
    // One raw byte of state adds noise that keeps the data only partly compressible.
    s += static_cast<char>(x >> 24);
  }
  s.resize(n);
  return s;
}

// A memory stream that records the size of every Read it answers.
class CountingStream : public TMemoryStream {
 public:
  int64_t Read(void* buffer, int64_t count) override {
    // Records each count returned, including the final 0 that ends the input.
    int64_t n = TMemoryStream::Read(buffer, count);
    reads.push_back(n);
    return n;
  }
  std::vector<int64_t> reads;
};

std::string ErrorOf(const std::string& packed) {
  try {
    Decompress(packed);
  } catch (const EZCompressionError& e) {
    return e.Message();
  }
  return "no error";
}

TEST(Compression, EmptyBody) {
  EXPECT_EQ(Compress(""), std::string("\x78\x01\x03\x00\x00\x00\x00\x01", 8));
  EXPECT_EQ(Decompress(Compress("")), "");
}

TEST(Compression, RoundTripsAcrossBufferBoundaries) {
  // The sizes straddle 32768, the read block size seen in the block test, and its multiples.
  for (size_t n : {1u, 32767u, 32768u, 32769u, 65536u, 100000u, 300000u}) {
    std::string plain = Sample(n);
    for (TZLevel level : {zlNone, zlFastest, zlDefault, zlMax}) EXPECT_EQ(Decompress(Compress(plain, level)), plain);
    std::string zeros(n, '\0');  // highly compressible: many output blocks per input block
    EXPECT_EQ(Decompress(Compress(zeros)), zeros) << n;
  }
}

TEST(Compression, ReadsInFixedBlocksAndAppendsAtTheDestinationPosition) {
  CountingStream src;
  std::string plain = Sample(100000);
  src.WriteBuffer(plain.data(), static_cast<int64_t>(plain.size()));
  src.Rewind();
  TMemoryStream dst;
  dst.WriteBuffer("HEAD", 4);
  CompressStream(src, dst, zlFastest);
  // The 100000 bytes are read as 3 × 32768 = 98304, then the 1696 left, then a 0-byte read that
  // ends the input.
  EXPECT_EQ(src.reads, (std::vector<int64_t>{32768, 32768, 32768, 1696, 0}));
  std::string packed = Content(dst);
  // The output lands after the 4 bytes already in dst, so only the rest is the compressed stream.
  EXPECT_EQ(packed.substr(0, 4), "HEAD");
  EXPECT_EQ(Decompress(packed.substr(4)), plain);
}

TEST(Compression, LevelsMapToZlibLevels) {
  std::string plain = Sample(50000);
  // The second header byte records the level class.
  EXPECT_EQ(Compress(plain, zlNone).substr(0, 2), "\x78\x01");
  EXPECT_EQ(Compress(plain, zlFastest).substr(0, 2), "\x78\x01");
  EXPECT_EQ(Compress(plain, zlDefault).substr(0, 2), "\x78\x9c");
  EXPECT_EQ(Compress(plain, zlMax).substr(0, 2), "\x78\xda");
  // Stored output adds framing and so exceeds the input, and the max level must do no worse than
  // the fastest.
  EXPECT_GT(Compress(plain, zlNone).size(), plain.size());
  EXPECT_LE(Compress(plain, zlMax).size(), Compress(plain, zlFastest).size());
}

TEST(Compression, DamagedInputs) {
  std::string packed = Compress(Sample(100000));
  std::string bad_sum = packed;
  // Flips the low bit of the last byte.
  bad_sum.back() ^= 1;
  // A preset dictionary is not part of the format (and must not hang).
  std::string with_dict(256, '\0');
  {
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 1), Z_OK);
    ASSERT_EQ(deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>("dict"), 4), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("dictdict"));
    zs.avail_in = 8;
    zs.next_out = reinterpret_cast<Bytef*>(with_dict.data());
    zs.avail_out = static_cast<uInt>(with_dict.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Trims the buffer to the bytes deflate produced.
    with_dict.resize(zs.total_out);
    deflateEnd(&zs);
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"not zlib", "plain text, not compressed", "data error"},
      {"bad checksum", bad_sum, "data error"},
      {"preset dictionary", with_dict, "data error"},
      {"first half", packed.substr(0, packed.size() / 2), "buffer error"},
      {"all but the last byte", packed.substr(0, packed.size() - 1), "buffer error"},
      {"nothing", "", "buffer error"},
  };
  // Corrupt bytes report a data error, while truncated or empty input reports a buffer error.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.bytes), c.text) << c.name;
  EXPECT_THROW(Decompress("xx"), EZLibError);
}

TEST(Compression, BytesAfterTheEndAreIgnored) {
  std::string plain = Sample(40000);
  // Decompression stops at the end of the compressed stream and ignores the bytes after it.
  EXPECT_EQ(Decompress(Compress(plain) + "trailing garbage"), plain);
}

}  // namespace
}  // namespace plix
