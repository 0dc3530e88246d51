// TWaitThread: the object a thread waits on for an answer while it keeps its
// message queue moving, and that another party (often a handler run by that
// very pumping) signals. Despite its name it is not a thread.
//
// Non-blocking exchange:  BeginWait(); send; Wait(ms).
// Blocking read:          BeginBlockingWait(); read until !Waiting() or the
//                         time is up (then CancelWait()); WaitResult().
//
// Wait counts cycles, not clock time: a cycle pumps for 10 ms (sleeps 5 ms in
// pump-less mode) plus whatever the handlers take, so the real wait is at
// least the limit. A limit of 0 keeps the previous wait's limit; a limit of 0
// or less on a fresh object means no limit.
//
// The flags are atomics: Signal and CancelWait may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/critical_section.h"
#include "platform/object.h"

namespace plix {

// Wait codes.
constexpr int8_t wrSignaled = 0;   // Signal ended the wait (or came between BeginWait and Wait)
constexpr int8_t wrTimeout = 1;    // the limit passed; for a blocking read: no answer
constexpr int8_t wrCancelled = 2;  // CancelWait ended the wait
constexpr int8_t wrArmed = 3;      // still armed (WaitResult only)

class TWaitThread : public TObject {
 public:
  TWaitThread() = default;
  // CancelWait, then a 50 ms grace for a waiter still looking at the flags.
  ~TWaitThread() override;

  // Arms a wait before the request is sent; waits (pumping, or sleeping in
  // pump-less mode) while another wait on this object is in progress. The
  // arming thread holds the arm lock until its Wait begins. Always true.
  bool BeginWait();
  // Waits for the answer; returns a wait code.
  int8_t Wait(int32_t milliseconds);
  // The awaited answer has arrived. Lost when no wait is armed or running.
  void Signal();
  // Ends the wait as cancelled.
  void CancelWait();
  // The same as CancelWait.
  void ResetWait() { CancelWait(); }
  // Marks a blocking read as in progress.
  void BeginBlockingWait();
  // The code of the state: 0, 1, 2, or 3 while armed.
  int8_t WaitResult() const;
  // For a caller that cannot reach Wait after BeginWait: leaves the arm lock
  // and clears the armed mark.
  void Disarm();

  // Pump-less mode: wait by sleeping only (answers must come from another thread).
  void SetNoPump(bool value) { no_pump_.store(value, std::memory_order_relaxed); }
  bool NoPump() const { return no_pump_.load(std::memory_order_relaxed); }

  bool Waiting() const { return waiting_.load(std::memory_order_acquire); }
  bool Armed() const { return armed_.load(std::memory_order_acquire); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  int8_t State() const { return state_.load(std::memory_order_acquire); }
  int32_t TimeoutMs() const { return timeout_ms_.load(std::memory_order_relaxed); }

 private:
  void LeaveArmLock();

  std::atomic<int8_t> state_{0};      // FState
  std::atomic<bool> waiting_{false};  // FWaiting
  std::atomic<bool> armed_{false};    // FArmed
  std::atomic<bool> cancelled_{false};  // FCancelled
  std::atomic<int32_t> timeout_ms_{0};  // FTimeoutMs
  std::atomic<bool> no_pump_{false};    // FNoPump
  TCriticalSection arm_lock_;           // FArmLock
  std::atomic<std::thread::id> arm_holder_{};  // the thread between BeginWait and Wait
};

}  // namespace plix
