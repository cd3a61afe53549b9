// The device's self-tests: each layout's before it mines, and the shape a
// tuning chose before that shape mines.
#include <algorithm>

#include "common/clock.h"
#include "session/device_worker.h"
#include "session/self_test.h"

bool DeviceWorker::self_test()
{
    // One event for all the layouts, so that the session waits for them all.
    std::string lines;
    for (const LaunchShape& shape : self_test_shapes(shapes_)) {
        if (shape != launching_) {
            // A layout the device will not run after all is not timed either.
            if (!use_shape(miner_, shape)) {
                shapes_.erase(std::remove_if(shapes_.begin(), shapes_.end(),
                                             [&](const LaunchShape& s) { return s.layout == shape.layout; }),
                              shapes_.end());
                tuner_ = ShapeTuner(shapes_);
                continue;
            }
            launching_ = shape;
        }
        const std::string subject = lines.empty() ? "self-test"
                                                  : "self-test of the " + std::to_string(layout_kb(shape.layout)) +
                                                        " KB image";
        if (!self_test_shape(shape, subject, lines)) return false;
    }
    events_.push({DeviceEventKind::self_tested, index_, nullptr, 0, lines});
    return true;
}

bool DeviceWorker::prove_chosen_shape()
{
    if (!tuner_.done()) return true;
    const uint64_t packed = pack_shape(launching_);
    if (std::find(proven_.begin(), proven_.end(), packed) != proven_.end()) return true;
    std::string lines;
    if (!self_test_shape(launching_, "self-test of " + shape_text(launching_), lines)) return false;
    events_.push({DeviceEventKind::self_tested, index_, nullptr, 0, lines});
    return true;
}

bool DeviceWorker::self_test_shape(const LaunchShape& shape, const std::string& subject, std::string& lines)
{
    const bool first = proven_.empty();
    SelfTestOutcome o;
    while (true) {
        // Only the device's launch is watched for a hang, not the host's search.
        launch_started_ns_ = steady_ns();
        o = launch_self_test(miner_, shape);
        launch_started_ns_ = 0;
        work_set_ = false;
        // New work cut the launch short: the self-test runs again; a stop
        // or the session taking the device out judges nothing.
        if (ending()) return false;
        if (!o.interrupted) break;
    }
    if (!o.engine_error.empty()) {
        events_.push({DeviceEventKind::failed, index_, nullptr, 0, o.engine_error});
        return false;
    }
    judge_self_test(o);
    if (!o.passed) {
        // Only results the host rejects are hardware errors: misses are
        // said in the line.
        {
            const std::lock_guard<std::mutex> lock(counts_mutex_);
            counts_.hardware_errors += o.invented;
        }
        events_.push({DeviceEventKind::distrusted, index_, nullptr, 0, self_test_text(o, subject)});
        return false;
    }
    proven_.push_back(pack_shape(shape));
    if (first) {
        usual_launch_s_ = o.seconds;
        LaunchTally tally;
        tally.seconds = o.seconds;
        tally.hashed = o.hashed;
        trust_.learn_rate(tally, true);
    }
    lines += (lines.empty() ? "" : "\n") + self_test_text(o, subject);
    return true;
}
