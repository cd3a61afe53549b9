// What a mining session tells: the statistics line (a redraw on a screen,
// a whole line a minute in the journal, once a minute in the log), the
// summary at the end, and the monitoring API's snapshot. The reports read
// the session's figures of one moment, never the session itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "session/launch_shape.h"
#include "work/work_source.h"

class ApiServer;

// One device as the reports show it.
struct DeviceFigures {
    int32_t device = 0;
    std::string name;
    uint64_t hashes = 0;
    uint32_t next_nonce = 0;
    double verified_hashes = 0; // the nonces its results verify
    uint64_t results = 0;       // the results the host confirmed
    uint64_t hardware_errors = 0;
    uint64_t lost_results = 0; // past a launch's buffer, never seen
    bool failed = false;
    bool hot = false; // held at the temperature limit
    LaunchShape shape;      // it launches now
    double tuned_rate = 0;  // its last tuning's rate; 0: none
};

// The session at one moment.
struct SessionFigures {
    // Several devices were asked for: the texts name each of them.
    bool several = false;
    // The height of the work in hand; none before the first work.
    std::optional<uint64_t> height;
    bool paused = false; // the devices wait for new work
    SteadyClock::time_point start{};
    // When the devices halted at the stop: the time runs to here.
    std::optional<SteadyClock::time_point> halted_at;
    std::optional<SteadyClock::time_point> template_received_at;
    SourceCounts counts;
    std::optional<PoolStatus> pool;
    std::string url;
    std::vector<DeviceFigures> devices;
};

// The reports' own clocks and samples.
struct Reports {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_stats{};
    uint64_t stats_printed = 0;
    std::optional<Clock::time_point> last_logged_stats{};
    std::optional<Clock::time_point> last_published{};
    std::optional<Clock::time_point> last_history{};
    // Each device's counted and verified hashes over the last minute, for
    // the API's rates.
    struct Sample {
        Clock::time_point at;
        std::vector<uint64_t> hashes;
        std::vector<double> verified;
    };
    std::deque<Sample> rate_samples{};
};

// The statistics line when it is due (every 2 s; once a minute in the journal).
void report_stats(Reports& r, const SessionFigures& f);
// The snapshot when it is due (twice a second), from the start, and a
// sample of the rates for the history once a minute.
void report_snapshot(Reports& r, ApiServer& api, const SessionFigures& f);
// The one line systemctl status shows: what the session waits for, or its
// height, average rate, devices and blocks.
std::string service_status(const SessionFigures& f);
// "  [*] Shutting down..." and the figures of the whole session.
void print_summary(const SessionFigures& f);
