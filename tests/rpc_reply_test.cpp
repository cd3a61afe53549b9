// Reading the node's replies, without a network.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "node/rpc_client.h"

namespace {

TEST(JsonGetString, FirstOccurrenceRules)
{
    struct Case {
        std::string json, key, value;
    };
    const Case cases[] = {
        {R"({"a":{"message":"x"},"message":"y"})", "message", "x"}, // nesting ignored
        {R"({"height": 812345,"x":1})", "height", "812345"},
        {R"({"height":812345})", "height", "812345"},
        {R"({"result":null})", "result", "null"},
        {R"({"error":{"code":-8,"message":"m"}})", "error", R"({"code":-8)"},
        {R"({"t":[]})", "t", "["},
        {R"({"k":"a\"b"})", "k", "a\\"},                    // escapes are not understood
        {R"({"k":"open)", "k", ""},                          // no closing quote
        {R"({"other":1})", "k", ""},
        {R"({"k" : 	"v"})", "k", "v"},                        // white space before the value
        {"{\"k\":\n\r\t 5\n}", "k", "5"},
        {R"({"k":})", "k", ""},
        {R"({"k":)", "k", ""},                               // the text ends after the colon
        {R"({"arr":[{"k":1}],"k":2})", "k", "1"},
        {R"({"s":"\"k\"","k":2})", "k", "2"},            // an escaped quote is no key quote
        {R"({"kk":1,"k":2})", "k", "2"},                     // the quotes delimit the key
        // A quoted name counts only as a member, followed by ':' after white space.
        {R"({"m":["time","k","x"],"k":"v"})", "k", "v"},
        {R"({"m":"k","k":"v"})", "k", "v"},
        {R"({"m":["k"],"k" )" "\n\t" R"(: "v"})", "k", "v"},
        {R"({"m":["k"]})", "k", ""},
        {R"({"m":"k" , "k":1})", "k", "1"},
        {"", "k", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json_get_string(c.json, c.key), c.value);
    }
}

const char* const kTemplate =
    R"({"result":{"version":536870912,"previousblockhash":"00000000000000000000000000000000)"
    R"(000000000000000000000000000000ab","transactions":[],"coinbasevalue":5000000000,)"
    R"("bits":"1d00ffff","height":100,"curtime":1700000000,"target":"00000000ffff0000000000)"
    R"(000000000000000000000000000000000000000000"},"error":null,"id":"m"})";

