// What a device's own results prove of it. Every launch reports each nonce
// that meets a check target, far easier than a block's, set so that a
// device yields about ten results a second; the host hashes each again. One
// that fails is a hardware error; one that passes is verified work, and
// stands for the nonces a result of that target takes on average. A device
// whose results the host keeps rejecting, or whose count of results is
// likelier that of a device losing a tenth of them than of one that loses
// none, by odds of e^23 gathered over as long as it mines, is not trusted.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

// One launch as the device reported it and the host judged it.
struct LaunchTally {
    double seconds = 0;     // how long the launch took
    uint64_t covered = 0;   // nonces the launch counts
    uint64_t hashed = 0;    // of those, the ones the engine really hashed
    double probability = 0; // of one nonce meeting the check target it ran with
    uint32_t valid = 0;     // results the host confirmed
    uint32_t rejected = 0;  // results the host rejects: hardware errors (and
                            // any outside the launch's nonces, or twice in it)
    uint32_t lost = 0;      // results past the launch's buffer, never seen
    bool cut_short = false; // new work or a stop ended it early: its time
                            // says nothing of the rate
};

// The chance that a nonce's value meets the target: (target + 1) / 2^256.
double target_probability(const uint64_t target[4]);

class DeviceTrust {
public:
    // Results a second the device's check target is set for: 30, unless a
    // test raised it (once, at the start) so that evidence gathers sooner;
    // fewer where launches are so long that one would hold more than 16.
    static double results_per_second();
    static void set_results_per_second(double rate);

    // The target a launch reports results for, for work whose own target
    // is work_target: the easier of it and the device's check target.
    void check_target(const uint64_t work_target[4], uint64_t out[4]) const;
    // Whether the check target changed since the last call (the device's
    // rate was learnt or moved): the work is then set again.
    bool check_target_changed();

    // Counts one launch at `now` seconds (any steady clock). Returns "" while
    // the device is trusted, else why not, in words for its line.
    std::string record(double now, const LaunchTally& launch);

    // What a launch's time and hashing say of the device's rate, which the
    // check target is set for. The self-test's launch teaches it first, but
    // only until the first launch that mines teaches it again: a launch that
    // hashes a sample of its nonces (the test engine's skim) hashes fewer a
    // second than the self-test's, which hashes all of them, and results at
    // the self-test's target would be rare and each would weigh too much.
    void learn_rate(const LaunchTally& launch, bool provisional = false);

    double verified_hashes() const { return verified_; }
    uint64_t hardware_errors() const { return hardware_errors_; }
    uint64_t results() const { return results_; }

private:
    // The check target is 2^(256 - bits) - 1: a result every 2^bits nonces.
    int bits_ = 0;
    bool changed_ = false;
    // The rate the check target is set for, learnt over periods of hashing.
    double period_seconds_ = 0;
    double period_hashed_ = 0;
    double period_longest_ = 0; // the most nonces one launch of it hashed
    bool rate_known_ = false;
    bool rate_provisional_ = false;

    double verified_ = 0;
    uint64_t hardware_errors_ = 0;
    uint64_t results_ = 0;
    std::deque<double> rejected_at_; // within the last hardware-error window
    // The missing-results test (a CUSUM), and the results expected and
    // observed since its evidence last rested at 0, for the line.
    double evidence_ = 0;
    double evidence_from_ = 0;
    double evidence_expected_ = 0;
    double evidence_observed_ = 0;
};
