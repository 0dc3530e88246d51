// Download of a 16 MiB file with the updater's settings (BulkPacketSize 40960,
// doBlockOnRequest) from the reference server on loopback, against the
// protocol's own floor measured in the same run: every block costs one
// exchange, and with BulkPacketSize set the send path pauses 1 ms after the
// request, so the floor per block is a measured 1 ms pause plus a raw TCP
// ping-pong of a read request and its one-block reply.
//
// Counters of BM_Download16MiB: per_block_us (the download's time per block),
// floor_us (the floor per block), above_floor_us (the difference; target at
// most 100) and ratio (per_block / floor).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_ping_pong.h"
#include "client/file_client.h"
#include "client/request.h"
#include "platform/clock.h"
#include "server/plix_server.h"
#include "transport/client_native.h"

namespace {

using namespace plix;
using TClock = std::chrono::steady_clock;

constexpr int32_t kFileSize = 16 << 20;
constexpr int32_t kBlocks = kFileSize / TCustomFileClient::kDefaultBlockSize;

// The server with the published file, and a request set up as the updater's.
struct TSetup {
  TSetup() {
    path = (std::filesystem::temp_directory_path() / ("plix_bench_download_" + std::to_string(::getpid()))).string();
    {
      std::ofstream out(path, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 131 + i / 977);
      for (int i = 0; i < kFileSize / int(chunk.size()); ++i) out << chunk;
    }
    server.Publish("ORDER_FILE", path);
    server.Start();
    request.SetClientEngine(&engine);
    request.ConnectProp().SetHost("127.0.0.1");
    request.ConnectProp().SetPort(server.Port());
    request.SetTimeOut(160);
    request.SetOptions({doBlockOnRequest, doResetPingOnResponse});
    request.SetBulkPacketSize(40960);
    request.SetConnected(true);

    // One read, with a hook that notes the packet sizes on the wire.
    {
      TFileClient client(request);
      client.OpenFile("ORDER_FILE", TCustomFileClient::kOpenReadShared);
      request.OnStream = [this](TObject*, bool send, TMemoryStream& source, std::unique_ptr<TMemoryStream>&) {
        (send ? requestBytes : replyBytes) = static_cast<size_t>(source.Size()) + 4;
      };
      std::vector<char> block(TCustomFileClient::kDefaultBlockSize);
      client.ReadBlock(block.data(), TCustomFileClient::kDefaultBlockSize);
      request.OnStream = nullptr;
    }
    dest.Reserve(kFileSize);
  }
  ~TSetup() {
    request.Notification(&engine, opRemove);
    std::filesystem::remove(path);
  }

  std::string path;
  TPlixServer server;
  TClientNative engine;
  TRequest request;
  TMemoryStream dest;
  size_t requestBytes = 0;
  size_t replyBytes = 0;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

// ---- the floor

using bench::TPingPong;

double SecondsSince(TClock::time_point start) {
  return std::chrono::duration<double>(TClock::now() - start).count();
}

// Mean seconds of the send path's 1 ms pause.
double MeasurePause(int count) {
  auto start = TClock::now();
  for (int i = 0; i < count; ++i) Sleep(1);
  return SecondsSince(start) / count;
}

// Mean seconds of one block's ping-pong.
double MeasurePingPong(int count) {
  TPingPong pp(Setup().requestBytes, Setup().replyBytes);
  for (int i = 0; i < 100; ++i) pp.RoundTrip();
  auto start = TClock::now();
  for (int i = 0; i < count; ++i) pp.RoundTrip();
  return SecondsSince(start) / count;
}

// ---- the benchmarks

// Arg: BulkPacketSize. 40960 is the updater's setting; 0 drops the send
// path's pause (and the floor drops it too), which shows the client's own
// cost per block on its own.
void BM_Download16MiB(benchmark::State& state) {
  TSetup& s = Setup();
  const uint32_t bulk = static_cast<uint32_t>(state.range(0));
  const double floor = (bulk ? MeasurePause(500) : 0.0) + MeasurePingPong(2000);
  s.request.SetBulkPacketSize(bulk);
  double seconds = 0;
  for (auto _ : state) {
    auto start = TClock::now();
    s.dest.SetSize(0);
    TFileClient client(s.request);
    client.OpenFile("ORDER_FILE", TCustomFileClient::kOpenReadShared);
    if (client.Download(s.dest, false) != kFileSize) {
      state.SkipWithError("short download");
      break;
    }
    seconds += SecondsSince(start);
  }
  s.request.SetBulkPacketSize(40960);
  const double perBlock = seconds / double(state.iterations()) / kBlocks;
  state.counters["per_block_us"] = perBlock * 1e6;
  state.counters["floor_us"] = floor * 1e6;
  state.counters["above_floor_us"] = (perBlock - floor) * 1e6;
  state.counters["ratio"] = perBlock / floor;
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_Download16MiB)->Arg(40960)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor's parts on their own.
void BM_Pause1ms(benchmark::State& state) {
  for (auto _ : state) Sleep(1);
}
BENCHMARK(BM_Pause1ms)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawPingPongOneBlock(benchmark::State& state) {
  TPingPong pp(Setup().requestBytes, Setup().replyBytes);
  for (auto _ : state) pp.RoundTrip();
  state.counters["request_bytes"] = double(Setup().requestBytes);
  state.counters["reply_bytes"] = double(Setup().replyBytes);
}
BENCHMARK(BM_RawPingPongOneBlock)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
