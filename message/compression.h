// zlib compression of streams (RFC 1950 zlib format: header, deflate data,
// Adler-32), with one 32768-byte input and one 32768-byte output buffer per
// call.
//
// Every zlib failure raises EZCompressionError carrying zlib's text for the
// result code: "file error", "stream error", "data error", "insufficient
// memory", "buffer error", "incompatible version". Output written to dest
// before a failure stays there.
#pragma once

#include "platform/exception.h"
#include "platform/stream.h"

namespace plix {

// Compression levels: zlNone = 0 (stored), zlFastest = 1, zlDefault = zlib's
// default (-1), zlMax = 9.
enum TZLevel { zlNone, zlFastest, zlDefault, zlMax };

class EZLibError : public Exception {
 public:
  using Exception::Exception;
};

class EZCompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};

// Reads source from its position to its end and appends the compressed form
// at dest's position.
void CompressStream(TStream& source, TStream& dest, TZLevel level);

// Reads a zlib stream from source's position and appends the inflated bytes at
// dest's position. A damaged stream raises "data error"; a stream that ends
// before its end marker raises "buffer error". Bytes that follow the end of
// the zlib stream in source are ignored. The output size is bounded only by
// what the compressed data describes; callers that accept data from outside
// bound the input.
void DecompressStream(TStream& source, TStream& dest);

}  // namespace plix
