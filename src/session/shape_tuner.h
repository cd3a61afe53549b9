// Finds the fastest of a device's shapes by timing each on the work it is
// mining: every launch counts and its results are judged as any other, so
// the tuning wastes nothing but the slower shapes' shortfall. Each shape
// gets a window of about a tenth of a second in turn; after each round the
// slower half is dropped (but none within 1 % of the best); after three
// rounds, or once those left are within 1 % of each other, the
// fastest is chosen, or of those within 1 % of it the one listed first:
// the rules' shape (a difference that small is noise, and the rules' shape
// is the known one), then each layout's and block size's own grid.
// No thread, no clock: the caller launches shape() and records what each
// launch did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/launch_shape.h"

struct ShapeTiming {
    LaunchShape shape;
    uint64_t hashes = 0; // in the timed launches
    double seconds = 0;
    std::vector<double> launch_rates; // each timed launch's
    bool timed_once = false; // its first launch (caches, the module's load) is not timed
    bool dropped = false;    // slower than the others of a round
    // The median of its launches' rates: a launch that the host's scheduler
    // held up (or the one after it, which makes up for it) does not decide.
    double rate() const;
};

class ShapeTuner {
public:
    // shapes[0] is the rules' shape; one shape alone is chosen at once.
    explicit ShapeTuner(const std::vector<LaunchShape>& shapes);
    bool done() const { return done_; }
    // The shape of the next launch; once done, the chosen one.
    const LaunchShape& shape() const { return timings_[done_ ? chosen_ : round_[position_]].shape; }
    // What the launch of shape() did.
    void record(uint64_t hashes, double seconds);
    // The device cannot run shape(): it is dropped.
    void refused();
    const std::vector<ShapeTiming>& timings() const { return timings_; }
    size_t chosen() const { return chosen_; }
    double chosen_rate() const { return timings_[chosen_].rate(); }
    // Whether anything was timed: more than one shape to choose from.
    bool timed() const { return timings_.size() > 1; }

private:
    void next_window();
    void end_round();

    std::vector<ShapeTiming> timings_;
    std::vector<size_t> round_; // the shapes still in, in order
    size_t position_ = 0;       // in round_
    double window_seconds_ = 0;
    int rounds_ = 0;
    size_t chosen_ = 0;
    bool done_ = false;
};

// The time each launch cost its device, for the tuning and the watch: the
// launch's own and the host's time since the launch before, which costs a
// device that goes straight on as much as its launch does (and more of a
// short launch). A longer gap was a wait for work, not a cost.
class LaunchClock {
public:
    double cost(double started, double ended);

private:
    double last_end_ = -1;
};

// "tuned: 64 KB image, 1980 x 256 (4.91 GH/s; 32 KB 4.20, 128 threads 4.77)":
// the chosen shape and rate, and the best of the other layout and of the
// other block size, in the same unit.
std::string tuned_text(const ShapeTuner& tuner);
// Times the shapes on a handle whose work is set and whose results are
// not wanted (the benchmark's, the GPU check's), from nonce on, until the
// tuner is done or stop says so; leaves the handle on the chosen shape (in
// launching). False when the handle failed.
bool tune_handle(CudaMiner* miner, uint64_t w8, uint64_t w9_base, uint32_t& nonce, ShapeTuner& tuner,
                 LaunchShape& launching, const std::function<bool()>& stop);

// The table of the shapes timed, one row each in the order tried:
// "64 KB   1980 x 256       4.91 GH/s  chosen" (or "dropped", or nothing
// for a shape that lasted to the end and lost).
std::vector<std::string> timing_rows(const ShapeTuner& tuner);
