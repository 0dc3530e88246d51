/*
 * Drives a running TPlixServer end to end over loopback TCP. Each test starts the server with a
 * TServerConfig and opens TRawClient connections. It sends framed TmList requests such as LOGIN,
 * BOEXEC and CLIENTMSG, then checks the fields of each reply. Other tests use the server's control
 * methods: they refuse logins, drop or delay replies, close after some messages, push messages to
 * clients, and read back what the server recorded. One test sends malformed bytes and checks that
 * only the offending connection is closed.
 */
#include "server/plix_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "message/m_list.h"
#include "message/plix_params.h"
#include "platform/exception.h"
#include "raw_client.h"

namespace plix {
namespace {

using testkit::MakeRequest;
using testkit::TRawClient;

class PlixServerTest : public ::testing::Test {
 protected:
  // ASSERT_NE in this helper returns only from Start, so a test whose server reports port 0
  // carries on after the failure is recorded.
  void Start(TServerConfig config = {}) {
    server_ = std::make_unique<TPlixServer>(std::move(config));
    server_->Start();
    ASSERT_NE(server_->Port(), 0);
  }
  // Every call opens a new TCP connection, so each client is a separate connection on the server.
  std::unique_ptr<TRawClient> Connect() { return std::make_unique<TRawClient>(server_->Port()); }

  std::unique_ptr<TPlixServer> server_;
};

// The request fills in the fields a LOGIN test needs, with GROUP left empty. USERNAME and PASSWORD
// match the credentials that the CheckLogin test accepts.
std::unique_ptr<TmList> LoginRequest(int32_t id) {
  auto login = MakeRequest(id, "LOGIN");
  login->AddString("USERNAME", "alice");
  login->AddString("PASSWORD", "secret");
  login->AddString("GROUP", "");
  login->AddString("APPNAME", "app");
  login->AddString("DATABASENAME", "db");
  return login;
}

TEST_F(PlixServerTest, LoginAnswersSessionValuesAndEchoesData) {
  TServerConfig config;
  config.Banner = "hello";
  config.SessionParams = {{"TOKEN", Variant("t-1")}};
  Start(config);
  auto client = Connect();

  auto login = LoginRequest(7);
  TPlixParams data;
  data.Add("SHIFT", Variant(int32_t(3)));
  // The client's own parameters travel inside the login under DATA. The reply must give them back
  // merged with config.SessionParams.
  data.SaveToList("DATA", *login);
  auto reply = client->Call(*login);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetInteger("ID", 0), 7);
  EXPECT_TRUE(reply->GetBoolean("RESULT", false));
  EXPECT_EQ(reply->GetString("BANNER", ""), "hello");
  EXPECT_EQ(reply->GetString("DATEFORMAT", ""), "yyyy-MM-dd");
  // TRawClient always connects to INADDR_LOOPBACK, so the local address the server reports is
  // 127.0.0.1.
  EXPECT_EQ(reply->GetString("LOCALADDR", ""), "127.0.0.1");
  EXPECT_GT(reply->GetInteger("HASH", 0), 0);
  TPlixParams session;
  session.LoadFromList("DATA", *reply);
  EXPECT_EQ(session.ParamValue("SHIFT", Variant::Null()), Variant(int32_t(3)));
  EXPECT_EQ(session.ParamValue("TOKEN", Variant::Null()), Variant("t-1"));
}

TEST_F(PlixServerTest, LoginRefusedByConfigurationOrCheck) {
  TServerConfig config;
  // RefuseCode and RefuseText become the reply's ERRCODE and MSG whenever a login is refused.
  config.RefuseCode = 42;
  config.RefuseText = "go away";
  config.CheckLogin = [](const std::string& user, const std::string& password) {
    return user == "alice" && password == "secret";
  };
  Start(config);
  auto client = Connect();

  auto wrong = LoginRequest(1);
  // This adds a second PASSWORD entry. The expected refusal relies on the server checking "guess"
  // rather than the earlier "secret".
  wrong->AddString("PASSWORD", "guess");
  auto reply = client->Call(*wrong);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->GetBoolean("RESULT", true));
  EXPECT_EQ(reply->GetInteger("ERRCODE", 0), 42);
  EXPECT_EQ(reply->GetString("MSG", ""), "go away");
  // A refused login gets none of the session values, as the missing BANNER shows.
  EXPECT_FALSE(reply->Find("BANNER"));

