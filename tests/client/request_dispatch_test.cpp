// What the request does with payloads the server sends on its own: server
// messages, pongs, custom streams, and replies of odd forms.
#include <gtest/gtest.h>

#include <thread>

#include "message/framing.h"
#include "platform/clock.h"
#include "platform/error_box.h"
#include "platform/exception.h"
#include "request_fixture.h"

namespace plix::test {
namespace {

// Each test runs once per TWaitStyle, blocking and pumping, through a TRequestFixture built for
// that style.
class RequestDispatch : public ::testing::TestWithParam<TWaitStyle> {
 protected:
  RequestDispatch() : f(GetParam()) {}
  TRequestFixture f;
};

// The name generator turns each style into a readable test-name suffix.
INSTANTIATE_TEST_SUITE_P(Styles, RequestDispatch, ::testing::Values(TWaitStyle::kBlocking, TWaitStyle::kPumping),
                         [](const auto& info) { return WaitStyleName(info.param); });

TEST_P(RequestDispatch, WaitMessageIsAlwaysAnswered) {
  f.Connect();
  // Clearing after Connect drops the login message, so Received()[0] is the answer to the wait
  // message.
  f.server.ClearReceived();

  // No handler: answered with Null "DATA", keys in their order.
  int32_t id = f.server.SendWaitMessage("alice", "ASK", Variant("question"));
  // PumpUntil returns true once the condition holds; the assertion fails if the answer never
  // arrives.
  ASSERT_TRUE(PumpUntil([&] { return f.server.WaitMessageAnswers().size() == 1; }));
  auto answers = f.server.WaitMessageAnswers();
  EXPECT_EQ(answers[0].Id, id);
  EXPECT_EQ(answers[0].Users, "alice");
  EXPECT_TRUE(answers[0].Data.IsNull());
  ASSERT_TRUE(f.server.WaitForReceived(1, 1000));
  // The answer is checked for its exact key order, USERS, ID, TYPE, DATA, with TYPE set to WARMSG.
  EXPECT_EQ(f.server.Received()[0].Names(), (std::vector<std::string>{"USERS", "ID", "TYPE", "DATA"}));
  EXPECT_EQ(f.server.Received()[0].GetString("TYPE"), "WARMSG");

  // A handler's result goes back.
  std::string seen;
  // The handler gets the request as sender, a null thread, and the sending user, command and data.
  // Whatever it stores in result is sent back as DATA, here 42.
  f.request.OnReceiveWaitMsg = [&](TObject* sender, TPlixThread* thread, const std::string& from,
                                   const std::string& cmd, const Variant& data, Variant& result) {
    EXPECT_EQ(sender, &f.request);
    EXPECT_EQ(thread, nullptr);
    seen = from + "/" + cmd + "/" + data.ToString();
    result = Variant(int32_t{42});
  };
  f.server.SendWaitMessage("bob", "SUM", Variant("x"));
  ASSERT_TRUE(PumpUntil([&] { return f.server.WaitMessageAnswers().size() == 2; }));
  EXPECT_EQ(seen, "bob/SUM/x");
  EXPECT_EQ(f.server.WaitMessageAnswers()[1].Data.ToInteger(), 42);
}

TEST_P(RequestDispatch, WaitMessageDuringAnExchange) {
  f.Connect();
  f.request.OnReceiveWaitMsg = [](TObject*, TPlixThread*, const std::string&, const std::string&, const Variant&,
                                  Variant& result) { result = Variant("busy"); };
  // Replies are delayed 300 ms and the wait message is pushed 100 ms into the call, so it arrives
  // while ExecuteBO is still waiting for its own reply.
  f.server.DelayReplies(300);
  std::thread pusher([&] {
    Sleep(100);
    f.server.SendWaitMessage("srv", "CHECK", Variant::Null());
  });
  TPlixParams out;
  const bool ok = f.request.ExecuteBO("Get_ClientVersion", nullptr, &out);
  pusher.join();
  EXPECT_TRUE(ok) << f.request.LastError();
  // The call still gets its BO reply, and the interleaved wait message gets its own answer from
  // the handler.
  EXPECT_EQ(out.ParamValue("RESULT", Variant()).ToString(), "1.0");
  ASSERT_TRUE(f.server.WaitForWaitAnswers(1, 1000));
  EXPECT_EQ(f.server.WaitMessageAnswers()[0].Data.ToString(), "busy");
}

TEST_P(RequestDispatch, BroadcastAndServerMessages) {
  f.Connect();
  std::vector<std::string> events;
  // A broadcast reaches OnReceiveMsg with its sender, counter, command and client data. The unset
  // server data arrives Null and is shown as "null".
  f.request.OnReceiveMsg = [&](TObject*, TPlixThread*, const std::string& sender, int32_t counter,
                               const std::string& cmd, const Variant& clientData, const Variant& serverData) {
    events.push_back("msg " + sender + " " + std::to_string(counter) + " " + cmd + " " + clientData.ToString() + " " +
                     (serverData.IsNull() ? "null" : serverData.ToString()));
  };
  // A server message reaches OnReceiveServerMsg with only its command and data.
  f.request.OnReceiveServerMsg = [&](TObject*, TPlixThread*, const std::string& cmd, const Variant& data) {
    events.push_back("server " + cmd + " " + data.ToString());
  };
  TBroadcastMessage b;
  b.Sender = "carol";
  b.Counter = 3;
  b.Command = "NEWS";
  b.Data = Variant("hi");
  f.server.Broadcast(b);
  f.server.SendServerMessage("SHUTDOWN", Variant("soon"));
  // The events must arrive in the order the server sent them, the broadcast first.
  ASSERT_TRUE(PumpUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events[0], "msg carol 3 NEWS hi null");
  EXPECT_EQ(events[1], "server SHUTDOWN soon");
}

TEST_P(RequestDispatch, MessageTypesCompareCaseSensitively) {
  // A reply typed "broadcast" is not a broadcast: it is the awaited reply.
  f.server.RegisterHandler("ODD", [](int, TmList&, TmList& reply) { reply.AddString("TYPE", "broadcast"); });
  f.Connect();
  int broadcasts = 0;
  f.request.OnReceiveMsg = [&](TObject*, TPlixThread*, const std::string&, int32_t, const std::string&,
                               const Variant&, const Variant&) { ++broadcasts; };
  // Builds a request by hand from a fresh ID and the ODD type; SendWait then waits for the reply
  // that carries that ID.
  TmList reply;
  const int32_t id = f.request.NextRequestID();
  f.request.RequestList().Clear();
  f.request.RequestList().AddInteger("ID", id);
  f.request.RequestList().AddString("TYPE", "ODD");
  EXPECT_TRUE(f.request.SendWait(&reply, id, 0)) << f.request.LastError();
  EXPECT_EQ(reply.GetString("TYPE", ""), "broadcast");
  // The lowercase "broadcast" type does not count as a broadcast, so OnReceiveMsg never fires and
  // the reply goes to SendWait.
  EXPECT_EQ(broadcasts, 0);
}

TEST_P(RequestDispatch, FailingHandlerGetsNoAnswerAndShowsProcessingError) {
  f.Connect();
  std::vector<std::string> boxes;
  // Error boxes are recorded instead of shown. The backend is reset before the checks, so later
  // tests are unaffected.
  SetErrorBoxBackend([&](const std::string& text) { boxes.push_back(text); });
  // doShowDlgOnFailRequest makes a processing error show up as an error box.
  f.request.SetOptions(f.request.Options().Include(doShowDlgOnFailRequest));
  f.request.OnReceiveWaitMsg = [](TObject*, TPlixThread*, const std::string&, const std::string&, const Variant&,
                                  Variant&) { throw Exception("handler broke"); };
  f.server.SendWaitMessage("srv", "X", Variant::Null());
  EXPECT_TRUE(PumpUntil([&] { return !boxes.empty(); }));
  SetErrorBoxBackend(nullptr);
  // A throwing handler produces one box, with the exception text after "Processing error : ", and
  // no answer is sent.
  EXPECT_EQ(boxes, std::vector<std::string>{"Processing error : handler broke"});
  EXPECT_TRUE(f.server.WaitMessageAnswers().empty());
  TPlixParams out;
  EXPECT_TRUE(f.request.ExecuteBO("Get_ClientVersion", nullptr, &out));  // the connection stays usable
}

TEST_P(RequestDispatch, PongAndCustomStreamOverTheConnection) {
  f.Connect();
  // The server answers pings with version 7.
  f.server.SetPongVersion(7);
  std::vector<int32_t> pongs;
  std::string custom;
  f.request.OnPong = [&](TObject*, int32_t version) { pongs.push_back(version); };
  f.request.OnReceiveCustomStream = [&](TObject*, TStream& s) {
    std::string bytes(static_cast<size_t>(s.Size()), '\0');
    s.ReadBuffer(bytes.data(), s.Size());
    custom = bytes;
  };
  // PongVersion stays -1 until a pong has arrived.
  EXPECT_EQ(f.request.PongVersion(), -1);
  TMemoryStream ping;
  // A ping record is written by hand and sent straight through the engine, bypassing the request.
  // The server's pong still reaches OnPong and updates PongVersion.
  WriteTextRecord(ping, kPingText, true);
  f.engine.SendBuffer(ping.Memory(), static_cast<int32_t>(ping.Size()));
  // The custom bytes arrive as a stream whose whole size is read into custom.
  f.server.SendCustomStream("abc");
  ASSERT_TRUE(PumpUntil([&] { return !pongs.empty() && !custom.empty(); }));
  EXPECT_EQ(pongs, std::vector<int32_t>{7});
  EXPECT_EQ(f.request.PongVersion(), 7);
  EXPECT_EQ(custom, "abc");
}

// Payloads handed straight to the handler, as the dispatcher does.
std::unique_ptr<TMemoryStream> Payload(std::initializer_list<int32_t> words, std::string_view tail = {}) {
  // Each word is written as an int32, followed by the tail bytes. Rewind then puts the read
  // position at the start, where the handler begins.
  auto s = std::make_unique<TMemoryStream>();
  for (int32_t w : words) s->WriteInt32(w);
  s->WriteBuffer(tail.data(), static_cast<int64_t>(tail.size()));
  s->Rewind();
  return s;
}

// ProcessIncomingStream takes ownership of each stream, hence release().
TEST(RequestIncoming, PayloadKinds) {
  TRequest r;
  std::vector<int32_t> pongs;
  std::vector<int64_t> customSizes;
  r.OnPong = [&](TObject*, int32_t v) { pongs.push_back(v); };
  r.OnReceiveCustomStream = [&](TObject*, TStream& s) { customSizes.push_back(s.Size()); };

  TMemoryStream pong;
  WritePongRecord(pong, 32, false);
  auto pongCopy = std::make_unique<TMemoryStream>();
  // The record is copied from offset 0, since the handler owns and consumes its stream and the
  // original is reused below for the short record.
  pongCopy->CopyFrom(pong, 0);
  r.ProcessIncomingStream(nullptr, Variant(), pongCopy.release());
  auto shortRecord = std::make_unique<TMemoryStream>();
  // Only the first 17 bytes of a pong record do not make a pong, and no callback follows.
  shortRecord->WriteBuffer(pong.Memory(), 17);
  r.ProcessIncomingStream(nullptr, Variant(), shortRecord.release());
  // A leading 3 marks a custom stream. OnReceiveCustomStream sees only the bytes after that word,
  // so the empty and "xyz" tails give sizes 0 and 3.
  r.ProcessIncomingStream(nullptr, Variant(), Payload({3}).release());
  r.ProcessIncomingStream(nullptr, Variant(), Payload({3}, "xyz").release());
  r.ProcessIncomingStream(nullptr, Variant(), Payload({0, 1, 2}).release());  // not a message: dropped
  // Only the complete pong record produced a callback.
  EXPECT_EQ(pongs, std::vector<int32_t>{32});
  EXPECT_EQ(r.PongVersion(), 32);
  EXPECT_EQ(customSizes, (std::vector<int64_t>{0, 3}));

  try {
    // A leading 7 is an unknown kind and raises an exception, unlike the dropped 0 case.
    r.ProcessIncomingStream(nullptr, Variant(), Payload({7}).release());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid network stream format");
  }
}

TEST(RequestIncoming, StreamHookSeesIncomingPayloads) {
  TRequest r;
  std::vector<int32_t> pongs;
  r.OnPong = [&](TObject*, int32_t v) { pongs.push_back(v); };
  // The hook turns every incoming payload into a pong of its size.
  r.OnStream = [](TObject*, bool send, TMemoryStream& source, std::unique_ptr<TMemoryStream>& dest) {
    // The hook runs with send false on the incoming path.
    EXPECT_FALSE(send);
    dest = std::make_unique<TMemoryStream>();
    WritePongRecord(*dest, static_cast<int32_t>(source.Size()), false);
  };
  r.ProcessIncomingStream(nullptr, Variant(), Payload({99, 1, 2}).release());
  // The payload is three int32 words, 12 bytes, so the pong carries 12 and the 99 is never looked
  // at.
  EXPECT_EQ(pongs, std::vector<int32_t>{12});
}

}  // namespace
}  // namespace plix::test
