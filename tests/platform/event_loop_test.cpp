/*
 * Tests the per-thread message loop: a window allocated with a handler accepts messages posted
 * from any thread, but the handler runs only on the allocating thread when it dispatches. Further
 * tests cover Synchronize blocking a worker until the main thread pumps, quitting a loop from
 * another thread, RunOnThread, routing handler exceptions to the uncaught-exception handler, and
 * nested pumping inside a handler.
 */
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace plix {
namespace {

using namespace std::chrono_literals;

// Pumps the calling thread until done() or a generous deadline.
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!DispatchOneMessage()) std::this_thread::sleep_for(1ms);
  }
  return true;
}

class TLambdaThread : public TThread {
 public:
  // Constructed with true and started by each test's own Start call; the destructor waits so the
  // body's references to test locals stay valid.
  explicit TLambdaThread(std::function<void(TLambdaThread&)> body) : TThread(true), body_(std::move(body)) {}
  ~TLambdaThread() override { WaitFor(-1); }

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(TLambdaThread&)> body_;
};

TEST(EventLoopTest, PostedMessagesRunOnePerDispatchInOrder) {
  std::vector<uint32_t> seen;
  std::thread::id handlerThread;
  TWindowHandle window = AllocateWindow([&](TMessage& m) {
    seen.push_back(m.Msg);
    EXPECT_EQ(m.WParam, m.Msg * 10u);
    EXPECT_EQ(m.LParam, -static_cast<intptr_t>(m.Msg));
    handlerThread = std::this_thread::get_id();
  });
  // Handles are expected at or above 2^32, well apart from 0.
  EXPECT_GE(window, TWindowHandle{1} << 32);
  EXPECT_TRUE(IsOwnWindow(window));

  std::thread poster([window] {
    for (uint32_t msg = 1; msg <= 3; ++msg) EXPECT_TRUE(PostWindowMessage(window, msg, msg * 10, -static_cast<intptr_t>(msg)));
  });
  poster.join();
  // Posting from another thread only queues: nothing runs until this thread dispatches, one
  // message per call, in posting order.
  EXPECT_TRUE(seen.empty()) << "nothing runs before the owner pumps";
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    ASSERT_TRUE(DispatchOneMessage());
    ASSERT_EQ(seen.size(), expected);
    EXPECT_EQ(seen.back(), expected);
  }
  EXPECT_FALSE(DispatchOneMessage());
  EXPECT_EQ(handlerThread, std::this_thread::get_id());

  // Messages still pending when the window goes are dropped; the handle is dead.
  EXPECT_TRUE(PostWindowMessage(window, 9, 0, 0));
  // Deallocating drops the still-queued message, so the next dispatch finds nothing and seen stays
  // at three.
  DeallocateWindow(window);
  EXPECT_FALSE(IsOwnWindow(window));
  EXPECT_FALSE(PostWindowMessage(window, 9, 0, 0));
  EXPECT_FALSE(DispatchOneMessage());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(PostWindowMessage(0, 1, 0, 0));
}

TEST(EventLoopTest, SynchronizeBlocksTheWorkerUntilTheMainThreadPumps) {
  ASSERT_TRUE(IsMainThread());
  std::atomic<bool> ran{false}, workerPassed{false};
  std::thread::id ranOn;
  TLambdaThread worker([&](TLambdaThread& self) {
    self.Synchronize([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
    workerPassed = true;
  });
  worker.Start();
  // The sleep shows the worker stays blocked inside Synchronize while the main thread does not
  // pump.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(workerPassed) << "Synchronize returned before the call ran";
  ASSERT_TRUE(PumpUntil([&] { return workerPassed.load(); }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(worker.WaitFor(5000));
}

TEST(EventLoopTest, SynchronizeRaisesTheCallsExceptionInTheWorker) {
  std::atomic<bool> caught{false};
  TLambdaThread worker([&](TLambdaThread& self) {
    try {
      // The exception raised by the call on the main thread surfaces from Synchronize here in the
      // worker.
      self.Synchronize([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
  });
  worker.Start();
  ASSERT_TRUE(PumpUntil([&] { return worker.Finished(); }));
  EXPECT_TRUE(caught);
}

TEST(EventLoopTest, QuitFromAnotherThreadEndsTheLoopAfterEarlierMessages) {
  std::atomic<int> handled{0};
  TWindowHandle window = AllocateWindow([&](TMessage&) { ++handled; });
  std::thread other([window] {
    std::this_thread::sleep_for(30ms);  // the loop is asleep by now
    PostWindowMessage(window, 1, 0, 0);
    PostWindowMessage(window, 2, 0, 0);
    // Called with no argument on this thread, it still ends the loop the test thread runs, and
    // only after the two earlier posts are handled.
    QuitMessageLoop();
  });
  RunMessageLoop();
  other.join();
  EXPECT_EQ(handled, 2);
  DeallocateWindow(window);

  // A quit that comes before the loop ends the next loop at once.
  QuitMessageLoop();
  // The quit was kept, so this loop returns at once instead of sleeping.
  RunMessageLoop();
}

TEST(EventLoopTest, RunOnThreadReachesTheOwnersLoop) {
  std::atomic<std::thread::id> ranOn{};
  std::thread owner([&] {
    const auto self = std::this_thread::get_id();
    std::thread caller([&, self] {
      // Queued to the owner's loop from a separate thread, the function quits that loop by id once
      // it has run there.
      RunOnThread(self, [&ranOn, self] {
        ranOn = std::this_thread::get_id();
        QuitMessageLoop(self);
      });
    });
    RunMessageLoop();
    caller.join();
  });
  const auto ownerId = owner.get_id();
  owner.join();
  EXPECT_EQ(ranOn.load(), ownerId);
}

TEST(EventLoopTest, ExceptionsOfHandlersGoToTheUncaughtHandlerAndPumpingGoesOn) {
  std::vector<std::string> reported;
  SetUncaughtExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported.push_back(ex.what());
    }
  });
  int handled = 0;
  TWindowHandle window = AllocateWindow([&](TMessage& m) {
    ++handled;
    if (m.Msg == 1) throw std::runtime_error("handler failed");
  });
  PostWindowMessage(window, 1, 0, 0);
  PostWindowMessage(window, 2, 0, 0);
  // Both dispatches report work: the first handler's exception goes to the uncaught handler and
  // pumping goes on with the second message.
  EXPECT_TRUE(DispatchOneMessage());
  EXPECT_TRUE(DispatchOneMessage());
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(reported, std::vector<std::string>{"handler failed"});
  SetUncaughtExceptionHandler(nullptr);
  DeallocateWindow(window);
}

TEST(EventLoopTest, NestedPumpingFromAHandlerRunsLaterMessages) {
  std::vector<uint32_t> order;
  TWindowHandle window = 0;
  window = AllocateWindow([&](TMessage& m) {
    order.push_back(m.Msg);
    if (m.Msg == 1) ProcessMessages();  // a nested wait inside a handler
  });
  PostWindowMessage(window, 1, 0, 0);
  PostWindowMessage(window, 2, 0, 0);
  PostWindowMessage(window, 3, 0, 0);
  // One outer dispatch runs all three, since the nested ProcessMessages inside message 1 handles 2
  // and 3 before returning.
  EXPECT_TRUE(DispatchOneMessage());
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_FALSE(DispatchOneMessage());
  DeallocateWindow(window);
}

}  // namespace
}  // namespace plix
