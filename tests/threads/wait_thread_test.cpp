/*
 * Exercises TWaitThread's protocol. BeginWait arms the object, a Signal counts only while it is
 * armed, and Wait returns a signaled, timeout or cancelled result, after which the object can be
 * armed again. The tests cover pumping and no-pump waits, the blocking variant, serialisation of a
 * second BeginWait, and Disarm. TCanceller runs CancelWait from another thread, both as a safety
 * net and as the cancel under test. A last test covers TimedPump's deadline and condition.
 */
#include "threads/wait_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/event_loop.h"
#include "threads/pump.h"

namespace plix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns the milliseconds elapsed since start on the steady clock.
long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Calls CancelWait after a delay unless disarmed: keeps a faulty wait from
// hanging the test, and is itself the "cancel from another thread".
class TCanceller {
 public:
  // The thread checks stop_ every millisecond, so the destructor's join returns almost at once
  // once the guard is no longer needed.
  TCanceller(TWaitThread& waiter, std::chrono::milliseconds after)
      : thread_([this, &waiter, after] {
          const auto deadline = Clock::now() + after;
          while (!stop_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
          if (!stop_) {
            fired_ = true;
            waiter.CancelWait();
          }
        }) {}
  // Setting stop_ before join keeps a guard that has not yet fired from calling CancelWait on a
  // waiter that may be gone.
  ~TCanceller() {
    stop_ = true;
    thread_.join();
  }
  bool Fired() const { return fired_; }

 private:
  std::atomic<bool> stop_{false}, fired_{false};
  std::thread thread_;
};

// A Signal after BeginWait but before Wait is kept: WaitResult is wrArmed until Wait collects it.
// This holds with and without message pumping.
TEST(WaitThreadTest, SignalBetweenBeginWaitAndWaitCountsAtOnce) {
  for (bool noPump : {false, true}) {
    TWaitThread waiter;
    waiter.SetNoPump(noPump);
    ASSERT_TRUE(waiter.BeginWait());
    EXPECT_EQ(waiter.WaitResult(), wrArmed);
    waiter.Signal();
    EXPECT_EQ(waiter.Wait(5000), wrSignaled);
    EXPECT_FALSE(waiter.Waiting());
  }
}

// The Signal comes before BeginWait, so it is lost and the 50 ms wait times out.
TEST(WaitThreadTest, ASignalThatFindsNoWaitIsLost) {
  TWaitThread waiter;
  waiter.Signal();
  waiter.BeginWait();
  EXPECT_EQ(waiter.Wait(50), wrTimeout);
}

TEST(WaitThreadTest, ALimitBelowOneCycleTimesOutEvenWhenAnswered) {
  TWaitThread waiter;
  waiter.BeginWait();
  // Both waits use the same 5 ms limit, and only the Signal's timing differs between them.
  EXPECT_EQ(waiter.Wait(5), wrTimeout);  // one cycle, no answer
  waiter.BeginWait();
  waiter.Signal();
  EXPECT_EQ(waiter.Wait(5), wrTimeout);  // the limit wins over the answer
}

TEST(WaitThreadTest, WaitZeroKeepsThePreviousLimit) {
  TWaitThread waiter;
  waiter.BeginWait();
  // The 300 ms limit is remembered for the next wait.
  EXPECT_EQ(waiter.Wait(300), wrTimeout);
  waiter.BeginWait();
  TCanceller safety(waiter, 5s);
  // Wait(0) reuses the 300 ms limit, so it times out long before the 5 s guard could cancel it.
  EXPECT_EQ(waiter.Wait(0), wrTimeout);
  EXPECT_FALSE(safety.Fired());
}

TEST(WaitThreadTest, WithoutALimitOnlyCancelEndsTheWait) {
  for (bool noPump : {false, true}) {
    TWaitThread waiter;
    waiter.SetNoPump(noPump);
    waiter.BeginWait();
    // No limit has ever been set, so Wait(0) runs until the canceller fires after 100 ms.
    TCanceller cancel(waiter, 100ms);
    EXPECT_EQ(waiter.Wait(0), wrCancelled);
    EXPECT_TRUE(cancel.Fired());
    EXPECT_FALSE(waiter.Cancelled()) << "the end of a wait clears the mark";
  }
}

TEST(WaitThreadTest, BlockingWaitResults) {
  TWaitThread waiter;
  // A blocking wait is ended directly by Signal or CancelWait, with no call to Wait.
  waiter.BeginBlockingWait();
  EXPECT_TRUE(waiter.Waiting());
  waiter.Signal();
  EXPECT_FALSE(waiter.Waiting());
  EXPECT_EQ(waiter.WaitResult(), wrSignaled);

  waiter.BeginBlockingWait();
  waiter.CancelWait();
  EXPECT_FALSE(waiter.Waiting());
  // A cancelled blocking wait reports wrTimeout, not wrCancelled.
  EXPECT_EQ(waiter.WaitResult(), wrTimeout);
}

TEST(WaitThreadTest, APumpingWaitRunsTheThreadsMessages) {
  TWaitThread waiter;
  std::thread::id signalledOn;
  // The handler records the thread it runs on and signals, so the wait can only end if this
  // thread's messages are dispatched during Wait.
  TWindowHandle window = AllocateWindow([&](TMessage&) {
    signalledOn = std::this_thread::get_id();
    waiter.Signal();
  });
  waiter.BeginWait();
  std::thread sender([window] {
    std::this_thread::sleep_for(30ms);
    PostWindowMessage(window, 1, 0, 0);  // the "socket event" carrying the answer
  });
  EXPECT_EQ(waiter.Wait(5000), wrSignaled);
  sender.join();
  // The handler ran on the waiting thread, which shows that Wait itself dispatched the posted
  // message.
  EXPECT_EQ(signalledOn, std::this_thread::get_id());
  DeallocateWindow(window);
}

TEST(WaitThreadTest, APumpLessWaitLeavesMessagesAloneButSeesOtherThreads) {
  TWaitThread waiter;
  waiter.SetNoPump(true);
  bool handled = false;
  TWindowHandle window = AllocateWindow([&](TMessage&) {
    handled = true;
    waiter.Signal();
  });
  // The message is queued before the wait. A no-pump wait must leave it in the queue until
  // ProcessMessages is called.
  PostWindowMessage(window, 1, 0, 0);
  waiter.BeginWait();
  EXPECT_EQ(waiter.Wait(50), wrTimeout);
  EXPECT_FALSE(handled);
  ProcessMessages();
  EXPECT_TRUE(handled);

  waiter.BeginWait();
  // A Signal from another thread still ends a no-pump wait.
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    waiter.Signal();
  });
  EXPECT_EQ(waiter.Wait(5000), wrSignaled);
  signaller.join();
  DeallocateWindow(window);
}

