#include "monitor/api_snapshot.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& v)
{
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

} // namespace

std::string summary_json(const ApiSnapshot& s)
{
    nlohmann::json devices = nlohmann::json::array();
    for (const ApiDevice& d : s.devices) {
        devices.push_back({{"id", d.id},
                           {"name", d.name},
                           {"hashrate", d.hashrate},
                           {"hashrate_1m", d.hashrate},
                           {"hashrate_avg", d.hashrate_avg},
                           {"hashes", d.hashes},
                           {"verified_hashes", d.verified_hashes},
                           {"verified_hashrate", d.verified_hashrate},
                           {"results", d.results},
                           {"hardware_errors", d.hardware_errors},
                           {"lost_results", d.lost_results},
                           {"state", d.state},
                           {"shape",
                            {{"layout", std::to_string(d.layout_kb) + " KB"},
                             {"blocks", d.blocks},
                             {"threads", d.threads}}},
                           {"tuned_rate", or_null(d.tuned_rate)},
                           {"temp_c", or_null(d.temp_c)},
                           {"power_w", or_null(d.power_w)},
                           {"sm_clock_mhz", or_null(d.sm_clock_mhz)}});
    }
    nlohmann::json doc = {
        {"version", s.version},
        {"uptime_s", s.uptime_s},
        {"height", s.height},
        {"hashrate", s.hashrate},
        {"hashrate_1m", s.hashrate},
        {"hashrate_avg", s.hashrate_avg},
        {"hashes", s.hashes},
        {"verified_hashes", s.verified_hashes},
        {"verified_hashrate", s.verified_hashrate},
        {"hardware_errors", s.hardware_errors},
        {"lost_results", s.lost_results},
        {"blocks",
         {{"found", s.blocks_found},
          {"accepted", s.blocks_accepted},
          {"rejected", s.blocks_rejected},
          {"sent_to_pool", s.blocks_sent_to_pool},
          {"last_height", s.last_block_height ? nlohmann::json(s.last_block_height) : nlohmann::json(nullptr)},
          {"last_time", s.last_block_height ? nlohmann::json(s.last_block_unix) : nlohmann::json(nullptr)}}},
        {"node", {{"url", s.node_url}, {"last_template_s", or_null(s.last_template_s)}}},
        {"devices", devices},
    };
    if (s.pool) {
        doc["pool"] = {{"url", s.pool->url},
                       {"difficulty", s.pool->difficulty},
                       {"connected", s.pool->connected},
                       {"shares",
                        {{"accepted", s.pool->shares_accepted},
                         {"rejected", s.pool->shares_rejected},
                         {"stale", s.pool->shares_stale}}}};
    }
    // Replacement characters for any bytes that are not UTF-8 (a device name).
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string metrics_text(const ApiSnapshot& s)
{
    std::string out;
    char line[256];
    auto add = [&](const char* fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        out += line;
    };
    out += "# HELP marlvane_hashes_total Nonces searched since the start.\n"
           "# TYPE marlvane_hashes_total counter\n";
    for (const ApiDevice& d : s.devices)
        add("marlvane_hashes_total{device=\"%d\"} %llu\n", d.id,
            static_cast<unsigned long long>(d.hashes));
    out += "# HELP marlvane_hashrate Hashes a second over the last minute.\n"
           "# TYPE marlvane_hashrate gauge\n";
    for (const ApiDevice& d : s.devices) add("marlvane_hashrate{device=\"%d\"} %.1f\n", d.id, d.hashrate);
    out += "# HELP marlvane_hashrate_1m Hashes a second over the last minute (as marlvane_hashrate).\n"
           "# TYPE marlvane_hashrate_1m gauge\n";
    for (const ApiDevice& d : s.devices) add("marlvane_hashrate_1m{device=\"%d\"} %.1f\n", d.id, d.hashrate);
    out += "# HELP marlvane_hashrate_avg Hashes a second since mining started.\n"
           "# TYPE marlvane_hashrate_avg gauge\n";
    for (const ApiDevice& d : s.devices) add("marlvane_hashrate_avg{device=\"%d\"} %.1f\n", d.id, d.hashrate_avg);
    out += "# HELP marlvane_verified_hashes_total Nonces the device's results verify on the host.\n"
           "# TYPE marlvane_verified_hashes_total counter\n";
    for (const ApiDevice& d : s.devices) add("marlvane_verified_hashes_total{device=\"%d\"} %.0f\n", d.id, d.verified_hashes);
    out += "# HELP marlvane_hardware_errors_total Results of the device that the host rejects.\n"
           "# TYPE marlvane_hardware_errors_total counter\n";
    for (const ApiDevice& d : s.devices)
        add("marlvane_hardware_errors_total{device=\"%d\"} %llu\n", d.id,
            static_cast<unsigned long long>(d.hardware_errors));
    out += "# HELP marlvane_device_tuned_rate Hashes a second the device's last tuning measured at its shape.\n"
           "# TYPE marlvane_device_tuned_rate gauge\n";
    for (const ApiDevice& d : s.devices)
        if (d.tuned_rate) add("marlvane_device_tuned_rate{device=\"%d\"} %.1f\n", d.id, *d.tuned_rate);
    out += "# HELP marlvane_blocks_total Blocks found, the node's verdicts on them, and those a pool took to send on.\n"
           "# TYPE marlvane_blocks_total counter\n";
    add("marlvane_blocks_total{result=\"found\"} %llu\n", static_cast<unsigned long long>(s.blocks_found));
    add("marlvane_blocks_total{result=\"accepted\"} %llu\n",
        static_cast<unsigned long long>(s.blocks_accepted));
    add("marlvane_blocks_total{result=\"rejected\"} %llu\n",
        static_cast<unsigned long long>(s.blocks_rejected));
    add("marlvane_blocks_total{result=\"pool\"} %llu\n", static_cast<unsigned long long>(s.blocks_sent_to_pool));
    out += "# HELP marlvane_height Height of the block being mined.\n"
           "# TYPE marlvane_height gauge\n";
    add("marlvane_height %llu\n", static_cast<unsigned long long>(s.height));
    out += "# HELP marlvane_template_age_seconds Seconds since the node last gave a template.\n"
           "# TYPE marlvane_template_age_seconds gauge\n";
    if (s.last_template_s) add("marlvane_template_age_seconds %.1f\n", *s.last_template_s);
    if (s.pool) {
        out += "# HELP marlvane_shares_total The pool's verdicts on the shares sent.\n"
               "# TYPE marlvane_shares_total counter\n";
        add("marlvane_shares_total{result=\"accepted\"} %llu\n",
            static_cast<unsigned long long>(s.pool->shares_accepted));
        add("marlvane_shares_total{result=\"rejected\"} %llu\n",
            static_cast<unsigned long long>(s.pool->shares_rejected));
        add("marlvane_shares_total{result=\"stale\"} %llu\n",
            static_cast<unsigned long long>(s.pool->shares_stale));
        out += "# HELP marlvane_pool_difficulty Difficulty of the shares the pool takes.\n"
               "# TYPE marlvane_pool_difficulty gauge\n";
        add("marlvane_pool_difficulty %g\n", s.pool->difficulty);
    }
    // A device without a reading has no sample, as Prometheus expects.
    out += "# HELP marlvane_device_temperature_celsius GPU temperature.\n"
           "# TYPE marlvane_device_temperature_celsius gauge\n";
    for (const ApiDevice& d : s.devices)
        if (d.temp_c) add("marlvane_device_temperature_celsius{device=\"%d\"} %d\n", d.id, *d.temp_c);
    out += "# HELP marlvane_device_power_watts GPU power draw.\n"
           "# TYPE marlvane_device_power_watts gauge\n";
    for (const ApiDevice& d : s.devices)
        if (d.power_w) add("marlvane_device_power_watts{device=\"%d\"} %d\n", d.id, *d.power_w);
    out += "# HELP marlvane_device_up 1 while the device mines, 0 otherwise.\n"
           "# TYPE marlvane_device_up gauge\n";
    for (const ApiDevice& d : s.devices)
        add("marlvane_device_up{device=\"%d\"} %d\n", d.id, d.state == "mining" ? 1 : 0);
    return out;
}
