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

// Every period of a minute or more that the program waits or averages over
// (the first pool asked again, a silent pool, the last minute's rate, the
// history's samples, the rate watch, the devices' trust windows) is counted
// in these minutes, so that one setting makes all of them shorter for a test
// and none is left at real time. 60 seconds unless set.
double minute_seconds();
inline double minutes(double n) { return n * minute_seconds(); }
SteadyClock::duration minutes_duration(double n);
// Set once at the start, before any thread reads it.
void set_minute_seconds(double seconds);
