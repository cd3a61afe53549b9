#include "session/launch_judge.h"

#include <algorithm>

#include "work/found_block.h"

LaunchVerdict judge_launch(const MiningWork& work, const uint64_t check[4], uint32_t nonce_base, uint32_t covered,
                           const WpCandidates& found, double seconds)
{
    LaunchVerdict v;
    LaunchTally& tally = v.tally;
    tally.seconds = seconds;
    tally.covered = covered;
    tally.hashed = std::min(found.hashed, covered);
    tally.probability = target_probability(check);
    const uint32_t kept = std::min(found.count, WP_MAX_CANDIDATES);
    tally.lost = found.count - kept;
    // Offsets from the base: the search's order, whatever the lanes' was.
    uint32_t offsets[WP_MAX_CANDIDATES];
    for (uint32_t i = 0; i < kept; ++i) offsets[i] = found.nonces[i] - nonce_base;
    std::sort(offsets, offsets + kept);
    for (uint32_t i = 0; i < kept; ++i) {
        if (offsets[i] >= covered || (i > 0 && offsets[i] == offsets[i - 1])) {
            ++tally.rejected;
            continue;
        }
        const uint32_t nonce = nonce_base + offsets[i];
        uint8_t h[32];
        host_pow_hash(header_with_nonce(work, nonce).data(), h);
        if (!meets_target(h, check)) {
            ++tally.rejected;
            continue;
        }
        ++tally.valid;
        if (meets_target(h, work.target)) v.finds.push_back(nonce);
    }
    return v;
}
