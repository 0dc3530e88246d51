// Engine round trip on loopback: the engine sends 100 bytes and reads the
// peer's 100-byte answer packet with its blocking read (WaitForReply), against
// a raw blocking-socket ping-pong of the same bytes in the same run. Prints
// the latency ratio at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "threads/single_session.h"
#include "transport/client_native.h"

namespace {

// The number of bytes in each request and each answer, on both the engine path and the raw path.
constexpr int kSize = 100;

// Returns false when the peer closes or recv fails, which lets the loops end or the benchmark skip
// instead of throwing.
bool RecvAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than a SIGPIPE.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Disables Nagle's algorithm so each 100-byte write leaves at once instead of waiting for an
// acknowledgement; the result of setsockopt is not checked.
void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A peer on 127.0.0.1 that answers every 100 bytes it receives with a
// 100-byte packet (length prefix 100 and 96 payload bytes), for one connection.
class EchoPeer {
 public:
  EchoPeer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the kernel for a free one, which getsockname then reads back.
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_fd_, 1);
    // Serve accepts a single connection, so each benchmark creates its own EchoPeer.
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoPeer() {
    // Shutting down the listening socket makes a pending accept fail, so join cannot hang when no
    // client ever connected.
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    NoDelay(fd);
    uint8_t in[kSize], out[kSize] = {};
    // The first byte is 100 and the rest are zero, which gives a length prefix of 100 with the low
    // byte first.
    out[0] = kSize;  // the answer is one packet of kSize bytes
    // Answers until the client closes or an I/O call fails.
    while (RecvAll(fd, in, kSize) && SendAll(fd, out, kSize)) {
    }
    close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The owning request, reduced to what the engine needs: every payload
// answers the exchange in progress.
class BenchRequest : public plix::TObject, public plix::TEngineRequest {
 public:
  bool IsUnBound() const override { return false; }
  int32_t GetTimeOut() const override { return 10; }
  plix::TThreadedWork* GetWorkDispatcher() override { return &dispatcher_; }
  plix::TWaitThread& GetWaiter() override { return waiter_; }
  // A disconnection signals the waiter in the same way a reply does.
  void DoDisconnected() override { waiter_.Signal(); }
  void SetConnected(bool) override {}
  const plix::TOnReceiveUnboundData& GetOnReceiveUnboundData() const override { return unbound_; }
  plix::TObject* GetSender() override { return this; }
  // Every incoming payload is taken as the reply: the target object is deleted here and the waiter
  // is signalled.
  void ProcessIncomingStream(plix::TPlixThread*, const plix::Variant&, plix::TObject* target) override {
    delete target;
    waiter_.Signal();
  }

 private:
  plix::TSingleSession dispatcher_;
  plix::TWaitThread waiter_;
  plix::TOnReceiveUnboundData unbound_;
};

void BM_EngineRoundTrip(benchmark::State& state) {
  EchoPeer peer;
  plix::TClientNative engine;
  BenchRequest request;
  engine.SetRequest(&request);
  if (!engine.Connect("127.0.0.1", peer.Port())) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::vector<uint8_t> ask(kSize, 7);
  for (auto _ : state) {
    // Called each iteration before the send, so the read is set up before the answer can arrive.
    engine.PrepareBlockingRead();
    engine.SendBuffer(ask.data(), kSize);
    // Any result other than wrSignaled marks the run as failed and stops the loop.
    if (engine.WaitForReply() != plix::wrSignaled) {
      state.SkipWithError("no reply");
      break;
    }
  }
  // Locals are destroyed in reverse order, request before engine, so the engine is detached from
  // the request before the request goes away.
  engine.Disconnect();
  engine.SetRequest(nullptr);
}
// Real time is used because the iteration is mostly spent blocked in the kernel; this also appends
// /real_time to the name that main looks up.
BENCHMARK(BM_EngineRoundTrip)->UseRealTime();

void BM_RawPingPong(benchmark::State& state) {
  EchoPeer peer;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(peer.Port()));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
    close(fd);
    return;
  }
  NoDelay(fd);
  std::vector<uint8_t> ask(kSize, 7), answer(kSize);
  for (auto _ : state) {
    if (!SendAll(fd, ask.data(), kSize) || !RecvAll(fd, answer.data(), kSize)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  close(fd);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plix::TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names carry the /real_time suffix that UseRealTime adds.
  const double engine = reporter.RealTime("BM_EngineRoundTrip/real_time");
  const double raw = reporter.RealTime("BM_RawPingPong/real_time");
  if (engine > 0 && raw > 0)
    std::printf("engine round trip latency / raw ping-pong latency: %.2f (target <= 1.5)\n", engine / raw);
  benchmark::Shutdown();
  return 0;
}
