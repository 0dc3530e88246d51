/*
 * Checks the stream classes: an in-memory stream's seeking, short reads, resizing, partial copies
 * and little-endian integers, and a file stream's create and reopen, with the exceptions raised
 * when opening or creating fails.
 */
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/exception.h"

namespace plix {
namespace {

TEST(MemoryStream, WriteSeekReadAndResize) {
  TMemoryStream m;
  m.WriteBuffer("hello world", 11);
  EXPECT_EQ(m.Size(), 11);
  EXPECT_EQ(m.Position(), 11);
  // Size 11 minus 5 puts the position at 6, the start of "world".
  EXPECT_EQ(m.Seek(-5, TSeekOrigin::soEnd), 6);
  char buf[8] = {};
  // Only 5 bytes remain, so Read returns 5 rather than the 8 asked; buf was zeroed, so the result
  // stays terminated.
  EXPECT_EQ(m.Read(buf, 8), 5);
  EXPECT_STREQ(buf, "world");
  m.SetSize(5);
  // Shrinking below the position (11) pulls the position back to the new end, 5.
  EXPECT_EQ(m.Position(), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.Memory()), 5), "hello");
  // Writing past the end after a seek grows the content.
  m.Seek(7, TSeekOrigin::soBeginning);
  m.WriteBuffer("!", 1);
  EXPECT_EQ(m.Size(), 8);
  EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
}

TEST(MemoryStream, CopyFromWholeAndPart) {
  TMemoryStream a, b;
  a.WriteBuffer("abcdef", 6);
  EXPECT_EQ(b.CopyFrom(a, 0), 6);  // 0: the whole stream from its start
  a.Seek(2, TSeekOrigin::soBeginning);
  // Copies from a's current position 2, giving "cde", and leaves a at 5.
  EXPECT_EQ(b.CopyFrom(a, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Memory()), b.Size()), "abcdefcde");
  // a has one byte left after position 5, so asking for five throws.
  EXPECT_THROW(b.CopyFrom(a, 5), EReadError);
}

TEST(MemoryStream, Int32IsLittleEndian) {
  TMemoryStream m;
  m.WriteInt32(0x00FF9ED6);
  // The low byte D6 is stored first and the high byte 00 last.
  EXPECT_EQ(m.Memory()[0], 0xD6);
  EXPECT_EQ(m.Memory()[3], 0x00);
  m.Rewind();
  EXPECT_EQ(m.ReadInt32(), 0x00FF9ED6);
}

TEST(FileStream, CreateWriteReopenAndErrors) {
  auto path = std::filesystem::temp_directory_path() / "plix_stream_test.bin";
  {
    TFileStream f(path.string(), fmCreate);
    f.WriteBuffer("0123456789", 10);
    EXPECT_EQ(f.Size(), 10);
  }
  {
    TFileStream f(path.string(), fmOpenRead | fmShareDenyNone);
    TMemoryStream m;
    m.CopyFrom(f, 0);
    EXPECT_EQ(m.Size(), 10);
  }
  std::filesystem::remove(path);
  EXPECT_THROW(TFileStream(path.string(), fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream("/nonexistent-dir/x", fmCreate), EFCreateError);
}

}  // namespace
}  // namespace plix
