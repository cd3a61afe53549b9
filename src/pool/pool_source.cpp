#include "pool/pool_source.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "chain/util.h"
#include "common/clock.h"
#include "common/run_flags.h"

namespace {

// Waits before trying again after a failed or lost connection.
constexpr int FIRST_WAIT_S = 1;
constexpr int LONGEST_WAIT_S = 30;
// Tries that fail in a row after which another URL may serve better.
constexpr int TRIES_BEFORE_FAILOVER = 3;
// A pool that says nothing this long is connected to again.
constexpr double SILENCE_MINUTES = 2;
constexpr auto PUMP_WAIT = std::chrono::milliseconds(100);

// A rejection reason is said again after this long at the earliest.
constexpr auto REJECTION_QUIET = std::chrono::seconds(10);

} // namespace

PoolSource::PoolSource(PoolLogin login) : login_(login), dialogue_(std::move(login), this)
{
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

PoolSource::~PoolSource()
{
    quit_ = true;
    wake();
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PoolSource::wake()
{
    const uint64_t one = 1;
    if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
        // A full counter wakes the thread all the same.
    }
}

bool PoolSource::stopping() const
{
    if (quit_ || g_stop_at_once) return true;
    return finishing_ && SteadyClock::now().time_since_epoch().count() >= deadline_.load();
}

bool PoolSource::pause(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, d, [this] { return quit_ || finishing_ || !serving_; });
}

std::optional<NewWork> PoolSource::take_work()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::optional<NewWork> w = std::move(work_);
    work_.reset();
    return w;
}

void PoolSource::found(Find f)
{
    const MiningWork& w = *f.work;
    uint8_t hash[32];
    find_hash(f, hash);
    if (!meets_target(hash, w.target)) {
        std::printf("\n  [!] CPU says the share does NOT meet the pool's target!\n"
                    "  [!] GPU false positive - skipping submission.\n\n");
        return;
    }
    const bool block = meets_target(hash, w.pool->network_target);
    bool sendable = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.shares_found;
        if (block) ++counts_.blocks_verified;
        // A share of a job the pool voided with a clean job still goes: the
        // pool has the last word (and counts it). One of a connection that
        // is gone cannot be sent.
        sendable = connected_ && w.parent.compare(0, connection_prefix_.size(), connection_prefix_) == 0;
        if (!sendable) ++counts_.shares_stale;
    }
    if (block) check_find(f); // the found-block box: the pool sends the block on
    if (!sendable) {
        // Only the pool holds the block's transactions: nobody else can send it.
        if (block)
            std::printf("  [!] Block at height %" PRIu64 " not sent: the connection to the pool it "
                        "was found for is gone\n",
                        w.height);
        return;
    }
    PoolShare s{w.pool->job_id, bytes_to_hex(extranonce2_bytes(*w.pool, w.extra_nonce).data(),
                                         static_cast<uint64_t>(w.pool->extranonce2_size)),
            stratum_hex32(read_le32(w.header + 68)), stratum_hex32(f.nonce), block, w.height};
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        shares_.push_back(std::move(s));
    }
    wake();
}

void PoolSource::finish(SteadyClock::time_point deadline)
{
    deadline_ = deadline.time_since_epoch().count();
    finishing_ = true;
    wake();
    changed_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return finished_; });
}

SourceHealth PoolSource::health() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return health_;
}

void PoolSource::serve(bool on)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        serving_ = on;
        if (on) ++served_;
        if (on && health_ != SourceHealth::refused) health_ = SourceHealth::working;
    }
    wake();
    changed_.notify_all();
}

SourceCounts PoolSource::counts() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

std::optional<PoolStatus> PoolSource::pool_status() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return PoolStatus{login_.url, difficulty_, connected_};
}

