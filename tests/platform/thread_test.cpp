/*
 * Checks thread lifetime (suspended creation, start, termination, suspend and resume,
 * self-deleting threads) and also the reentrant critical section, the day-based clock, the screen
 * cursor and the error-box backend. TCountingThread gives each test a counter it can watch.
 * Eventually polls a condition, so checks that depend on timing wait for a result instead of
 * racing the thread.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/critical_section.h"
#include "platform/cursor.h"
#include "platform/error_box.h"

namespace plix {
namespace {

using namespace std::chrono_literals;

// Counts its cycles until terminated, looking for suspension requests.
class TCountingThread : public TThread {
 public:
  explicit TCountingThread(bool createSuspended, std::atomic<int>* destroyed = nullptr)
      : TThread(createSuspended), destroyed_(destroyed) {}
  // Lets a test see that a self-freeing thread really destroyed itself.
  ~TCountingThread() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  std::atomic<int> cycles{0};
  std::atomic<bool> fail{false};

 protected:
  void Execute() override {
    // Terminated is checked once per cycle, after each SleepChecked pause.
    while (!Terminated()) {
      if (fail) throw std::runtime_error("ends the thread");
      ++cycles;
      SleepChecked(2);
    }
  }

 private:
  std::atomic<int>* destroyed_;
};

// Polls done every millisecond for up to 5 s and returns false on time-out, so a stuck thread
// fails the assertion instead of hanging the test.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadTest, CreatedSuspendedRunsOnlyAfterStartAndEndsOnTerminate) {
  TCountingThread thread(true);
  // Gives a wrongly started thread 20 ms to count before checking that it did not.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(thread.cycles, 0);
  EXPECT_TRUE(thread.Suspended());
  thread.Start();
  ASSERT_TRUE(Eventually([&] { return thread.cycles > 0; }));
  EXPECT_FALSE(thread.WaitFor(10)) << "a running thread does not end by itself";
  thread.Terminate();
  EXPECT_TRUE(thread.WaitFor(5000));
  EXPECT_TRUE(thread.Finished());
}

TEST(ThreadTest, CreatedRunningStartsAtOnce) {
  std::unique_ptr<TCountingThread> thread(TThread::New<TCountingThread>(false));
  ASSERT_TRUE(Eventually([&] { return thread->cycles > 0; }));
  // The destructor terminates and joins a running thread.
}

TEST(ThreadTest, SuspendParksAtASafePointUntilResume) {
  TCountingThread thread(false);
  // Built directly rather than through New, the thread gets AfterConstruction by hand before the
  // test waits for it to count.
  thread.AfterConstruction();
  ASSERT_TRUE(Eventually([&] { return thread.cycles > 0; }));
  thread.Suspend();
  EXPECT_TRUE(thread.Suspended());
  // Parked: the count stops moving and stays put.
  int parkedAt = -1;
  // Suspend may land mid-cycle, so the count can move once more; sampling until two readings 30 ms
  // apart agree finds where the thread parked.
  ASSERT_TRUE(Eventually([&] {
    const int before = thread.cycles;
    std::this_thread::sleep_for(30ms);
    parkedAt = thread.cycles;
    return parkedAt == before;
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(thread.cycles, parkedAt);
  thread.Resume();
  EXPECT_FALSE(thread.Suspended());
  // More than two further cycles show that the thread really runs again.
  ASSERT_TRUE(Eventually([&] { return thread.cycles > parkedAt + 2; }));
}

TEST(ThreadTest, FreeOnTerminateThreadDeletesItselfAndItsEndStaysObservable) {
  std::atomic<int> destroyed{0};
  auto* thread = new TCountingThread(true, &destroyed);
  thread->SetFreeOnTerminate(true);
  // End is taken before Start because the thread deletes itself; the shared end object outlives
  // it.
  std::shared_ptr<TThreadEnd> end = thread->End();
  thread->fail = true;  // an exception in Execute ends the run like a return
  thread->Start();
  EXPECT_TRUE(end->WaitFor(5000));
  // By the time the end is signalled, the destructor has already run exactly once.
  EXPECT_EQ(destroyed, 1);
}

TEST(ThreadTest, CriticalSectionIsReentrantAndExclusive) {
  TCriticalSection section;
  section.Enter();
  EXPECT_TRUE(section.TryEnter());  // the holder enters again
  section.Leave();
  // Starts true, so a false value can only come from the other thread's TryEnter.
  std::atomic<bool> otherGot{true};
  std::thread other([&] { otherGot = section.TryEnter(); });
  other.join();
  // One Leave undid only the reentrant entry, so the section is still held.
  EXPECT_FALSE(otherGot);
  section.Leave();
  std::thread again([&] {
    otherGot = section.TryEnter();
    if (otherGot) section.Leave();
  });
  again.join();
  EXPECT_TRUE(otherGot);
}

TEST(ClockTest, NowCountsDaysSince1899AndFollowsTheClock) {
  const time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  // Seconds since the epoch, shifted by the local UTC offset and turned into days, plus 25569; the
  // tolerance is two seconds expressed in days.
  const double expected = 25569.0 + (t + local.tm_gmtoff) / 86400.0;
  EXPECT_NEAR(Now(), expected, 2.0 / 86400.0);
  const double before = Now();
  Sleep(20);
  // The difference in days times 86400000 gives milliseconds.
  EXPECT_GE((Now() - before) * 86400000.0, 19.0);
}

TEST(ScreenTest, CursorIsKeptAndErrorBoxGoesThroughTheBackend) {
  EXPECT_EQ(Screen().Cursor(), crDefault);
  Screen().SetCursor(crHourGlass);
  // The stored cursor reads back as its numeric value, -11.
  EXPECT_EQ(Screen().Cursor(), -11);
  Screen().SetCursor(crDefault);

  std::string shown;
  SetErrorBoxBackend([&](const std::string& text) { shown = text; });
  DisplayErrorBox("Error: Request Timeout");
  EXPECT_EQ(shown, "Error: Request Timeout");
  SetErrorBoxBackend(nullptr);

  // With no backend, the box text goes to stderr followed by a newline.
  testing::internal::CaptureStderr();
  DisplayErrorBox("headless box");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "headless box\n");
}

}  // namespace
}  // namespace plix