  // The refusal does not close the connection: a correct login on the same client then succeeds.
  EXPECT_TRUE(client->Call(*LoginRequest(2))->GetBoolean("RESULT", false));
  // SetRefuseLogin takes effect at run time and refuses even credentials that CheckLogin accepts.
  // The reply still echoes the request's ID.
  server_->SetRefuseLogin(true);
  reply = client->Call(*LoginRequest(3));
  EXPECT_FALSE(reply->GetBoolean("RESULT", true));
  EXPECT_EQ(reply->GetInteger("ID", 0), 3);
}

TEST_F(PlixServerTest, RequireLoginRefusesRequestsBeforeLogin) {
  TServerConfig config;
  config.RequireLogin = true;
  Start(config);
  auto client = Connect();
  auto bo = MakeRequest(1, "BOEXEC");
  bo->AddString("BONAME", "Get_ClientVersion");
  auto reply = client->Call(*bo);
  EXPECT_FALSE(reply->GetBoolean("RESULT", true));
  // With RequireLogin set, any request before a successful login fails with seNotLoggedIn. The
  // same BOEXEC request then succeeds once the login is done.
  EXPECT_EQ(reply->GetInteger("ERRCODE", 0), seNotLoggedIn);
  ASSERT_TRUE(client->Call(*LoginRequest(2))->GetBoolean("RESULT", false));
  EXPECT_TRUE(client->Call(*bo)->GetBoolean("RESULT", false));
}

TEST_F(PlixServerTest, BusinessObjects) {
  TServerConfig config;
  config.ClientVersion = "2.5";
  Start(config);
  // The object is registered as "Double" and called as "DOUBLE", and it reads "n" while the client
  // sends "N". The expected 42 therefore depends on both names being matched without regard to
  // case.
  server_->RegisterBO("Double", [](const TPlixParams& in, TPlixParams& out) {
    out.Add("N", Variant(int32_t(in.ParamValue("n", Variant(int32_t(0))).ToInteger() * 2)));
  });
  // An Exception thrown by a business object becomes a failed reply, not a broken connection.
  server_->RegisterBO("Broken", [](const TPlixParams&, TPlixParams&) { throw Exception("no stock"); });
  auto client = Connect();

  // Get_ClientVersion is answered without being registered, and it returns config.ClientVersion as
  // RESULT inside BORESULT.
  auto version = MakeRequest(1, "BOEXEC");
  version->AddString("BONAME", "Get_ClientVersion");
  auto reply = client->Call(*version);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->GetBoolean("RESULT", false));
  TPlixParams out;
  out.LoadFromList("BORESULT", *reply);
  EXPECT_EQ(out.ParamValue("RESULT", Variant::Null()), Variant("2.5"));

  auto twice = MakeRequest(2, "BOEXEC");
  twice->AddString("BONAME", "DOUBLE");
  TPlixParams in;
  in.Add("N", Variant(int32_t(21)));
  in.SaveToList("PARAMS", *twice);
  reply = client->Call(*twice);
  out.LoadFromList("BORESULT", *reply);
  EXPECT_EQ(out.ParamValue("N", Variant::Null()), Variant(int32_t(42)));

  struct Case {
    const char* name;
    int32_t code;
    const char* msg;
  };
  // An unregistered name gives seUnknownBO with the name in MSG. A throwing object gives
  // seBOFailed with the exception's message. Both replies echo ID 3.
  for (const Case& c : {Case{"Nobody", seUnknownBO, "Unknown business object: Nobody"},
                        Case{"Broken", seBOFailed, "no stock"}}) {
    auto call = MakeRequest(3, "BOEXEC");
    call->AddString("BONAME", c.name);
    reply = client->Call(*call);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->GetInteger("ID", 0), 3);
    EXPECT_FALSE(reply->GetBoolean("RESULT", true)) << c.name;
    EXPECT_EQ(reply->GetInteger("ERRCODE", 0), c.code) << c.name;
    EXPECT_EQ(reply->GetString("MSG", ""), c.msg);
  }
}

