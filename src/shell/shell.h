// What every activity of the shell shares: the signal handler and the
// program's fixed texts.
#pragma once

#include <vector>

#include "common/run_flags.h"
#include "common/version.h"
#include "session/devices.h"

void signal_handler(int signal_number);
void print_banner(const char* title);
void print_usage(const char* program);
// One line: the program, its version, the commit it was built from and the
// GPU architectures it carries code for.
void print_version(const char* program);
// "  <prefix>#N: NAME (S SMs, M MB)", with " | <health>" after it when asked
// for and the device has readings.
void print_device_line(const char* prefix, int device, bool with_health = false);

// True when every device has the grid of the first: one grid line says it all.
bool same_grid(const std::vector<DeviceSetup>& devices);
