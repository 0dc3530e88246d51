// Connecting, logging in and exchanging requests with the reference server,
// in both waiting styles.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "message/plix_exception.h"
#include "message/plix_params.h"
#include "platform/error_box.h"
#include "platform/exception.h"
#include "request_fixture.h"

namespace plix::test {
namespace {

// Each test runs once per TWaitStyle, with a fixture built for that style.
class RequestExchange : public ::testing::TestWithParam<TWaitStyle> {
 protected:
  RequestExchange() : f(GetParam()) {}
  TRequestFixture f;
};

INSTANTIATE_TEST_SUITE_P(Styles, RequestExchange, ::testing::Values(TWaitStyle::kBlocking, TWaitStyle::kPumping),
                         [](const auto& info) { return WaitStyleName(info.param); });

// Collects error boxes for the lifetime of a test.
struct TBoxes {
  // The recording backend holds this, and the destructor resets the backend, so the lambda never
  // outlives the object.
  TBoxes() {
    SetErrorBoxBackend([this](const std::string& text) { shown.push_back(text); });
  }
  ~TBoxes() { SetErrorBoxBackend(nullptr); }
  std::vector<std::string> shown;
};

// These are the keys of a login message without optional settings, in the order they are sent.
const std::vector<std::string> kPlainLoginKeys = {"ID",      "TYPE",          "USERNAME", "PASSWORD",
                                                  "GROUP",   "APPNAME",       "DATABASENAME"};

TEST_P(RequestExchange, LoginMessageAndIdsAcrossConnects) {
  // The session parameters from the server config come back in the login reply and are kept in
  // SessionData.
  f.server.EditConfig([](TServerConfig& c) { c.SessionParams = {{"SESSION", Variant("s1")}}; });
  int connected = 0;
  f.request.OnConnected = [&](TObject*) { ++connected; };
  f.request.ConnectProp().SetUserName("user");
  f.request.ConnectProp().SetPassword("pw");
  f.Connect();
  ASSERT_TRUE(f.request.Connected());
  EXPECT_EQ(connected, 1);
  // LoginState is 2 after a successful login and 0 after a refused one.
  EXPECT_EQ(f.request.LoginState(), 2);

  auto received = f.server.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Names(), kPlainLoginKeys);
  // The first message on a connection carries ID 1.
  EXPECT_EQ(received[0].Id(), 1);
  EXPECT_EQ(received[0].GetString("TYPE"), "LOGIN");
  EXPECT_EQ(received[0].GetString("USERNAME"), "user");
  EXPECT_EQ(received[0].GetString("PASSWORD"), "pw");

  // What the reply carried is kept.
  EXPECT_EQ(f.request.ConnectProp().Banner(), "Plix development server");
  EXPECT_EQ(f.request.DateFormat(), "yyyy-MM-dd");
  EXPECT_EQ(f.request.LocalAddr(), "127.0.0.1");
  EXPECT_NE(f.request.Hash(), 0);
  EXPECT_EQ(f.request.SessionData().ParamValue("SESSION", Variant()).ToString(), "s1");

  TPlixParams out;
  ASSERT_TRUE(f.request.ExecuteBO("Get_ClientVersion", nullptr, &out));
  // Disconnecting keeps SessionData, which the next login sends back under DATA.
  f.request.SetConnected(false);
  EXPECT_FALSE(f.request.Connected());

