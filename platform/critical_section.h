// Re-entrant critical sections: the thread that holds one may enter it again;
// it is free for other threads once every Enter has been matched by a Leave.
#pragma once

#include <mutex>

namespace plix {

class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  // Blocks until the calling thread holds the section (at once if it already does).
  void Enter() { mutex_.lock(); }
  // Releases one Enter of the calling thread, which must hold the section.
  void Leave() { mutex_.unlock(); }
  // Enters without blocking; false when another thread holds the section.
  bool TryEnter() { return mutex_.try_lock(); }

  // Names used by code that treats the section as a lockable (std::lock_guard).
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a critical section for the guard's lifetime.
class TCriticalSectionGuard {
 public:
  explicit TCriticalSectionGuard(TCriticalSection& section) : section_(section) { section_.Enter(); }
  ~TCriticalSectionGuard() { section_.Leave(); }
  TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
  TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

 private:
  TCriticalSection& section_;
};

}  // namespace plix
