// Byte streams: the abstraction every serialiser of the system works on.
//
// A stream has a size and a position. Read and Write move the position by the
// number of bytes they moved; Seek places it relative to the beginning, the
// current position or the end. Counts and positions are 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/object.h"

namespace plix {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
 public:
  ~TStream() override = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to count bytes into buffer; returns how many were read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes up to count bytes; returns how many were written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position and returns the new one.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  // Changes the size; streams that cannot resize raise.
  virtual void SetSize(int64_t new_size);

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  void Rewind() { Seek(0, TSeekOrigin::soBeginning); }

  // Exactly count bytes or EReadError "Stream read error".
  void ReadBuffer(void* buffer, int64_t count);
  // Exactly count bytes or EWriteError "Stream write error".
  void WriteBuffer(const void* buffer, int64_t count);

  // Copies count bytes from source's current position; count 0 copies the
  // whole of source from its beginning. Returns the number of bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);

  // Little-endian helpers for the wire format.
  int32_t ReadInt32();
  void WriteInt32(int32_t value);
};

// A stream over a growable block of memory that it owns. Memory() exposes the
// block; its first Size() bytes are the content.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t new_size) override;

  uint8_t* Memory() { return memory_; }
  const uint8_t* Memory() const { return memory_; }
  int64_t Capacity() const { return capacity_; }
  // Makes room for at least new_capacity bytes without changing the content.
  void Reserve(int64_t new_capacity);
  // Size 0, position 0, block released.
  void Clear();

  void LoadFromStream(TStream& source);
  void SaveToStream(TStream& dest);
  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path);

 protected:
  // Returns a block of at least new_capacity bytes holding the current content
  // (new_capacity may be raised); 0 releases the block. Subclasses change the
  // growth policy here.
  virtual uint8_t* Realloc(int64_t& new_capacity);
  // Replaces the block without releasing the old one.
  void SetPointer(uint8_t* memory, int64_t size);
  void SetCapacity(int64_t new_capacity);
  uint8_t* memory_ = nullptr;
  int64_t capacity_ = 0;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// File open modes.
enum : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// A stream over a file. fmCreate creates or truncates the file.
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& path, uint32_t mode);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t new_size) override;
  const std::string& FileName() const { return path_; }
  int Handle() const { return fd_; }

 protected:
  // Adopts a descriptor the subclass opened itself; the destructor closes it.
  TFileStream(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Closes the descriptor now; later reads and writes move nothing.
  void CloseHandle();

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace plix
