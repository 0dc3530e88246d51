// The screen cursor. Only its state is kept: the headless build has no pointer
// to draw, but callers set and restore the hourglass around long waits.
#pragma once

#include <atomic>
#include <cstdint>

namespace plix {

constexpr int16_t crDefault = 0;
constexpr int16_t crHourGlass = -11;

class TScreen {
 public:
  int16_t Cursor() const { return cursor_.load(std::memory_order_relaxed); }
  void SetCursor(int16_t cursor) { cursor_.store(cursor, std::memory_order_relaxed); }

 private:
  std::atomic<int16_t> cursor_{crDefault};
};

// The one screen of the process.
TScreen& Screen();

}  // namespace plix