TEST_F(PlixServerTest, ClientMessagesAndUnknownTypes) {
  Start();
  auto client = Connect();
  // With no handler installed, CLIENTMSG echoes DATA back and sets MSGRLT to true.
  auto echo = MakeRequest(1, "CLIENTMSG");
  echo->AddString("COMMAND", "PING");
  echo->AddVariant("DATA", Variant("payload"));
  auto reply = client->Call(*echo);
  EXPECT_TRUE(reply->GetBoolean("MSGRLT", false));
  EXPECT_EQ(reply->GetVariant("DATA", Variant::Null()), Variant("payload"));

  // Once a handler is installed, its result becomes the reply's DATA and its return value becomes
  // MSGRLT. RESULT stays true even when the handler returns false.
  server_->SetClientMessageHandler([](int, const std::string& command, const Variant&, Variant& result) {
    result = Variant(command + "!");
    return false;
  });
  reply = client->Call(*echo);
  EXPECT_TRUE(reply->GetBoolean("RESULT", false));
  EXPECT_FALSE(reply->GetBoolean("MSGRLT", true));
  EXPECT_EQ(reply->GetVariant("DATA", Variant::Null()), Variant("PING!"));

  // A TYPE the server does not know gets a failed reply with seUnknownType, not a closed
  // connection.
  auto odd = MakeRequest(9, "NOSUCH");
  reply = client->Call(*odd);
  EXPECT_FALSE(reply->GetBoolean("RESULT", true));
  EXPECT_EQ(reply->GetInteger("ERRCODE", 0), seUnknownType);
}

TEST_F(PlixServerTest, PingGetsEighteenBytePong) {
  TServerConfig config;
  config.PongVersion = 32;
  Start(config);
  auto client = Connect();
  // SendPayload adds the length prefix, so these 14 bytes are the payload that the server's ping
  // check sees.
  client->SendPayload(std::string("\x0D\0\0\0\x06\0\0\0^PING^", 14));
  auto pong = client->ReadPayload();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, std::string("\x0D\0\0\0\x06\0\0\0^PONG^\x20\0\0\0", 18));
  // A ping is counted by PingCount but is never added to Received.
  EXPECT_EQ(server_->PingCount(), 1u);
  EXPECT_TRUE(server_->Received().empty());

  // With AnswerPings(false) a ping gets no answer, so no payload arrives within 200 ms.
  server_->AnswerPings(false);
  client->SendPayload(std::string("\x0D\0\0\0\x06\0\0\0^PING^", 14));
  EXPECT_FALSE(client->ReadPayload(200));
}

// Each bad input closes its own connection; the server and other clients go on.
TEST_F(PlixServerTest, MalformedInputClosesOnlyThatConnection) {
  // The small MaxPayload and MaxInflated limits let a short compressed packet exceed the inflation
  // limit without exceeding the payload limit.
  TServerConfig config;
  config.MaxPayload = 4096;
  config.MaxInflated = 1000;
  Start(config);
  auto bystander = Connect();

  // MinCompressSize 0 makes the message compress whatever its size. 5000 identical characters
  // shrink well, but inflating them passes MaxInflated.
  auto bomb = MakeRequest(1, "CLIENTMSG");
  bomb->AddString("DATA", std::string(5000, 'z'));
  bomb->Compress = true;
  bomb->MinCompressSize = 0;
  std::string bombPayload = testkit::Encode(*bomb);
  // Removing the last 3 bytes leaves a payload that starts as a valid LOGIN but ends partway
  // through.
  std::string truncated = testkit::Encode(*LoginRequest(1));
  truncated.resize(truncated.size() - 3);
  // This frames a payload the same way TRawClient::SendPayload does: a little-endian length that
  // counts its own 4 bytes.
  auto packet = [](std::string payload) {
    uint32_t n = static_cast<uint32_t>(payload.size() + 4);
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + payload;
  };
  // The first three cases are a bare length prefix that is refused before any payload is read. The
  // rest are well-framed packets whose content is rejected.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"length 4", std::string("\x04\0\0\0", 4)},
      {"negative length", std::string("\xFF\xFF\xFF\xFF", 4)},
      {"above the maximum", std::string("\x06\x10\0\0", 4)},
      {"unknown kind", packet(std::string("\x07\0\0\0abcd", 8))},
      {"bad signature", packet(std::string(40, '\0'))},
      {"truncated message", packet(truncated)},
      {"inflates too far", packet(bombPayload)},
  };
  // Each case gets its own connection, and the server must close it. WaitClosed throws away
  // anything the server sends first.
  for (const Case& c : cases) {
    auto client = Connect();
    client->SendBytes(c.bytes);
    EXPECT_TRUE(client->WaitClosed()) << c.what;
  }
  // The bystander connected before all the bad input, and it is still served afterwards.
  auto reply = bystander->Call(*LoginRequest(5));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->GetBoolean("RESULT", false));
  EXPECT_TRUE(server_->Running());
}

