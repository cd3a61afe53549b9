// The two clocks of the program: the steady one for intervals, the wall
// clock for the times the API and the log show.
#pragma once

#include <chrono>
#include <cstdint>

using SteadyClock = std::chrono::steady_clock;
double seconds_since(SteadyClock::time_point t);
// The steady clock from its own epoch, for timing launches: in nanoseconds
// (what an atomic holds) and in seconds.
int64_t steady_ns();
double steady_seconds();
// Seconds since 1970 by the wall clock.
int64_t unix_now();
