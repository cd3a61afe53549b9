#include "session/shape_tuner.h"

#include <algorithm>
#include <cstdio>

#include "chain/util.h"
#include "common/clock.h"

namespace {

constexpr double WINDOW_SECONDS = 0.1;
constexpr int MAX_ROUNDS = 3;
// Shapes this close to the best are as fast.
constexpr double SAME_RATE = 0.99;
// The longest gap between launches that is the host's work, not a wait.
constexpr double MAX_GAP_SECONDS = 0.005;

} // namespace

double ShapeTiming::rate() const
{
    if (launch_rates.empty()) return seconds > 0 ? static_cast<double>(hashes) / seconds : 0.0;
    std::vector<double> sorted = launch_rates;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

ShapeTuner::ShapeTuner(const std::vector<LaunchShape>& shapes)
{
    for (const LaunchShape& s : shapes) {
        ShapeTiming t;
        t.shape = s;
        timings_.push_back(t);
    }
    for (size_t i = 0; i < timings_.size(); ++i) round_.push_back(i);
    done_ = timings_.size() <= 1;
}

void ShapeTuner::record(uint64_t hashes, double seconds)
{
    if (done_) return;
    ShapeTiming& t = timings_[round_[position_]];
    const bool first = !t.timed_once;
    t.timed_once = true;
    // A first launch longer than a window is the window: it is timed.
    if (first && seconds < WINDOW_SECONDS) return;
    t.hashes += hashes;
    t.seconds += seconds;
    // A launch cut short before it began says nothing of the shape's speed.
    if (hashes > 0 && seconds > 0) t.launch_rates.push_back(static_cast<double>(hashes) / seconds);
    window_seconds_ += seconds;
    if (window_seconds_ >= WINDOW_SECONDS) next_window();
}

void ShapeTuner::refused()
{
    if (done_) return;
    timings_[round_[position_]].dropped = true;
    round_.erase(round_.begin() + static_cast<std::ptrdiff_t>(position_));
    window_seconds_ = 0;
    if (position_ >= round_.size()) end_round();
}

void ShapeTuner::next_window()
{
    window_seconds_ = 0;
    if (++position_ >= round_.size()) end_round();
}

void ShapeTuner::end_round()
{
    ++rounds_;
    position_ = 0;
    if (round_.empty()) {
        // Every shape refused: the rules' shape, which the device was made with.
        chosen_ = 0;
        done_ = true;
        return;
    }
    std::vector<size_t> by_rate = round_;
    std::stable_sort(by_rate.begin(), by_rate.end(),
                     [&](size_t a, size_t b) { return timings_[a].rate() > timings_[b].rate(); });
    const double best = timings_[by_rate.front()].rate();
    const size_t keep = (by_rate.size() + 1) / 2;
    // Shapes as fast as the best stay in: which of them goes is for the
    // order of the list, not for noise.
    for (size_t i = keep; i < by_rate.size(); ++i) {
        const size_t s = by_rate[i];
        if (timings_[s].rate() < SAME_RATE * best) timings_[s].dropped = true;
    }
    round_.erase(std::remove_if(round_.begin(), round_.end(), [&](size_t s) { return timings_[s].dropped; }),
                 round_.end());
    // Another round only while it may still tell the ones left apart.
    const bool ties = std::all_of(round_.begin(), round_.end(),
                                  [&](size_t s) { return timings_[s].rate() >= SAME_RATE * best; });
    if (!ties && rounds_ < MAX_ROUNDS) return;
    // Rates within 1 % of each other are noise: the shape listed first of
    // those wins (the rules', then each layout's and block size's own grid).
    double fastest = 0;
    for (const size_t s : round_) fastest = std::max(fastest, timings_[s].rate());
    chosen_ = *std::find_if(round_.begin(), round_.end(),
                            [&](size_t s) { return timings_[s].rate() >= SAME_RATE * fastest; });
    done_ = true;
}

double LaunchClock::cost(double started, double ended)
{
    const double gap = started - last_end_;
    last_end_ = ended;
    return ended - started + (gap >= 0 && gap < MAX_GAP_SECONDS ? gap : 0.0);
}

std::string tuned_text(const ShapeTuner& tuner)
{
    const std::vector<ShapeTiming>& all = tuner.timings();
    const LaunchShape& c = all[tuner.chosen()].shape;
    const double rate = tuner.chosen_rate();
    // The others in the unit of the chosen rate.
    double unit = 1;
    for (int i = 0; i < 4 && rate / unit >= 1000.0; ++i) unit *= 1000.0;
    std::string others;
    auto add_best = [&](auto&& which, auto&& label) {
        const ShapeTiming* best = nullptr;
        for (const ShapeTiming& t : all)
            if (which(t.shape) && t.seconds > 0 && (!best || t.rate() > best->rate())) best = &t;
        if (!best) return;
        char figure[32];
        std::snprintf(figure, sizeof figure, " %.2f", best->rate() / unit);
        others += (others.empty() ? "; " : ", ") + label(best->shape) + figure;
    };
    add_best([&](const LaunchShape& s) { return s.layout != c.layout; },
             [](const LaunchShape& s) { return std::to_string(layout_kb(s.layout)) + " KB"; });
    add_best([&](const LaunchShape& s) { return s.layout == c.layout && s.threads != c.threads; },
             [](const LaunchShape& s) { return std::to_string(s.threads) + " threads"; });
    return "tuned: " + shape_text(c) + " (" + hashrate_str(rate) + others + ")";
}

std::vector<std::string> timing_rows(const ShapeTuner& tuner)
{
    std::vector<std::string> rows;
    const std::vector<ShapeTiming>& all = tuner.timings();
    for (size_t i = 0; i < all.size(); ++i) {
        const ShapeTiming& t = all[i];
        const char* mark = i == tuner.chosen() && tuner.done() ? "chosen" : t.dropped ? "dropped" : "";
        const std::string rate = t.seconds > 0 ? hashrate_str(t.rate()) : "-";
        char row[96];
        std::snprintf(row, sizeof row, "%2d KB %6d x %-3d %14s  %s", layout_kb(t.shape.layout), t.shape.blocks,
                      t.shape.threads, rate.c_str(), mark);
        rows.push_back(row);
    }
    return rows;
}

bool tune_handle(CudaMiner* miner, uint64_t w8, uint64_t w9_base, uint32_t& nonce, ShapeTuner& tuner,
                 LaunchShape& launching, const std::function<bool()>& stop)
{
    LaunchClock clock;
    while (!tuner.done() && !stop()) {
        if (tuner.shape() != launching) {
            if (!use_shape(miner, tuner.shape())) {
                tuner.refused();
                continue;
            }
            launching = tuner.shape();
        }
        WpCandidates found{};
        uint32_t hashes = 0;
        const double started = steady_seconds();
        if (cuda_miner_scan(miner, w8, w9_base, nonce, &found, &hashes) < 0) return false;
        tuner.record(hashes, clock.cost(started, steady_seconds()));
        nonce += hashes;
    }
    if (tuner.done() && tuner.shape() != launching && use_shape(miner, tuner.shape())) launching = tuner.shape();
    return true;
}
