// The temperature limit: a device at the limit stops launching, and goes
// on once it has cooled by the hysteresis.
#pragma once

#include <cstdint>
#include <vector>

// Said once at the start: a limit that cannot be applied is no limit.
void report_unwatched_devices(int32_t limit, const std::vector<int32_t>& devices);
// Whether the device is to be held after a reading of its temperature,
// given whether it is held now; a change is said. No reading changes nothing.
bool held_at_temperature(int32_t limit, int32_t device, bool held);
