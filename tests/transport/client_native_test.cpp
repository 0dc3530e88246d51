/*
 * Exercises TClientNative over a real loopback TCP connection, with TFakeRequest in the place of
 * the object that owns the engine. The fake counts disconnect reports and disconnect requests, and
 * it stores each delivered payload with the thread and the read that handled it. It signals its
 * waiter on every payload and every disconnect, and that signal is what ends WaitForReply.
 * TTracingNative wraps DataReceived to number the reads, so a test can tell a payload handled
 * inside a blocking read from one handled by a read event pumped through DispatchOneMessage. The
 * tests cover connecting, timeouts, socket errors, partial sends, blocking and evented reads, peer
 * close and raw unbound delivery.
 */
#include "transport/client_native.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "platform/event_loop.h"
#include "threads/single_session.h"

namespace plix {
namespace {

using testing::CloseFd;
using testing::Packet;
using testing::RecvAll;
using testing::SendAll;
using testing::TLoopbackListener;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Pumps the calling thread's queue until done() or about 5 seconds.
bool PumpUntil(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (Clock::now() > until) return false;
    // When no message was dispatched, the loop sleeps 1 ms instead of spinning.
    if (!DispatchOneMessage()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The most a TCP socket's send buffer may grow to; more than that cannot be
// taken by the sender's side alone.
size_t MaxSendBuffer() {
  size_t low = 0, initial = 0, max = 4 << 20;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    // The third tcp_wmem field is the largest send buffer; a missing file or a failed read keeps 4
    // MiB.
    if (std::fscanf(f, "%zu %zu %zu", &low, &initial, &max) != 3) max = 4 << 20;
    std::fclose(f);
  }
  // At least 1 MiB is returned, whatever the system reports.
  return std::max<size_t>(max, 1 << 20);
}

// An engine that notes whether a payload is handled inside one of its reads.
class TTracingNative : public TClientNative {
 public:
  void DataReceived(void* Buffer, int32_t Count) override {
    ++reads;
    // inRead is true only while the base class handles this read, and reads numbers the reads from
    // 1, so 0 can stand for outside a read.
    inRead = true;
    TClientNative::DataReceived(Buffer, Count);
    inRead = false;
  }
  int reads = 0;
  bool inRead = false;
};

// The owning request, reduced to what the engine talks to.
class TFakeRequest : public TObject, public TEngineRequest {
 public:
  // Registers itself with the engine on construction and unregisters on destruction, so the engine
  // is not left pointing at a destroyed request.
  explicit TFakeRequest(TTracingNative& engine) : engine_(engine) { engine_.SetRequest(this); }
  ~TFakeRequest() override { engine_.SetRequest(nullptr); }

  bool IsUnBound() const override { return unbound; }
  int32_t GetTimeOut() const override { return timeOut; }
  TThreadedWork* GetWorkDispatcher() override { return &dispatcher; }
  TWaitThread& GetWaiter() override { return waiter; }
  void DoDisconnected() override {
    ++disconnects;
    waiter.Signal();
  }
  void SetConnected(bool Value) override {
    // Only a request to disconnect is acted on: it is counted, and it closes the engine if the
    // engine is still connected.
    if (Value) return;
    ++disconnectRequests;
    if (engine_.IsConnected()) engine_.Disconnect();
  }
  const TOnReceiveUnboundData& GetOnReceiveUnboundData() const override { return onUnbound; }
  TObject* GetSender() override { return this; }
  void ProcessIncomingStream(TPlixThread*, const Variant&, TObject* target) override {
    // Takes ownership of the incoming stream and frees it on return; a target that is not a
    // TMemoryStream makes dynamic_cast throw std::bad_cast.
    std::unique_ptr<TObject> owned(target);
    auto& s = dynamic_cast<TMemoryStream&>(*target);
    payloads.emplace_back(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
    threads.push_back(std::this_thread::get_id());
    readIndex.push_back(engine_.inRead ? engine_.reads : 0);
    waiter.Signal();  // every payload answers the exchange in progress
  }

  bool unbound = false;
  int32_t timeOut = 5;
  TSingleSession dispatcher;
  TWaitThread waiter;
  TOnReceiveUnboundData onUnbound;
  std::vector<std::string> payloads;
  std::vector<std::thread::id> threads;
  std::vector<int> readIndex;  // which read handled it (0: outside a read)
  int disconnects = 0;
  int disconnectRequests = 0;

 private:
  TTracingNative& engine_;
};

struct Connection {
  TLoopbackListener listener;
  TTracingNative engine;
  // request is declared after engine, so it is built after the engine and destroyed before it, and
  // it unregisters while the engine still exists.
  TFakeRequest request{engine};
  int peer = -1;

  explicit Connection(int rcvbuf = 0) : listener(rcvbuf) {}
  ~Connection() { CloseFd(peer); }
  void Open() {
    ASSERT_TRUE(engine.Connect("127.0.0.1", listener.Port()));
    peer = listener.Accept();
    ASSERT_GE(peer, 0);
  }
  void Send(const std::vector<uint8_t>& bytes) { SendAll(peer, bytes.data(), bytes.size()); }
};

TEST(ClientNativeTest, ConnectsByNumberOrByName) {
  struct Case {
    std::string host;
    bool numeric;
  } cases[] = {{"127.0.0.1", true}, {"localhost", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Connection k;
    ASSERT_TRUE(k.engine.Connect(c.host, k.listener.Port()));
    EXPECT_TRUE(k.engine.IsConnected());
    // A numeric host is kept as the address and a name is kept as the host, with the other field
    // left empty.
    EXPECT_EQ(k.engine.GetSocket()->Address(), c.numeric ? c.host : "");
    EXPECT_EQ(k.engine.GetSocket()->Host(), c.numeric ? "" : c.host);

    // Connecting again throws the open connection away first.
    ASSERT_TRUE(k.engine.Connect(c.host, k.listener.Port()));
    EXPECT_EQ(k.request.disconnects, 1);
    EXPECT_TRUE(k.engine.IsConnected());

    k.engine.Disconnect();
    EXPECT_FALSE(k.engine.IsConnected());
    EXPECT_EQ(k.request.disconnects, 2);  // reported while Disconnect ran
  }
}

TEST(ClientNativeTest, RefusedConnectionFailsAfterTheTimeOut) {
  TTracingNative engine;
  TFakeRequest request(engine);
  request.timeOut = 1;
  const auto start = Clock::now();
  EXPECT_FALSE(engine.Connect("127.0.0.1", TLoopbackListener::UnusedPort()));
  // 0.9 s allows timing slack around the 1-second timeout.
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_FALSE(engine.IsConnected());
  EXPECT_EQ(request.disconnectRequests, 1);  // the socket error went to SetConnected(false)
  EXPECT_EQ(request.disconnects, 0);
}

TEST(ClientNativeTest, SocketErrorsOtherThanWouldBlockDisconnect) {
  Connection k;
  k.Open();
  int code = TClientNative::kWouldBlock;
  // The error handler clears the code it is given; would-block leaves the connection open and asks
  // for no disconnect.
  k.engine.GetSocket()->OnError(*k.engine.GetSocket(), code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(k.engine.IsConnected());
  EXPECT_EQ(k.request.disconnectRequests, 0);

  code = 10054;
  // Any other code is also cleared but leads to SetConnected(false), which disconnects and reports
  // the disconnect once.
  k.engine.GetSocket()->OnError(*k.engine.GetSocket(), code);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(k.engine.IsConnected());
  EXPECT_EQ(k.request.disconnectRequests, 1);
  EXPECT_EQ(k.request.disconnects, 1);
}

TEST(ClientNativeTest, PartialSendsContinueUntilEverythingIsSent) {
  Connection k(4096);
  k.Open();
  // Twice the largest send buffer cannot fit in the sender's own buffer, so SendBuffer has to wait
  // for the peer.
  std::vector<uint8_t> data(2 * MaxSendBuffer());
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 4096);

  // The peer reads nothing for a while: the sender fills every buffer on the
  // way and must keep going with what the socket did not take.
  std::atomic<bool> peerReading{false};
  std::vector<uint8_t> got(data.size());
  bool received = false;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peerReading = true;
    received = RecvAll(k.peer, got.data(), got.size());
  });
  k.engine.SendBuffer(data.data(), static_cast<int32_t>(data.size()));
  // Read right after SendBuffer returns: true shows the send was still running when the peer began
  // reading 300 ms later.
  const bool returnedAfterPeerRead = peerReading;
  peer.join();
  EXPECT_TRUE(returnedAfterPeerRead);
  ASSERT_TRUE(received);
  EXPECT_TRUE(got == data);
}

TEST(ClientNativeTest, BlockingReadTimesOutWithCodeOne) {
  Connection k;
  k.Open();
  k.request.timeOut = 1;
  const auto start = Clock::now();
  // With timeOut 1 and no data, WaitForReply gives wrTimeout after about a second and leaves the
  // connection up.
  EXPECT_EQ(k.engine.WaitForReply(), wrTimeout);
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_FALSE(k.request.waiter.Waiting());
  EXPECT_TRUE(k.engine.IsConnected());
  EXPECT_TRUE(static_cast<bool>(k.engine.GetSocket()->OnRead));  // bound again
}

TEST(ClientNativeTest, BlockingReadThenReadEventsDeliverPayloadsInOrder) {
  Connection k;
  k.Open();
  const auto self = std::this_thread::get_id();

  // A blocking exchange: the peer answers the request with two packets in one
  // write; both are handled on this thread, inside the one read.
  std::thread peer([&] {
    // The request is 7 bytes: Packet("ask") is 3 payload bytes plus the 4-byte prefix.
    char request[7];
    if (RecvAll(k.peer, request, sizeof request)) {
      auto two = Packet("reply-1");
      auto second = Packet("reply-2");
      two.insert(two.end(), second.begin(), second.end());
      k.Send(two);
    }
  });
  k.engine.PrepareBlockingRead();
  const auto request = Packet("ask");
  k.engine.SendBuffer(request.data(), static_cast<int32_t>(request.size()));
  EXPECT_EQ(k.engine.WaitForReply(), wrSignaled);
  peer.join();
  ASSERT_EQ(k.request.payloads, (std::vector<std::string>{"reply-1", "reply-2"}));
  // Equal non-zero indexes show that both replies were handled inside the same DataReceived call.
  EXPECT_EQ(k.request.readIndex[0], k.request.readIndex[1]);
  EXPECT_NE(k.request.readIndex[0], 0);

  // Later payloads come through the read event while the thread pumps.
  k.Send(Packet("pushed"));
  ASSERT_TRUE(PumpUntil([&] { return k.request.payloads.size() == 3; }));
  EXPECT_EQ(k.request.payloads[2], "pushed");
  // Every payload, blocking or evented, was handled on the test thread.
  for (std::thread::id t : k.request.threads) EXPECT_EQ(t, self);
}

TEST(ClientNativeTest, PeerCloseEndsABlockingReadPromptly) {
  Connection k;
  k.Open();
  // With a 60-second timeout, a return within 30 seconds can only come from the peer closing.
  k.request.timeOut = 60;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseFd(k.peer);
    k.peer = -1;
  });
  const auto start = Clock::now();
  const int8_t code = k.engine.WaitForReply();
  peer.join();
  EXPECT_LT(SecondsSince(start), 30.0);
  EXPECT_EQ(code, wrSignaled);  // the loss was handled, which signals the waiter
  EXPECT_FALSE(k.engine.IsConnected());
  EXPECT_EQ(k.request.disconnects, 1);
  EXPECT_TRUE(k.request.payloads.empty());

