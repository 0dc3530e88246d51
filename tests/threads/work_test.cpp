/*
 * Tests how work callbacks are run. TSingleSession runs each unit at once on the calling thread,
 * passes a null thread, frees an owned target after the callback, and absorbs exceptions or a
 * missing callback. TPlixThread::RunInMainThread and RunWorkUnit run callbacks on the main thread
 * while the worker waits; that thread must pump messages, here through PumpUntil. A synchronized
 * unit runs on the main thread, any other on the worker, and either way the unit is cleared
 * afterwards. TTarget counts its own destruction so each test can tell whether a target was freed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/event_loop.h"
#include "threads/single_session.h"
#include "threads/threaded_work.h"

namespace plix {
namespace {

using namespace std::chrono_literals;

// A target that tells when it is freed.
class TTarget : public TObject {
 public:
  explicit TTarget(int* freed) : freed_(freed) {}
  // The destructor increments the caller's counter, so a test sees exactly how many times the
  // target was freed.
  ~TTarget() override { ++*freed_; }

 private:
  int* freed_;
};

// Dispatches one message at a time on the calling thread and sleeps 1 ms when the queue is empty.
// It returns false if done is still false after 5 s.
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!DispatchOneMessage()) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A worker that runs one function.
class TWorker : public TPlixThread {
 public:
  explicit TWorker(std::function<void(TWorker&)> body) : TPlixThread(true), body_(std::move(body)) {}
  // WaitFor(-1) waits for Execute to finish before body_ is destroyed, because the bodies capture
  // the test's local variables.
  ~TWorker() override { WaitFor(-1); }

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(TWorker&)> body_;
};

TEST(SingleSessionTest, RunsTheCallbackAtOnceOnTheCallingThread) {
  TSingleSession session;
  int freed = 0;
  int runs = 0;
  auto* target = new TTarget(&freed);
  // The callback runs before ThrowWork returns, with a null thread, and the owned target is still
  // alive inside it.
  session.ThrowWork(this, Variant(std::string("payload")),
                    [&](TPlixThread* thread, const Variant& data, TObject* t) {
                      ++runs;
                      EXPECT_EQ(thread, nullptr);
                      EXPECT_EQ(data.ToString(), "payload");
                      EXPECT_EQ(t, target);
                      EXPECT_EQ(freed, 0) << "target freed before the callback";
                    },
                    target, true);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(freed, 1);

  int kept = 0;
  TTarget notOwned(&kept);
  // With the last argument false, the session never frees the target. Here it lives on the stack.
  session.ThrowWork(this, Variant(), [&](TPlixThread*, const Variant&, TObject*) { ++runs; }, &notOwned, false);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(kept, 0);
}

TEST(SingleSessionTest, AbsorbsFailuresAndStillFreesAnOwnedTarget) {
  TSingleSession session;
  struct TCase {
    const char* name;
    bool sync;
    TWorkEvent callback;
  } cases[] = {
      {"throwing callback", false, [](TPlixThread*, const Variant&, TObject*) { throw std::runtime_error("x"); }},
      {"throwing callback, sync", true, [](TPlixThread*, const Variant&, TObject*) { throw 42; }},
      {"no callback", false, nullptr},
      {"no callback, sync", true, nullptr},
  };
  // Each case gets a fresh owned target. Whether the callback throws a std exception, throws an
  // int or is null, the call must not throw and the target must be freed once.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    int freed = 0;
    if (c.sync) {
      EXPECT_NO_THROW(session.ThrowSyncWork(nullptr, Variant(), c.callback, new TTarget(&freed), true));
    } else {
      EXPECT_NO_THROW(session.ThrowWork(nullptr, Variant(), c.callback, new TTarget(&freed), true));
    }
    EXPECT_EQ(freed, 1);
  }
  // The next unit runs normally.
  int runs = 0;
  // The session keeps working after the absorbed failures.
  session.ThrowWork(nullptr, Variant(), [&](TPlixThread*, const Variant&, TObject*) { ++runs; }, nullptr, true);
  EXPECT_EQ(runs, 1);
}

TEST(SingleSessionTest, AHandlerThatPumpsMayBeEnteredAgain) {
  TSingleSession session;
  std::vector<int> order;
  // The window handler starts a second unit of work. That can only happen while the first unit's
  // callback is pumping messages.
  TWindowHandle window = AllocateWindow([&](TMessage&) {
    session.ThrowWork(nullptr, Variant(), [&](TPlixThread*, const Variant&, TObject*) { order.push_back(2); },
                      nullptr, false);
  });
  PostWindowMessage(window, 1, 0, 0);
  session.ThrowWork(nullptr, Variant(),
                    [&](TPlixThread*, const Variant&, TObject*) {
                      order.push_back(1);
                      ProcessMessages();  // a nested wait inside the handler
                      order.push_back(3);
                    },
                    nullptr, false);
  // The order 1, 2, 3 shows that the nested unit ran inside the first callback and did not wait
  // until it had finished.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  DeallocateWindow(window);
}

TEST(WorkTest, RunInMainThreadRunsOnTheMainThreadWhileTheWorkerWaits) {
  std::atomic<bool> ran{false}, returned{false};
  std::thread::id ranOn;
  // threadArgument starts out non-null, so the nullptr check below shows that the callback really
  // passed nullptr.
  TPlixThread* threadArgument = reinterpret_cast<TPlixThread*>(1);
  std::string seenData;
  int freed = 0;
  TTarget target(&freed);
  TWorker worker([&](TWorker& self) {
    std::string data = "copied";
    self.RunInMainThread(Variant(data), &target, [&](TPlixThread* thread, const Variant& d, TObject* t) {
      ranOn = std::this_thread::get_id();
      threadArgument = thread;
      seenData = d.ToString();
      EXPECT_EQ(t, &target);
      ran = true;
    });
    // returned only becomes true after RunInMainThread has come back, which can happen only once
    // the test thread has pumped the callback.
    returned = true;
  });
  worker.Start();
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(threadArgument, nullptr);
  EXPECT_EQ(seenData, "copied");
  EXPECT_EQ(freed, 0) << "RunInMainThread never owns the target";
}

TEST(WorkTest, RunWorkUnitRunsSynchronisedUnitsOnTheMainThread) {
  for (bool synchronized : {false, true}) {
    SCOPED_TRACE(synchronized ? "synchronized" : "on the worker");
    int freed = 0;
    std::thread::id ranOn;
    TPlixThread* threadArgument = nullptr;
    TWorkUnit unit;
    unit.Data = Variant(std::string("data"));
    unit.Target = new TTarget(&freed);
    unit.OwnsTarget = true;
    unit.Synchronized = synchronized;
    // Every unit's callback throws, so these cases also show that RunWorkUnit swallows the
    // exception.
    unit.Callback = [&](TPlixThread* thread, const Variant&, TObject*) {
      ranOn = std::this_thread::get_id();
      threadArgument = thread;
      throw std::runtime_error("swallowed");
    };
    std::atomic<bool> done{false};
    TWorker worker([&](TWorker& self) {
      RunWorkUnit(unit, &self);
      done = true;
    });
    worker.Start();
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    // The test thread is the one that pumps, so a synchronized unit runs here and an
    // unsynchronized one runs on the worker.
    EXPECT_EQ(ranOn == std::this_thread::get_id(), synchronized);
    EXPECT_EQ(threadArgument, &worker);
    // The thread argument is always the worker, but unit.Thread is set only for a synchronized
    // unit.
    EXPECT_EQ(unit.Thread, synchronized ? &worker : nullptr);
    EXPECT_EQ(freed, 1);
    // RunWorkUnit frees the owned target, sets unit.Target to null and clears Data, leaving the
    // unit empty.
    EXPECT_EQ(unit.Target, nullptr);
    EXPECT_EQ(unit.Data.ToString(), "");
  }
}

TEST(WorkTest, RunSynchronizedWithoutAThreadCallsDirectly) {
  TSingleSession session;
  int runs = 0;
  // With no thread given, RunSynchronized calls the callback directly, and it receives nullptr as
  // its thread.
  session.RunSynchronized(nullptr, Variant(), [&](TPlixThread* t, const Variant&, TObject*) {
    EXPECT_EQ(t, nullptr);
    ++runs;
  }, nullptr);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace plix
