// ExecuteBO round trip against the reference server on loopback, compared
// with a raw TCP ping-pong of the same packet sizes measured in the same run.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_ping_pong.h"
#include "bench/ratio_reporter.h"
#include "client/request.h"
#include "message/m_list.h"
#include "message/plix_params.h"
#include "server/plix_server.h"
#include "transport/client_native.h"

namespace {

using namespace plix;

// The server, and one request per BulkPacketSize, connected on first use.
struct TSetup {
  TSetup() {
    server.EditConfig([](TServerConfig& c) { c.Record = false; });  // a long-running server keeps nothing
    server.Start();
    for (uint32_t bulk : {0u, 40960u}) {
      auto& s = sessions[bulk];
      s.engine = std::make_unique<TClientNative>();
      s.request = std::make_unique<TRequest>();
      s.request->SetClientEngine(s.engine.get());
      s.request->SetBulkPacketSize(bulk);
      s.request->ConnectProp().SetHost("127.0.0.1");
      s.request->ConnectProp().SetPort(server.Port());
      s.request->SetConnected(true);
    }
    // One call with a hook that notes the packet sizes on the wire.
    TRequest& r = *sessions[0].request;
    r.OnStream = [this](TObject*, bool send, TMemoryStream& source, std::unique_ptr<TMemoryStream>&) {
      (send ? requestBytes : replyBytes) = static_cast<size_t>(source.Size()) + 4;
    };
    TPlixParams out;
    if (!r.ExecuteBO("Get_ClientVersion", nullptr, &out)) throw std::runtime_error(r.LastError());
    r.OnStream = nullptr;
  }
  ~TSetup() {
    for (auto& [bulk, s] : sessions) s.request->Notification(s.engine.get(), opRemove);
  }

  struct TSession {
    std::unique_ptr<TClientNative> engine;
    std::unique_ptr<TRequest> request;
  };
  TPlixServer server;
  std::map<uint32_t, TSession> sessions;
  size_t requestBytes = 0;
  size_t replyBytes = 0;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

void BM_ExecuteBO(benchmark::State& state) {
  TRequest& r = *Setup().sessions[static_cast<uint32_t>(state.range(0))].request;
  TPlixParams out;
  for (auto _ : state) {
    if (!r.ExecuteBO("Get_ClientVersion", nullptr, &out)) {
      state.SkipWithError(r.LastError().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.Count());
  }
}
BENCHMARK(BM_ExecuteBO)->Arg(0)->Arg(40960)->UseRealTime();

// ---- the baseline: a blocking TCP ping-pong of the same sizes

using bench::ExactIo;
using bench::NoDelay;

void BM_RawPingPong(benchmark::State& state) {
  bench::TPingPong pingPong(Setup().requestBytes, Setup().replyBytes);
  for (auto _ : state) pingPong.RoundTrip();
  state.counters["request_bytes"] = static_cast<double>(Setup().requestBytes);
  state.counters["reply_bytes"] = static_cast<double>(Setup().replyBytes);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// A second reference: the same request bytes sent to the reference server
// over a plain blocking socket, so that the server's own share of the round
// trip shows.
void BM_RawClientToServer(benchmark::State& state) {
  TSetup& setup = Setup();
  TmList call;
  call.AddInteger("ID", 1);
  call.AddString("TYPE", "BOEXEC");
  call.AddString("BONAME", "Get_ClientVersion");
  TMemoryStream packet;
  packet.WriteInt32(0);
  call.SaveToStream(packet);
  const int32_t size = static_cast<int32_t>(packet.Size());
  std::memcpy(packet.Memory(), &size, 4);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(setup.server.Port());
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  NoDelay(fd);
  std::vector<char> reply(setup.replyBytes);
  for (auto _ : state) {
    ExactIo(fd, packet.Memory(), static_cast<size_t>(size), true);
    ExactIo(fd, reply.data(), reply.size(), false);
  }
  close(fd);
}
BENCHMARK(BM_RawClientToServer)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plix::TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double raw = reporter.RealTime("BM_RawPingPong");
  const double bo0 = reporter.RealTime("BM_ExecuteBO/0");
  const double bo40960 = reporter.RealTime("BM_ExecuteBO/40960");
  const double server = reporter.RealTime("BM_RawClientToServer");
  if (raw > 0) {
    std::printf("ExecuteBO (BulkPacketSize 0) / raw TCP ping-pong: %.2f (target <= 1.5)\n", bo0 / raw);
    std::printf("ExecuteBO (BulkPacketSize 40960) / raw TCP ping-pong: %.2f\n", bo40960 / raw);
  }
  if (server > 0) std::printf("ExecuteBO (BulkPacketSize 0) / raw client to the same server: %.2f\n", bo0 / server);
  benchmark::Shutdown();
  return 0;
}
