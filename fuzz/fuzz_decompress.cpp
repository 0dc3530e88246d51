// Compressed bodies from the network (DecompressStream).
//
// Properties:
//  - inflating succeeds or raises EZCompressionError;
//  - a source that hands out its bytes a few at a time (first input byte)
//    inflates to the same bytes, or fails with the same error text;
//  - what inflated, compressed again at any level, inflates back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "message/compression.h"

namespace plix::fuzz {
namespace {

// Inflates source into out; the error text, or empty on success.
std::string Inflate(TStream& source, TMemoryStream& out) {
  try {
    DecompressStream(source, out);
    return "";
  } catch (const EZCompressionError& e) {
    FUZZ_CHECK(!e.Message().empty());
    return e.Message();
  } catch (const std::exception& e) {
    Unexpected("DecompressStream", e);
  }
}

}  // namespace
}  // namespace plix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plix;
  using namespace plix::fuzz;
  if (size < 1) return 0;
  const int64_t maxRead = data[0] % 64 + 1;
  ++data;
  --size;

  TMemoryStream in;
  Fill(in, data, size);
  TMemoryStream plain;
  const std::string error = Inflate(in, plain);

  TOpaqueStream trickle(data, static_cast<int64_t>(size), maxRead);
  TMemoryStream plain2;
  FUZZ_CHECK(Inflate(trickle, plain2) == error);
  if (!error.empty()) return 0;
  FUZZ_CHECK(Contents(plain2) == Contents(plain));

  const TZLevel level = static_cast<TZLevel>(maxRead % 4);
  plain.Rewind();
  TMemoryStream packed;
  CompressStream(plain, packed, level);
  packed.Rewind();
  TMemoryStream back;
  FUZZ_CHECK(Inflate(packed, back).empty());
  FUZZ_CHECK(Contents(back) == Contents(plain));
  return 0;
}
