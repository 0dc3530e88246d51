/*
 * Supplies the wall clock in the Date-variant day count and a millisecond sleep that yields when
 * asked for zero or less.
 */
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <chrono>
#include <thread>

namespace plix {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  const time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 counted from 1899-12-30
  // tm_gmtoff shifts UTC seconds to local time; at zero offset, 1970-01-01 12:00 gives 25569 +
  // 43200 / 86400 = 25569.5.
  const double localSeconds = static_cast<double>(seconds + local.tm_gmtoff) + ts.tv_nsec / 1e9;
  return kUnixEpochDays + localSeconds / 86400.0;
}

void Sleep(int milliseconds) {
  if (milliseconds <= 0) {
    sched_yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace plix
