/*
 * Runs each TThread's Execute on a std::thread created at its first Resume. A thread-local pointer
 * records which TThread the current code runs on. Suspension is an atomic flag plus a condition
 * variable under mutex_: Suspend and Resume change the flag, and the thread parks in
 * CheckSuspended until the flag clears. The end of a run goes into a TThreadEnd shared through
 * shared_ptr, so it outlives a thread that deletes itself.
 */
#include "platform/thread.h"

#include <algorithm>
#include <chrono>

#include "platform/event_loop.h"

namespace plix {
namespace {

thread_local TThread* tCurrent = nullptr;

}  // namespace

bool TThreadEnd::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool TThreadEnd::WaitFor(int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms < 0) {
    cv_.wait(lock, [this] { return finished_; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finished_; });
}

void TThreadEnd::MarkFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  cv_.notify_all();
}

TThread::TThread(bool createSuspended) : created_suspended_(createSuspended) {}

// thread_ is moved out under the lock, so Run's detach and this code never touch it at once. A
// thread deleted from within its own run cannot join itself. Any other is told to terminate and
// woken from a park before the join.
TThread::~TThread() {
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running = std::move(thread_);
  }
  if (!running.joinable()) return;
  if (running.get_id() == std::this_thread::get_id()) {
    running.detach();  // deleted from its own Execute
    return;
  }
  Terminate();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_.store(false, std::memory_order_release);
    cv_.notify_all();
  }
  running.join();
}

void TThread::AfterConstruction() {
  if (!created_suspended_) Resume();
}

void TThread::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  suspended_.store(false, std::memory_order_release);
  if (!started_) {
    started_ = true;
    // Only the first Resume creates the thread; later calls clear the flag and wake a parked
    // thread.
    thread_ = std::thread([this] { Run(); });
    id_.store(thread_.get_id());
  }
  cv_.notify_all();
}

void TThread::Suspend() {
  std::unique_lock<std::mutex> lock(mutex_);
  suspended_.store(true, std::memory_order_release);
  if (tCurrent == this) {
    cv_.wait(lock, [this] { return !suspended_.load(std::memory_order_acquire); });
  }
}

void TThread::CheckSuspended() {
  if (!suspended_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !suspended_.load(std::memory_order_acquire); });
}

// A 25 ms sleep runs as steps of 10, 10 and 5 ms, with a suspension check before each. Time spent
// parked counts toward the deadline.
void TThread::SleepChecked(int ms) {
  constexpr int kStepMs = 10;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  for (;;) {
    CheckSuspended();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kStepMs)));
  }
}

bool TThread::WaitFor(int ms) { return end_->WaitFor(ms); }

void TThread::Synchronize(const std::function<void()>& call) { RunOnMainThreadAndWait(call); }

std::thread::id TThread::ThreadId() const { return id_.load(); }

TThread* TThread::Current() { return tCurrent; }

void TThread::Run() {
  {
    // Resume may still be storing thread_ and the id.
    std::lock_guard<std::mutex> lock(mutex_);
  }
  tCurrent = this;
  // Copied before Execute because delete this below frees end_. This copy keeps the TThreadEnd
  // alive for MarkFinished and for holders of End().
  std::shared_ptr<TThreadEnd> end = end_;
  try {
    CheckSuspended();
    if (!Terminated()) Execute();
  } catch (...) {
    // An exception ends the thread; there is nobody to hand it to.
  }
  tCurrent = nullptr;
  if (FreeOnTerminate()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      thread_.detach();
    }
    delete this;
  }
  end->MarkFinished();
}

}  // namespace plix