TEST_F(PlixServerTest, CompressedRequestsAreAnswered) {
  Start();
  auto client = Connect();
  // The 3000-character DATA only comes back intact if the server inflates the compressed request
  // before handling it.
  auto request = MakeRequest(4, "CLIENTMSG");
  request->AddVariant("DATA", Variant(std::string(3000, 'q')));
  request->Compress = true;
  request->MinCompressSize = 0;
  auto reply = client->Call(*request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetVariant("DATA", Variant::Null()), Variant(std::string(3000, 'q')));
}

TEST_F(PlixServerTest, RecordsMessagesWithEntryOrderAndKinds) {
  Start();
  auto client = Connect();
  auto login = LoginRequest(1);
  login->AddBoolean("USEDB", false);
  ASSERT_TRUE(client->Call(*login));
  // Received holds only the login, because nothing else was sent on this server.
  auto received = server_->Received();
  ASSERT_EQ(received.size(), 1u);
  const TRecordedMessage& m = received[0];
  EXPECT_EQ(m.Type(), "LOGIN");
  EXPECT_EQ(m.Id(), 1);
  // Names keeps the order in which the entries were added. ID and TYPE come first because
  // MakeRequest adds them before the login fields.
  EXPECT_EQ(m.Names(), (std::vector<std::string>{"ID", "TYPE", "USERNAME", "PASSWORD", "GROUP", "APPNAME",
                                                 "DATABASENAME", "USEDB"}));
  // Find is given "id" for an entry added as "ID", so recorded messages are looked up without
  // regard to case.
  EXPECT_EQ(m.Find("id")->Kind, ekInteger);
  EXPECT_EQ(m.Find("USEDB")->Kind, ekBoolean);
  EXPECT_FALSE(m.GetBoolean("USEDB", true));
  EXPECT_EQ(m.GetString("APPNAME"), "app");
  EXPECT_EQ(m.ToList()->Count(), 8);
  // Connection matches the server's only connection ID, which ties each recorded message to the
  // socket it came from.
  EXPECT_EQ(m.Connection, server_->Connections().at(0));
  server_->ClearReceived();
  EXPECT_TRUE(server_->Received().empty());
}

TEST_F(PlixServerTest, DropsAndDelaysReplies) {
  Start();
  auto client = Connect();
  // DropReplies(1) drops only the next reply: request 1 gets none, and request 2 is answered
  // normally.
  server_->DropReplies(1);
  client->Send(*MakeRequest(1, "CLIENTMSG"));
  EXPECT_FALSE(client->ReadMessage(200));
  EXPECT_EQ(client->Call(*MakeRequest(2, "CLIENTMSG"))->GetInteger("ID", 0), 2);

  // Requests 3 and 4 arrive while replies are delayed by 400 ms. Request 5 arrives after the delay
  // is set back to 0, yet its reply must queue behind theirs.
  server_->DelayReplies(400);
  client->Send(*MakeRequest(3, "CLIENTMSG"));
  client->Send(*MakeRequest(4, "CLIENTMSG"));
  ASSERT_TRUE(server_->WaitForReceived(4, 5000));
  server_->DelayReplies(0);
  client->Send(*MakeRequest(5, "CLIENTMSG"));
  EXPECT_TRUE(server_->WaitForReceived(5, 5000));
  EXPECT_FALSE(client->ReadPayload(100));  // nothing before the delay is over
  for (int32_t id : {3, 4, 5}) {
    auto reply = client->ReadMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetInteger("ID", 0), id);  // the undelayed one does not overtake
  }
}

TEST_F(PlixServerTest, ClosesAfterMessages) {
  Start();
  auto client = Connect();
  // The close comes after the second message on this connection. WaitClosed discards anything sent
  // first, so this does not check whether message 2 was answered.
  server_->CloseAfterMessages(2);
  EXPECT_TRUE(client->Call(*MakeRequest(1, "CLIENTMSG")));
  client->Send(*MakeRequest(2, "CLIENTMSG"));
  EXPECT_TRUE(client->WaitClosed());
  // A closed connection is removed from the server's list, so the count falls to 0.
  EXPECT_TRUE(server_->WaitForConnectionCount(0, 5000));

  auto second = Connect();
  // With the second argument true, the message that triggers the close still gets its reply, as
  // the successful Call shows.
  server_->CloseAfterMessages(1, true);
  EXPECT_TRUE(second->Call(*MakeRequest(3, "CLIENTMSG")));
  EXPECT_TRUE(second->WaitClosed());
  // All three messages are recorded, including the ones that triggered a close.
  EXPECT_EQ(server_->Received().size(), 3u);
}

