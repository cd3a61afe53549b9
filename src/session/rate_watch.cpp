#include "session/rate_watch.h"

#include "common/clock.h"

namespace {

// Six slices a minute.
constexpr int SLOW_SLICES = 6;
constexpr double SLOW_FRACTION = 0.9;
constexpr double RETUNE_GAP_MINUTES = 10;

double slice_seconds()
{
    return minutes(1) / SLOW_SLICES;
}

} // namespace

void RateWatch::tuned(double rate, double now, bool again)
{
    tuned_rate_ = rate;
    if (again) last_retune_ = now;
    slice_start_ = now;
    slice_hashes_ = slice_seconds_ = 0;
    slow_slices_ = 0;
    slow_hashes_ = slow_seconds_ = 0;
}

bool RateWatch::record(uint64_t hashes, double seconds, double now)
{
    if (tuned_rate_ <= 0) return false;
    slice_hashes_ += static_cast<double>(hashes);
    slice_seconds_ += seconds;
    if (now - slice_start_ < slice_seconds()) return false;
    const double hashes_in = slice_hashes_, seconds_in = slice_seconds_;
    slice_start_ = now;
    slice_hashes_ = slice_seconds_ = 0;
    // A slice spent waiting says nothing of the card.
    if (seconds_in < slice_seconds() / 2) return false;
    if (hashes_in / seconds_in >= SLOW_FRACTION * tuned_rate_) {
        slow_slices_ = 0;
        slow_hashes_ = slow_seconds_ = 0;
        return false;
    }
    ++slow_slices_;
    slow_hashes_ += hashes_in;
    slow_seconds_ += seconds_in;
    if (slow_slices_ < SLOW_SLICES) return false;
    return !last_retune_ || now - *last_retune_ >= minutes(RETUNE_GAP_MINUTES);
}
