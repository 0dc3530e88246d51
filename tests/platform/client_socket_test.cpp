/*
 * Exercises TClientSocket against a real loopback listener, checking that connect, error, read and
 * disconnect events are delivered only when the owning thread pumps its message loop. TListener
 * supplies an ephemeral port and the server end, TEventLog records each event as text, and
 * TConnectedPair combines them into an already-connected client whose log starts empty. Most tests
 * drive the loop with PumpUntil and end by checking that no message remains queued.
 */
#include "platform/client_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"

namespace plix {
namespace {

using namespace std::chrono_literals;

// Dispatches one message at a time until done() holds, sleeping 1ms only when the queue is empty;
// after five seconds it returns false, so a missing event fails the test instead of hanging it.
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!DispatchOneMessage()) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A loopback listener on an ephemeral port; Accept hands out the server side.
class TListener {
 public:
  TListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialising leaves sin_port at 0, so bind picks a free port, which getsockname then
    // reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
  }
  ~TListener() {
    if (fd_ >= 0) close(fd_);
  }
  int Port() const { return port_; }
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Frees the port: nothing listens there any more.
  void Stop() {
    close(fd_);
    // Setting -1 keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Records the socket's events in order.
struct TEventLog {
  explicit TEventLog(TClientSocket& s, bool clearErrors = true) {
    s.OnConnect = [this](TClientSocket&) { events.push_back("connect"); };
    s.OnDisconnect = [this](TClientSocket&) { events.push_back("disconnect"); };
    // The code is passed by reference; left nonzero, the socket raises it as ESocketError (see
    // AnUnclearedErrorCodeIsRaised), so clearing it is the default.
    s.OnError = [this, clearErrors](TClientSocket&, int& code) {
      events.push_back("error " + std::to_string(code));
      if (clearErrors) code = 0;
    };
  }
  std::vector<std::string> events;
};

// A connected client (pumped until its connect event) and its server side.
struct TConnectedPair {
  // Members are built in declaration order, so listener has its port before the client is
  // configured and log is attached before SetActive; the accept follows only once pumping has
  // delivered the connect.
  TConnectedPair() : log(client) {
    client.SetAddress("127.0.0.1");
    client.SetPort(listener.Port());
    client.SetActive(true);
    EXPECT_TRUE(PumpUntil([&] { return client.Active(); }));
    server = listener.Accept();
    // Dropping the connect event lets each test see only what happens afterwards.
    log.events.clear();
  }
  ~TConnectedPair() {
    if (server >= 0) close(server);
  }
  TListener listener;
  TClientSocket client;
  TEventLog log;
  int server = -1;
};

TEST(ClientSocketTest, ConnectsByNumberOrNameOnlyWhilePumping) {
  for (bool byName : {false, true}) {
    SCOPED_TRACE(byName ? "by name" : "by number");
    TListener listener;
    TClientSocket client;
    TEventLog log(client);
    if (byName) {
      client.SetHost("localhost");
    } else {
      client.SetAddress("127.0.0.1");
    }
    client.SetPort(listener.Port());
    client.SetActive(true);
    // The sleep gives the kernel time to finish connecting, showing that Active stays false until
    // the connect event is pumped.
    std::this_thread::sleep_for(20ms);  // the kernel has connected by now
    EXPECT_FALSE(client.Active());
    EXPECT_TRUE(log.events.empty()) << "events run only while the owner pumps";
    ASSERT_TRUE(PumpUntil([&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events, std::vector<std::string>{"connect"});
    EXPECT_TRUE(client.Active());

    // Closing fires the disconnect event once, synchronously.
    client.SetActive(false);
    // A second close must not fire another disconnect.
    client.SetActive(false);
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "disconnect"}));
  }
}

TEST(ClientSocketTest, FailedConnectsReportTheirCodeThroughOnError) {
  int refusedPort;
  {
    // The listener closes at the end of this scope, leaving a port where connects are refused.
    TListener gone;
    refusedPort = gone.Port();
  }
  struct TCase {
    const char* address;
    const char* host;
    int port;
    int code;
  } cases[] = {
      {"127.0.0.1", "", refusedPort, 10061},
      {"10.0.0.1a", "", refusedPort, 11001},  // not a numeric address
      {"", "no-such-host.invalid", 80, 11001},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.address) + c.host);
    TClientSocket client;
    TEventLog log(client);
    client.SetAddress(c.address);
    client.SetHost(c.host);
    client.SetPort(c.port);
    client.SetActive(true);  // raises nothing itself
    EXPECT_TRUE(log.events.empty());
    ASSERT_TRUE(PumpUntil([&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events, std::vector<std::string>{"error " + std::to_string(c.code)});
    EXPECT_FALSE(client.Active());
    // The failure leaves no further message queued.
    EXPECT_FALSE(DispatchOneMessage());
  }
}

TEST(ClientSocketTest, AnUnclearedErrorCodeIsRaised) {
  int refusedPort;
  {
    TListener gone;
    refusedPort = gone.Port();
  }
  int raised = 0;
  // The handler receives each exception that escaped a dispatched event; rethrowing it is the way
  // to read the ESocketError code.
  SetUncaughtExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const ESocketError& error) {
      raised = error.ErrorCode();
    }
  });
  TClientSocket client;
  TEventLog log(client, /*clearErrors=*/false);
  client.SetAddress("127.0.0.1");
  client.SetPort(refusedPort);
  client.SetActive(true);
  EXPECT_TRUE(PumpUntil([&] { return raised != 0; }));
  EXPECT_EQ(raised, 10061);
  // Restoring the default keeps this handler, which captures locals of this test, from outliving
  // it.
  SetUncaughtExceptionHandler(nullptr);
}

