// Message encode/decode. A login-sized message round trip (SaveToStream +
// LoadFromStream), and the decode of a message carrying a 1 MiB data entry
// against a 1 MiB memcpy in the same run. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "message/m_list.h"
#include "message/plix_params.h"
#include "platform/stream.h"

namespace {

using plix::TMemoryStream;
using plix::TmList;

// One MiB (1,048,576 bytes) is the size of both the decoded data entry and the memcpy baseline; it
// is 64-bit so that iterations times kBig in SetBytesProcessed stays in range.
constexpr int64_t kBig = 1 << 20;

// Builds the login-sized message with the same fields in the same order on every call, and
// TPlixParams packs the two client parameters into one DATA entry.
void FillLogin(TmList& m) {
  m.AddInteger("ID", 17);
  m.AddString("TYPE", "LOGIN");
  m.AddString("USERNAME", "order_clerk");
  m.AddString("PASSWORD", "s3cr3t-pass");
  m.AddString("GROUP", "SALES");
  m.AddString("APPNAME", "Quendel");
  m.AddString("DATABASENAME", "ORDERS");
  m.AddString("LOCKID", "WS-0042");
  plix::TPlixParams params;
  params.Add("CLIENT_VERSION", plix::Variant("2.1.7"));
  params.Add("LANG", plix::Variant(int32_t(949)));
  params.SaveToList("DATA", m);
  m.AddBoolean("MAINLINK", false);
  m.AddBoolean("USEDB", false);
  m.AddString("PARAMS", "HOST=ws42;PORT=8000");
}

// The message is built once, outside the timed loop, so each iteration costs one encode and one
// decode.
void BM_LoginRoundTrip(benchmark::State& state) {
  TmList login, received;
  FillLogin(login);
  TMemoryStream wire;
  for (auto _ : state) {
    // Empties the stream so each encode starts from nothing and the final size is that of one
    // message.
    wire.SetSize(0);
    login.SaveToStream(wire);
    wire.Rewind();
    benchmark::DoNotOptimize(received.LoadFromStream(wire));
  }
  // This is the encoded size of one login message, taken from the last iteration.
  state.counters["bytes"] = static_cast<double>(wire.Size());
}

// The same with the message built from scratch each time.
void BM_LoginBuildRoundTrip(benchmark::State& state) {
  // Clear comes first: without it every FillLogin would add its fields to those of the previous
  // iteration and the message would keep growing.
  TmList login, received;
  TMemoryStream wire;
  for (auto _ : state) {
    login.Clear();
    FillLogin(login);
    wire.SetSize(0);
    login.SaveToStream(wire);
    wire.Rewind();
    benchmark::DoNotOptimize(received.LoadFromStream(wire));
  }
}

// Baseline: copying the encoded login bytes out and back (the floor of any
// encode + decode).
void BM_LoginBytesCopy(benchmark::State& state) {
  TmList login;
  FillLogin(login);
  TMemoryStream wire;
  login.SaveToStream(wire);
  std::vector<uint8_t> a(static_cast<size_t>(wire.Size())), b(a.size());
  for (auto _ : state) {
    std::memcpy(a.data(), wire.Memory(), a.size());
    // Keeps the two copies from being merged and keeps the first one from being dropped.
    benchmark::ClobberMemory();
    std::memcpy(b.data(), a.data(), b.size());
    benchmark::DoNotOptimize(b.data());
  }
}

void BM_Memcpy1MiB(benchmark::State& state) {
  // The buffer is filled with the same byte as the decoded payload, so both benchmarks move
  // identical 1 MiB buffers.
  std::vector<uint8_t> src(kBig, 0x5A), dst(kBig);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBig);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}

void BM_Decode1MiBData(benchmark::State& state) {
  TmList big;
  big.AddInteger("ID", 3);
  big.AddString("TYPE", "#FILESERV");
  std::vector<uint8_t> payload(kBig, 0x5A);
  big.AddData("DATA", payload.data(), static_cast<int32_t>(kBig));
  TMemoryStream wire;
  // The message is encoded once, and each iteration only rewinds and decodes the same bytes.
  big.SaveToStream(wire);
  TmList received;
  for (auto _ : state) {
    wire.Rewind();
    benchmark::DoNotOptimize(received.LoadFromStream(wire));
    // Index 2 is DATA, the third entry added; touching its bytes keeps the decode of the payload
    // from being optimized away.
    benchmark::DoNotOptimize(received.Items(2).Data());
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}

BENCHMARK(BM_LoginRoundTrip);
BENCHMARK(BM_LoginBuildRoundTrip);
BENCHMARK(BM_LoginBytesCopy);
BENCHMARK(BM_Memcpy1MiB);
BENCHMARK(BM_Decode1MiBData);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // CPU time, because the machine is shared and wall time swings with its load.
  plix::TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double login = reporter.CpuTime("BM_LoginRoundTrip");
  const double copy = reporter.CpuTime("BM_LoginBytesCopy");
  const double decode = reporter.CpuTime("BM_Decode1MiBData");
  const double memcpy1 = reporter.CpuTime("BM_Memcpy1MiB");
  // CpuTime returns 0 for a benchmark that was filtered out or failed, so each figure is printed
  // only when its inputs ran.
  if (login > 0) {
    std::printf("login round trip: %.3f us (target < 2 us: %.2f of the budget)\n", login * 1e6, login * 1e6 / 2.0);
    if (copy > 0) std::printf("login round trip / copy of its bytes: %.1f\n", login / copy);
  }
  if (decode > 0 && memcpy1 > 0)
    std::printf("1 MiB data decode throughput / memcpy throughput: %.3f (target >= 0.5)\n", memcpy1 / decode);
  benchmark::Shutdown();
  return 0;
}
