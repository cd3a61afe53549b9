// The devices as the program sees them: the grid each one runs, the table
// layout that fits it, and its sensors' readings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/whirlpool_cuda.h"
#include "kernels/whirlpool_image.h"
#include "session/launch_shape.h"

// One device an activity drives, with its grid (automatic sizing done)
// and the shapes worth timing on it, the rules' own first.
struct DeviceSetup {
    int32_t device;
    int32_t blocks;
    std::vector<LaunchShape> shapes;
};
// The table layout a device runs for blocks of `threads` threads, and how
// many such blocks a multiprocessor holds (0: no such limit).
struct SearchLayout {
    WpLayout layout;
    int resident_blocks;
};
SearchLayout search_layout(int device, int threads);

// A device's sensors: a reading the device does not give is empty.
struct DeviceReadings {
    std::optional<int32_t> temperature_c;
    std::optional<int32_t> power_w;
    std::optional<int32_t> sm_clock_mhz;
};
// What the engine read, the one place that tells a reading from its absence.
DeviceReadings readings_of(const WpDeviceHealth& health);
DeviceReadings read_device(int device);
// "63 C, 285 W, 1980 MHz" from the readings there are; empty without any.
std::string format_health(const DeviceReadings& readings);
// The device's readings formatted, or empty where there are none.
std::string device_health_text(int device);
