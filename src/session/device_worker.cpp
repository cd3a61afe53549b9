#include "session/device_worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "chain/util.h"
#include "common/clock.h"
#include "common/run_flags.h"
#include "session/self_test.h"
#include "work/found_block.h"

void DeviceEvents::push(DeviceEvent event)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    ready_.notify_one();
}

bool DeviceEvents::pop(DeviceEvent& event, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, wait, [&] { return !events_.empty(); })) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
}

DeviceWorker::DeviceWorker(size_t index, CudaMiner* miner, std::vector<LaunchShape> shapes,
                           const CoinbaseParts& parts, ExtraNonces extra, DeviceEvents& events)
    : index_(index), miner_(miner), shapes_(std::move(shapes)), parts_(parts), extra_(extra), events_(events),
      shape_(pack_shape(shapes_.front())), launching_(shapes_.front()), tuner_(shapes_),
      thread_(&DeviceWorker::run, this)
{
}

DeviceWorker::~DeviceWorker()
{
    stop();
    // A thread left behind may still be inside the handle.
    if (!abandoned_) cuda_miner_destroy(miner_);
}

void DeviceWorker::stop(std::chrono::milliseconds limit)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_one();
    cuda_miner_interrupt(miner_);
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_changed_.wait_for(lock, limit, [this] { return ended_; })) {
        lock.unlock();
        thread_.join();
        return;
    }
    abandoned_ = true;
    lock.unlock();
    thread_.detach();
}

double DeviceWorker::seconds_in_launch() const
{
    const int64_t started = launch_started_ns_.load();
    return started == 0 ? 0.0 : static_cast<double>(steady_ns() - started) / 1e9;
}

void DeviceWorker::mine(std::shared_ptr<const TemplateWork> t, bool at_once)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        assigned_ = std::move(t);
        ++assignments_;
    }
    changed_.notify_one();
    if (at_once) cuda_miner_interrupt(miner_);
}

void DeviceWorker::hold(bool held)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_ = held;
    }
    changed_.notify_one();
    if (held) cuda_miner_interrupt(miner_);
}

void DeviceWorker::run()
{
    if (self_test()) mine_loop();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    ended_changed_.notify_all();
}

bool DeviceWorker::self_test()
{
    // One event for all the layouts, so that the session waits for them all.
    std::string lines;
    for (const LaunchShape& shape : self_test_shapes(shapes_)) {
        if (!self_test_shape(shape, lines.empty(), lines)) return false;
    }
    events_.push({DeviceEventKind::self_tested, index_, nullptr, 0, lines});
    return true;
}

