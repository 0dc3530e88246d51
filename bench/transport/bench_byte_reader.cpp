// Byte reader throughput: a flow of 64 KiB packets fed in 8384-byte chunks
// (the engine's read size), against memcpy of the same bytes in the same
// chunks. Prints the throughput ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "transport/byte_reader.h"

namespace {

// Each packet is 65,540 bytes (a 4-byte length plus the payload), and the flow holds 64 of them,
// 4,194,560 bytes in all; 8384 does not divide 65,540, so chunk ends fall inside headers and
// payloads at shifting offsets.
constexpr size_t kPayload = 64 * 1024;
constexpr size_t kPackets = 64;
constexpr size_t kChunk = 8384;

const std::vector<uint8_t>& Flow() {
  static const std::vector<uint8_t> flow = [] {
    std::vector<uint8_t> f;
    f.reserve(kPackets * (kPayload + 4));
    for (size_t p = 0; p < kPackets; ++p) {
      const uint32_t n = kPayload + 4;
      // The length prefix is written low byte first and counts its own four bytes.
      for (int i = 0; i < 4; ++i) f.push_back(uint8_t(n >> (8 * i)));
      for (size_t i = 0; i < kPayload; ++i) f.push_back(uint8_t(p + i));
    }
    return f;
  }();
  return flow;
}

void BM_ByteReader(benchmark::State& state) {
  const std::vector<uint8_t>& flow = Flow();
  plix::TByteReaderClient reader;
  size_t packets = 0;
  // As the engine does: take every payload, and free it once handled.
  reader.OnPacket = [&](int32_t, std::unique_ptr<plix::TMemoryStream>& s) {
    benchmark::DoNotOptimize(s->Memory());
    s.reset();
    ++packets;
  };
  for (auto _ : state) {
    for (size_t at = 0; at < flow.size(); at += kChunk) {
      // The last of the 501 feeds is short: 4,194,560 minus 500 × 8384 leaves 2,560 bytes.
      const size_t n = std::min(kChunk, flow.size() - at);
      reader.Feed(flow.data() + at, static_cast<int32_t>(n), true);
    }
  }
  // The packets counter runs across every iteration, so a complete run must see exactly 64 per
  // iteration.
  if (packets != kPackets * state.iterations()) state.SkipWithError("packets lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flow.size()));
}
BENCHMARK(BM_ByteReader);

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& flow = Flow();
  // The write offset filled stays below kPayload, so room for one more chunk beyond it keeps every
  // memcpy inside dest.
  std::vector<uint8_t> dest(kPayload + kChunk);
  for (auto _ : state) {
    size_t at = 0, filled = 0;
    while (at < flow.size()) {
      const size_t n = std::min(kChunk, flow.size() - at);
      std::memcpy(dest.data() + filled, flow.data() + at, n);
      // Wraps the write offset back into the first kPayload bytes.
      filled = (filled + n) % kPayload;
      at += n;
    }
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flow.size()));
}
BENCHMARK(BM_Memcpy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plix::TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both benchmarks move the same bytes, so this compares wall time per iteration; the printed
  // ratio is memcpy time over reader time, so 0.5 means the reader takes twice as long.
  const double reader = reporter.RealTime("BM_ByteReader"), raw = reporter.RealTime("BM_Memcpy");
  if (reader > 0 && raw > 0)
    std::printf("byte reader throughput / memcpy throughput: %.2f (target >= 0.5)\n", raw / reader);
  benchmark::Shutdown();
  return 0;
}
