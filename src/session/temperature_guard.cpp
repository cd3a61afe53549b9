#include "session/temperature_guard.h"

#include <cstdio>
#include <optional>

#include "session/devices.h"

namespace {

constexpr int32_t TEMP_HYSTERESIS = 5;

} // namespace

void report_unwatched_devices(int32_t limit, const std::vector<int32_t>& devices)
{
    if (limit <= 0) return;
    for (const int32_t device : devices) {
        if (read_device(device).temperature_c) continue;
        std::printf("  [!] GPU #%d has no temperature reading: the limit of %d C cannot be "
                    "applied to it\n",
                    device, limit);
    }
}

bool held_at_temperature(int32_t limit, int32_t device, bool held)
{
    if (limit <= 0) return false;
    const std::optional<int32_t> celsius = read_device(device).temperature_c;
    if (!celsius) return held;
    const bool hot = held ? *celsius > limit - TEMP_HYSTERESIS : *celsius >= limit;
    if (hot != held)
        std::printf(hot ? "\n  [!] GPU #%d at %d C: paused\n" : "\n  [+] GPU #%d at %d C: resumed\n",
                    device, *celsius);
    return hot;
}
