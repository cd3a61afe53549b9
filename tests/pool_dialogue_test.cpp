// The pool's dialogue without a socket: transcripts of what a pool says,
// each line with what the dialogue must make of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "chain/util.h"
#include "pool/pool_dialogue.h"

namespace {

const std::string URL = "stratum+tcp://127.0.0.1:3333";
const std::string PREV = "0a8ce26f72b3f1b646a2a6c14ff763ae65831e939c085ae10019d66800000000";
// A coinbase's first part with the height 1001 (0x03e9) in its script.
const std::string COINB1 = "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff1602e90308";
const std::string COINB2 = "092f74657374ffffffff0100f2052a01000000016a00000000";

std::string notify(const std::string& job, bool clean)
{
    return R"({"id":null,"method":"mining.notify","params":[")" + job + R"(",")" + PREV + R"(",")" + COINB1 +
           R"(",")" + COINB2 + R"(",[],"20000000","1f00ffff","68e77800",)" + (clean ? "true" : "false") + "]}";
}

const std::string SUBSCRIBED = R"({"id":1,"result":[[["mining.notify","ae"]],"08000002",4],"error":null})";
const std::string AUTHORIZED = R"({"id":2,"result":true,"error":null})";

// What a line made of the work, in a few words: the job, its share
// difficulty, its extranonces, whether the devices change at once, and
// which run of jobs (ended by a clean job) it belongs to.
std::string work_text(const Heard& h)
{
    if (!h.work) return "";
    const TemplateWork& t = h.work->work;
    char text[256];
    std::snprintf(text, sizeof text, "job %s diff %g en1 %s en2 %d %s run %s height %llu",
                  t.pool->job_id.c_str(), t.pool->difficulty,
                  bytes_to_hex(t.pool->extranonce1.data(), t.pool->extranonce1.size()).c_str(),
                  t.pool->extranonce2_size, h.work->at_once ? "at once" : "later",
                  t.parent.substr(URL.size()).c_str(), static_cast<unsigned long long>(t.height));
    return text;
}

std::string verdict_text(const Heard& h)
{
    if (!h.verdict) return "";
    const PoolVerdict& v = h.verdict->verdict;
    std::string text = v.accepted ? "accepted" : v.stale ? "stale: " + v.reason : "rejected: " + v.reason;
    return h.verdict->block ? text + " (a block)" : text;
}

struct Step {
    std::string line; // from the pool; "SUBMIT" sends a share instead
    std::vector<std::string> said;
    std::vector<std::string> replies;
    std::string work;
    std::string verdict;
};

struct Transcript {
    const char* name;
    std::vector<Step> steps;
    bool authorized;
    bool refused;
};

const PoolShare SHARE{"1f", "00000000", "68e77800", "0000abcd", false, 1001};
const PoolShare BLOCK_SHARE{"1f", "01000000", "68e77800", "00001234", true, 1001};

