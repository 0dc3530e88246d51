// CompressStream / DecompressStream against raw zlib (deflate/inflate at
// level 1 over one buffer, and inflate in 32 KiB output steps) on the same
// 1 MiB of message-like data. Prints the throughput ratios to the raw
// baselines at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "message/compression.h"
#include "platform/stream.h"

namespace {

using plix::TMemoryStream;

// Message-like bytes: named entries with numbers, codes and short texts.
const std::string& Data() {
  // Built once on first call; main calls it before timing, so the build cost stays out of every
  // benchmark.
  static const std::string data = [] {
    static const char* kNames[] = {"ITEM_CODE", "QTY", "PRICE", "CUSTOMER", "REMARK", "ORDER_DATE"};
    static const char* kWords[] = {"standard", "express", "pending", "cancelled", "shipped", "Seoul", "Busan"};
    std::string s;
    // A fixed-seed xorshift generator makes the data identical on every run.
    uint32_t x = 2463534242u;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    while (s.size() < (1u << 20)) {
      for (const char* name : kNames) {
        s += name;
        s += '=';
        uint32_t r = next();
        // Odd draws give a number, even draws one of the seven words.
        if (r & 1)
          s += std::to_string(r % 100000);
        else
          s += kWords[r % 7];
        // The draw's top byte adds one pseudo-random byte per entry, so the data is not pure text.
        s += static_cast<char>(r >> 24);
        s += ';';
      }
      s += '\n';
    }
    // The last line can run past 1 MiB; this cuts the data to exactly 1048576 bytes.
    s.resize(1u << 20);
    return s;
  }();
  return data;
}

const std::string& Packed() {
  static const std::string packed = [] {
    // compressBound is the worst-case size; compress2 replaces n with the real packed length,
    // which the resize keeps.
    uLongf n = compressBound(Data().size());
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(Data().data()), Data().size(), 1);
    out.resize(n);
    return out;
  }();
  return packed;
}

void BM_RawDeflate(benchmark::State& state) {
  const std::string& in = Data();
  // Sized by compressBound so one Z_FINISH call has room for the whole output.
  std::vector<uint8_t> out(compressBound(in.size()));
  for (auto _ : state) {
    // Init and end sit inside the loop, so each timed iteration includes stream setup and
    // teardown.
    z_stream zs{};
    deflateInit(&zs, 1);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  // Every benchmark counts uncompressed bytes, so their throughputs compare directly.
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_CompressStream(benchmark::State& state) {
  TMemoryStream src, dst;
  src.WriteBuffer(Data().data(), static_cast<int64_t>(Data().size()));
  for (auto _ : state) {
    // The source is filled once; each iteration only rewinds it.
    src.Rewind();
    dst.SetSize(0);  // keeps the block, as the raw baseline keeps its buffer
    plix::CompressStream(src, dst, plix::zlFastest);
    benchmark::DoNotOptimize(dst.Memory());
  }
  state.SetBytesProcessed(state.iterations() * Data().size());
}

void BM_RawInflate(benchmark::State& state) {
  const std::string& in = Packed();
  std::vector<uint8_t> out(Data().size());
  for (auto _ : state) {
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * Data().size());
}

// The same inflate in 32768-byte output steps: what zlib itself costs under
// the buffer discipline of DecompressStream (it keeps a window copy per step).
void BM_RawInflate32K(benchmark::State& state) {
  const std::string& in = Packed();
  std::vector<uint8_t> out(Data().size());
  for (auto _ : state) {
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int r = Z_OK;
    // Each step offers at most 32768 output bytes, so 1 MiB takes 32 steps; the loop ends when
    // inflate stops returning Z_OK or the buffer is full.
    for (size_t done = 0; r == Z_OK && done < out.size(); done = zs.total_out) {
      zs.next_out = out.data() + done;
      zs.avail_out = static_cast<uInt>(std::min<size_t>(32768, out.size() - done));
      r = inflate(&zs, Z_NO_FLUSH);
    }
    inflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * Data().size());
}

void BM_DecompressStream(benchmark::State& state) {
  TMemoryStream src, dst;
  src.WriteBuffer(Packed().data(), static_cast<int64_t>(Packed().size()));
  for (auto _ : state) {
    src.Rewind();
    dst.SetSize(0);
    plix::DecompressStream(src, dst);
    benchmark::DoNotOptimize(dst.Memory());
  }
  state.SetBytesProcessed(state.iterations() * Data().size());
}

BENCHMARK(BM_RawDeflate);
BENCHMARK(BM_CompressStream);
BENCHMARK(BM_RawInflate);
BENCHMARK(BM_RawInflate32K);
BENCHMARK(BM_DecompressStream);

// Prints ours against raw as a throughput ratio, in real and in CPU time.
void PrintRatio(const plix::TRatioReporter& r, const char* label, const char* ours, const char* raw) {
  // Guards the divisions below against a zero time.
  if (r.RealTime(ours) <= 0 || r.RealTime(raw) <= 0) return;
  // Raw time over our time is our throughput over raw: 1.000 means equal speed, 0.500 half as
  // fast.
  std::printf("%s throughput / %s: %.3f (real time), %.3f (CPU time)\n", label, raw,
              r.RealTime(raw) / r.RealTime(ours), r.CpuTime(raw) / r.CpuTime(ours));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Calling Data() and Packed() here builds both before any benchmark runs.
  std::printf("data: %zu bytes, level 1 packs to %zu bytes\n", Data().size(), Packed().size());
  plix::TRatioReporter reporter;
  // PrintRatio looks up the times this reporter records, by benchmark name.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "CompressStream", "BM_CompressStream", "BM_RawDeflate");
  PrintRatio(reporter, "DecompressStream", "BM_DecompressStream", "BM_RawInflate");
  // Against the 32 KiB-step baseline, the part of the gap due to step size alone shows.
  PrintRatio(reporter, "DecompressStream", "BM_DecompressStream", "BM_RawInflate32K");
  benchmark::Shutdown();
  return 0;
}
