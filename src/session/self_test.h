// The self-test a device passes before it mines, and before it mines with
// the shape its tuning chose: one launch of the shape, on a fixed job, from
// a nonce base that is odd and new for every run of the program (a kernel
// that ignores its base searches other nonces), over a span that runs
// every thread of the grid through at least two of its iterations, in
// which the host has found every nonce that meets an easy target. The
// device must return exactly that set, each once: one it misses, invents
// or repeats is a device whose results cannot be trusted, whatever its
// speed.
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
    size_t invented = 0;      // given by the device, not found by the host (or twice)
    double seconds = 0;       // the launch's time
    uint32_t hashed = 0;      // the nonces it hashed
    uint32_t base = 0;        // the launch's first nonce
    uint32_t span = 0;        // the nonces from base whose results it gave
    std::vector<uint32_t> results; // the results it gave and kept, ascending
};

// The nonces the self-test of a shape judges: 2^19, or on a GPU two of the
// grid's strides where that is more (at most 2^22), within the launch. An
// engine that runs on the host (the CPU's, the tests') hashes the span at
// the host's speed, a sanitizer's many times slower, and keeps 2^19.
uint32_t self_test_span(const LaunchShape& shape, bool engine_on_host);
// The first nonce of every self-test of this run of the program.
uint32_t self_test_base();
// The device's part: the self-test's launch on a handle that can mine and
// launches the shape, with what it returned (nothing judged yet). The
// handle's work is left set to the self-test's: set it again before mining.
SelfTestOutcome launch_self_test(CudaMiner* miner, const LaunchShape& shape);
// The host's part: its own results of the same span (found once for the
// process for each span, whichever device asks first) against the device's.
void judge_self_test(SelfTestOutcome& outcome);
// Both, one after the other.
SelfTestOutcome run_self_test(CudaMiner* miner, const LaunchShape& shape);
// "self-test passed: 16 of 16 results" or "self-test failed: 12 results
// where the host finds 16 (4 missing, 0 not the host's)"; the subject
// names what was tested ("self-test of the 32 KB image").
std::string self_test_text(const SelfTestOutcome& outcome, const std::string& subject = "self-test");
// The shapes a device proves before it may run any of those given (the
// rules' first): one of each layout, since each is a kernel of its own,
// the rules' for its layout and the longest launch of the others (the
// self-test's span is the same for every launch that long).
std::vector<LaunchShape> self_test_shapes(const std::vector<LaunchShape>& shapes);
