// The self-test a device passes before it mines: one launch in the shape
// it will mine with, on a fixed job, over a range in which the host has
// found every nonce that meets an easy target. The device must return
// exactly that set: one it misses or invents is a device whose results
// cannot be trusted, whatever its speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/whirlpool_cuda.h"
#include "session/launch_shape.h"

struct SelfTestOutcome {
    bool passed = false;
    bool interrupted = false; // a stop came first: nothing was judged
    std::string engine_error; // the handle failed
    size_t expected = 0;      // the results the host found
    size_t returned = 0;      // the results the device gave
    size_t missing = 0;       // found by the host, not by the device
    size_t invented = 0;      // given by the device, not found by the host
    double seconds = 0;       // the launch's time
    uint32_t hashed = 0;      // the nonces it hashed
    uint32_t span = 0;        // the nonces from 0 whose results it gave
    std::vector<uint32_t> results; // the results it gave and kept, ascending
};

// The device's part: the self-test's launch on a handle that can mine,
// launches of launch_nonces nonces, with what it returned (nothing judged
// yet). The handle's work is left set to the self-test's: set it again
// before mining.
SelfTestOutcome launch_self_test(CudaMiner* miner, uint32_t launch_nonces);
// The host's part: its own results of the same span (found once for the
// process for each span, whichever device asks first) against the device's.
void judge_self_test(SelfTestOutcome& outcome);
// Both, one after the other.
SelfTestOutcome run_self_test(CudaMiner* miner, uint32_t launch_nonces);
// "self-test passed: 16 of 16 results" or "self-test failed: 12 results
// where the host finds 16 (4 missing, 0 not the host's)"; the subject
// names what was tested ("self-test of the 32 KB image").
std::string self_test_text(const SelfTestOutcome& outcome, const std::string& subject = "self-test");
// The shapes a device proves before it may run any of those given (the
// rules' first): one of each layout, since each is a kernel of its own,
// the rules' for its layout and the longest launch of the others (the
// self-test's span is the same for every launch that long).
std::vector<LaunchShape> self_test_shapes(const std::vector<LaunchShape>& shapes);