const std::vector<Transcript> TRANSCRIPTS = {
    {"subscribe, authorize, a first job",
     {{SUBSCRIBED, {}, {}, "", ""},
      {AUTHORIZED, {"  [+] Pool " + URL + ": worker w1 authorized"}, {}, "", ""},
      {R"({"id":3,"result":true,"error":null})", {}, {}, "", ""},
      {notify("1f", false), {}, {}, "job 1f diff 1 en1 08000002 en2 4 at once run #1#1 height 1001", ""}},
     true,
     false},
    {"authorize refused",
     {{SUBSCRIBED, {}, {}, "", ""},
      {R"({"id":2,"result":false,"error":[24,"Unauthorized worker",null]})",
       {"Error: the pool refused worker w1: Unauthorized worker"}, {}, "", ""}},
     false,
     true},
    {"a clean job starts a new run; others join the run",
     {{SUBSCRIBED, {}, {}, "", ""},
      {notify("a", false), {}, {}, "job a diff 1 en1 08000002 en2 4 at once run #1#1 height 1001", ""},
      {notify("b", false), {}, {}, "job b diff 1 en1 08000002 en2 4 later run #1#1 height 1001", ""},
      {notify("c", true), {}, {}, "job c diff 1 en1 08000002 en2 4 at once run #1#2 height 1001", ""}},
     false,
     false},
    {"a difficulty applies from the next job",
     {{SUBSCRIBED, {}, {}, "", ""},
      {R"({"id":null,"method":"mining.set_difficulty","params":[0.5]})", {}, {}, "", ""},
      {notify("a", false), {}, {}, "job a diff 0.5 en1 08000002 en2 4 at once run #1#1 height 1001", ""},
      {R"({"id":null,"method":"mining.set_difficulty","params":[-1]})",
       {"  [!] The pool at " + URL + ": mining.set_difficulty has no positive number; ignored"},
       {}, "", ""},
      {notify("b", false), {}, {}, "job b diff 0.5 en1 08000002 en2 4 later run #1#1 height 1001", ""}},
     false,
     false},
    {"a new extranonce applies from the next job",
     {{SUBSCRIBED, {}, {}, "", ""},
      {R"({"id":null,"method":"mining.set_extranonce","params":["aabbccdd",8]})", {}, {}, "", ""},
      {notify("a", true), {}, {}, "job a diff 1 en1 aabbccdd en2 8 at once run #1#1 height 1001", ""},
      {notify("b", false), {}, {}, "job b diff 1 en1 aabbccdd en2 8 later run #1#1 height 1001", ""}},
     false,
     false},
    {"a job before the subscription is skipped, said once",
     {{notify("a", true), {"  [!] The pool at " + URL + " sent a job before the subscription; skipped"}, {}, "", ""},
      {notify("b", true), {}, {}, "", ""}},
     false,
     false},
    {"an unknown method with an id is answered, without one only said",
     {{R"({"id":7,"method":"mining.reconnect_please","params":[]})",
       {"  [!] The pool at " + URL + " sent the unknown method mining.reconnect_please; ignored"},
       {R"({"error":[-3,"Method not found",null],"id":7,"result":null})" "\n"}, "", ""},
      {R"({"id":null,"method":"mining.reconnect_please","params":[]})", {}, {}, "", ""},
      {R"({"id":"v","method":"client.get_version","params":[]})", {},
       {R"({"error":null,"id":"v","result":"marlvane-miner/1.1"})" "\n"}, "", ""},
      {R"({"id":null,"method":"client.show_message","params":["maintenance at noon"]})",
       {"  [*] The pool says: maintenance at noon"}, {}, "", ""}},
     false,
     false},
    {"malformed lines are said once a kind, and change nothing",
     {{"not json", {"  [!] The pool at " + URL + " sent a line that is not JSON; ignored"}, {}, "", ""},
      {"still not json", {}, {}, "", ""},
      {"[1,2]", {"  [!] The pool at " + URL + " sent a JSON line that is not an object; ignored"}, {}, "", ""},
      {R"({"id":99,"result":true,"error":null})",
       {"  [!] The pool at " + URL + " answered a request never sent; ignored"}, {}, "", ""},
      {R"({"id":1,"result":"nonsense","error":null})",
       {"  [!] The pool at " + URL + " gave a subscription that does not decode (the subscription has fewer than 3 fields)"},
       {}, "", ""},
      {notify("a", true), {"  [!] The pool at " + URL + " sent a job before the subscription; skipped"}, {}, "", ""},
      {R"({"id":null,"method":"mining.notify","params":["a"]})", {}, {}, "", ""}},
     false,
     false},
    {"shares are matched to their verdicts by id",
     {{SUBSCRIBED, {}, {}, "", ""},
      {AUTHORIZED, {"  [+] Pool " + URL + ": worker w1 authorized"}, {}, "", ""},
      {"SUBMIT", {}, {}, "", ""},
      {"SUBMIT BLOCK", {}, {}, "", ""},
      {R"({"id":5,"result":false,"error":[21,"Job not found",null]})", {}, {}, "", "stale: Job not found (a block)"},
      {R"({"id":4,"result":false,"error":[23,"Low difficulty share",null]})", {}, {}, "",
       "rejected: Low difficulty share"},
      {R"({"id":4,"result":true,"error":null})", {"  [!] The pool at " + URL + " answered a request never sent; ignored"},
       {}, "", ""}},
     true,
     false},
};

TEST(PoolDialogue, Transcripts)
{
    for (const Transcript& t : TRANSCRIPTS) {
        SCOPED_TRACE(t.name);
        PoolDialogue d({URL, "w1", "x", ""}, nullptr);
        const std::string opening = d.open(1);
        EXPECT_EQ(opening, R"({"id":1,"method":"mining.subscribe","params":["marlvane-miner/1.1"]})" "\n"
                           R"({"id":2,"method":"mining.authorize","params":["w1","x"]})" "\n"
                           R"({"id":3,"method":"mining.extranonce.subscribe","params":[]})" "\n");
        for (const Step& s : t.steps) {
            SCOPED_TRACE(s.line);
            if (s.line.compare(0, 6, "SUBMIT") == 0) {
                d.submit(s.line == "SUBMIT" ? SHARE : BLOCK_SHARE);
                continue;
            }
            const Heard h = d.hear(s.line);
            EXPECT_EQ(h.said, s.said);
            EXPECT_EQ(h.replies, s.replies);
            EXPECT_EQ(work_text(h), s.work);
            EXPECT_EQ(verdict_text(h), s.verdict);
        }
        EXPECT_EQ(d.authorized(), t.authorized);
        EXPECT_EQ(d.refused(), t.refused);
    }
}

TEST(PoolDialogue, SharesAsSentAndAnswered)
{
    PoolDialogue d({URL, "w1", "x", ""}, nullptr);
    d.open(1);
    EXPECT_EQ(d.submit(SHARE),
              R"({"id":4,"method":"mining.submit","params":["w1","1f","00000000","68e77800","0000abcd"]})" "\n");
    d.submit(BLOCK_SHARE);
    EXPECT_EQ(d.unanswered_shares(), 2u);
    d.hear(R"({"id":4,"result":true,"error":null})");
    EXPECT_EQ(d.unanswered_shares(), 1u);
    // A new connection forgets the old one's requests and starts a new run
    // of jobs; the ids go on.
    EXPECT_EQ(d.parent_prefix(), URL + "#1#");
    const std::string opening = d.open(2);
    EXPECT_EQ(d.unanswered_shares(), 0u);
    EXPECT_EQ(d.parent_prefix(), URL + "#2#");
    EXPECT_EQ(opening.compare(0, 8, R"({"id":6,)"), 0) << opening;
    d.hear(SUBSCRIBED.substr(0, 6) + "6" + SUBSCRIBED.substr(7));
    const Heard h = d.hear(notify("z", false));
    EXPECT_EQ(work_text(h), "job z diff 1 en1 08000002 en2 4 at once run #2#1 height 1001");
}

} // namespace
