// What the host makes of one launch's results, before any of them is
// believed. A result counts once, and only where the launch searched: one
// outside the nonces the launch covered (a kernel that ignores its base, or
// steps past its range) or given twice (threads that overlap) is dropped
// and counted with the results the host's hash rejects, as hardware errors.
// What is left is hashed again on the host: verified work, and a find where
// it meets the work's own target.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernels/whirlpool_cuda.h"
#include "session/device_trust.h"
#include "work/mining_work.h"

struct LaunchVerdict {
    LaunchTally tally;
    // The results that meet the work's target, in the order of the search
    // (a lower nonce of the header first, across 2^32 too).
    std::vector<uint32_t> finds;
};

// found: what the launch from nonce_base reported, with covered nonces
// (hashes_out) and its results at the check target.
LaunchVerdict judge_launch(const MiningWork& work, const uint64_t check[4], uint32_t nonce_base, uint32_t covered,
                           const WpCandidates& found, double seconds);
