// What a device's results prove of it: the check target, the verified
// work, and when a device stops being trusted, driven launch by launch on a
// simulated clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "common/clock.h"
#include "session/device_trust.h"
#include "session/launch_judge.h"
#include "session/self_test.h"
#include "work/found_block.h"

namespace {

constexpr uint64_t ALL = ~uint64_t{0};

TEST(DeviceTrust, TargetProbability)
{
    struct Row {
        uint64_t target[4];
        double probability;
    };
    const Row rows[] = {
        {{ALL, ALL, ALL, ALL}, 1.0},
        {{ALL, ALL, ALL, ALL >> 1}, 0.5},
        {{ALL, ALL, ALL, ALL >> 16}, std::ldexp(1.0, -16)},
        {{ALL, ALL, ALL, 0}, std::ldexp(1.0, -64)},
        {{ALL, ALL >> 36, 0, 0}, std::ldexp(1.0, -164)},
        {{0, 0, 0, 0}, std::ldexp(1.0, -256)},
    };
    for (const Row& r : rows) EXPECT_NEAR(target_probability(r.target) / r.probability, 1.0, 1e-9);
}

// A device at `rate` nonces a second, launches of 0.1 s, whose results come
// out as `yield` times the fair number; rejected results at the times given.
// Its self-test hashed every nonce; `sample` of each mining launch's nonces
// are hashed (the test engine's skim), the rest only counted.
struct Device {
    DeviceTrust trust;
    std::mt19937_64 rng{7};
    double now = 0;
    double sample = 1;
    uint64_t check[4] = {0, 0, 0, 0};

    explicit Device(double rate, double sample_ = 1) : sample(sample_)
    {
        LaunchTally first;
        first.seconds = 0.1;
        first.hashed = static_cast<uint64_t>(rate * 0.1);
        trust.learn_rate(first, true);
        set_check();
    }
    void set_check()
    {
        const uint64_t hard[4] = {0, 0, 0, 0};
        trust.check_target(hard, check);
    }
    // Runs for `seconds`; returns why the trust ended, or "".
    std::string run(double seconds, double rate, double yield, double rejected_every_s = 0)
    {
        const double end = now + seconds;
        double last_rejected = now;
        while (now < end) {
            now += 0.1;
            if (trust.check_target_changed()) set_check();
            LaunchTally l;
            l.seconds = 0.1;
            l.covered = static_cast<uint64_t>(rate * 0.1);
            l.hashed = static_cast<uint64_t>(rate * 0.1 * sample);
            l.probability = target_probability(check);
            std::poisson_distribution<uint32_t> results(yield * l.hashed * l.probability);
            l.valid = results(rng);
            if (rejected_every_s > 0 && now - last_rejected >= rejected_every_s) {
                l.rejected = 1;
                last_rejected = now;
            }
            const std::string why = trust.record(now, l);
            if (!why.empty()) return why;
        }
        return "";
    }
};

TEST(DeviceTrust, TheCheckTargetGivesAboutThirtyResultsASecond)
{
    EXPECT_EQ(DeviceTrust::results_per_second(), 30.0);
    // Thirty, and the hundred a test may ask for.
    for (const double wanted : {30.0, 100.0}) {
        DeviceTrust::set_results_per_second(wanted);
        for (const double rate : {2e4, 5e6, 5e9, 1e12}) {
            SCOPED_TRACE(std::to_string(rate) + " H/s, " + std::to_string(wanted) + " a second");
            Device d(rate);
            const double per_second = rate * target_probability(d.check);
            EXPECT_GE(per_second, wanted);
            EXPECT_LT(per_second, 2 * wanted);
            // Work easier than the check target is searched at its own target.
            const uint64_t easy[4] = {ALL, ALL, ALL, ALL >> 2};
            uint64_t out[4];
            d.trust.check_target(easy, out);
            EXPECT_EQ(out[3], ALL >> 2);
        }
    }
    DeviceTrust::set_results_per_second(30);
}

TEST(DeviceTrust, HonestDevicesAreNeverTakenOutAndTheirWorkIsVerified)
{
    // Forty honest devices for an hour each: no false alarm.
    for (int i = 0; i < 40; ++i) {
        Device d(5e9);
        d.rng.seed(100 + i);
        ASSERT_EQ(d.run(3600, 5e9, 1.0), "") << "device " << i;
        EXPECT_NEAR(d.trust.verified_hashes() / (5e9 * 3600), 1.0, 0.02) << "device " << i;
    }
}

TEST(DeviceTrust, TakenOut)
{
    struct Row {
        const char* what;
        double yield;
        uint32_t rejected_every_s;
        double within_s;  // taken out by then
        const char* line; // in why
    };
    // Ten minutes and one at the ten results a second that the figures
    // were first set for: a third of that at the thirty of now.
    const Row rows[] = {
        {"a tenth of its results missing", 0.9, 0, 200, " were expected"},
        {"a fifth of its results missing", 0.8, 0, 60, " were expected"},
        {"half its results missing", 0.5, 0, 20, " were expected"},
        {"none of its results", 0.0, 0, 10, " were expected"},
        {"a rejected result every minute", 1.0, 60, 181, "3 results in 120 s that the host rejects"},
    };
    for (const Row& r : rows) {
        // Several devices each, so that luck does not decide.
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(std::string(r.what) + ", device " + std::to_string(i));
            Device d(5e9);
            d.rng.seed(200 + i);
            const std::string why = d.run(r.within_s, 5e9, r.yield, r.rejected_every_s);
            ASSERT_NE(why.find(r.line), std::string::npos) << why;
        }
    }
}

