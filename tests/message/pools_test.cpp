#include "message/pools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/exception.h"

namespace plix {
namespace {

struct FakeRequest : TListHookSource {
  int tag;
  explicit FakeRequest(int t) : tag(t) {}
  TOnListSTream GetOnSendStream() const override {
    int t = tag;
    return [t](std::unique_ptr<TMemoryStream>&, bool, bool& crypt) { crypt = t != 0; };
  }
  TOnListSTream GetOnReceiveStream() const override { return nullptr; }
};

bool SendHookSetsCrypt(TmList& m) {
  if (!m.OnSendStream) return false;
  auto s = std::make_unique<TMemoryStream>();
  bool crypt = false;
  m.OnSendStream(s, false, crypt);
  return crypt;
}

// Restores the pool switches whatever a test does.
struct PoolSwitches : ::testing::Test {
  void TearDown() override {
    UseMessagePool = false;
    UseStreamPool = false;
  }
};

TEST_F(PoolSwitches, OffByDefault) {
  EXPECT_FALSE(UseMessagePool);
  EXPECT_FALSE(UseStreamPool);
  FakeRequest request(1);
  TmList* a = NewMessage(&request);
  TmList* b = NewMessage(nullptr);
  EXPECT_NE(a, b);
  EXPECT_TRUE(SendHookSetsCrypt(*a));
  EXPECT_FALSE(b->OnSendStream);
  ReleaseMessage(a);
  ReleaseMessage(b);
  EXPECT_EQ(a, nullptr);
  ReleaseMessage(a);  // nothing for an empty reference
  TStream* none = nullptr;
  ReleaseStream(none, false);
  EXPECT_EQ(MessagePoolCount(), 0);
  EXPECT_EQ(StreamPoolCount(), 0);
}

TEST_F(PoolSwitches, MessagePoolHandsBackClearedMessages) {
  UseMessagePool = true;
  FakeRequest first(1);
  TmList* m = NewMessage(&first);
  m->AddInteger("ID", 1);
  m->AddString("TYPE", "X");
  TmList* const address = m;
  ReleaseMessage(m);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(MessagePoolCount(), 1);

  FakeRequest second(0);
  TmList* again = NewMessage(&second);
  EXPECT_EQ(again, address);
  EXPECT_EQ(again->Count(), 0);
  EXPECT_EQ(again->NextId, 0);
  EXPECT_FALSE(SendHookSetsCrypt(*again));  // the new request's hook
  ReleaseMessage(again);
  TmList* bare = NewMessage(nullptr);
  EXPECT_FALSE(bare->OnSendStream);
  ReleaseMessage(bare);
}

TEST_F(PoolSwitches, StreamReleaseAndPool) {
  // Without the pool a kept stream is simply destroyed (ASan checks the rest).
  TStream* s = new TMemoryStream;
  ReleaseStream(s, true);
  EXPECT_EQ(s, nullptr);

  UseStreamPool = true;
  const int32_t before = StreamPoolCount();
  auto* mem = new TMemoryStream;
  mem->WriteBuffer("data", 4);
  TStream* ref = mem;
  ReleaseStream(ref, false);
  EXPECT_EQ(StreamPoolCount(), before + 1);
  EXPECT_EQ(mem->Size(), 0);  // emptied, and held by the pool

  // Deleting a message's stream entry goes through the pool too.
  TmList m;
  auto entry = std::make_unique<TMemoryStream>();
  entry->WriteBuffer("x", 1);
  m.AddStream("S", std::move(entry));
  m.Remove("s");
  EXPECT_EQ(StreamPoolCount(), before + 2);

  // A file stream is destroyed, never truncated nor pooled.
  const std::string path = std::string(PLIX_BUILD_DIR) + "/pools_test_file.bin";
  {
    TFileStream f(path, fmCreate);
    f.WriteBuffer("content", 7);
  }
  TStream* file = new TFileStream(path, fmOpenReadWrite);
  ReleaseStream(file, false);
  EXPECT_EQ(StreamPoolCount(), before + 2);
  TMemoryStream check;
  check.LoadFromFile(path);
  EXPECT_EQ(check.Size(), 7);
  std::remove(path.c_str());
}

TEST_F(PoolSwitches, PoolsServeSeveralThreads) {
  UseMessagePool = true;
  UseStreamPool = true;
  auto work = [] {
    for (int i = 0; i < 500; ++i) {
      TmList* m = NewMessage(nullptr);
      auto s = std::make_unique<TMemoryStream>();
      s->WriteBuffer("x", 1);
      m->AddStream("S", std::move(s));
      ReleaseMessage(m);  // the stream entry goes to the stream pool
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  EXPECT_LE(MessagePoolCount(), 3);
  EXPECT_GE(StreamPoolCount(), 1500);
}

TEST(DummyList, OwnsAndHandsOutObjects) {
  TDummyList list;
  list.Add(std::make_unique<TMemoryStream>());
  list.Add(std::make_unique<TmList>());
  EXPECT_EQ(list.Count(), 2);
  auto first = list.TakeFirst();
  EXPECT_NE(dynamic_cast<TMemoryStream*>(first.get()), nullptr);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_FALSE(list.Destroying());
}  // the message left in the list is destroyed with it

TEST(GStream, FixedBlockNeverGrowsNorFrees) {
  uint8_t block[16] = {};
  {
    TgStream s;
    s.WriteBuffer("own", 3);  // replaced (and released) by the attached block
    s.AttachBlock(block, 4, sizeof block);
    EXPECT_TRUE(s.FixedBlock());
    EXPECT_EQ(s.Size(), 4);
    s.SetSize(0);  // ignored
    EXPECT_EQ(s.Size(), 4);
    s.Seek(0, TSeekOrigin::soEnd);
    s.WriteBuffer("0123456789AB", 12);
    EXPECT_EQ(s.Size(), 16);
    EXPECT_THROW(s.WriteBuffer("!", 1), EOutOfMemory);
    EXPECT_EQ(s.Size(), 16);
  }  // the stack block is detached, not freed
  EXPECT_EQ(block[4], '0');

  TgStream g;
  g.WriteBuffer("abc", 3);
  g.SetGlobalBlock(true);
  const int64_t capacity = g.Capacity();
  g.WriteBuffer("d", 1);  // fits the heap block it already has
  EXPECT_GE(g.Capacity(), capacity);
  EXPECT_THROW(g.WriteBuffer(std::string(1 << 20, 'x').data(), 1 << 20), EOutOfMemory);
}

}  // namespace
}  // namespace plix