TEST_F(PlixServerTest, PushesServerMessagesAndCollectsWaitAnswers) {
  Start();
  auto client = Connect();
  // The pushes below go to the connections that exist when they are sent, so the test waits until
  // the server lists this client.
  ASSERT_TRUE(server_->WaitForConnections(1, 5000));

  TBroadcastMessage broadcast;
  broadcast.Sender = "hq";
  broadcast.Counter = 2;
  broadcast.Command = "NEWS";
  broadcast.Data = Variant("d");
  // The five pushes arrive in the order they were sent: BROADCAST, WAMSG, SERVERMSG, the custom
  // stream, then the raw bytes.
  server_->Broadcast(broadcast);
  int32_t waitId = server_->SendWaitMessage("boss", "ASK", Variant(int32_t(5)));
  server_->SendServerMessage("SHUTDOWN", Variant::Null());
  server_->SendCustomStream("abc");
  // SendRaw writes the bytes without adding a prefix, so their first four bytes act as the length
  // the client parses.
  server_->SendRaw(std::string("\x08\0\0\0\x03\0\0\0", 8));

  auto m = client->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetString("TYPE", ""), "BROADCAST");
  EXPECT_EQ(m->GetString("SENDER", ""), "hq");
  EXPECT_EQ(m->GetInteger("COUNTER", 0), 2);
  EXPECT_EQ(m->GetString("COMMAND", ""), "NEWS");
  EXPECT_EQ(m->GetVariant("DATA", Variant::Null()), Variant("d"));
  // DATAEX is left out because the broadcast never set it.
  EXPECT_FALSE(m->Find("DATAEX"));

  m = client->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetString("TYPE", ""), "WAMSG");
  EXPECT_EQ(m->GetInteger("ID", 0), waitId);
  EXPECT_EQ(m->GetString("SENDER", ""), "boss");
  EXPECT_EQ(m->GetVariant("DATA", Variant::Null()), Variant(int32_t(5)));

  m = client->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetString("TYPE", ""), "SERVERMSG");
  EXPECT_EQ(m->GetString("COMMAND", ""), "SHUTDOWN");
  // A null Variant is not written as DATA at all.
  EXPECT_FALSE(m->Find("DATA"));

  EXPECT_EQ(client->ReadPayload(), std::string("\x03\0\0\0abc", 7));
  EXPECT_EQ(client->ReadPayload(), std::string("\x03\0\0\0", 4));

  // The answer carries the ID that SendWaitMessage returned. The server records it in
  // WaitMessageAnswers along with its USERS and DATA.
  TmList answer;
  answer.AddString("USERS", "boss");
  answer.AddInteger("ID", waitId);
  answer.AddString("TYPE", "WARMSG");
  answer.AddVariant("DATA", Variant(true));
  client->Send(answer);
  ASSERT_TRUE(server_->WaitForWaitAnswers(1, 5000));
  auto answers = server_->WaitMessageAnswers();
  EXPECT_EQ(answers[0].Id, waitId);
  EXPECT_EQ(answers[0].Users, "boss");
  EXPECT_EQ(answers[0].Data, Variant(true));
  EXPECT_FALSE(client->ReadPayload(200));  // an answer is not answered
}

TEST_F(PlixServerTest, ConnectionsAndDisconnect) {
  Start();
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(server_->WaitForConnections(2, 5000));
  auto ids = server_->Connections();
  ASSERT_EQ(ids.size(), 2u);
  // Disconnect closes only the chosen connection, and b can still make calls afterwards.
  server_->Disconnect(ids[0]);
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(server_->WaitForConnectionCount(1, 5000));
  EXPECT_TRUE(b->Call(*MakeRequest(1, "CLIENTMSG")));
  // Stop closes every remaining connection, and ConnectionCount drops to 0.
  server_->Stop();
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

TEST_F(PlixServerTest, PortInUseFailsClearly) {
  Start();
  TServerConfig config;
  config.Port = server_->Port();
  // The second server asks for the first server's port, so its Start must fail.
  TPlixServer second(config);
  try {
    second.Start();
    FAIL() << "a second server started on a port in use";
  } catch (const Exception& e) {
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the address and port.
    EXPECT_EQ(e.Message().rfind("Cannot listen on 127.0.0.1:" + std::to_string(config.Port) + ":", 0), 0u)
        << e.Message();
  }
}

}  // namespace
}  // namespace plix