TEST(WaitThreadTest, ASecondBeginWaitWaitsUntilTheFirstWaitIsOver) {
  TWaitThread waiter;
  // The first wait is armed and already signaled but not yet collected, so a second BeginWait must
  // block until Wait returns.
  waiter.BeginWait();
  waiter.Signal();
  std::atomic<bool> secondArmed{false};
  std::thread second([&] {
    waiter.BeginWait();
    secondArmed = true;
    waiter.Wait(10);
  });
  // 30 ms gives the second thread time to arm, which it must not do while the first wait is still
  // armed.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(secondArmed) << "armed while the first wait was still armed";
  EXPECT_EQ(waiter.Wait(5000), wrSignaled);
  second.join();
  EXPECT_TRUE(secondArmed);
}

TEST(WaitThreadTest, DisarmFreesTheObjectForTheNextWait) {
  TWaitThread waiter;
  waiter.BeginWait();
  waiter.Disarm();  // the send failed; Wait is never reached
  std::atomic<bool> armedAgain{false};
  // The other thread can only arm if Disarm released the first BeginWait.
  std::thread other([&] {
    waiter.BeginWait();
    armedAgain = true;
    waiter.Wait(10);
  });
  const auto start = Clock::now();
  while (!armedAgain && MsSince(start) < 5000) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(armedAgain);
  // If arming never happened, the other thread is blocked in BeginWait. CancelWait is a last
  // attempt to free it so that join does not hang.
  if (!armedAgain) waiter.CancelWait();
  other.join();
}

TEST(PumpTest, TimedPumpEndsAtTheDeadlineOrWhenTheConditionHolds) {
  // A duration of zero or less returns false at once.
  EXPECT_FALSE(TimedPump(0, 1));
  EXPECT_FALSE(TimedPump(-5, 1));
  const auto start = Clock::now();
  // With no condition, the pump runs until the deadline and returns false. 29 rather than 30
  // allows for clock rounding.
  EXPECT_FALSE(TimedPump(30, 1));
  EXPECT_GE(MsSince(start), 29);
  int calls = 0;
  // The condition is checked during the pump, and true is returned on the third check, well before
  // 5000 ms.
  EXPECT_TRUE(TimedPump(5000, 1, [&] { return ++calls == 3; }));
}

}  // namespace
}  // namespace plix
