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

TEST(DeviceTrust, PoissonLowerTailBound)
{
    // Above the mean nothing is unlikely; far below it the bound is tiny,
    // and it never claims less than the true tail (P(X = 0) = e^-mean).
    EXPECT_EQ(poisson_lower_tail_bound(100, 100), 1.0);
    EXPECT_EQ(poisson_lower_tail_bound(100, 150), 1.0);
    EXPECT_DOUBLE_EQ(poisson_lower_tail_bound(20, 0), std::exp(-20.0));
    EXPECT_GT(poisson_lower_tail_bound(450, 420), 0.1);
    EXPECT_LT(poisson_lower_tail_bound(450, 300), 1e-6);
    // The true P(X <= 5) for mean 10 is 0.067.
    EXPECT_GE(poisson_lower_tail_bound(10, 5), 0.067);
}

// A device at `rate` nonces a second, launches of 0.1 s, whose results come
// out as `yield` times the fair number; rejected results at the times given.
struct Device {
    DeviceTrust trust;
    std::mt19937_64 rng{7};
    double now = 0;
    uint64_t check[4] = {0, 0, 0, 0};

    explicit Device(double rate)
    {
        LaunchTally first;
        first.seconds = 0.1;
        first.hashed = static_cast<uint64_t>(rate * 0.1);
        trust.learn_rate(first);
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
            LaunchTally l;
            l.seconds = 0.1;
            l.covered = l.hashed = static_cast<uint64_t>(rate * 0.1);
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

TEST(DeviceTrust, TheCheckTargetGivesAboutTenResultsASecond)
{
    EXPECT_EQ(DeviceTrust::results_per_second(), 10.0);
    // Ten, and the hundred a test may ask for.
    for (const double wanted : {10.0, 100.0}) {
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
    DeviceTrust::set_results_per_second(10);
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
    const Row rows[] = {
        {"half its results missing", 0.5, 0, 60, " were expected"},
        {"none of its results", 0.0, 0, 5, " were expected"},
        {"a rejected result every minute", 1.0, 60, 181, "3 results in 120 s that the host rejects"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Device d(5e9);
        const std::string why = d.run(r.within_s, 5e9, r.yield, r.rejected_every_s);
        EXPECT_NE(why.find(r.line), std::string::npos) << why;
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
    };
    // The same minutes on the real clock and on one a test sped up.
    for (const double minute : {60.0, 6.0}) {
        set_minute_seconds(minute);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + " of " + std::to_string(minute) + " s");
            Device d(5e9);
            const std::string why = d.run(r.run * minute, 5e9, 1.0, r.rejected_every * minute);
            char line[80];
            std::snprintf(line, sizeof line, r.line, 2 * minute);
            if (*r.line) EXPECT_NE(why.find(line), std::string::npos) << why;
            else EXPECT_EQ(why, "");
        }
    }
    set_minute_seconds(60);
}

} // namespace