  k.engine.SendBuffer("late", 4);  // returns at once on a closed connection
}

TEST(ClientNativeTest, UnboundModeDeliversRawBytes) {
  Connection k;
  k.request.unbound = true;
  std::string raw;
  TObject* sender = nullptr;
  k.request.onUnbound = [&](TObject* Sender, void* aData, int32_t aSize) {
    sender = Sender;
    raw.append(static_cast<const char*>(aData), static_cast<size_t>(aSize));
  };
  k.Open();
  const auto packet = Packet("not cut");
  k.Send(packet);
  ASSERT_TRUE(PumpUntil([&] { return raw.size() == packet.size(); }));
  // The bytes arrive with their length prefix still on, not cut into packets.
  EXPECT_EQ(raw, std::string(packet.begin(), packet.end()));
  // The sender is what GetSender returns, which is the request itself.
  EXPECT_EQ(sender, &k.request);
  EXPECT_TRUE(k.request.payloads.empty());
}

TEST(ClientNativeTest, PayloadWithoutRequestIsDropped) {
  TClientNative engine;
  auto packet = Packet("nobody listens");
  engine.DataReceived(packet.data(), static_cast<int32_t>(packet.size()));
  // With no request attached, the payload is dropped and the reader is left ready for the next
  // packet.
  EXPECT_FALSE(engine.Reader().IsStopped());
  EXPECT_EQ(engine.Reader().GetExpected(), 0);
}

}  // namespace
}  // namespace plix
