// Small helpers shared by the fuzz targets: a property check that aborts
// (libFuzzer then saves the input), a read-only stream that is neither a
// memory nor a buffer stream (so readers take their generic path), and a
// deterministic source of choices drawn from the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/exception.h"
#include "platform/stream.h"

namespace plix::fuzz {

using Bytes = std::vector<uint8_t>;

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                                      \
  do {                                                        \
    if (!(cond)) ::plix::fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)

// An exception the parsers are not allowed to raise: report it and abort.
[[noreturn]] inline void Unexpected(const char* where, const std::exception& e) {
  std::fprintf(stderr, "%s: unexpected %s: %s\n", where, typeid(e).name(), e.what());
  std::abort();
}

inline Bytes Contents(TMemoryStream& s) { return Bytes(s.Memory(), s.Memory() + s.Size()); }

inline void Fill(TMemoryStream& s, const uint8_t* data, size_t size) {
  s.WriteBuffer(data, static_cast<int64_t>(size));
  s.Rewind();
}

// A read-only stream over a byte block that hides its memory: Read copies at
// most maxRead bytes per call (0 = no limit), like a socket or a pipe would.
class TOpaqueStream : public TStream {
 public:
  TOpaqueStream(const uint8_t* data, int64_t size, int64_t maxRead = 0)
      : data_(data), size_(size), max_read_(maxRead) {}

  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0 || position_ >= size_) return 0;
    int64_t n = std::min(count, size_ - position_);
    if (max_read_ > 0) n = std::min(n, max_read_);
    std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    int64_t target = origin == TSeekOrigin::soBeginning ? offset
                     : origin == TSeekOrigin::soCurrent ? position_ + offset
                                                        : size_ + offset;
    position_ = std::clamp<int64_t>(target, 0, size_);
    return position_;
  }
  int64_t Size() override { return size_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t max_read_;
  int64_t position_ = 0;
};

// Choices taken from a seed (xorshift), so that one input always makes the
// same cuts.
class TChoices {
 public:
  explicit TChoices(uint32_t seed) : state_(seed | 1) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // A value in 1 .. max.
  uint32_t Between1And(uint32_t max) { return max <= 1 ? 1 : 1 + Next() % max; }

 private:
  uint32_t state_;
};

}  // namespace plix::fuzz
