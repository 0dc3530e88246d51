// Wall clock and sleeping.
#pragma once

namespace plix {

// The local wall-clock date and time as days since 1899-12-30 00:00; the
// fraction is the time of day (0.5 = noon). Follows changes of the system clock.
double Now();

// Sleeps the calling thread for the given number of milliseconds; 0 or less
// only yields the processor.
void Sleep(int milliseconds);

}  // namespace plix
