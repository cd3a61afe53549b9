#include "session/device_worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/clock.h"
#include "common/run_flags.h"
#include "session/launch_judge.h"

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

bool DeviceWorker::left_behind() const
{
    return abandoned_;
}

void DeviceWorker::retire()
{
    retired_ = true;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_one();
    cuda_miner_interrupt(miner_);
}

bool DeviceWorker::ending()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return quit_;
}

DeviceCounts DeviceWorker::counts() const
{
    const std::lock_guard<std::mutex> lock(counts_mutex_);
    return counts_;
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

std::string DeviceWorker::judge(const std::shared_ptr<const MiningWork>& work, const uint64_t check[4],
                                uint32_t nonce_base, const WpCandidates& found, uint32_t hashes, double seconds)
{
    LaunchVerdict v = judge_launch(*work, check, nonce_base, hashes, found, seconds);
    v.tally.cut_short = hashes < shape_nonces(launching_);
    // The search goes on after a find: the session decides whether the
    // header is still worth it.
    for (const uint32_t nonce : v.finds) events_.push({DeviceEventKind::found, index_, work, nonce, {}});
    const std::string why = trust_.record(steady_seconds(), v.tally);
    {
        const std::lock_guard<std::mutex> lock(counts_mutex_);
        counts_.hashes += hashes;
        counts_.verified = trust_.verified_hashes();
        counts_.results = trust_.results();
        counts_.hardware_errors = trust_.hardware_errors();
        counts_.lost += v.tally.lost;
    }
    if (v.tally.lost > 0 && !lost_said_) {
        lost_said_ = true;
        char line[200];
        std::snprintf(line, sizeof line,
                      "a launch gave %u results, more than the %u it keeps: %u lost, any find among them "
                      "with them (counted in the API's lost_results)",
                      found.count, WP_MAX_CANDIDATES, v.tally.lost);
        events_.push({DeviceEventKind::lost, index_, work, 0, line});
    }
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
        if (!launch_tuned_shape()) continue;
        if (!prove_chosen_shape()) return;
        // Results are reported at the check target, which follows the work
        // and the device's learnt rate; a self-test leaves its own work set.
        if (trust_.check_target_changed() || new_header || !work_set_) {
            trust_.check_target(work->target, check);
            cuda_miner_set_work(miner_, work->midstate, check, UINT32_MAX);
            work_set_ = true;
        }
        WpCandidates found{};
        uint32_t hashes = 0;
        launch_started_ns_ = steady_ns();
        const double started = steady_seconds();
        const int status = cuda_miner_scan(miner_, work->w8, work->w9_base, next_nonce, &found, &hashes);
        const double seconds = steady_seconds() - started;
        launch_started_ns_ = 0;
        // Taken out while it ran (a launch that hung and came back): nothing counts.
        if (retired_) return;
        if (status < 0) {
            events_.push({DeviceEventKind::failed, index_, work, 0, cuda_miner_error(miner_)});
            return;
        }
        if (hashes > 0) usual_launch_s_ = 0.9 * usual_launch_s_.load() + 0.1 * seconds;
        const std::string why = judge(work, check, next_nonce, found, hashes, seconds);
        if (!why.empty()) {
            events_.push({DeviceEventKind::distrusted, index_, work, 0, why});
            return;
        }
        // Shapes to choose from: timed, and watched once chosen.
        if (shapes_.size() > 1) after_launch(hashes, launch_clock_.cost(started, started + seconds));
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
