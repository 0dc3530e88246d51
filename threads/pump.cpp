/*
 * Thin wrappers over the platform event loop and error box, plus a polling wait that alternates
 * pumping, sleeping and testing a condition.
 */
#include "threads/pump.h"

#include "platform/clock.h"
#include "platform/error_box.h"
#include "platform/event_loop.h"

namespace plix {

void PumpOneMessage() { DispatchOneMessage(); }

bool TimedPump(int32_t periodMs, int32_t sleepMs, const std::function<bool()>& condition) {
  if (periodMs <= 0) return false;
  // The period is turned into a fraction of a day, the unit Now() is compared in.
  const double deadline = Now() + periodMs / 86400000.0;
  while (Now() < deadline) {
    PumpOneMessage();
    Sleep(sleepMs);
    if (condition && condition()) return true;
  }
  return false;
}

void PumpFor(int32_t milliseconds) {
  if (milliseconds != 0) TimedPump(milliseconds, 1);
}

void ShowErrorBox(const std::string& text) { DisplayErrorBox(text); }

}  // namespace plix