TEST(ClientSocketTest, ReceiveAndSendNeverBlock) {
  TConnectedPair pair;
  char buf[16];
  EXPECT_EQ(pair.client.ReceiveBuf(buf, sizeof buf), -1) << "nothing is waiting";

  // The server never reads: the send buffer fills up, the sends accept less
  // and less, and at last nothing (would block).
  std::vector<char> chunk(256 * 1024, 'x');
  int last = 0;
  // The cap of 1000 sends bounds the loop if the buffer never fills; each send must take some
  // bytes or return -1, never 0 or block.
  for (int i = 0; i < 1000 && last != -1; ++i) {
    last = pair.client.SendBuf(chunk.data(), static_cast<int>(chunk.size()));
    ASSERT_TRUE(last == -1 || last > 0) << last;
  }
  EXPECT_EQ(last, -1);
  EXPECT_TRUE(pair.client.Active());
  EXPECT_TRUE(pair.log.events.empty());
}

TEST(ClientSocketTest, ReceiveBufNoticesTheOrderlyCloseOfThePeer) {
  TConnectedPair pair;
  ASSERT_EQ(write(pair.server, "ab", 2), 2);
  close(pair.server);
  pair.server = -1;
  EXPECT_TRUE(pair.client.WaitReadable(5000));
  char buf[16];
  // The two written bytes arrive first; only the next read sees the close, returns 0 and fires
  // disconnect.
  EXPECT_EQ(pair.client.ReceiveBuf(buf, sizeof buf), 2);
  EXPECT_EQ(pair.client.ReceiveBuf(buf, sizeof buf), 0);
  EXPECT_FALSE(pair.client.Active());
  EXPECT_EQ(pair.log.events, std::vector<std::string>{"disconnect"});
  EXPECT_EQ(pair.client.ReceiveBuf(buf, sizeof buf), 0) << "not connected";
  EXPECT_EQ(pair.client.SendBuf("x", 1), 0);
  EXPECT_EQ(pair.log.events.size(), 1u);
}

