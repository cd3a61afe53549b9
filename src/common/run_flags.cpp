#include "common/run_flags.h"

#include <algorithm>
#include <thread>

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores to these");
std::atomic<bool> g_running{true};
std::atomic<bool> g_stop_at_once{false};

bool wait_while_running(std::chrono::milliseconds d)
{
    constexpr auto STEP = std::chrono::milliseconds(20);
    const auto end = std::chrono::steady_clock::now() + d;
    while (g_running.load()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, STEP));
    }
    return false;
}
