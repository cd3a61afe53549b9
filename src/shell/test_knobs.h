// The knobs with which a test runs in seconds what the program does over
// minutes: MARLVANE_TEST_MINUTE=S makes a minute of the long periods last
// S seconds, MARLVANE_TEST_CHECK_RATE=N sets the check results a second a
// device is set for. Only a build whose engine runs on the CPU takes them:
// the GPU build refuses to start with either set, so that a stray variable
// never changes a rig's timing or its proof.
#pragma once

#include <string>

// Applies both, or neither: "" when the run may go on, else the error line.
// `gpu_engine`: the engine drives real devices.
std::string apply_test_knobs(bool gpu_engine);