TEST(DeviceTrust, ALongLaunchExpectsNoMoreResultsThanItKeeps)
{
    // Launches of a second and of five at thirty results a second would hold
    // 30 and 150, past the 64 a launch keeps: at most 16 are expected of one,
    // so that an honest device loses none. Short launches keep the thirty.
    struct Row {
        double launch_s;
        double most_per_launch;
        double least_per_second;
    };
    const Row rows[] = {{0.01, 1, 30}, {1, 16, 8}, {5, 16, 1.6}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.launch_s) + " s launches");
        DeviceTrust t;
        LaunchTally l;
        l.seconds = r.launch_s;
        l.covered = l.hashed = static_cast<uint64_t>(1e6 * r.launch_s);
        t.learn_rate(l);
        uint64_t check[4];
        const uint64_t hard[4] = {0, 0, 0, 0};
        t.check_target(hard, check);
        const double per_launch = l.hashed * target_probability(check);
        EXPECT_LE(per_launch, r.most_per_launch);
        EXPECT_GE(per_launch / r.launch_s, r.least_per_second);
    }
}

TEST(DeviceTrust, ALaunchCutShortTeachesNoRate)
{
    // The first launch after the self-test was cut short by new work: a few
    // nonces covered in the time its hashing took. Learnt from, it would set
    // the check target for a rate far below the device's, and every launch
    // would give more results than it keeps.
    Device d(1e9);
    d.trust.check_target_changed(); // the self-test's rate, taken
    LaunchTally cut;
    cut.seconds = 0.002;
    cut.covered = cut.hashed = 10;
    cut.probability = target_probability(d.check);
    cut.cut_short = true;
    ASSERT_EQ(d.trust.record(0.002, cut), "");
    EXPECT_FALSE(d.trust.check_target_changed());
    ASSERT_EQ(d.run(60, 1e9, 1.0), "");
    EXPECT_NEAR(d.trust.results() / 60.0, 45, 16); // thirty to sixty a second
}

