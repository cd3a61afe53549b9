#include "session/device_trust.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "common/clock.h"

namespace {

// Hardware errors this many within the window end a device's trust.
constexpr size_t HARDWARE_ERROR_LIMIT = 3;
constexpr double HARDWARE_ERROR_WINDOW_MINUTES = 10;
// The missing-results test weighs each launch's results (a Poisson count)
// by the odds of a device that yields MISSING_SHARE of them against one
// that yields them all, and keeps the evidence for as long as the device
// mines (a CUSUM: never below 0, so that months of honest work do not
// bank credit). At the limit the odds are e^23 to 1: an honest device,
// whose evidence drifts down by 0.0054 an expected result, reaches it on
// average once in about e^23 / 0.0054 = 10^12 expected results (Siegmund's
// approximation), a thousand years of a device at 30 a second, while one
// that yields nine tenths reaches it after about 4,400 expected results
// and one that yields half after about 490.
constexpr double MISSING_SHARE = 0.9;
constexpr double EVIDENCE_LIMIT = 23.0;
// The rate for the check target is learnt over this much hashing time.
constexpr double RATE_PERIOD_S = 10.0;
// A result every 2^bits nonces: from every nonce to far past any rate.
constexpr int MAX_BITS = 200;
// At most this many results expected of one launch, a quarter of the 64 it
// keeps (Poisson: more than 64 once in 10^16 launches), so that an honest
// device's long launches (a CPU, a slow card, a test's easy check rate)
// lose none: fewer results a second then, all of them checked.
constexpr double RESULTS_PER_LAUNCH = 16;

std::atomic<double> g_results_per_second{30.0};

} // namespace

double DeviceTrust::results_per_second()
{
    return g_results_per_second.load(std::memory_order_relaxed);
}

void DeviceTrust::set_results_per_second(double rate)
{
    g_results_per_second.store(rate, std::memory_order_relaxed);
}

double target_probability(const uint64_t target[4])
{
    double p = 0;
    for (int i = 3; i >= 0; --i) p += std::ldexp(static_cast<double>(target[i]), 64 * i - 256);
    return std::min(1.0, p + std::ldexp(1.0, -256));
}

void DeviceTrust::check_target(const uint64_t work_target[4], uint64_t out[4]) const
{
    // 2^(256 - bits) - 1, word 0 least significant.
    uint64_t own[4] = {0, 0, 0, 0};
    const int top = 256 - bits_;
    for (int i = 0; i < 4; ++i) {
        const int low = 64 * i;
        if (top >= low + 64) own[i] = ~uint64_t{0};
        else if (top > low) own[i] = (uint64_t{1} << (top - low)) - 1;
    }
    // The easier target is the larger number, compared from the top word.
    bool own_easier = false;
    for (int i = 3; i >= 0; --i) {
        if (own[i] != work_target[i]) {
            own_easier = own[i] > work_target[i];
            break;
        }
    }
    for (int i = 0; i < 4; ++i) out[i] = own_easier ? own[i] : work_target[i];
}

bool DeviceTrust::check_target_changed()
{
    const bool changed = changed_;
    changed_ = false;
    return changed;
}

void DeviceTrust::learn_rate(const LaunchTally& launch, bool provisional)
{
    if (launch.cut_short) return;
    period_seconds_ += launch.seconds;
    period_hashed_ += static_cast<double>(launch.hashed);
    period_longest_ = std::max(period_longest_, static_cast<double>(launch.hashed));
    // The first whole launch sets it at once, and the first after a
    // provisional one (the self-test's); later ones over whole periods.
    if (rate_known_ && !rate_provisional_ && period_seconds_ < RATE_PERIOD_S) return;
    if (period_seconds_ <= 0 || period_hashed_ <= 0) return;
    const double rate = period_hashed_ / period_seconds_;
    const double per_result = rate / results_per_second();
    const int for_rate = per_result <= 1 ? 0 : static_cast<int>(std::log2(per_result));
    const int for_launch = period_longest_ <= RESULTS_PER_LAUNCH
                               ? 0
                               : static_cast<int>(std::ceil(std::log2(period_longest_ / RESULTS_PER_LAUNCH)));
    const int bits = std::min(MAX_BITS, std::max(for_rate, for_launch));
    if (bits != bits_) changed_ = true;
    bits_ = bits;
    rate_known_ = true;
    rate_provisional_ = provisional;
    period_seconds_ = 0;
    period_hashed_ = 0;
    period_longest_ = 0;
}

std::string DeviceTrust::record(double now, const LaunchTally& l)
{
    learn_rate(l);
    results_ += l.valid;
    // Each confirmed result stands for 1/p nonces of those it was hashed
    // among, and those for the nonces the launch counts.
    if (l.valid > 0 && l.probability > 0 && l.hashed > 0)
        verified_ += l.valid / l.probability * (static_cast<double>(l.covered) / static_cast<double>(l.hashed));

    char why[160];
    hardware_errors_ += l.rejected;
    for (uint32_t i = 0; i < l.rejected; ++i) rejected_at_.push_back(now);
    const double window = minutes(HARDWARE_ERROR_WINDOW_MINUTES);
    while (!rejected_at_.empty() && now - rejected_at_.front() > window) rejected_at_.pop_front();
    if (rejected_at_.size() >= HARDWARE_ERROR_LIMIT) {
        std::snprintf(why, sizeof why, "%zu results in %.0f s that the host rejects", rejected_at_.size(),
                      std::max(1.0, now - rejected_at_.front()));
        return why;
    }

    const double expected = static_cast<double>(l.hashed) * l.probability;
    const double observed = static_cast<double>(l.valid) + l.lost;
    if (evidence_ <= 0) {
        evidence_from_ = now - l.seconds;
        evidence_expected_ = 0;
        evidence_observed_ = 0;
    }
    evidence_ = std::max(0.0, evidence_ + observed * std::log(MISSING_SHARE) + (1 - MISSING_SHARE) * expected);
    evidence_expected_ += expected;
    evidence_observed_ += observed;
    if (evidence_ >= EVIDENCE_LIMIT) {
        std::snprintf(why, sizeof why, "%.0f results in %.0f s where %.0f were expected", evidence_observed_,
                      std::max(1.0, now - evidence_from_), evidence_expected_);
        return why;
    }
    return "";
}
