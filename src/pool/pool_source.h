// A pool as a source of work: a Stratum v1 client on a thread of its own.
// It owns the connection, its thread and its tries; its dialogue says what
// the pool's lines mean (subscription, authorization, jobs made into work
// for the devices, the verdicts on shares). Every share is sent as it comes
// (mining.submit) without waiting for the one before. A lost connection is tried again after 1, 2, 4 ... 30 s;
// a pool that says nothing for 2 minutes is connected to again. Whatever a
// pool sends, it gets a clear line, never a crash or a hang.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pool/pool_dialogue.h"
#include "pool/stratum_connection.h"
#include "work/work_source.h"

class PoolSource : public WorkSource {
public:
    // Starts connecting at once.
    explicit PoolSource(PoolLogin login);
    ~PoolSource() override;

    void want_work() override {}
    std::optional<NewWork> take_work() override;
    std::string tip_since(SteadyClock::time_point) const override { return ""; }
    void found(Find f) override;
    void chain_moved_past(const std::string&) override {}
    void mining_on(const std::string&) override {}
    std::vector<BlockNews> news() override { return {}; }
    void finish(SteadyClock::time_point deadline) override;
    SourceHealth health() const override;
    void serve(bool on) override;
    SourceCounts counts() const override;
    std::optional<PoolStatus> pool_status() const override;
    const std::string& url() const override { return login_.url; }

private:
    void run();
    // One connection from the first request to its end: why it ended.
    std::string serve_connection(uint64_t serial);
    // What a line of the pool's means, acted on.
    void handle_line(const std::string& line);
    void job_arrived(NewWork w);
    void count_verdict(const ShareVerdict& v);
    bool pause(std::chrono::milliseconds d);
    bool stopping() const;
    void wake();

    const PoolLogin login_;
    StratumConnection connection_;
    PoolDialogue dialogue_; // on the I/O thread only
    int wake_fd_ = -1;
    std::map<std::string, SteadyClock::time_point> rejections_said_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> serving_{true};
    std::atomic<uint64_t> served_{0}; // calls of serve(true): each starts the tries afresh
    std::atomic<bool> finishing_{false};
    std::atomic<SteadyClock::rep> deadline_{0};
    bool finished_ = false;
    // Shared with the session's thread, under mutex_.
    SourceHealth health_ = SourceHealth::working;
    bool connected_ = false;
    // What the parents of this connection's jobs begin with: a share of an
    // earlier connection's job has another extranonce1, and no pool takes it.
    std::string connection_prefix_;
    double difficulty_ = 0;
    std::optional<NewWork> work_;
    std::deque<PoolShare> shares_;
    SourceCounts counts_;
    std::thread thread_;
};