bool DeviceWorker::self_test_shape(const LaunchShape& shape, bool first, std::string& lines)
{
    if (shape != launching_) {
        // A layout the device will not run after all is not timed either.
        if (!use_shape(miner_, shape)) {
            shapes_.erase(std::remove_if(shapes_.begin(), shapes_.end(),
                                         [&](const LaunchShape& s) { return s.layout == shape.layout; }),
                          shapes_.end());
            tuner_ = ShapeTuner(shapes_);
            return true;
        }
        launching_ = shape;
    }
    const std::string subject =
        first ? "self-test" : "self-test of the " + std::to_string(layout_kb(shape.layout)) + " KB image";
    SelfTestOutcome o;
    while (true) {
        // Only the device's launch is watched for a hang, not the host's search.
        launch_started_ns_ = steady_ns();
        o = launch_self_test(miner_, shape_nonces(shape));
        launch_started_ns_ = 0;
        // New work cut the launch short: the self-test runs again; a stop
        // judges nothing.
        if (!o.interrupted) break;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (quit_) return false;
    }
    if (!o.engine_error.empty()) {
        events_.push({DeviceEventKind::failed, index_, nullptr, 0, o.engine_error});
        return false;
    }
    judge_self_test(o);
    if (!o.passed) {
        hardware_errors_ = o.missing + o.invented;
        events_.push({DeviceEventKind::distrusted, index_, nullptr, 0, self_test_text(o, subject)});
        return false;
    }
    if (first) {
        usual_launch_s_ = o.seconds;
        LaunchTally tally;
        tally.seconds = o.seconds;
        tally.hashed = o.hashed;
        trust_.learn_rate(tally);
    }
    lines += (lines.empty() ? "" : "\n") + self_test_text(o, subject);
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

std::string DeviceWorker::judge(const std::shared_ptr<const MiningWork>& work, const uint64_t check[4],
                                const WpCandidates& found, uint32_t hashes, double seconds)
{
    LaunchTally tally;
    tally.seconds = seconds;
    tally.covered = hashes;
    tally.hashed = found.hashed;
    tally.probability = target_probability(check);
    const uint32_t kept = std::min(found.count, WP_MAX_CANDIDATES);
    tally.lost = found.count - kept;
    // The engine's lanes report in whatever order they finish; finds go out
    // in the order of the search, so that a header's lower nonce is never
    // sent after a higher one.
    uint32_t nonces[WP_MAX_CANDIDATES];
    std::copy(found.nonces, found.nonces + kept, nonces);
    std::sort(nonces, nonces + kept);
    for (uint32_t i = 0; i < kept; ++i) {
        const uint32_t nonce = nonces[i];
        uint8_t hash[32];
        find_hash({work, nonce, -1}, hash);
        if (!meets_target(hash, check)) {
            ++tally.rejected;
            continue;
        }
        ++tally.valid;
        // The search goes on after a find: the session decides whether the
        // header is still worth it.
        if (meets_target(hash, work->target)) events_.push({DeviceEventKind::found, index_, work, nonce, {}});
    }
    const std::string why = trust_.record(steady_seconds(), tally);
    verified_ = trust_.verified_hashes();
    hardware_errors_ = trust_.hardware_errors();
    results_ = trust_.results();
    return why;
}

void DeviceWorker::mine_loop()
{
    std::shared_ptr<const TemplateWork> tmpl;
    std::shared_ptr<const MiningWork> work;
    uint64_t check[4] = {0, 0, 0, 0};
    bool build = true; // a new template, or the header's nonces ran out
    uint64_t seen = 0;
    // A template's extra nonce goes on across templates, so that no later
    // template brings a header back; a pool's extranonce2 is the job's own.
    uint32_t extra_nonce = extra_.first;
    uint64_t extranonce2 = index_;
    bool spent = false; // the job's extranonce2 values are all searched
    uint32_t next_nonce = 0;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A stop ends the search at once, even while the session is
            // still busy with the node; the thread ends when it is told to.
            changed_.wait(lock, [&] {
                return quit_ || (assigned_ && g_running && !held_ && !(spent && seen == assignments_));
            });
            if (quit_) return;
            if (seen != assignments_) {
                seen = assignments_;
                if (assigned_ != tmpl) {
                    tmpl = assigned_;
                    build = true;
                    extranonce2 = index_;
                    spent = false;
                }
            }
        }
        bool new_header = false;
        if (build) {
            if (tmpl->pool && extranonce2 >= extranonce2_count(*tmpl->pool)) {
                spent = true;
                continue;
            }
            auto next = std::make_shared<MiningWork>();
            build_work(parts_, tmpl->pool ? extranonce2 : extra_nonce, *tmpl, *next);
            // Only the header the device is on may go on where it is.
            if (!work || std::memcmp(work->header, next->header, WORK_BYTES) != 0) next_nonce = 0;
            work = std::move(next);
            build = false;
            new_header = true;
        }
        // Results are reported at the check target, which follows the work
        // and the device's learnt rate.
        if (trust_.check_target_changed() || new_header) {
            trust_.check_target(work->target, check);
            cuda_miner_set_work(miner_, work->midstate, check, UINT32_MAX);
        }

        // The tuning's shape, or the chosen one once it is done.
        if (tuner_.shape() != launching_) {
            if (use_shape(miner_, tuner_.shape())) {
                launching_ = tuner_.shape();
                shape_ = pack_shape(launching_);
            } else if (!tuner_.done()) {
                tuner_.refused();
                continue;
            } else {
                // A chosen shape the device refuses now: it keeps the one it has.
                tuner_ = ShapeTuner({launching_});
            }
        }
        WpCandidates found{};
        uint32_t hashes = 0;
        launch_started_ns_ = steady_ns();
        const double started = steady_seconds();
        const int status = cuda_miner_scan(miner_, work->w8, work->w9_base, next_nonce, &found, &hashes);
        const double seconds = steady_seconds() - started;
        launch_started_ns_ = 0;
        if (status < 0) {
            events_.push({DeviceEventKind::failed, index_, work, 0, cuda_miner_error(miner_)});
            return;
        }
        hashes_ += hashes;
        if (hashes > 0) usual_launch_s_ = 0.9 * usual_launch_s_.load() + 0.1 * seconds;
        const std::string why = judge(work, check, found, hashes, seconds);
        if (!why.empty()) {
            events_.push({DeviceEventKind::distrusted, index_, work, 0, why});
            return;
        }
        if (tuner_.timed()) after_launch(hashes, launch_clock_.cost(started, started + seconds));
        const uint64_t end = uint64_t{next_nonce} + hashes;
        next_nonce = static_cast<uint32_t>(end);
        // Stepped at once, so that no later template can bring this header back.
        if (end > UINT32_MAX) {
            if (tmpl->pool) {
                extranonce2 += extra_.step;
            } else {
                extra_nonce += extra_.step;
            }
            build = true;
        }
        next_nonce_ = next_nonce;
    }
}