// A node writes "__cookie__:<random hex>" and a newline; a password may
// itself hold colons.
TEST(CookieFile, UserAndPasswordFromTheFirstLine)
{
    struct Case {
        std::string text;
        bool ok;
        std::string user, password;
    };
    const Case cases[] = {
        {"__cookie__:4f2a9c\n", true, "__cookie__", "4f2a9c"},
        {"__cookie__:4f2a9c", true, "__cookie__", "4f2a9c"},
        {"__cookie__:4f2a9c\r\nsecond line", true, "__cookie__", "4f2a9c"},
        {"user:pa:ss", true, "user", "pa:ss"},
        {"user:", true, "user", ""},
        {"", false, "", ""},
        {"no colon\n", false, "", ""},
        {":password", false, "", ""},
        {"\nuser:password", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string user = "unchanged", password = "unchanged";
        EXPECT_EQ(parse_cookie(c.text, user, password), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(user, c.user) << c.text;
            EXPECT_EQ(password, c.password) << c.text;
        }
    }
}

TEST(BlockTemplateParse, AllMembers)
{
    const BlockTemplate t = parse_block_template(kTemplate);
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(t.version, 536870912);
    EXPECT_EQ(t.bits, 0x1D00FFFFu);
    EXPECT_EQ(t.bits_hex, "1d00ffff");
    EXPECT_EQ(t.height, 100u);
    EXPECT_EQ(t.curtime, 1700000000u);
    EXPECT_EQ(t.coinbasevalue, 5000000000);
    EXPECT_EQ(t.previousblockhash.size(), 64u);
    EXPECT_EQ(t.target.substr(0, 12), "00000000ffff");
    EXPECT_TRUE(t.transactions.empty());
    EXPECT_TRUE(t.default_witness_commitment.empty());
}

TEST(BlockTemplateParse, Validity)
{
    const std::string base = kTemplate;
    auto without = [&](const std::string& member) {
        std::string s = base;
        const size_t at = s.find(member);
        return s.replace(at, member.size(), "\"x\"");
    };
    struct Case {
        std::string reply;
        bool valid;
        uint64_t height;
    };
    const Case cases[] = {
        {without("\"previousblockhash\""), false, 100},
        {without("\"bits\""), false, 100},
        {base.substr(0, base.find("\"1d00ffff\"")) + "\"\"" +
             base.substr(base.find("\"1d00ffff\"") + 10),
         false, 100},
        {without("\"height\""), true, 0},
        {R"({"result":null,"error":null,"id":"m"})", false, 0},
        {R"({"error":null,"id":"m"})", false, 0},
        {R"({"result":{"height":"0x10","bits":"1","previousblockhash":"p"}})", true, 16},
        {R"({"result":{"height":010,"bits":"1","previousblockhash":"p"}})", true, 8},
        {R"({"result":{"height":null,"bits":"1","previousblockhash":"p"}})", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const BlockTemplate t = parse_block_template(c.reply);
        EXPECT_EQ(t.valid, c.valid);
        EXPECT_EQ(t.height, c.height);
    }
}

TEST(BlockTemplateParse, Transactions)
{
    const std::string reply =
        R"({"result":{"bits":"207fffff","previousblockhash":"aa","transactions":[)"
        R"({"txid":"t0","fee":1},)"                                     // no data: dropped
        R"({"data":"0100","txid":"t1","depends":[1,2],"weight":400},)" // inner array
        R"({"data":"0200","hash":"h2"},)"                               // no txid: kept
        R"({"data":"0300","txid":"t3","x":{"y":"}"}})"                  // nested object
        R"(],"height":7,"data":"not an entry"}})";
    const BlockTemplate t = parse_block_template(reply);
    ASSERT_EQ(t.transactions.size(), 3u);
    EXPECT_EQ(t.transactions[0].data, "0100");
    EXPECT_EQ(t.transactions[0].txid, "t1");
    EXPECT_EQ(t.transactions[1].data, "0200");
    EXPECT_EQ(t.transactions[1].txid, "");
    EXPECT_EQ(t.transactions[2].data, "0300");
    EXPECT_EQ(t.height, 7u);
}

TEST(BlockTemplateParse, MemberNamesListedAsValuesFirst)
{
    // A node may list "mutable" (naming transactions, time, prevblock) and
    // "rules" before the members themselves.
    const std::string reply =
        R"({"result":{"capabilities":["proposal"],"mutable":["time","transactions","prevblock"],)"
        R"("rules":["csv","!segwit","bits"],"version":536870912,"previousblockhash":"ab",)"
        R"("transactions" : [{"data":"0100","txid":"t1"},{"data":"0200","txid":"t2"}],)"
        R"("coinbasevalue":5000000001,"bits":"207fffff","height":7,"curtime":9},"error":null})";
    const BlockTemplate t = parse_block_template(reply);
    EXPECT_TRUE(t.valid);
    ASSERT_EQ(t.transactions.size(), 2u);
    EXPECT_EQ(t.transactions[1].txid, "t2");
    EXPECT_EQ(t.bits_hex, "207fffff");
    EXPECT_EQ(t.height, 7u);
    EXPECT_EQ(t.curtime, 9u);
    EXPECT_EQ(t.coinbasevalue, 5000000001);
}

TEST(BlockTemplateParse, MemberInsideAnEarlierEntryWins)
{
    // Members are read from the result on, first occurrence first: a name
    // that an entry uses before the template's own member is read from it.
    const std::string reply =
        R"({"result":{"transactions":[{"data":"00","height":5}],"height":9,"bits":"1",)"
        R"("previousblockhash":"p"}})";
    EXPECT_EQ(parse_block_template(reply).height, 5u);
}

TEST(BlockTemplateParse, BadInputNeverCrashes)
{
    const std::string full = kTemplate;
    for (size_t len = 0; len <= full.size(); ++len) parse_block_template(full.substr(0, len));
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        std::string s(rng() % 300, '\0');
        for (char& c : s) c = "{}[]\":, \\abtxr0123456789"[rng() % 24];
        parse_block_template("\"result\"" + s);
        parse_submitblock_reply("\"result\"" + s);
    }
    const std::string unclosed = R"({"result":{"bits":"1","previousblockhash":"p","transactions":[{"data":"00")";
    const BlockTemplate t = parse_block_template(unclosed);
    EXPECT_TRUE(t.valid);
    EXPECT_TRUE(t.transactions.empty()) << "an entry that never closes is not stored";
}

