#include "pool/pool_dialogue.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "chain/util.h"
#include "common/version.h"

using nlohmann::json;

PoolDialogue::PoolDialogue(PoolLogin login, WorkSource* origin) : login_(std::move(login)), origin_(origin) {}

std::string PoolDialogue::open(uint64_t serial)
{
    c_ = Connection{};
    c_.serial = serial;
    // One statement each: the ids go out in the order of the requests.
    std::string lines = request({Request::Kind::subscribe}, "mining.subscribe",
                                json::array({std::string("marlvane-miner/") + PROGRAM_VERSION}));
    lines += request({Request::Kind::authorize}, "mining.authorize", json::array({login_.worker, login_.password}));
    lines += request({Request::Kind::extranonce_subscribe}, "mining.extranonce.subscribe", json::array());
    return lines;
}

std::string PoolDialogue::submit(const PoolShare& s)
{
    return request({Request::Kind::submit, s.block, s.height}, "mining.submit",
                   json::array({login_.worker, s.job_id, s.extranonce2, s.ntime, s.nonce}));
}

std::string PoolDialogue::request(Request r, const std::string& method, const json& params)
{
    const uint64_t id = next_id_++;
    c_.requests[id] = r;
    return stratum_request(id, method, params);
}

size_t PoolDialogue::unanswered_shares() const
{
    return static_cast<size_t>(std::count_if(c_.requests.begin(), c_.requests.end(), [](const auto& r) {
        return r.second.kind == Request::Kind::submit;
    }));
}

std::string PoolDialogue::parent_prefix() const
{
    return login_.url + "#" + std::to_string(c_.serial) + "#";
}

void PoolDialogue::say_once(Heard& h, const std::string& kind, const std::string& text)
{
    if (said_.insert(kind).second) h.said.push_back(text);
}

Heard PoolDialogue::hear(const std::string& line)
{
    Heard h;
    const StratumMessage m = parse_stratum_line(line);
    switch (m.kind) {
    case StratumMessage::Kind::invalid:
        say_once(h, "line:" + m.problem, "  [!] The pool at " + login_.url + " sent " + m.problem + "; ignored");
        break;
    case StratumMessage::Kind::response:
        reply(h, m);
        break;
    case StratumMessage::Kind::call:
        call(h, m);
        break;
    }
    return h;
}

void PoolDialogue::reply(Heard& h, const StratumMessage& m)
{
    const auto it = c_.requests.find(m.id);
    if (it == c_.requests.end()) {
        say_once(h, "reply", "  [!] The pool at " + login_.url + " answered a request never sent; ignored");
        return;
    }
    const Request r = it->second;
    c_.requests.erase(it);
    std::string why;
    switch (r.kind) {
    case Request::Kind::subscribe:
        if (!parse_subscribe_result(m.result, c_.extranonce1, c_.extranonce2_size, why)) {
            say_once(h, "subscribe:" + why,
                     "  [!] The pool at " + login_.url + " gave a subscription that does not decode (" + why + ")");
            return;
        }
        c_.subscribed = true;
        return;
    case Request::Kind::authorize: {
        const PoolVerdict v = parse_verdict(m);
        if (v.accepted) {
            c_.authorized = true;
            h.said.push_back("  [+] Pool " + login_.url + ": worker " + login_.worker + " authorized");
            return;
        }
        h.said.push_back("Error: the pool refused worker " + login_.worker + ": " + v.reason);
        c_.refused = true;
        return;
    }
    case Request::Kind::extranonce_subscribe:
        return; // a pool that does not know it says so; nothing changes
    case Request::Kind::submit:
        h.verdict = ShareVerdict{r.block, r.height, parse_verdict(m)};
        return;
    }
}

void PoolDialogue::call(Heard& h, const StratumMessage& m)
{
    std::string why;
    if (m.method == "mining.notify") {
        PoolJob job;
        if (!c_.subscribed) {
            say_once(h, "early-job", "  [!] The pool at " + login_.url + " sent a job before the subscription; skipped");
        } else if (!parse_notify(m.params, job, why)) {
            say_once(h, "job:" + why, "  [!] Pool job skipped: " + why);
        } else {
            h.work = job_work(job);
        }
    } else if (m.method == "mining.set_difficulty") {
        if (parse_difficulty(m.params, c_.difficulty, why)) return;
        say_once(h, "difficulty:" + why, "  [!] The pool at " + login_.url + ": " + why + "; ignored");
    } else if (m.method == "mining.set_extranonce") {
        if (parse_set_extranonce(m.params, c_.next_extranonce1, c_.next_extranonce2_size, why)) return;
        say_once(h, "extranonce:" + why, "  [!] The pool at " + login_.url + ": " + why + "; ignored");
    } else if (m.method == "client.show_message") {
        if (m.params.is_array() && !m.params.empty() && m.params[0].is_string())
            h.said.push_back("  [*] The pool says: " + m.params[0].get<std::string>());
    } else if (m.method == "client.get_version") {
        if (!m.call_id.is_null()) {
            const json answer = {{"id", m.call_id},
                                 {"result", std::string("marlvane-miner/") + PROGRAM_VERSION},
                                 {"error", nullptr}};
            h.replies.push_back(answer.dump() + "\n");
        }
    } else {
        say_once(h, "method:" + m.method,
                 "  [!] The pool at " + login_.url + " sent the unknown method " + m.method + "; ignored");
        if (!m.call_id.is_null()) {
            const json answer = {{"id", m.call_id}, {"result", nullptr},
                                 {"error", json::array({-3, "Method not found", nullptr})}};
            h.replies.push_back(answer.dump() + "\n");
        }
    }
}

NewWork PoolDialogue::job_work(const PoolJob& job)
{
    if (!c_.next_extranonce1.empty()) {
        c_.extranonce1 = std::move(c_.next_extranonce1);
        c_.extranonce2_size = c_.next_extranonce2_size;
        c_.next_extranonce1.clear();
    }
    auto pool = std::make_shared<PoolCoinbase>();
    pool->job_id = job.job_id;
    pool->coinb1 = job.coinb1;
    pool->extranonce1 = c_.extranonce1;
    pool->extranonce2_size = c_.extranonce2_size;
    pool->coinb2 = job.coinb2;
    pool->difficulty = c_.difficulty;
    nbits_to_target(job.bits, pool->network_target);

    NewWork w;
    TemplateWork& t = w.work;
    t.version = job.version;
    std::memcpy(t.prev_hash, job.prev_hash, 32);
    t.curtime = job.ntime;
    t.bits = job.bits;
    t.height = coinbase_height(job.coinb1);
    t.coinbase_value = 0;
    difficulty_to_target(c_.difficulty, t.target);
    t.transactions = 0;
    t.merkle_branch = job.merkle_branch;
    t.block_txs = std::make_shared<const std::vector<std::string>>();
    t.origin = origin_;
    // A clean job voids the ones before it, and so does a new connection.
    const bool first = c_.clean_jobs == 0;
    if (job.clean || first) ++c_.clean_jobs;
    t.parent = parent_prefix() + std::to_string(c_.clean_jobs);
    t.pool = std::move(pool);
    w.requested_at = SteadyClock::now();
    w.at_once = job.clean || first;
    return w;
}