  // Every optional key, and the session data sent back.
  f.request.ConnectProp().SetParams({"P=1"});
  TPlixLinkOption link;
  link.SetLinkType(ntSubLink);
  link.SetUseDB(false);
  f.request.SetLinkOption(link);
  f.request.ServerLock().SetLockID("A1");
  f.server.ClearReceived();
  f.Connect();
  EXPECT_EQ(connected, 2);
  received = f.server.Received();
  ASSERT_EQ(received.size(), 1u);
  const TRecordedMessage& login = received[0];
  EXPECT_EQ(login.Names(), (std::vector<std::string>{"ID", "TYPE", "PARAMS", "DATA", "USERNAME", "PASSWORD", "GROUP",
                                                     "APPNAME", "DATABASENAME", "MAINLINK", "USEDB", "LOCKID"}));
  EXPECT_EQ(login.Id(), 3);  // login 1, call 2, login 3
  // Each PARAMS line ends with CRLF.
  EXPECT_EQ(login.GetString("PARAMS"), "P=1\r\n");
  // ntSubLink is sent as MAINLINK false. The default of true makes a missing key fail the check.
  EXPECT_FALSE(login.GetBoolean("MAINLINK", true));
  EXPECT_FALSE(login.GetBoolean("USEDB", true));
  EXPECT_EQ(login.GetString("LOCKID"), "A1");
  TPlixParams sent;
  login.LoadParams("DATA", sent);
  EXPECT_EQ(sent.ParamValue("SESSION", Variant()).ToString(), "s1");
}

TEST_P(RequestExchange, RefusedLogin) {
  // A refused login raises a PlixException whose message nests the server's error code, request ID
  // and text.
  f.server.SetRefuseLogin(true);
  int connected = 0, disconnected = 0;
  f.request.OnConnected = [&](TObject*) { ++connected; };
  f.request.OnDisconnected = [&](TObject*) { ++disconnected; };
  try {
    f.Connect();
    FAIL() << "the refused login raised nothing";
  } catch (const PlixException& e) {
    EXPECT_EQ(e.Message(),
              "ErrorCode: 1,  MessageCode:1\r\nServerError:Login refused\r\n (SetConencted-Failed to login server)");
  }
  EXPECT_EQ(connected, 0);
  // OnDisconnected fires once even though OnConnected never fired.
  EXPECT_EQ(disconnected, 1);
  EXPECT_FALSE(f.request.Connected());
  EXPECT_EQ(f.request.LoginState(), 0);

  // With doSilentException, the same failed connect returns without raising.
  f.request.SetOptions(f.request.Options().Include(doSilentException));
  EXPECT_NO_THROW(f.Connect());
  EXPECT_FALSE(f.request.Connected());
  EXPECT_EQ(connected, 0);
}

TEST(RequestConnect, FailedConnectRaisesItsText) {
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 picks a free loopback port. Closing the socket without listening leaves
  // nothing on that port, so the connect fails.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);

  TClientNative engine;
  TRequest r;
  // SetClientEngine ties the engine to the request; Notification with opRemove detaches it at the
  // end.
  r.SetClientEngine(&engine);
  r.SetTimeOut(1);
  r.ConnectProp().SetHost("127.0.0.1");
  r.ConnectProp().SetPort(ntohs(addr.sin_port));
  try {
    r.SetConnected(true);
    FAIL();
  } catch (const PlixException& e) {
    EXPECT_EQ(e.Message(), "Plix: Can not open connection\r\nFailed to connect server(SetConnected)");
  }
  EXPECT_FALSE(r.Connected());
  // The connect failure is raised but not stored in LastError.
  EXPECT_EQ(r.LastError(), "");
  r.Notification(&engine, opRemove);
}

TEST_P(RequestExchange, TimeOutReporting) {
  f.Connect();
  f.request.SetTimeOut(1);
  struct Case {
    bool exceptionOption;
    bool handle;
    bool expectThrow;
  };
  // There are three cases. Without doTimeoutException a time-out only makes the call return false.
  // With it the call throws, unless OnError sets handled.
  for (const Case& c : {Case{false, false, false}, Case{true, false, true}, Case{true, true, false}}) {
    SCOPED_TRACE(testing::Message() << "exception option " << c.exceptionOption << ", handled " << c.handle);
    TRequestOptions options = f.request.Options();
    if (c.exceptionOption) options.Include(doTimeoutException); else options.Exclude(doTimeoutException);
    f.request.SetOptions(options);
    std::vector<int32_t> codes;
    f.request.OnError = [&](TObject*, bool isTimeOut, int32_t code, const std::string& text, bool& handled) {
      EXPECT_FALSE(isTimeOut);
      // The text is always "Error: Request Timeout" and the code is always 101.
      EXPECT_EQ(text, "Error: Request Timeout");
      codes.push_back(code);
      handled = c.handle;
    };
    // The server drops one reply, so the call waits out its one-second time-out.
    f.server.DropReplies(1);
    TPlixParams out;
    bool thrown = false;
    try {
      EXPECT_FALSE(f.request.ExecuteBO("Get_ClientVersion", nullptr, &out));
    } catch (const Exception& e) {
      thrown = true;
      EXPECT_EQ(e.Message(), "Error: Request Timeout");
    }
    EXPECT_EQ(thrown, c.expectThrow);
    EXPECT_EQ(codes, std::vector<int32_t>{101});
    EXPECT_EQ(f.request.LastError(), "Error: Request Timeout");
    // After every case the request reports TimedOut and is no longer Busy.
    EXPECT_TRUE(f.request.TimedOut());
    EXPECT_FALSE(f.request.Busy());
  }
  f.request.OnError = nullptr;
  TPlixParams out;
  EXPECT_TRUE(f.request.ExecuteBO("Get_ClientVersion", nullptr, &out));  // a late reply never confuses the next call
  // A successful call clears TimedOut again.
  EXPECT_FALSE(f.request.TimedOut());
}

TEST_P(RequestExchange, ServerReportedFailures) {
  // This handler answers with RESULT false and ERRCODE -1.
  f.server.RegisterHandler("SILENT", [](int, TmList&, TmList& reply) {
    reply.AddBoolean("RESULT", false);
    reply.AddInteger("ERRCODE", -1);
    reply.AddString("MSG", "ignored");
  });
  f.Connect();
  TBoxes boxes;
  f.request.SetOptions(f.request.Options().Include(doShowDlgOnFailRequest));
  std::vector<int32_t> codes;
  bool handle = false;
  f.request.OnError = [&](TObject*, bool, int32_t code, const std::string&, bool& handled) {
    codes.push_back(code);
    handled = handle;
  };
  // LastError is preset, so the silent failure can be shown to leave it alone.
  f.request.SetLastError("before");

  // "ERRCODE" -1 fails silently and leaves the reply untouched.
  TmList reply;
  // A key preset in reply, which must survive the silent failure.
  reply.AddString("KEEP", "me");
  int32_t id = f.request.NextRequestID();
  f.request.RequestList().Clear();
  f.request.RequestList().AddInteger("ID", id);
  f.request.RequestList().AddString("TYPE", "SILENT");
  EXPECT_FALSE(f.request.SendWait(&reply, id, 0));
  EXPECT_EQ(f.request.LastError(), "before");
  EXPECT_TRUE(codes.empty());
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(reply.GetString("KEEP", ""), "me");

  // Any other code: text, event, box (unless handled).
  TPlixParams out;
  out.Add("OLD", Variant(int32_t{1}));
  EXPECT_FALSE(f.request.ExecuteBO("NoSuchObject", nullptr, &out));
  const int32_t callId = f.request.CurrentID();
  // A failure text reads "ErrorCode: <code>,  MessageCode:<request id>\r\nServerError:" followed
  // by the server's text. For example, code 3 on request 5 gives "ErrorCode: 3,
  // MessageCode:5\r\nServerError:…".
  const std::string prefix = "ErrorCode: 3,  MessageCode:" + std::to_string(callId) + "\r\nServerError:";
  EXPECT_EQ(f.request.LastError().substr(0, prefix.size()), prefix);
  EXPECT_GT(f.request.LastError().size(), prefix.size());
  EXPECT_EQ(codes, std::vector<int32_t>{3});
  // The box shows exactly the LastError text.
  EXPECT_EQ(boxes.shown, std::vector<std::string>{f.request.LastError()});
  EXPECT_EQ(out.Count(), 1);  // a failed call leaves the output list alone

  // Once OnError marks the error handled, the event still fires but no further box is shown.
  handle = true;
  EXPECT_FALSE(f.request.ExecuteBO("NoSuchObject", nullptr, &out));
  EXPECT_EQ(codes.size(), 2u);
  EXPECT_EQ(boxes.shown.size(), 1u);
}

TEST_P(RequestExchange, ConnectionLostWhileWaiting) {
  f.Connect();
  int disconnected = 0;
  f.request.OnDisconnected = [&](TObject*) { ++disconnected; };
  f.request.SetLastError("before");
  // The server closes the connection after one message. The call returns false, leaves LastError
  // unchanged and fires OnDisconnected once.
  f.server.CloseAfterMessages(1);
  TPlixParams out;
  EXPECT_FALSE(f.request.ExecuteBO("Get_ClientVersion", nullptr, &out));
  EXPECT_EQ(f.request.LastError(), "before");
  EXPECT_FALSE(f.request.Connected());
  EXPECT_EQ(disconnected, 1);

  // A call while disconnected fails at once with its text.
  EXPECT_FALSE(f.request.ExecuteBO("Get_ClientVersion", nullptr, &out));
  EXPECT_EQ(f.request.LastError(), "Plix: Can not perform operation on disconnected client (SendWait)");
}

TEST_P(RequestExchange, ExecuteBO) {
  f.server.RegisterBO("Echo", [](const TPlixParams& in, TPlixParams& out) {
    for (int32_t i = 0; i < in.Count(); ++i) out.Add(in.Items(i).Name, in.Items(i).Value);
    out.Add("COUNT", Variant(in.Count()));
  });
  f.Connect();
  f.server.ClearReceived();

  // A successful ExecuteBO replaces the output list, so STALE is gone. The lookup by "a" finds
  // "A".
  TPlixParams in;
  in.Add("A", Variant(int32_t{5}));
  in.Add("S", Variant("text"));
  TPlixParams out;
  out.Add("STALE", Variant(true));
  ASSERT_TRUE(f.request.ExecuteBO("Echo", &in, &out));
  EXPECT_EQ(out.Count(), 3);
  EXPECT_EQ(out.ParamValue("a", Variant()).ToInteger(), 5);
  EXPECT_EQ(out.ParamValue("S", Variant()).ToString(), "text");
  EXPECT_EQ(out.FindParam("STALE"), nullptr);

  TPlixParams empty;
  // The empty input list gives a COUNT of 0 and sends no PARAMS key, just like nullptr. A null
  // output list discards the reply.
  ASSERT_TRUE(f.request.ExecuteBO("Echo", &empty, &out));
  EXPECT_EQ(out.ParamValue("COUNT", Variant()).ToInteger(), 0);
  ASSERT_TRUE(f.request.ExecuteBO("Echo", nullptr, nullptr));

  auto received = f.server.Received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].Names(), (std::vector<std::string>{"ID", "TYPE", "BONAME", "PARAMS"}));
  EXPECT_EQ(received[0].GetString("TYPE"), "BOEXEC");
  EXPECT_EQ(received[0].GetString("BONAME"), "Echo");
  EXPECT_EQ(received[1].Names(), (std::vector<std::string>{"ID", "TYPE", "BONAME"}));
  EXPECT_EQ(received[2].Names(), (std::vector<std::string>{"ID", "TYPE", "BONAME"}));
  // Each call takes the next request ID.
  EXPECT_EQ(received[1].Id(), received[0].Id() + 1);
  EXPECT_EQ(received[2].Id(), received[1].Id() + 1);
}

