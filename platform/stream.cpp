/*
 * Implements the byte streams. TStream builds size queries, exact-count reads and writes, copying
 * and little-endian integers on the three virtual primitives Read, Write and Seek, so a subclass
 * only supplies those. TMemoryStream keeps its content in one malloc'd block that grows through
 * the virtual Realloc, with size and position kept apart from capacity. TFileStream maps the same
 * primitives onto a POSIX descriptor.
 */
#include "platform/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/exception.h"

namespace plix {

// Seeks to the end to learn the size, then puts the caller's position back.
int64_t TStream::Size() {
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

// A short Read, such as 3 of 4 requested bytes at the end, raises; a count of 0 or less reads
// nothing and never raises.
void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// With count 0 the source is rewound, so the copy starts at offset 0; otherwise it starts where
// the source stands. Other sources go through a 61440-byte stack buffer: 130000 bytes move as
// 61440, 61440 and 7120.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.Rewind();
    count = source.Size();
  }
  // Memory streams are copied in one piece, without an intermediate buffer.
  if (auto* mem = dynamic_cast<TMemoryStream*>(&source)) {
    int64_t pos = mem->Position();
    // The remaining length is checked before anything is written, so a too-large count raises
    // without a partial copy.
    if (count > mem->Size() - pos) throw EReadError("Stream read error");
    WriteBuffer(mem->Memory() + pos, count);
    mem->Seek(count, TSeekOrigin::soCurrent);
    return count;
  }
  constexpr int64_t kChunk = 61440;
  char buf[kChunk];
  int64_t left = count;
  while (left > 0) {
    int64_t n = std::min(left, kChunk);
    source.ReadBuffer(buf, n);
    WriteBuffer(buf, n);
    left -= n;
  }
  return count;
}

// Bytes 01 02 03 04 give 0x04030201.
int32_t TStream::ReadInt32() {
  uint8_t b[4];
  ReadBuffer(b, 4);
  return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

void TStream::WriteInt32(int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  WriteBuffer(b, 4);
}

// ---- TMemoryStream

TMemoryStream::~TMemoryStream() {
  // Subclasses that keep their block (TgStream) detach it before this runs.
  std::free(memory_);
}

// Growing requests are raised to at least 1.5 times the current capacity, then every size is
// rounded up to a multiple of 64. From capacity 100, asking for 120 gives max(120, 150) = 150,
// rounded to 192.
uint8_t* TMemoryStream::Realloc(int64_t& new_capacity) {
  if (new_capacity == 0) {
    std::free(memory_);
    return nullptr;
  }
  if (new_capacity == capacity_) return memory_;
  // Grow geometrically so that a run of small writes stays linear.
  if (new_capacity > capacity_) new_capacity = std::max<int64_t>(new_capacity, capacity_ + capacity_ / 2);
  new_capacity = (new_capacity + 63) & ~int64_t(63);
  void* p = std::realloc(memory_, static_cast<size_t>(new_capacity));
  // realloc leaves the old block in place on failure, so memory_ still holds the content when this
  // raises.
  if (!p) throw EOutOfMemory("Out of memory");
  return static_cast<uint8_t*>(p);
}

void TMemoryStream::SetCapacity(int64_t new_capacity) {
  uint8_t* p = Realloc(new_capacity);
  memory_ = p;
  capacity_ = p ? new_capacity : 0;
}

void TMemoryStream::SetPointer(uint8_t* memory, int64_t size) {
  memory_ = memory;
  size_ = size;
}

void TMemoryStream::Reserve(int64_t new_capacity) {
  if (new_capacity > capacity_) SetCapacity(new_capacity);
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

// Writing at a position past the size extends the stream to position + count. The bytes between
// the old size and that position are not written here.
int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || position_ < 0) return 0;
  int64_t end = position_ + count;
  if (end > size_) {
    if (end > capacity_) SetCapacity(end);
    size_ = end;
  }
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

// Nothing is clamped: the position may pass the size, where Read returns 0, or go below 0, where
// Write refuses.
int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = size_ + offset; break;
  }
  return position_;
}

// Shrinking keeps the block; only the size drops, and the position is pulled back to it.
void TMemoryStream::SetSize(int64_t new_size) {
  if (new_size < 0) new_size = 0;
  if (new_size > capacity_) SetCapacity(new_size);
  size_ = new_size;
  if (position_ > new_size) position_ = new_size;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  size_ = 0;
  position_ = 0;
}

// The size is set first so that ReadBuffer can fill memory_ directly. A source shorter than its
// reported size raises, with the size already changed.
void TMemoryStream::LoadFromStream(TStream& source) {
  source.Rewind();
  int64_t n = source.Size();
  SetSize(n);
  if (n) source.ReadBuffer(memory_, n);
  position_ = 0;
}

void TMemoryStream::SaveToStream(TStream& dest) {
  if (size_) dest.WriteBuffer(memory_, size_);
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  TFileStream f(path, fmOpenRead | fmShareDenyNone);
  LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& path) {
  TFileStream f(path, fmCreate);
  SaveToStream(f);
}

// ---- TFileStream

TFileStream::TFileStream(const std::string& path, uint32_t mode) : path_(path) {
  // fmCreate fills the whole high byte, so any mode whose high byte is 0xFF creates or truncates
  // the file, with 0644 before the umask. Otherwise the low two bits choose the access: both 3 and
  // fmOpenRead fall to read-only, and fmShareDenyNone changes nothing.
  if (mode == fmCreate || (mode & 0xFF00) == fmCreate) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(errno));
    return;
  }
  int flags = O_CLOEXEC;
  switch (mode & 3) {
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  fd_ = ::open(path.c_str(), flags);
  if (fd_ < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + std::strerror(errno));
}

TFileStream::~TFileStream() { CloseHandle(); }

void TFileStream::CloseHandle() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because read may deliver fewer bytes than asked. EINTR retries; end of file or another
// error returns the bytes so far, which ReadBuffer reports as a short read.
int64_t TFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t n = ::read(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t n = ::write(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

void TFileStream::SetSize(int64_t new_size) {
  if (::ftruncate(fd_, static_cast<off_t>(new_size)) != 0)
    throw EStreamError("Stream size cannot be changed: " + std::string(std::strerror(errno)));
  if (Position() > new_size) Seek(new_size, TSeekOrigin::soBeginning);
}

}  // namespace plix
