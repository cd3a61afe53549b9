// A pool's dialogue, with no socket and no thread: our requests out, a
// pool's line in, and what it means out (the replies to send, the lines for
// the owner, a job made into work for the devices, the pool's verdicts on
// shares). The pool source owns the connection and its thread and calls it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pool/stratum_messages.h"
#include "work/work_source.h"

struct PoolLogin {
    std::string url;
    std::string worker;
    std::string password;
    std::string ca_file; // trusted authorities for stratum+ssl; empty: the system's
};

// A share as mining.submit sends it.
struct PoolShare {
    std::string job_id;
    std::string extranonce2;
    std::string ntime;
    std::string nonce;
    bool block = false; // it meets the network target too
    uint64_t height = 0;
};

// The pool's word on one of our shares.
struct ShareVerdict {
    bool block = false;
    uint64_t height = 0;
    PoolVerdict verdict;
};

// What one line from the pool means.
struct Heard {
    std::vector<std::string> replies; // to send back, newline included
    std::vector<std::string> said;    // lines for the owner
    std::optional<NewWork> work;      // a job, as work for the devices
    std::optional<ShareVerdict> verdict;
};

class PoolDialogue {
public:
    // origin: the source the jobs' work comes from, for their finds.
    PoolDialogue(PoolLogin login, WorkSource* origin);

    // A new connection: what the last one learnt is forgotten. Returns the
    // opening requests (subscribe, authorize, extranonce.subscribe).
    std::string open(uint64_t serial);
    // mining.submit for a share, newline included.
    std::string submit(const PoolShare& share);
    // One line as it came, without its newline.
    Heard hear(const std::string& line);

    bool authorized() const { return c_.authorized; }
    bool refused() const { return c_.refused; }
    // Shares sent on this connection that the pool has not answered.
    size_t unanswered_shares() const;
    // What the parents of this connection's jobs begin with: a share of an
    // earlier connection's job has another extranonce1, and no pool takes it.
    std::string parent_prefix() const;

private:
    // What a request of ours was, for its reply.
    struct Request {
        enum class Kind { subscribe, authorize, extranonce_subscribe, submit } kind;
        bool block = false;
        uint64_t height = 0;
    };
    // What a connection learns; reset with each new one.
    struct Connection {
        uint64_t serial = 0;
        std::vector<uint8_t> extranonce1;
        int extranonce2_size = 0;
        bool subscribed = false;
        bool authorized = false;
        bool refused = false;
        // What mining.set_difficulty and mining.set_extranonce said, for
        // the jobs from the next notify on.
        double difficulty = 1.0;
        std::vector<uint8_t> next_extranonce1;
        int next_extranonce2_size = 0;
        uint64_t clean_jobs = 0;
        std::map<uint64_t, Request> requests;
    };

    std::string request(Request r, const std::string& method, const nlohmann::json& params);
    void reply(Heard& h, const StratumMessage& m);
    void call(Heard& h, const StratumMessage& m);
    NewWork job_work(const PoolJob& job);
    // A line said once per kind for as long as the dialogue lives.
    void say_once(Heard& h, const std::string& kind, const std::string& text);

    const PoolLogin login_;
    WorkSource* const origin_;
    uint64_t next_id_ = 1;
    std::set<std::string> said_;
    Connection c_;
};