TEST_P(RequestExchange, ClientMessage) {
  f.Connect();
  f.server.ClearReceived();
  Variant result;
  // The server's default handler echoes the data, and Null data comes back Null.
  EXPECT_TRUE(f.request.SendClientMessage("PING", Variant("hello"), result));
  EXPECT_EQ(result.ToString(), "hello");
  EXPECT_TRUE(f.request.SendClientMessage("PING", Variant::Null(), result));
  EXPECT_TRUE(result.IsNull());

  // When the handler returns false, SendClientMessage returns false, but result still carries the
  // handler's output.
  f.server.SetClientMessageHandler([](int, const std::string&, const Variant&, Variant& out) {
    out = Variant("no");
    return false;
  });
  EXPECT_FALSE(f.request.SendClientMessage("ASK", Variant::Null(), result));
  EXPECT_EQ(result.ToString(), "no");

  auto received = f.server.Received();
  ASSERT_EQ(received.size(), 3u);
  // The keys run ID, COMMAND, TYPE, DATA, and DATA is left out when the data is Null.
  EXPECT_EQ(received[0].Names(), (std::vector<std::string>{"ID", "COMMAND", "TYPE", "DATA"}));
  EXPECT_EQ(received[1].Names(), (std::vector<std::string>{"ID", "COMMAND", "TYPE"}));
  EXPECT_EQ(received[0].GetString("TYPE"), "CLIENTMSG");
}

