// One device on a thread of its own. It first proves itself (the
// self-test, of each layout it may run), then times its shapes on the work
// it is given and mines with the fastest, once that shape has passed its
// own self-test (tuning again if its rate falls for long), and mines the template it was last given, on a header of its
// own (its own extra nonce in the coinbase), and when a header's nonces run
// out it goes straight on with the next extra nonce of its sequence: it
// never waits for anyone while it has a template. Every result a launch
// reports is hashed again on the host here, on the device's own thread
// (about thirty a second): what passes is verified work and, where it meets
// the work's target, a find; what fails is a hardware error. It reports
// finds, the self-test and its own failure as events, prints nothing and
// never talks to the node; the session's thread does both.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernels/whirlpool_cuda.h"
#include "session/device_events.h"
#include "session/device_trust.h"
#include "session/launch_shape.h"
#include "session/rate_watch.h"
#include "session/shape_tuner.h"
#include "work/mining_work.h"

// What a device's launches count, all from the same launches: a launch's
// hashes and the work its results verify enter together.
struct DeviceCounts {
    uint64_t hashes = 0;          // nonces searched, as the engine counts them
    double verified = 0;          // the nonces its results verify
    uint64_t results = 0;         // that the host confirmed
    uint64_t hardware_errors = 0; // results the host rejected
    uint64_t lost = 0;            // results past a launch's buffer, never seen
};

// The extra nonces of one device: first, first + step, first + 2 step ...
// Device i of n starts at base + i and steps by n, so that no two devices
// ever build the same coinbase.
struct ExtraNonces {
    uint32_t first;
    uint32_t step;
};

class DeviceWorker {
public:
    // Takes the handle, which must be able to mine and was made with
    // shapes[0] (the rules' shape), runs the self-test and then waits for
    // work; the shapes are those worth timing.
    DeviceWorker(size_t index, CudaMiner* miner, std::vector<LaunchShape> shapes, const CoinbaseParts& parts,
                 ExtraNonces extra, DeviceEvents& events);
    ~DeviceWorker();
    DeviceWorker(const DeviceWorker&) = delete;
    DeviceWorker& operator=(const DeviceWorker&) = delete;

    // The template to mine from now on. at_once cuts the launch in progress
    // short (a new tip, a pool's clean job); otherwise the device takes it
    // after that launch (a pool's job that does not void the last one). A
    // template that gives the header the device is on (the node's cached
    // template again) goes on where it is; any other header starts at nonce
    // 0. Null pauses the device until the next template. A pool's job starts
    // the device's extranonce2 values afresh: device i of n takes i, i + n ...
    // within the job's extranonce2 size, then waits for the next job.
    void mine(std::shared_ptr<const TemplateWork> t, bool at_once = true);
    // A held device launches nothing (the launch in progress is cut short)
    // and keeps its work: released, it goes on where it was.
    void hold(bool held);
    // The session took the device out (it hangs, or failed): nothing it does
    // from now on counts (no hashes, results or finds), and its thread ends
    // at its next launch boundary. What it found before still goes.
    void retire();
    // Ends the launch in progress and the thread; the count is final after
    // it, and every find is in the events. A thread that has not ended
    // within the limit (a launch that never returns) is left behind, with
    // its handle: the session goes on without it, and the process must end
    // with _exit rather than destroy what that thread may still write.
    void stop(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    bool left_behind() const;
    DeviceCounts counts() const;
    // The next nonce of the header being searched.
    uint32_t next_nonce() const { return next_nonce_.load(); }
    // How long the launch in progress has run (0 when none is), and how
    // long a launch usually takes: a device whose launch never ends hangs.
    double seconds_in_launch() const;
    double usual_launch_seconds() const { return usual_launch_s_.load(); }
    // The shape it launches now, and the rate its last tuning measured
    // (0 before one, or where there was nothing to choose from).
    LaunchShape shape() const { return unpack_shape(shape_.load()); }
    double tuned_rate() const { return tuned_rate_.load(); }

private:
    void run();
    void mine_loop();
    // Whether the thread should end now: told to stop, or taken out.
    bool ending();
    // The self-test of each layout at the start, in one event.
    bool self_test();
    // One shape's self-test; a pass adds its line to lines. False when the
    // device failed it (its event pushed) or a stop came.
    bool self_test_shape(const LaunchShape& shape, const std::string& subject, std::string& lines);
    // The chosen shape's self-test once a tuning is done, before it mines:
    // true when it passed or was proven before.
    bool prove_chosen_shape();
    // The tuning's shape, or the chosen one: false when the tuning must
    // time another (the device refused this one).
    bool launch_tuned_shape();
    // The tuning's part after each launch: its timing, the choice, the watch.
    void after_launch(uint32_t hashes, double seconds);
    // Judges one launch's results into the counts: finds to the events, the
    // tally to the trust. Returns why the device is no longer trusted, or "".
    std::string judge(const std::shared_ptr<const MiningWork>& work, const uint64_t check[4], uint32_t nonce_base,
                      const WpCandidates& found, uint32_t hashes, double seconds);

    const size_t index_;
    CudaMiner* const miner_;
    std::vector<LaunchShape> shapes_; // worth timing; the rules' first
    const CoinbaseParts& parts_;
    const ExtraNonces extra_;
    DeviceEvents& events_;
    mutable std::mutex counts_mutex_;
    DeviceCounts counts_;
    std::atomic<uint32_t> next_nonce_{0};
    std::atomic<bool> retired_{false};
    std::atomic<int64_t> launch_started_ns_{0}; // steady clock; 0: not in a launch
    std::atomic<double> usual_launch_s_{0};
    std::atomic<uint64_t> shape_;
    std::atomic<double> tuned_rate_{0};
    // The worker's thread only.
    DeviceTrust trust_;
    LaunchShape launching_; // the handle's shape
    ShapeTuner tuner_;
    LaunchClock launch_clock_;
    RateWatch watch_;
    bool retuning_ = false; // the tuning in progress is not the first
    std::vector<uint64_t> proven_; // shapes whose self-test passed, packed
    bool work_set_ = false;        // the handle holds the mining work, not a self-test's
    bool lost_said_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<const TemplateWork> assigned_;
    uint64_t assignments_ = 0; // how many times mine() was called
    bool quit_ = false;
    bool held_ = false;
    bool ended_ = false;     // run() has returned
    bool abandoned_ = false; // stop() left the thread behind
    std::condition_variable ended_changed_;
    std::thread thread_;
};