TEST(ClientSocketTest, AResetIsAnErrorFollowedByTheDisconnect) {
  TConnectedPair pair;
  linger hard{1, 0};
  // A zero-second linger makes close send a reset instead of an orderly shutdown.
  setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(pair.server);  // sends a reset
  pair.server = -1;
  EXPECT_TRUE(pair.client.WaitReadable(5000));
  bool activeDuringError = false;
  // Set after the pair is built, this replaces the log's handler and also records whether the
  // socket was still active when the error fired.
  pair.client.OnError = [&](TClientSocket& s, int& code) {
    activeDuringError = s.Active();
    pair.log.events.push_back("error " + std::to_string(code));
    code = 0;
  };
  char buf[16];
  EXPECT_EQ(pair.client.ReceiveBuf(buf, sizeof buf), 0);
  // The reset gives the error first, then the disconnect, while ReceiveBuf returns 0.
  EXPECT_EQ(pair.log.events, (std::vector<std::string>{"error 10054", "disconnect"}));
  EXPECT_TRUE(activeDuringError);
  EXPECT_FALSE(pair.client.Active());
}

TEST(ClientSocketTest, ReadEventRepeatsWhileDataRemainsAndStopsWhenDetached) {
  TConnectedPair pair;
  std::string received;
  int reads = 0;
  pair.client.OnRead = [&](TClientSocket& s) {
    ++reads;
    char c;
    // Reading one byte per event needs five events for five bytes, showing the read event repeats
    // while data remains.
    if (s.ReceiveBuf(&c, 1) == 1) received += c;
  };
  ASSERT_EQ(write(pair.server, "hello", 5), 5);
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 5; }));
  EXPECT_EQ(received, "hello");
  EXPECT_EQ(reads, 5);
  EXPECT_FALSE(DispatchOneMessage());

  // A detached read handler raises nothing; the data waits for a reader.
  auto handler = pair.client.OnRead;
  // With no read handler DispatchOneMessage finds nothing to run; restoring the handler lets
  // pumping deliver the waiting byte.
  pair.client.OnRead = nullptr;
  ASSERT_EQ(write(pair.server, "!", 1), 1);
  EXPECT_TRUE(pair.client.WaitReadable(5000));
  EXPECT_FALSE(DispatchOneMessage());
  pair.client.OnRead = handler;
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 6; }));
}

TEST(ClientSocketTest, TheEventPathNoticesThePeerClosing) {
  for (bool handlerReads : {true, false}) {
    SCOPED_TRACE(handlerReads ? "handler reads" : "handler ignores the data");
    TConnectedPair pair;
    std::string received;
    pair.client.OnRead = [&](TClientSocket& s) {
      char buf[64];
      // The ignoring handler never calls ReceiveBuf, so the close must be noticed without any read
      // returning 0.
      if (!handlerReads) return;
      int n = s.ReceiveBuf(buf, sizeof buf);
      if (n > 0) received.append(buf, n);
    };
    if (handlerReads) {
      ASSERT_EQ(write(pair.server, "bye", 3), 3);
    }
    close(pair.server);
    pair.server = -1;
    ASSERT_TRUE(PumpUntil([&] { return !pair.client.Active(); }));
    EXPECT_EQ(received, handlerReads ? "bye" : "");
    EXPECT_EQ(pair.log.events, std::vector<std::string>{"disconnect"});
    EXPECT_FALSE(DispatchOneMessage());
  }
}

TEST(ClientSocketTest, EventsOfASocketOwnedByAnotherThreadRunThere) {
  TListener listener;
  std::thread::id connectedOn;
  std::thread owner([&] {
    TClientSocket client;
    client.OnConnect = [&](TClientSocket&) {
      connectedOn = std::this_thread::get_id();
      // Quitting the owner's loop by id lets RunMessageLoop return and the thread end.
      QuitMessageLoop(std::this_thread::get_id());
    };
    client.SetAddress("127.0.0.1");
    client.SetPort(listener.Port());
    client.SetActive(true);
    RunMessageLoop();  // sleeps in poll until the connect event
  });
  // Taken before join, because a joined std::thread no longer reports its id.
  const auto ownerId = owner.get_id();
  owner.join();
  EXPECT_EQ(connectedOn, ownerId);
}

}  // namespace
}  // namespace plix
