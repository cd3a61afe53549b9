#include "shell/test_knobs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "session/device_trust.h"

namespace {

struct Knob {
    const char* name;
    const char* unit; // what the number counts, for the error line
    double most;
    const char* kept; // what the GPU build keeps instead
};

constexpr Knob MINUTE{"MARLVANE_TEST_MINUTE", "seconds", 60.0, "real minutes"};
constexpr Knob CHECK_RATE{"MARLVANE_TEST_CHECK_RATE", "results a second", 1e6, "its check rate"};

// The knob's value (0 when unset); the error line in `error` when it is
// set but not a number in its range.
double read_knob(const Knob& k, bool gpu_engine, std::string& error)
{
    const char* text = std::getenv(k.name);
    if (!text) return 0;
    char line[256];
    if (gpu_engine) {
        std::snprintf(line, sizeof line, "%s is for tests: the GPU build keeps %s", k.name, k.kept);
        error = line;
        return 0;
    }
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0 || value > k.most) {
        std::snprintf(line, sizeof line, "%s must be a number of %s above 0 and at most %.0f (got \"%.40s\")",
                      k.name, k.unit, k.most, text);
        error = line;
        return 0;
    }
    return value;
}

} // namespace

std::string apply_test_knobs(bool gpu_engine)
{
    std::string error;
    const double minute = read_knob(MINUTE, gpu_engine, error);
    if (!error.empty()) return error;
    const double check_rate = read_knob(CHECK_RATE, gpu_engine, error);
    if (!error.empty()) return error;
    // Said once, so that nobody mistakes a test's timing for a rig's.
    if (minute > 0) {
        set_minute_seconds(minute);
        std::printf("  [*] %s: a minute lasts %g s (for tests)\n", MINUTE.name, minute);
    }
    if (check_rate > 0) {
        DeviceTrust::set_results_per_second(check_rate);
        std::printf("  [*] %s: %g check results a second (for tests)\n", CHECK_RATE.name, check_rate);
    }
    return "";
}