TEST(DeviceTrust, EvidenceOfLossesIsKeptForAsLongAsTheDeviceMines)
{
    // Honest for an hour, then a tenth of its results lost: the hour banks
    // no credit, and the loss is found as fast as from the start.
    Device d(5e9);
    ASSERT_EQ(d.run(3600, 5e9, 1.0), "");
    const double honest_until = d.now;
    const std::string why = d.run(600, 5e9, 0.9);
    EXPECT_NE(why.find(" were expected"), std::string::npos);
    EXPECT_LT(d.now - honest_until, 200) << why;
}

TEST(DeviceTrust, VerifiedWorkTracksCountedWorkFromTheFirstSeconds)
{
    // A device whose launches hash one nonce in 8192 (the self-test hashed
    // them all): its check target is set again for what it hashes within
    // the first second, so that from then on its results come at thirty a
    // second and the verified work is within their noise of the counted.
    for (const double sample : {1.0, 1.0 / 8192}) {
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE("sample " + std::to_string(sample) + ", device " + std::to_string(i));
            Device d(1e9, sample);
            d.rng.seed(300 + i);
            ASSERT_EQ(d.run(60, 1e9, 1.0), "");
            // 1800 results: a standard deviation of 2.4 %.
            EXPECT_NEAR(d.trust.verified_hashes() / (1e9 * 60), 1.0, 0.1);
            EXPECT_GT(d.trust.results(), 1500u);
        }
    }
}

TEST(DeviceTrust, RejectedResultsFarApartAndLostOnesDoNotEndTheTrust)
{
    // One rejected result every 301 s: never 3 in 10 minutes.
    Device apart(5e9);
    EXPECT_EQ(apart.run(3600, 5e9, 1.0, 301), "");
    EXPECT_EQ(apart.trust.hardware_errors(), 11u);

    // Results past a launch's buffer are counted, not missing.
    DeviceTrust t;
    LaunchTally l;
    l.seconds = 0.1;
    l.covered = l.hashed = 1u << 20;
    l.probability = 1.0 / 1024;
    l.valid = 64;
    l.lost = 1024 - 64;
    for (int i = 1; i <= 600; ++i) ASSERT_EQ(t.record(0.1 * i, l), "") << i;
}

TEST(DeviceTrust, ItsWindowsAreTenOfTheProgramsMinutes)
{
    struct Row {
        const char* what;
        double rejected_every; // minutes
        double run;            // minutes
        const char* line;      // in why; "" for a device still trusted
    };
    const Row rows[] = {
        {"a rejected result every minute", 1, 3.1, "3 results in %.0f s that the host rejects"},
        {"one every five minutes and a second", 5 + 1.0 / 60, 60, ""},
        {"one every four and a half minutes", 4.5, 14, "3 results in %.0f s that the host rejects"},
    };
    // The same minutes on the real clock and on one a test sped up.
    for (const double minute : {60.0, 6.0}) {
        set_minute_seconds(minute);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + " of " + std::to_string(minute) + " s");
            Device d(5e9);
            const std::string why = d.run(r.run * minute, 5e9, 1.0, r.rejected_every * minute);
            char line[80];
            std::snprintf(line, sizeof line, r.line, 2 * r.rejected_every * minute);
            if (*r.line) EXPECT_NE(why.find(line), std::string::npos) << why;
            else EXPECT_EQ(why, "");
        }
    }
    set_minute_seconds(60);
}

// The self-test's span runs every thread of a GPU's grid through two of its
// iterations, within the host's few seconds and within the launch.
TEST(SelfTest, ItsSpanCoversTwoStridesOfTheGrid)
{
    struct Row {
        LaunchShape shape;
        bool on_host;
        uint32_t span;
    };
    const Row rows[] = {
        {{WpLayout::two_tables, 1, 256}, false, 1u << 15},          // the whole of a short launch
        {{WpLayout::two_tables, 64, 256}, false, 1u << 19},         // the least span
        {{WpLayout::two_tables, 4224, 256}, false, 2 * 4224 * 256}, // a big card's 2x grid
        {{WpLayout::one_table, 4224, 128}, false, 2 * 4224 * 128},
        {{WpLayout::two_tables, 65536, 256}, false, 1u << 22},      // at most
        {{WpLayout::two_tables, 4224, 256}, true, 1u << 19},        // an engine on the host
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(shape_text(r.shape) + (r.on_host ? " on the host" : ""));
        EXPECT_EQ(self_test_span(r.shape, r.on_host), r.span);
    }
}

