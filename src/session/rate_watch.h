// Whether a tuned device should tune again: a card that throttles hot runs
// its shape slower, and another shape may then be the faster. The rate of
// its launches (their hashes over their own time, so that a device that
// waits for work or cools at the temperature limit is not called slow) is
// taken in slices of ten seconds; six slow slices in a row, more than 10 %
// under the tuned rate, are a minute of it. Tuning again at most every ten
// minutes: a card whose rate swings is not tuned over and over.
#pragma once

#include <cstdint>
#include <optional>

class RateWatch {
public:
    // A tuning ended with this rate (counts as a tuning again when `again`).
    void tuned(double rate, double now, bool again);
    // One launch at the tuned shape: true when the device should tune again.
    bool record(uint64_t hashes, double seconds, double now);
    double tuned_rate() const { return tuned_rate_; }
    // The rate of the last slow minute, for the line that says so.
    double slow_rate() const { return slow_seconds_ > 0 ? slow_hashes_ / slow_seconds_ : 0.0; }

private:
    double tuned_rate_ = 0;
    std::optional<double> last_retune_;
    double slice_start_ = 0;
    double slice_hashes_ = 0;
    double slice_seconds_ = 0;
    int slow_slices_ = 0;
    double slow_hashes_ = 0; // over the slow slices in a row
    double slow_seconds_ = 0;
};
