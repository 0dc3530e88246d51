// Threads with the classic life cycle: created suspended or running, resumed,
// suspended at a safe point, asked to terminate, optionally freed by
// themselves when they end, and able to run a call on the main thread.
//
// Suspension is cooperative: Suspend from another thread only asks; the thread
// parks at its next CheckSuspended() (or at once when it suspends itself).
// Nothing is ever stopped by force.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace plix {

// The end of a thread's run, observable after a self-freeing thread is gone.
class TThreadEnd {
 public:
  bool Finished() const;
  // Waits up to ms milliseconds (less than 0: no limit); true when the run ended.
  bool WaitFor(int ms) const;
  void MarkFinished();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
};

class TThread {
 public:
  // A thread created running starts at AfterConstruction (which New calls);
  // one created suspended starts at Start/Resume.
  explicit TThread(bool createSuspended = true);
  // Terminates, resumes and waits for a running thread. By then the derived
  // parts are gone: a class whose Execute uses its own fields stops the thread
  // (Terminate, WaitFor) in its own destructor. A self-freeing thread is
  // destroyed by itself once Execute has returned.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Creates a T and starts it unless it was created suspended.
  template <typename T, typename... Args>
  static T* New(Args&&... args) {
    T* thread = new T(std::forward<Args>(args)...);
    thread->AfterConstruction();
    return thread;
  }
  // Starts a thread created running; the most derived constructor has run.
  void AfterConstruction();

  // Starts the thread, or resumes it when it is suspended.
  void Start() { Resume(); }
  void Resume();
  // From the thread itself: parks at once until resumed. From another thread:
  // asks it to park at its next CheckSuspended.
  void Suspend();
  // True while not started, parked, or asked to park.
  bool Suspended() const { return suspended_.load(std::memory_order_acquire); }

  // Asks Execute to end; Execute looks at Terminated().
  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  // Set before the thread can end: whether it deletes itself after Execute.
  void SetFreeOnTerminate(bool value) { free_on_terminate_.store(value, std::memory_order_release); }
  bool FreeOnTerminate() const { return free_on_terminate_.load(std::memory_order_acquire); }

  // Waits up to ms milliseconds (less than 0: no limit) for Execute to end;
  // true when it has. Not for self-freeing threads: use End() instead.
  bool WaitFor(int ms);
  bool Finished() const { return end_->Finished(); }
  // The end of this thread's run; stays valid after the thread freed itself.
  std::shared_ptr<TThreadEnd> End() const { return end_; }

  // Runs call on the main thread's pump and blocks until it has run; from the
  // main thread it runs directly. An exception of call is rethrown here.
  void Synchronize(const std::function<void()>& call);

  std::thread::id ThreadId() const;
  // The TThread running the calling code, or none.
  static TThread* Current();

 protected:
  virtual void Execute() = 0;
  // Parks while a suspension is asked for.
  void CheckSuspended();
  // Sleeps ms milliseconds in steps, parking when a suspension is asked for.
  void SleepChecked(int ms);

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  std::atomic<std::thread::id> id_{};
  std::atomic<bool> suspended_{true};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> free_on_terminate_{false};
  bool created_suspended_;
  bool started_ = false;  // guarded by mutex_
  std::shared_ptr<TThreadEnd> end_ = std::make_shared<TThreadEnd>();
};

}  // namespace plix