TEST_P(RequestExchange, RawSend) {
  f.Connect();
  TmList call;
  call.AddInteger("ID", 999);
  call.AddString("TYPE", "BOEXEC");
  call.AddString("BONAME", "Get_ClientVersion");
  TMemoryStream source, reply;
  call.SaveToStream(source);
  // RawSend sends an already serialized list and writes the raw reply into reply. The reply's ID
  // is the request's CurrentID, not the 999 in the list.
  ASSERT_TRUE(f.request.RawSend(source, reply, true));
  reply.Rewind();
  TmList answer;
  ASSERT_TRUE(answer.LoadFromStream(reply));
  EXPECT_TRUE(answer.GetBoolean("RESULT", false));
  EXPECT_EQ(answer.GetInteger("ID", 0), f.request.CurrentID());  // sent under a fresh ID
  EXPECT_NE(answer.GetInteger("ID", 0), 999);

  TMemoryStream junk;
  // A lone int32 does not load as a list. RawSend raises "Invalid raw stream format", and the
  // request is left not Busy.
  junk.WriteInt32(12345);
  try {
    f.request.RawSend(junk, reply, true);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid raw stream format");
  }
  EXPECT_FALSE(f.request.Busy());
}

TEST(RequestLifecycle, DestructionAbandonsAPendingWait) {
  TPlixServer server;
  server.Start();
  TClientNative engine;
  // The request lives on the heap, so the main thread can destroy it while the caller thread is
  // inside ExecuteBO.
  auto request = std::make_unique<TRequest>();
  std::atomic<bool> errorRaised{false};
  std::atomic<int> result{-1};
  // The time-out is 1 s and replies are delayed 3 s. If destruction did not abandon the wait,
  // OnError would fire when the time-out runs out.
  request->SetTimeOut(1);
  request->OnError = [&](TObject*, bool, int32_t, const std::string&, bool&) { errorRaised = true; };
  request->ConnectProp().SetHost("127.0.0.1");
  request->ConnectProp().SetPort(server.Port());
  std::thread caller([&] {
    request->SetClientEngine(&engine);
    request->SetConnected(true);
    // The delay is set after the login, so only the BO call is held back.
    server.DelayReplies(3000);
    TPlixParams out;
    result = request->ExecuteBO("Get_ClientVersion", nullptr, &out) ? 1 : 0;
  });
  while (!request->Busy() || request->WaitingID() <= 1) std::this_thread::yield();
  request.reset();  // waits for the exchange, which gives up at once
  caller.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(errorRaised.load()) << "the abandoned wait ran into its time-out";
}