// A launch's results as the host judges them: each once, only where the
// launch searched, in the order of the search.
TEST(LaunchJudge, AResultCountsOnceAndOnlyWhereTheLaunchSearched)
{
    MiningWork work{};
    for (int i = 0; i < 80; ++i) work.header[i] = static_cast<uint8_t>(i * 13 + 5);
    // Half the nonces meet the check target; none meets the work's but the
    // rows that ask for finds, which make every result one.
    const uint64_t half[4] = {ALL, ALL, ALL, ALL >> 1};
    auto meets = [&](uint32_t nonce) {
        uint8_t h[32];
        host_pow_hash(header_with_nonce(work, nonce).data(), h);
        return meets_target(h, half);
    };
    // The first nonces from a base that meet the check target, and one that does not.
    auto hits_from = [&](uint32_t base, int n) {
        std::vector<uint32_t> out;
        for (uint32_t k = 0; static_cast<int>(out.size()) < n; ++k)
            if (meets(base + k)) out.push_back(base + k);
        return out;
    };
    auto miss_from = [&](uint32_t base) {
        uint32_t k = 0;
        while (meets(base + k)) ++k;
        return base + k;
    };
    struct Row {
        const char* what;
        uint32_t base;
        uint32_t covered;
        std::vector<uint32_t> reported; // as the lanes gave them
        uint32_t count;                 // reported, the ones past the buffer too
        bool finds;                     // every result meets the work's target
        uint32_t valid, rejected, lost;
        std::vector<uint32_t> found; // in this order
    };
    const uint32_t B = 0x1234567u;
    const std::vector<uint32_t> h = hits_from(B, 4);
    const std::vector<uint32_t> w = hits_from(0xFFFFFFF0u, 40);
    const std::vector<uint32_t> wrap = {w.back(), w.front()}; // one past 2^32, one before
    const Row rows[] = {
        {"honest, in any order", B, 1000, {h[2], h[0], h[3], h[1]}, 4, true, 4, 0, 0, {h[0], h[1], h[2], h[3]}},
        {"one the host rejects", B, 1000, {h[0], miss_from(B)}, 2, false, 1, 1, 0, {}},
        {"one below the base", B, 1000, {h[0], B - 1}, 2, false, 1, 1, 0, {}},
        {"one at the end of the span", B, 1000, {h[0], B + 1000}, 2, false, 1, 1, 0, {}},
        {"from nonce 0, the base ignored", B, 1000, hits_from(0, 3), 3, false, 0, 3, 0, {}},
        {"each twice", B, 1000, {h[0], h[1], h[0], h[1]}, 4, false, 2, 2, 0, {}},
        {"across 2^32, in the search's order", 0xFFFFFFF0u, 1000, wrap, 2, true, 2, 0, 0, {w.front(), w.back()}},
        {"past the buffer", B, 1000, hits_from(B, 64), 70, false, 64, 0, 6, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        WpCandidates found{};
        found.count = r.count;
        found.hashed = r.covered;
        std::copy(r.reported.begin(), r.reported.end(), found.nonces);
        for (int i = 0; i < 4; ++i) work.target[i] = r.finds ? half[i] : 0;
        const LaunchVerdict v = judge_launch(work, half, r.base, r.covered, found, 0.1);
        EXPECT_EQ(v.tally.valid, r.valid);
        EXPECT_EQ(v.tally.rejected, r.rejected);
        EXPECT_EQ(v.tally.lost, r.lost);
        EXPECT_EQ(v.finds, r.found);
        EXPECT_EQ(v.tally.covered, r.covered);
    }
}

} // namespace
