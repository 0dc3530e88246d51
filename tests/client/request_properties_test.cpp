// The request component's defaults, property objects and setter rules.
#include <gtest/gtest.h>

#include "message/plix_exception.h"
#include "platform/exception.h"
#include "request_fixture.h"

namespace plix::test {
namespace {

TEST(RequestProperties, DefaultsAfterConstruction) {
  TRequest r;
  // The two default options sit at bits 2 and 8, which the Bits() check pins down.
  EXPECT_EQ(r.Options(), (TRequestOptions{doBlockOnRequest, doResetPingOnResponse}));
  EXPECT_EQ(r.Options().Bits(), (1u << 2) | (1u << 8));
  EXPECT_EQ(r.TimeOut(), 5);
  EXPECT_EQ(r.ThreadModel(), tmSingleSession);
  EXPECT_EQ(r.ThreadCount(), 1);
  EXPECT_EQ(r.BulkPacketSize(), 40960u);
  EXPECT_EQ(r.WaitCursor(), -11);
  EXPECT_EQ(r.PingInterval(), 0);
  EXPECT_EQ(r.MinCompressSize(), 0u);
  EXPECT_EQ(r.ClientEngine(), nullptr);
  EXPECT_NE(r.WorkDispatcher(), nullptr);
  EXPECT_FALSE(r.Connected());
  EXPECT_EQ(r.ConnectProp().Host(), "localhost");
  EXPECT_EQ(r.ConnectProp().Port(), 8899u);
  EXPECT_EQ(r.LinkOption().LinkType(), ntMainLink);
  EXPECT_TRUE(r.LinkOption().UseDB());
  EXPECT_EQ(r.ServerLock().Timeout(), 0);
  EXPECT_EQ(r.ServerLock().Interval(), 15);
  EXPECT_FALSE(r.ServerLock().AutoRepeat());
  EXPECT_FALSE(r.DateFormat().empty());
  // Each NextRequestID call hands out the next number, starting at 1, and CurrentID reports the
  // last one handed out.
  EXPECT_EQ(r.NextRequestID(), 1);
  EXPECT_EQ(r.NextRequestID(), 2);
  EXPECT_EQ(r.CurrentID(), 2);
}

TEST(RequestProperties, ThreadCountAndModelRules) {
  TRequest r;
  // Zero and negative counts raise and leave the count at 1, while 1 itself is accepted just
  // after.
  for (int32_t bad : {0, -1}) {
    try {
      r.SetThreadCount(bad);
      FAIL() << bad;
    } catch (const PlixException& e) {
      EXPECT_EQ(e.Message(), "Plix: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)");
    }
  }
  EXPECT_EQ(r.ThreadCount(), 1);
  r.SetThreadCount(1);
  r.SetThreadCount(4);
  EXPECT_EQ(r.ThreadCount(), 4);

  TThreadedWork* before = r.WorkDispatcher();
  r.SetThreadModel(tmSingleSession);
  EXPECT_EQ(r.WorkDispatcher(), before);  // same model: nothing happens
  // Switching to a different model while disconnected still leaves a dispatcher in place.
  r.SetThreadModel(tmThreadPooling);
  EXPECT_EQ(r.ThreadModel(), tmThreadPooling);
  EXPECT_NE(r.WorkDispatcher(), nullptr);
}

TEST(RequestProperties, ThreadWaitOptionReachesTheWaitObject) {
  TRequest r;
  // The wait object's NoPump flag follows doThreadWait both when it is set and when it is cleared.
  EXPECT_FALSE(r.Waiter().NoPump());
  r.SetOptions(r.Options().Include(doThreadWait));
  EXPECT_TRUE(r.Waiter().NoPump());
  r.SetOptions(r.Options().Exclude(doThreadWait));
  EXPECT_FALSE(r.Waiter().NoPump());
}

TEST(RequestProperties, ConnectPropAssignCopiesAllButBanner) {
  TPlixClientConnectProp src;
  src.SetHost("srv-01");
  src.SetPort(9000);
  src.SetAppName("app");
  src.SetDatabaseName("db");
  src.SetUserName("user");
  src.SetPassword("secret");
  src.SetParams({"A=1", "B=2"});
  src.SetBanner("banner");
  src.SetGroup("grp");

  TRequest r;
  // The banner set on the target survives SetConnectProp, while every other field checked below
  // comes from src.
  r.ConnectProp().SetBanner("mine");
  r.SetConnectProp(src);
  const TPlixClientConnectProp& p = r.ConnectProp();
  EXPECT_EQ(p.Host(), "srv-01");
  EXPECT_EQ(p.Port(), 9000u);
  EXPECT_EQ(p.AppName(), "app");
  EXPECT_EQ(p.DatabaseName(), "db");
  EXPECT_EQ(p.UserName(), "user");
  EXPECT_EQ(p.Password(), "secret");
  // Params come back joined, with each line ending in CR LF.
  EXPECT_EQ(p.ParamsText(), "A=1\r\nB=2\r\n");
  EXPECT_EQ(p.Group(), "grp");
  EXPECT_EQ(p.Banner(), "mine");

  TPlixLinkOption link;
  // Assign between the two property types raises EInvalidCast in either direction.
  EXPECT_THROW(r.ConnectProp().Assign(link), EInvalidCast);
  try {
    r.LinkOption().Assign(src);
    FAIL();
  } catch (const EInvalidCast& e) {
    EXPECT_EQ(e.Message(), "Invalid class typecast");
  }
}

TEST(RequestProperties, ServerLockAssignKeepsLockID) {
  TServerLock src;
  src.SetTimeout(3);
  src.SetInterval(7);
  src.SetAutoRepeat(true);
  src.SetLockName("name");
  src.SetLockID("B2");

  TRequest r;
  // The target's lock ID survives SetServerLock, and the other four fields are copied from src.
  r.ServerLock().SetLockID("A1");
  r.SetServerLock(src);
  EXPECT_EQ(r.ServerLock().Timeout(), 3);
  EXPECT_EQ(r.ServerLock().Interval(), 7);
  EXPECT_TRUE(r.ServerLock().AutoRepeat());
  EXPECT_EQ(r.ServerLock().LockName(), "name");
  EXPECT_EQ(r.ServerLock().LockID(), "A1");
}

TEST(RequestProperties, ConnectingWithoutEngineDoesNothing) {
  TRequest r;
  // With no engine attached, connecting is silently ignored and Open reports false.
  r.SetConnected(true);
  EXPECT_FALSE(r.Connected());
  EXPECT_FALSE(r.Open(true));
}

TEST(RequestProperties, BadHostOrPortIsRefused) {
  TClientNative engine;
  TRequest r;
  r.SetClientEngine(&engine);
  struct Case {
    std::string host;
    uint32_t port;
  };
  // An empty host and a port of 0 each raise the same message and leave the request disconnected.
  for (const Case& c : {Case{"", 8000}, Case{"127.0.0.1", 0}}) {
    r.ConnectProp().SetHost(c.host);
    r.ConnectProp().SetPort(c.port);
    try {
      r.SetConnected(true);
      FAIL() << c.host << ":" << c.port;
    } catch (const PlixException& e) {
      EXPECT_EQ(e.Message(), "Plix: Invalid Host or Port (SetConnected)");
    }
    EXPECT_FALSE(r.Connected());
  }
  // Detaches the engine explicitly, as the fixture's destructor does.
  r.Notification(&engine, opRemove);
}

TEST(RequestProperties, SettersRefusedWhileConnected) {
  TRequestFixture f;
  f.Connect();
  ASSERT_TRUE(f.request.Connected());

  auto expectPlix = [](const std::function<void()>& fn, const std::string& text) {
    try {
      fn();
      ADD_FAILURE() << "no exception for " << text;
    } catch (const PlixException& e) {
      EXPECT_EQ(e.Message(), text);
    }
  };
  expectPlix([&] { f.request.SetPingInterval(10); },
             "Plix: Pinginterval can not be changed on Active(SetPingInterval)");
  expectPlix([&] { f.request.SetThreadModel(tmSingleThread); },
             "Plix: Can not change thread model on connected (SetThreadModel)");
  TClientNative other;
  expectPlix([&] { f.request.SetClientEngine(&other); },
             "Plix: Can not change engine on active connection (SetClientEngine)");
  // The PlixException handler comes first, so a PlixException here is reported as a failure
  // instead of being matched by the broader Exception handler.
  try {
    f.request.SetLinkOption(TPlixLinkOption());
    ADD_FAILURE();
  } catch (const PlixException&) {
    ADD_FAILURE() << "the LinkOption refusal is a plain Exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Can not change LinkOption on connected state");
  }
  // Setting the model already in force is not a change, so it passes while connected.
  EXPECT_NO_THROW(f.request.SetThreadModel(tmSingleSession));  // the current model
  // The refused setters left their values as they were.
  EXPECT_EQ(f.request.PingInterval(), 0);
  EXPECT_EQ(f.request.ClientEngine(), &f.engine);

  TPlixClientConnectProp prop;
  prop.SetUserName("later");
  // Unlike the setters above, connect properties can be replaced while connected.
  f.request.SetConnectProp(prop);  // allowed while connected
  EXPECT_EQ(f.request.ConnectProp().UserName(), "later");
}

TEST(RequestProperties, RemovingTheEngineDisconnects) {
  TRequestFixture f;
  int disconnected = 0;
  f.request.OnDisconnected = [&](TObject*) { ++disconnected; };
  f.Connect();
  // Removing the attached engine clears the request's engine, closes the engine's connection,
  // fires OnDisconnected exactly once and clears the engine's link back to the request.
  f.request.Notification(&f.engine, opRemove);
  EXPECT_EQ(f.request.ClientEngine(), nullptr);
  EXPECT_FALSE(f.request.Connected());
  EXPECT_FALSE(f.engine.IsConnected());
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(f.engine.GetRequest(), nullptr);
}

}  // namespace
}  // namespace plix::test
