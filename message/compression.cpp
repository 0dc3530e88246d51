#include "message/compression.h"

#include <zlib.h>

#include <memory>

namespace plix {

namespace {

constexpr int kBufferSize = 32768;

const char* ZLibText(int code) {
  switch (code) {
    case Z_ERRNO: return "file error";
    case Z_STREAM_ERROR: return "stream error";
    case Z_DATA_ERROR: return "data error";
    case Z_MEM_ERROR: return "insufficient memory";
    case Z_BUF_ERROR: return "buffer error";
    case Z_VERSION_ERROR: return "incompatible version";
    default: return "stream error";
  }
}

int Check(int code) {
  if (code < 0) throw EZCompressionError(ZLibText(code));
  return code;
}

int ZLibLevel(TZLevel level) {
  switch (level) {
    case zlNone: return Z_NO_COMPRESSION;
    case zlFastest: return Z_BEST_SPEED;
    case zlMax: return Z_BEST_COMPRESSION;
    case zlDefault: break;
  }
  return Z_DEFAULT_COMPRESSION;
}

// One z_stream with its two buffers; ends the stream if a failure leaves it
// open.
struct ZState {
  explicit ZState(bool deflating) : deflating(deflating) {}
  ~ZState() {
    if (open) deflating ? deflateEnd(&zs) : inflateEnd(&zs);
  }
  void End() {
    open = false;
    Check(deflating ? deflateEnd(&zs) : inflateEnd(&zs));
  }
  // Hands the whole output buffer to zlib.
  void ResetOutput() {
    zs.next_out = out.get();
    zs.avail_out = kBufferSize;
  }
  // Appends what zlib produced since ResetOutput.
  void Flush(TStream& dest) { dest.WriteBuffer(out.get(), kBufferSize - zs.avail_out); }

  z_stream zs{};
  bool deflating;
  bool open = false;
  std::unique_ptr<uint8_t[]> in = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
};

// A preset dictionary is never part of this format: it counts as damage.
int InflateResult(int r) { return r == Z_NEED_DICT ? Z_DATA_ERROR : r; }

}  // namespace

void CompressStream(TStream& source, TStream& dest, TZLevel level) {
  ZState z(true);
  Check(deflateInit(&z.zs, ZLibLevel(level)));
  z.open = true;
  int64_t n = source.Read(z.in.get(), kBufferSize);
  while (n > 0) {
    z.zs.next_in = z.in.get();
    z.zs.avail_in = static_cast<uInt>(n);
    do {
      z.ResetOutput();
      int r = deflate(&z.zs, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible this round (the
      // previous round filled the output exactly): not a failure.
      if (r != Z_BUF_ERROR) Check(r);
      z.Flush(dest);
    } while (z.zs.avail_in > 0 || z.zs.avail_out == 0);
    n = source.Read(z.in.get(), kBufferSize);
  }
  int r;
  do {
    z.ResetOutput();
    r = Check(deflate(&z.zs, Z_FINISH));
    z.Flush(dest);
  } while (r != Z_STREAM_END);
  z.End();
}

void DecompressStream(TStream& source, TStream& dest) {
  ZState z(false);
  Check(inflateInit(&z.zs));
  z.open = true;
  bool ended = false;
  int64_t n = source.Read(z.in.get(), kBufferSize);
  while (n > 0 && !ended) {
    z.zs.next_in = z.in.get();
    z.zs.avail_in = static_cast<uInt>(n);
    do {
      z.ResetOutput();
      int r = InflateResult(inflate(&z.zs, Z_NO_FLUSH));
      if (r != Z_BUF_ERROR) Check(r);
      z.Flush(dest);
      ended = r == Z_STREAM_END;
    } while (!ended && (z.zs.avail_in > 0 || z.zs.avail_out == 0));
    if (!ended) n = source.Read(z.in.get(), kBufferSize);
  }
  // Input exhausted: finishing either ends the stream or reports it cut short.
  while (!ended) {
    z.ResetOutput();
    int r = Check(InflateResult(inflate(&z.zs, Z_FINISH)));
    z.Flush(dest);
    ended = r == Z_STREAM_END;
  }
  z.End();
}

}  // namespace plix
