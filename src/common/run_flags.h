// The stop flags every long loop and every thread of the program reads.
// The shell's signal handler sets them; nothing else but tests does.
#pragma once

#include <atomic>
#include <chrono>

// True until SIGINT or SIGTERM; every long loop tests it and winds down in order.
extern std::atomic<bool> g_running;
// True after a second SIGINT or SIGTERM: what a stop still has in hand (the
// last submissions of a mining session) is given up at once.
extern std::atomic<bool> g_stop_at_once;

// Sleeps for d, or less when a stop comes: true when it slept it all.
bool wait_while_running(std::chrono::milliseconds d);
