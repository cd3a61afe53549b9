#include "common/clock.h"

#include <atomic>

namespace {

std::atomic<double> g_minute_seconds{60.0};

} // namespace

double seconds_since(SteadyClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t).count() / 1e9;
}

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

double steady_seconds()
{
    return static_cast<double>(steady_ns()) / 1e9;
}

int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double minute_seconds()
{
    return g_minute_seconds.load(std::memory_order_relaxed);
}

SteadyClock::duration minutes_duration(double n)
{
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(minutes(n)));
}

void set_minute_seconds(double seconds)
{
    g_minute_seconds.store(seconds, std::memory_order_relaxed);
}
