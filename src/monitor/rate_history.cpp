#include "monitor/rate_history.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/clock.h"

RateHistory::RateHistory(size_t capacity) : ring_(capacity > 0 ? capacity : 1) {}

void RateHistory::add(RateSample sample)
{
    ring_[next_] = std::move(sample);
    next_ = (next_ + 1) % ring_.size();
    if (size_ < ring_.size()) ++size_;
}

std::vector<RateSample> RateHistory::samples() const
{
    std::vector<RateSample> out;
    out.reserve(size_);
    const size_t first = (next_ + ring_.size() - size_) % ring_.size();
    for (size_t i = 0; i < size_; ++i) out.push_back(ring_[(first + i) % ring_.size()]);
    return out;
}

std::string history_json(const std::vector<RateSample>& samples, const std::vector<int>& device_ids)
{
    nlohmann::json list = nlohmann::json::array();
    for (const RateSample& s : samples)
        list.push_back({{"t", s.unix_s}, {"total", s.total}, {"verified", s.verified}, {"devices", s.devices}});
    const int64_t interval_s = std::max<int64_t>(1, std::llround(minutes(HISTORY_INTERVAL_MINUTES)));
    const nlohmann::json doc = {{"interval_s", interval_s}, {"devices", device_ids}, {"samples", list}};
    return doc.dump() + "\n";
}
