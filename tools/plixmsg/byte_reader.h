// A bounds-checked little-endian reader over a block of bytes. Every read that
// would run past the end raises ToolError naming what was being read.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/plixmsg/tool_error.h"

namespace plix::plixmsg {

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  size_t Pos() const { return pos_; }
  size_t Left() const { return bytes_.size() - pos_; }
  bool AtEnd() const { return pos_ == bytes_.size(); }

  std::string_view Bytes(size_t n, const char* what) {
    if (n > Left()) throw ToolError(std::string("input ends inside ") + what);
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string_view Rest() { return Bytes(Left(), "the rest"); }
  // Bytes between two earlier positions.
  std::string_view Span(size_t from, size_t to) const { return bytes_.substr(from, to - from); }

  uint8_t U8(const char* what) { return static_cast<uint8_t>(Bytes(1, what)[0]); }
  int32_t I32(const char* what) { return Scalar<int32_t>(what); }

  template <typename T>
  T Scalar(const char* what) {
    T v;
    std::memcpy(&v, Bytes(sizeof v, what).data(), sizeof v);
    return v;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace plix::plixmsg
