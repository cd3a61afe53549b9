// The device's tuning on its own launches: the shape each launch runs, the
// timing after it, and the watch that tunes a throttled card again.
#include <cstdio>

#include "chain/util.h"
#include "common/clock.h"
#include "session/device_worker.h"

bool DeviceWorker::launch_tuned_shape()
{
    if (tuner_.shape() == launching_) return true;
    if (use_shape(miner_, tuner_.shape())) {
        launching_ = tuner_.shape();
        shape_ = pack_shape(launching_);
        return true;
    }
    if (!tuner_.done()) {
        tuner_.refused();
        return false;
    }
    // A chosen shape the device refuses now: it keeps the one it has, and
    // the watch goes on, so that a later slowdown may still tune again.
    tuner_ = ShapeTuner({launching_});
    return true;
}

void DeviceWorker::after_launch(uint32_t hashes, double seconds)
{
    if (tuner_.done()) {
        if (!watch_.record(hashes, seconds, steady_seconds())) return;
        char line[160];
        std::snprintf(line, sizeof line, "its rate at %s fell from %s to %s for a minute: tuning again",
                      shape_text(launching_).c_str(), hashrate_str(watch_.tuned_rate()).c_str(),
                      hashrate_str(watch_.slow_rate()).c_str());
        events_.push({DeviceEventKind::tuned, index_, nullptr, 0, line});
        tuner_ = ShapeTuner(shapes_);
        retuning_ = true;
        return;
    }
    tuner_.record(hashes, seconds);
    if (!tuner_.done()) return;
    tuned_rate_ = tuner_.chosen_rate();
    watch_.tuned(tuner_.chosen_rate(), steady_seconds(), retuning_);
    events_.push({DeviceEventKind::tuned, index_, nullptr, 0, tuned_text(tuner_)});
}