// ---- the send path, against an engine that records its calls

// A message whose framed size (prefix included) is exactly framed bytes.
std::unique_ptr<TmList> MessageOfFramedSize(int64_t framed, uint8_t fill) {
  auto message = std::make_unique<TmList>();
  message->AddData("X", nullptr, 0);
  TMemoryStream probe;
  message->SaveToStream(probe);
  // dataSize is framed minus the 4-byte prefix minus the serialized size with empty data. The
  // filled X therefore brings the framed size to exactly framed.
  const int64_t dataSize = framed - 4 - probe.Size();
  std::vector<uint8_t> data(static_cast<size_t>(dataSize), fill);
  message->AddData("X", data.data(), static_cast<int32_t>(data.size()));
  return message;
}

// With the length prefix, the 20000 framed bytes go out as 8192, 8192 and 3616. Without it, the
// 19996-byte payload goes out as 8192, 8192 and 3612.
TEST(RequestSendPath, PiecesOfAtMost8192Bytes) {
  for (bool prefix : {true, false}) {
    TRecordingEngine engine;
    engine.LengthPrefix = prefix;
    TRequest r;
    r.SetClientEngine(&engine);
    r.SetConnected(true);
    ASSERT_TRUE(r.Connected());
    auto message = MessageOfFramedSize(20000, 0xAB);
    r.SendList(*message);
    if (prefix) {
      EXPECT_EQ(engine.Sizes(), (std::vector<int32_t>{8192, 8192, 3616}));
      const std::string bytes = engine.Bytes();
      EXPECT_EQ(bytes.substr(0, 4), std::string("\x20\x4E\x00\x00", 4));  // 20000
    } else {
      EXPECT_EQ(engine.Sizes(), (std::vector<int32_t>{8192, 8192, 3612}));
    }
    r.Notification(&engine, opRemove);
  }
}