TEST(SubmitblockReply, Verdicts)
{
    struct Case {
        std::string reply;
        SubmitOutcome outcome;
    };
    const Case cases[] = {
        {R"({"result":null,"error":null,"id":"m"})", SubmitOutcome::accepted},
        {R"({"result": null,"error":null,"id":"m"})", SubmitOutcome::accepted},
        {R"({"result":"duplicate","error":null,"id":"m"})", SubmitOutcome::accepted},
        {R"({"result":"duplicate-invalid","error":null,"id":"m"})", SubmitOutcome::rejected},
        {R"({"result":"duplicate-inconclusive","error":null,"id":"m"})", SubmitOutcome::rejected},
        {R"({"result":"rejected","error":null,"id":"m"})", SubmitOutcome::rejected},
        {R"({"result":"high-hash","error":null,"id":"m"})", SubmitOutcome::rejected},
        {R"({"result":"inconclusive","error":null,"id":"m"})", SubmitOutcome::rejected},
        {R"({"result":)", SubmitOutcome::no_reply},
        {R"({"result":"","error":null})", SubmitOutcome::no_reply},
        {R"({"error":null,"id":"m"})", SubmitOutcome::no_reply},
        {"", SubmitOutcome::no_reply},
        {"<html>503 Service Unavailable</html>", SubmitOutcome::no_reply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(parse_submitblock_reply(c.reply).outcome, c.outcome);
    }
    EXPECT_EQ(parse_submitblock_reply(R"({"result":"high-hash"})").reason, "high-hash");
}

// An error reply is a verdict unless it says the node could not judge the
// block; a failing server's page is none either. The HTTP status is the
// one the reply came with.
TEST(SubmitblockReply, ErrorsThatJudgeNothingAreNoReply)
{
    struct Case {
        std::string reply;
        long status;
        SubmitOutcome outcome;
        std::string reason;
    };
    const Case cases[] = {
        {R"({"result":null,"error":{"code":-28},"id":"m"})", 500, SubmitOutcome::no_reply,
         "RPC error: error -28"},
        {R"({"result":null,"error":{"code":-10,"message":"Downloading"}})", 500,
         SubmitOutcome::no_reply, "RPC error: Downloading"},
        {R"({"result":null,"error":{"code":-32603,"message":"Internal error"}})", 500,
         SubmitOutcome::no_reply, "RPC error: Internal error"},
        // A bare error object is no acceptance, whatever its result says.
        {R"({"result":null,"error":{"code":-22},"id":"m"})", 500, SubmitOutcome::rejected,
         "RPC error: error -22"},
        {R"({"result":null,"error":{"code":-1,"message":"Block does not start with a coinbase"}})",
         500, SubmitOutcome::rejected, "RPC error: Block does not start with a coinbase"},
        {"Work queue depth exceeded", 503, SubmitOutcome::no_reply, "HTTP 503 from the node"},
        {R"({"result":null,"error":null,"id":"m"})", 502, SubmitOutcome::no_reply,
         "HTTP 502 from the node"},
        {R"({"result":"high-hash","error":null})", 500, SubmitOutcome::no_reply,
         "HTTP 500 from the node"},
        {R"({"result":null,"error":null,"id":"m"})", 200, SubmitOutcome::accepted, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply + " " + std::to_string(c.status));
        const SubmitResult r = parse_submitblock_reply(c.reply, c.status);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.reason, c.reason);
    }
    for (long code : {-28L, -10L, -32603L}) EXPECT_TRUE(is_no_verdict_code(code)) << code;
    for (long code : {0L, -1L, -8L, -22L, -25L, -32601L}) EXPECT_FALSE(is_no_verdict_code(code)) << code;
}

} // namespace
