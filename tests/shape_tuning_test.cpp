// The shapes a device times, the tuner's choice over a card of known
// rates, and the watch that tunes a throttled card again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/clock.h"
#include "session/launch_shape.h"
#include "session/rate_watch.h"
#include "session/shape_tuner.h"

namespace {

constexpr WpLayout L64 = WpLayout::two_tables;
constexpr WpLayout L32 = WpLayout::one_table;

// A consumer card: 84 multiprocessors, one block of the 64 KB image or
// three of the 32 KB one, at either block size.
int consumer_card(WpLayout layout, int)
{
    return layout == L64 ? 1 : 3;
}

const LaunchShape RULE{L64, 84 * 16, 256};

TEST(ShapesWorthTiming, WhatTheSettingsLeaveOpen)
{
    struct Case {
        const char* name;
        ShapeSettings settings;
        ResidentBlocks resident;
        std::set<WpLayout> layouts;
        std::set<int> threads;
        size_t count;
    };
    const ResidentBlocks only_32 = [](WpLayout l, int) { return l == L32 ? 3 : 0; };
    const ResidentBlocks no_limit = [](WpLayout l, int) { return l == L64 ? -1 : 0; };
    const Case cases[] = {
        {"everything open", {}, consumer_card, {L64, L32}, {256, 128}, 12},
        {"-T fixed", {true, false, true}, consumer_card, {L64, L32}, {256}, 6},
        {"-B fixed", {true, true, false}, consumer_card, {L64, L32}, {256, 128}, 4},
        {"-B and -T fixed", {true, true, true}, consumer_card, {L64, L32}, {256}, 2},
        {"tuning off", {false, false, false}, consumer_card, {L64}, {256}, 1},
        {"the engine has no limit", {}, no_limit, {L64}, {256}, 1},
    };
    for (const Case& c : cases) {
        const std::vector<LaunchShape> shapes = shapes_worth_timing(RULE, c.settings, 84, c.resident);
        EXPECT_EQ(shapes.size(), c.count) << c.name;
        ASSERT_FALSE(shapes.empty()) << c.name;
        EXPECT_EQ(shapes.front(), RULE) << c.name << ": the rules' shape first";
        std::set<WpLayout> layouts;
        std::set<int> threads;
        for (const LaunchShape& s : shapes) {
            layouts.insert(s.layout);
            threads.insert(s.threads);
            if (c.settings.blocks_fixed) {
                EXPECT_EQ(s.blocks, RULE.blocks) << c.name;
            }
            EXPECT_EQ(std::count(shapes.begin(), shapes.end(), s), 1) << c.name << ": " << shape_text(s);
        }
        EXPECT_EQ(layouts, c.layouts) << c.name;
        EXPECT_EQ(threads, c.threads) << c.name;
    }
    // A layout the engine does not offer (MARLVANE_LAYOUT names the other)
    // is never timed; the rules' shape then has the offered one.
    const LaunchShape rule32{L32, 84 * 15, 256};
    for (const LaunchShape& s :
         shapes_worth_timing(rule32, {}, 84, [](WpLayout l, int) { return l == L32 ? 3 : 0; }))
        EXPECT_EQ(s.layout, L32) << shape_text(s);
}

TEST(ShapesWorthTiming, GridsAreWholeWavesAroundTheRules)
{
    // 84 multiprocessors, 3 blocks of the 32 KB image: waves of 252 blocks;
    // the rules take 5 of them (15 a multiprocessor).
    std::map<std::pair<WpLayout, int>, std::set<int>> grids;
    for (const LaunchShape& s : shapes_worth_timing(RULE, {}, 84, consumer_card))
        grids[{s.layout, s.threads}].insert(s.blocks);
    const std::set<int> grids_64_256{84 * 8, 84 * 16, 84 * 32};
    const std::set<int> grids_32_128{252 * 2, 252 * 5, 252 * 10};
    EXPECT_EQ(grids[std::make_pair(L64, 256)], grids_64_256);
    EXPECT_EQ(grids[std::make_pair(L32, 128)], grids_32_128);
}

// Feeds the tuner launches of a card whose rates are known, `launch_s` each
// (the first launch of each shape takes `first_s`, as a module's load).
void run(ShapeTuner& tuner, const std::map<std::tuple<WpLayout, int, int>, double>& rates, double launch_s,
         double first_s, double& seconds)
{
    std::set<std::tuple<WpLayout, int, int>> started;
    for (int i = 0; i < 10000 && !tuner.done(); ++i) {
        const LaunchShape s = tuner.shape();
        const auto key = std::make_tuple(s.layout, s.blocks, s.threads);
        const double rate = rates.at(key);
        const double t = started.insert(key).second ? first_s : launch_s;
        tuner.record(static_cast<uint64_t>(rate * launch_s), t);
        seconds += t;
    }
}

TEST(ShapeTuner, ChoosesTheFastestAndTheRulesWithinOnePercent)
{
    const std::vector<LaunchShape> shapes = shapes_worth_timing(RULE, {}, 84, consumer_card);
    struct Case {
        const char* name;
        WpLayout fast_layout;
        int fast_threads;
        double fast_factor; // the fast ones' rate over the others'
        LaunchShape expected;
    };
    const Case cases[] = {
        {"32 KB faster", L32, 256, 1.20, {L32, 252 * 5, 256}},
        {"128 threads faster", L64, 128, 1.05, {L64, 84 * 16, 128}},
        {"32 KB at 128 threads faster", L32, 128, 1.03, {L32, 252 * 5, 128}},
        {"64 KB faster", L64, 256, 1.10, RULE},
        {"32 KB faster by less than 1 %", L32, 256, 1.006, RULE},
    };
    for (const Case& c : cases) {
        std::map<std::tuple<WpLayout, int, int>, double> rates;
        for (const LaunchShape& s : shapes) {
            const bool fast = s.layout == c.fast_layout && s.threads == c.fast_threads;
            rates[{s.layout, s.blocks, s.threads}] = 4e9 * (fast ? c.fast_factor : 1.0);
        }
        ShapeTuner tuner(shapes);
        double seconds = 0;
        // A first launch of three times the usual length (the kernel's load)
        // is not held against a shape.
        run(tuner, rates, 0.015, 0.045, seconds);
        ASSERT_TRUE(tuner.done()) << c.name;
        EXPECT_EQ(tuner.shape(), c.expected) << c.name << ": chose " << shape_text(tuner.shape());
        EXPECT_LT(seconds, 4.0) << c.name << ": the tuning took too long";
    }
}

TEST(ShapeTuner, SlowShapesAreDroppedAfterOneWindow)
{
    const std::vector<LaunchShape> shapes = shapes_worth_timing(RULE, {}, 84, consumer_card);
    std::map<std::tuple<WpLayout, int, int>, double> rates;
    for (const LaunchShape& s : shapes) rates[{s.layout, s.blocks, s.threads}] = s.layout == L32 ? 2e9 : 4e9;
    ShapeTuner tuner(shapes);
    double seconds = 0;
    run(tuner, rates, 0.01, 0.01, seconds);
    for (const ShapeTiming& t : tuner.timings()) {
        if (t.shape.layout != L32) continue;
        EXPECT_TRUE(t.dropped) << shape_text(t.shape);
        EXPECT_LT(t.seconds, 0.15) << shape_text(t.shape) << ": timed past its first window";
    }
    const std::string line = tuned_text(tuner);
    EXPECT_EQ(line.rfind("tuned: 64 KB image, ", 0), 0u) << line;
    EXPECT_NE(line.find("GH/s; 32 KB 2.00, 128 threads 4.00)"), std::string::npos) << line;
}

TEST(ShapeTuner, ALaunchTheSchedulerHeldUpDoesNotDecide)
{
    // Two shapes at one rate; the rival's window has one launch that looks
    // twice as fast (it made up for a late wake-up before it). By the
    // window's total the rival leads by a quarter; by its launches it ties,
    // and the rules' shape is kept.
    const LaunchShape rival{L32, 252 * 5, 256};
    ShapeTuner tuner({RULE, rival});
    for (int i = 0; i < 100 && !tuner.done(); ++i) {
        const bool made_up = tuner.shape() == rival && i % 5 == 3;
        tuner.record(static_cast<uint64_t>(4e9 * 0.025), made_up ? 0.0125 : 0.025);
    }
    ASSERT_TRUE(tuner.done());
    EXPECT_EQ(tuner.shape(), RULE) << tuned_text(tuner);
}

TEST(ShapeTuner, RefusedShapesAreLeftOutAndOneShapeIsNoTuning)
{
    const std::vector<LaunchShape> shapes{RULE, {L32, 252 * 5, 256}};
    ShapeTuner tuner(shapes);
    tuner.refused(); // the rules' shape, say, on a card that lost it
    ASSERT_FALSE(tuner.done());
    EXPECT_EQ(tuner.shape(), shapes[1]);
    for (int i = 0; i < 100 && !tuner.done(); ++i) tuner.record(1000000, 0.02);
    EXPECT_TRUE(tuner.done());
    EXPECT_EQ(tuner.shape(), shapes[1]);

    ShapeTuner lone({RULE});
    EXPECT_TRUE(lone.done());
    EXPECT_FALSE(lone.timed());
    EXPECT_EQ(lone.shape(), RULE);
}

// A minute of the program's clock for the length of a test.
struct MinuteOf {
    explicit MinuteOf(double seconds) { set_minute_seconds(seconds); }
    ~MinuteOf() { set_minute_seconds(60); }
};

TEST(RateWatch, AMinuteTenPercentSlowTunesAgainAtMostEveryTenMinutes)
{
    // A program that never set its minute keeps real ones.
    EXPECT_EQ(minute_seconds(), 60.0);
    struct Case {
        const char* name;
        double fraction;   // of the tuned rate, from half a minute on
        double busy;       // of each slice of time spent in launches
        double retune_at;  // in minutes; -1: never within the run
        int full_every;    // every Nth slice at the tuned rate all the same; 0: none
    };
    const Case cases[] = {
        {"20 % slower", 0.8, 1.0, 1.5, 0},
        {"5 % slower", 0.95, 1.0, -1, 0},
        {"idle, not slow", 0.8, 0.2, -1, 0},
        // Slow now and then, never for a whole minute: no tuning.
        {"20 % slower but every third slice at full speed", 0.8, 1.0, -1, 3},
    };
    // The same minutes on the real clock and on one a test sped up.
    for (const double minute : {60.0, 3.0}) {
        SCOPED_TRACE(minute);
        const MinuteOf clock(minute);
        const double step = minute / 120; // launches of half a second a real minute
        for (const Case& c : cases) {
            RateWatch w;
            w.tuned(1e9, 0, false);
            double fired = -1;
            for (double t = step; t < 7 * minute && fired < 0; t += step) {
                const bool full = c.full_every > 0 && static_cast<int>(t / (minute / 6)) % c.full_every == 0;
                const double rate = t < minute / 2 || full ? 1e9 : 1e9 * c.fraction;
                if (w.record(static_cast<uint64_t>(rate * step * c.busy), step * c.busy, t)) fired = t;
            }
            if (c.retune_at < 0) {
                EXPECT_LT(fired, 0) << c.name;
            } else {
                EXPECT_GE(fired, c.retune_at * minute) << c.name;
                EXPECT_LE(fired, (c.retune_at + 1.0 / 6) * minute) << c.name;
            }
        }
        // Tuned again at 100 s and slow again at once: not before ten minutes on.
        RateWatch w;
        const double tuned_at = minute * 100 / 60;
        w.tuned(1e9, tuned_at, true);
        double fired = -1;
        for (double t = tuned_at + step; t < tuned_at + 15 * minute && fired < 0; t += step)
            if (w.record(static_cast<uint64_t>(0.5e9 * step), step, t)) fired = t;
        EXPECT_GE(fired, tuned_at + 10 * minute);
        EXPECT_LE(fired, tuned_at + (10 + 1.0 / 6) * minute + step);
        EXPECT_NEAR(w.slow_rate(), 0.5e9, 1e6);
    }
}

} // namespace