TEST(RequestSendPath, PacketsFromTwoThreadsNeverInterleave) {
  TRecordingEngine engine;
  TRequest r;
  r.SetBulkPacketSize(0);
  r.SetClientEngine(&engine);
  r.SetConnected(true);
  constexpr int kPerThread = 20;
  // Each thread sends 20 copies of a 20000-byte framed message filled with its own byte.
  auto sender = [&](uint8_t fill) {
    auto message = MessageOfFramedSize(20000, fill);
    for (int i = 0; i < kPerThread; ++i) r.SendList(*message);
  };
  std::thread a(sender, 0x11), b(sender, 0x22);
  a.join();
  b.join();

  const std::string bytes = engine.Bytes();
  ASSERT_EQ(bytes.size(), size_t{2 * kPerThread * 20000});
  // The recorded bytes are walked in 20000-byte steps. Each step must start with the length 20000
  // and hold one sender's data, checked at its middle and last bytes. Its 19996-byte payload must
  // also load as a list.
  for (size_t at = 0; at < bytes.size(); at += 20000) {
    int32_t length;
    std::memcpy(&length, bytes.data() + at, 4);
    ASSERT_EQ(length, 20000) << "at " << at;
    // The packet's last byte belongs to the same sender as its data.
    const char last = bytes[at + 19999];
    ASSERT_TRUE(last == 0x11 || last == 0x22);
    ASSERT_EQ(bytes[at + 10000], last) << "at " << at;
    TMemoryStream payload;
    payload.WriteBuffer(bytes.data() + at + 4, 19996);
    payload.Rewind();
    TmList loaded;
    ASSERT_TRUE(loaded.LoadFromStream(payload)) << "at " << at;
  }
  r.Notification(&engine, opRemove);
}

TEST(RequestSendPath, StreamHookReplacesThePayload) {
  TRecordingEngine engine;
  TRequest r;
  r.SetClientEngine(&engine);
  r.SetConnected(true);
  // On the send path, the hook's dest replaces the payload. Copying the source and appending a
  // 4-byte trailer makes the payload 4 bytes longer.
  r.OnStream = [](TObject*, bool send, TMemoryStream& source, std::unique_ptr<TMemoryStream>& dest) {
    EXPECT_TRUE(send);
    dest = std::make_unique<TMemoryStream>();
    dest->CopyFrom(source, 0);
    dest->WriteInt32(0x7E7E7E7E);  // a trailer the hook adds
  };
  TmList message;
  message.AddInteger("ID", 1);
  TMemoryStream plain;
  message.SaveToStream(plain);
  r.SendList(message);
  const std::string bytes = engine.Bytes();
  // The total is the plain size plus 4 trailer bytes plus the 4-byte prefix. The prefix counts
  // itself, so it reads plain size plus 8.
  ASSERT_EQ(bytes.size(), size_t(plain.Size() + 8));
  int32_t length;
  std::memcpy(&length, bytes.data(), 4);
  EXPECT_EQ(length, plain.Size() + 8);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "\x7E\x7E\x7E\x7E");
  r.Notification(&engine, opRemove);
}

}  // namespace
}  // namespace plix::test
