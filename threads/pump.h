// Message-pump helpers for waits that keep the calling thread's queue moving,
// and the client's error box.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace plix {

// Removes and dispatches at most one pending item of the calling thread's queue.
void PumpOneMessage();

// Until PeriodMs of wall-clock time have passed: pump one message, sleep
// sleepMs, and return true as soon as condition (when given) answers true.
// False when the period ends (at once when periodMs <= 0).
bool TimedPump(int32_t periodMs, int32_t sleepMs, const std::function<bool()>& condition = nullptr);

// TimedPump(milliseconds, 1) when milliseconds is not 0.
void PumpFor(int32_t milliseconds);

// A modal error box with the error icon, an OK button and text.
void ShowErrorBox(const std::string& text);

}  // namespace plix