void PoolSource::run()
{
    int failed_tries = 0;
    int wait_s = 0;
    uint64_t serial = 0;
    uint64_t served = served_;
    while (!quit_ && !finishing_) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return quit_ || finishing_ || serving_; });
        }
        if (quit_ || finishing_) break;
        if (served != served_) {
            served = served_;
            failed_tries = 0;
            wait_s = 0;
        }
        if (wait_s > 0 && !pause(std::chrono::seconds(wait_s))) continue;
        const std::string failure = connection_.open(
            login_.url, login_.ca_file, [this] { return quit_ || finishing_ || !serving_; });
        bool authorized = false;
        std::string why = failure;
        if (failure.empty()) {
            why = serve_connection(++serial);
            authorized = dialogue_.authorized();
            connection_.close();
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = false;
            // Shares sent and not answered cannot be counted any more.
            counts_.shares_stale += dialogue_.unanswered_shares();
            if (dialogue_.refused()) {
                health_ = SourceHealth::refused;
                serving_ = false;
                continue;
            }
        }
        if (quit_ || finishing_ || !serving_) continue;
        failed_tries = authorized ? 0 : failed_tries + 1;
        wait_s = authorized || wait_s == 0 ? FIRST_WAIT_S : std::min(2 * wait_s, LONGEST_WAIT_S);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            health_ = failed_tries >= TRIES_BEFORE_FAILOVER ? SourceHealth::failing : SourceHealth::lost;
            work_.reset();
        }
        if (failure.empty()) {
            std::printf("  [!] Lost the pool at %s: %s; connecting again in %d s\n", login_.url.c_str(),
                        why.c_str(), wait_s);
        } else {
            std::printf("  [!] Cannot reach the pool at %s: %s; trying again in %d s\n", login_.url.c_str(),
                        why.c_str(), wait_s);
        }
    }
    size_t unsent = 0;
    bool block = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        connected_ = false;
        unsent = shares_.size();
        for (const PoolShare& s : shares_) block = block || s.block;
        counts_.shares_stale += unsent;
        shares_.clear();
    }
    // The pool holds the block's transactions: without it nothing can be sent.
    if (unsent > 0 && !quit_)
        std::printf("  [!] %zu shares not sent%s: the pool at %s was not connected\n", unsent,
                    block ? ", one of them a block" : "", login_.url.c_str());
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

std::string PoolSource::serve_connection(uint64_t serial)
{
    SteadyClock::time_point last_heard = SteadyClock::now();
    connection_.send(dialogue_.open(serial));
    while (!quit_ && serving_ && !dialogue_.refused()) {
        // At a stop: the shares in hand go, their answers are awaited.
        if (finishing_) {
            const bool answered = dialogue_.unanswered_shares() == 0;
            std::lock_guard<std::mutex> lock(mutex_);
            if ((answered && shares_.empty()) || stopping()) return "the miner stopped";
        }
        std::deque<PoolShare> shares;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            shares.swap(shares_);
        }
        for (const PoolShare& s : shares) connection_.send(dialogue_.submit(s));
        std::vector<std::string> lines;
        const std::string why = connection_.pump(wake_fd_, PUMP_WAIT, lines);
        if (!lines.empty()) last_heard = SteadyClock::now();
        for (const std::string& line : lines) handle_line(line);
        if (!why.empty()) return why;
        if (SteadyClock::now() - last_heard > minutes_duration(SILENCE_MINUTES))
            return "it said nothing for 2 minutes";
    }
    return "the miner stopped";
}

void PoolSource::handle_line(const std::string& line)
{
    Heard h = dialogue_.hear(line);
    for (const std::string& text : h.said) std::printf("%s\n", text.c_str());
    for (const std::string& reply : h.replies) connection_.send(reply);
    if (h.verdict) count_verdict(*h.verdict);
    if (h.work) job_arrived(std::move(*h.work));
}

void PoolSource::count_verdict(const ShareVerdict& r)
{
    const PoolVerdict& v = r.verdict;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (v.accepted) {
            ++counts_.shares_accepted;
            if (r.block) ++counts_.blocks_sent_to_pool;
        } else if (v.stale) {
            ++counts_.shares_stale;
        } else {
            ++counts_.shares_rejected;
            if (r.block) ++counts_.blocks_rejected;
        }
    }
    // The pool took the share; whether the chain takes the block, only the
    // pool learns.
    if (v.accepted && r.block)
        std::printf("  [+] Share accepted: a block candidate at height %" PRIu64 ", sent on by the pool\n\n",
                    r.height);
    if (v.accepted) return;
    const SteadyClock::time_point now = SteadyClock::now();
    const auto said = rejections_said_.find(v.reason);
    if (said != rejections_said_.end() && now - said->second < REJECTION_QUIET) return;
    rejections_said_[v.reason] = now;
    std::printf("  [!] Share %s by the pool: %s\n", v.stale ? "stale" : "rejected", v.reason.c_str());
}

void PoolSource::job_arrived(NewWork w)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    health_ = SourceHealth::working;
    connection_prefix_ = dialogue_.parent_prefix();
    difficulty_ = w.work.pool->difficulty;
    // Jobs not yet taken are folded into the newest: it voids them if any did.
    if (work_ && work_->at_once) w.at_once = true;
    work_ = std::move(w);
}
