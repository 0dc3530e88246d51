/*
 * Coordinates one waiter and its signaller through atomic flags. BeginWait arms the object and
 * takes the arm lock. Wait releases the lock and polls state_ until Signal, CancelWait or the
 * cycle limit ends it. A scope guard clears waiting_ and cancelled_ on every exit so the next
 * BeginWait can go ahead.
 */
#include "threads/wait_thread.h"

#include "platform/clock.h"
#include "threads/pump.h"

namespace plix {
namespace {

// Any state outside 0..2 reads as still armed.
int8_t CodeOfState(int8_t state) { return state >= 0 && state <= 2 ? state : wrArmed; }

}  // namespace

TWaitThread::~TWaitThread() {
  CancelWait();
  Sleep(50);
}

bool TWaitThread::BeginWait() {
  // armed_ first: Wait sets waiting_ before it clears armed_.
  while (armed_.load() || waiting_.load()) {
    if (NoPump()) {
      Sleep(50);
    } else {
      PumpFor(50);
    }
  }
  cancelled_.store(false);
  arm_lock_.Enter();
  arm_holder_.store(std::this_thread::get_id());
  state_.store(wrArmed);
  armed_.store(true);
  return true;
}

void TWaitThread::LeaveArmLock() {
  // Only the arming thread may leave, so a second call, or a call from another thread, does
  // nothing.
  if (arm_holder_.load() != std::this_thread::get_id()) return;
  arm_holder_.store(std::thread::id());
  arm_lock_.Leave();
}

int8_t TWaitThread::Wait(int32_t milliseconds) {
  LeaveArmLock();
  if (milliseconds != 0) timeout_ms_.store(milliseconds);
  waiting_.store(true);
  armed_.store(false);

  struct TWaitExit {
    TWaitThread& waiter;
    ~TWaitExit() {
      waiter.waiting_.store(false);
      waiter.cancelled_.store(false);
    }
  } onExit{*this};

  const bool noPump = NoPump();
  int32_t cycles = 1;
  // Example: 100 ms with pumping gives a limit of 11; cycles starts at 1, so the loop stops after
  // 10 pump cycles.
  const int32_t limit = timeout_ms_.load() / (noPump ? 5 : 10) + 1;
  while (state_.load() == wrArmed && !cancelled_.load()) {
    if (noPump) {
      Sleep(5);
    } else {
      TimedPump(10, 1);
    }
    ++cycles;
    if (timeout_ms_.load() > 0 && cycles >= limit) break;
  }
  if (timeout_ms_.load() > 0 && cycles >= limit) return wrTimeout;
  if (cancelled_.load()) return wrCancelled;
  return CodeOfState(state_.load());
}

void TWaitThread::Signal() {
  if (waiting_.load()) {
    waiting_.store(false);
    state_.store(wrSignaled);
  } else if (armed_.load()) {
    state_.store(wrSignaled);
    cancelled_.store(false);
  }
}

void TWaitThread::CancelWait() {
  cancelled_.store(true);
  waiting_.store(false);
  armed_.store(false);
}

void TWaitThread::BeginBlockingWait() {
  // Starts as a time-out, so WaitResult reports wrTimeout unless Signal, taking its waiting_
  // branch, replaces it with wrSignaled.
  state_.store(wrTimeout);
  waiting_.store(true);
}

int8_t TWaitThread::WaitResult() const { return CodeOfState(state_.load()); }

void TWaitThread::Disarm() {
  LeaveArmLock();
  armed_.store(false);
}

}  // namespace plix
