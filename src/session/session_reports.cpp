#include "session/session_reports.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "chain/util.h"
#include "common/clock.h"
#include "common/urls.h"
#include "common/version.h"
#include "monitor/api_server.h"
#include "monitor/console.h"
#include "monitor/log_file.h"
#include "session/devices.h"

namespace {

constexpr double STATS_SECONDS = 2.0;
// The journal and the log take the statistics as whole lines, this often.
constexpr double LINE_STATS_MINUTES = 1;
// Twice a second, so that a client reading every second sees every change.
constexpr double API_PUBLISH_SECONDS = 0.5;
// The API's rate is over the last minute.
constexpr double API_RATE_MINUTES = 1;

bool due(const std::optional<Reports::Clock::time_point>& last, double seconds)
{
    return !last || seconds_since(*last) >= seconds;
}

// Whether seconds have passed since last, or since the start when never.
bool seconds_since_or_start(const SessionFigures& f, const std::optional<Reports::Clock::time_point>& last,
                            double seconds)
{
    return seconds_since(last ? *last : f.start) >= seconds;
}

uint64_t total_hashes(const SessionFigures& f)
{
    uint64_t total = 0;
    for (const DeviceFigures& d : f.devices) total += d.hashes;
    return total;
}

double total_verified(const SessionFigures& f)
{
    double total = 0;
    for (const DeviceFigures& d : f.devices) total += d.verified_hashes;
    return total;
}

uint64_t total_hardware_errors(const SessionFigures& f)
{
    uint64_t total = 0;
    for (const DeviceFigures& d : f.devices) total += d.hardware_errors;
    return total;
}

// " | hw=E" once the host has rejected a result: the rest of the line is unchanged.
std::string hardware_errors_text(const SessionFigures& f)
{
    const uint64_t errors = total_hardware_errors(f);
    return errors > 0 ? " | hw=" + std::to_string(errors) : "";
}

// Mining time: from the start to now, or to the devices' halt at a stop.
double mining_seconds(const SessionFigures& f)
{
    const SteadyClock::time_point end = f.halted_at ? *f.halted_at : SteadyClock::now();
    return std::chrono::duration<double>(end - f.start).count();
}

// " (pool B) | shares=A/R/S": the blocks the pool took to send on, beside
// the node-accepted count before it, and the shares accepted, rejected and
// stale.
std::string shares_text(const SourceCounts& c)
{
    return " (pool " + std::to_string(c.blocks_sent_to_pool) + ") | shares=" + std::to_string(c.shares_accepted) +
           "/" + std::to_string(c.shares_rejected) + "/" + std::to_string(c.shares_stale);
}

std::string stats_text(const SessionFigures& f)
{
    const double elapsed = mining_seconds(f);
    const double rate = elapsed > 0.0 ? total_hashes(f) / elapsed : 0.0;
    const SourceCounts& c = f.counts;
    const uint64_t accepted = c.blocks_accepted;
    // A pool's shares, after the blocks: the rest of the line is unchanged.
    const std::string shares = f.pool ? shares_text(c) : "";
    char text[256];
    if (!f.several) {
        const DeviceFigures& d = f.devices.front();
        std::snprintf(text, sizeof text, "  [%s] h=%" PRIu64 " | n=%u/4G | blk=%" PRIu64 "%s%s",
                      hashrate_str(rate).c_str(), *f.height, d.next_nonce, accepted,
                      shares.c_str(), d.hot ? " | paused" : "");
        return text + hardware_errors_text(f);
    }
    std::snprintf(text, sizeof text, "  [%s] h=%" PRIu64 " | blk=%" PRIu64 "%s",
                  hashrate_str(rate).c_str(), *f.height, accepted, shares.c_str());
    std::string line = text;
    for (const DeviceFigures& d : f.devices) {
        line += " | #" + std::to_string(d.device) + " ";
        if (d.failed) {
            line += "failed";
            continue;
        }
        if (d.hot) line += "paused ";
        line += hashrate_str(elapsed > 0.0 ? d.hashes / elapsed : 0.0);
        const std::string health = device_health_text(d.device);
        if (!health.empty()) line += " " + health;
    }
    return line + hardware_errors_text(f);
}

const char* device_state(const SessionFigures& f, const DeviceFigures& d)
{
    if (d.failed) return "failed";
    if (d.hot) return "paused";
    return f.paused || !f.height ? "idle" : "mining";
}

} // namespace

void report_stats(Reports& r, const SessionFigures& f)
{
    if (!f.height) return;
    // The journal splits only at newlines: a whole line now and then, no
    // redraws; the first one as soon as a redraw would come.
    const bool journal = console_is_journal();
    const bool first = r.stats_printed == 0;
    const double interval = journal && !first ? minutes(LINE_STATS_MINUTES) : STATS_SECONDS;
    if (!seconds_since_or_start(f, r.last_stats, interval)) return;
    r.last_stats = SteadyClock::now();
    ++r.stats_printed;
    const std::string text = stats_text(f);
    if (journal) {
        std::printf("%s\n", text.c_str());
        return;
    }
    std::printf("\r%s   ", text.c_str());
    std::fflush(stdout);
    if (log_active() && due(r.last_logged_stats, minutes(LINE_STATS_MINUTES))) {
        r.last_logged_stats = SteadyClock::now();
        log_only(text);
    }
}

void report_snapshot(Reports& r, ApiServer& api, const SessionFigures& f)
{
    if (!due(r.last_published, API_PUBLISH_SECONDS)) return;
    const SteadyClock::time_point now = SteadyClock::now();
    r.last_published = now;
    Reports::Sample newest{now, {}, {}};
    for (const DeviceFigures& d : f.devices) {
        newest.hashes.push_back(d.hashes);
        newest.verified.push_back(d.verified_hashes);
    }
    auto& samples = r.rate_samples;
    samples.push_back(std::move(newest));
    const SteadyClock::duration window = minutes_duration(API_RATE_MINUTES);
    while (samples.size() > 1 && now - samples.front().at > window) samples.pop_front();
    const Reports::Sample& oldest = samples.front();
    const double span = std::chrono::duration<double>(now - oldest.at).count();

    ApiSnapshot a;
    a.version = PROGRAM_VERSION;
    a.uptime_s = seconds_since(f.start);
    a.height = f.height ? *f.height : 0;
    const SourceCounts& c = f.counts;
    a.blocks_found = c.blocks_verified;
    a.blocks_accepted = c.blocks_accepted;
    a.blocks_rejected = c.blocks_rejected;
    a.blocks_sent_to_pool = c.blocks_sent_to_pool;
    a.last_block_height = c.last_block.height;
    a.last_block_unix = c.last_block.unix_s;
    a.node_url = url_without_credentials(f.url);
    if (const std::optional<PoolStatus>& pool = f.pool) {
        ApiPool p;
        p.url = url_without_credentials(pool->url);
        p.difficulty = pool->difficulty;
        p.connected = pool->connected;
        p.shares_accepted = c.shares_accepted;
        p.shares_rejected = c.shares_rejected;
        p.shares_stale = c.shares_stale;
        a.pool = std::move(p);
    }
    if (f.template_received_at) a.last_template_s = seconds_since(*f.template_received_at);
    // The statistics line's and the summary's rate: since mining started.
    const double mining = mining_seconds(f);
    for (size_t i = 0; i < f.devices.size(); ++i) {
        const DeviceFigures& d = f.devices[i];
        ApiDevice ad;
        ad.id = d.device;
        ad.name = d.name;
        ad.hashes = d.hashes;
        // A device taken out hashes nothing from then on, whatever the
        // minute before it did.
        const bool working = !d.failed && span > 0;
        ad.hashrate = working ? (d.hashes - oldest.hashes[i]) / span : 0.0;
        ad.hashrate_avg = mining > 0 ? d.hashes / mining : 0.0;
        ad.verified_hashes = d.verified_hashes;
        ad.verified_hashrate = working ? (d.verified_hashes - oldest.verified[i]) / span : 0.0;
        ad.results = d.results;
        ad.hardware_errors = d.hardware_errors;
        ad.lost_results = d.lost_results;
        ad.state = device_state(f, d);
        ad.layout_kb = layout_kb(d.shape.layout);
        ad.blocks = d.shape.blocks;
        ad.threads = d.shape.threads;
        if (d.tuned_rate > 0) ad.tuned_rate = d.tuned_rate;
        const DeviceReadings readings = read_device(d.device);
        ad.temp_c = readings.temperature_c;
        ad.power_w = readings.power_w;
        ad.sm_clock_mhz = readings.sm_clock_mhz;
        a.hashes += ad.hashes;
        a.hashrate += ad.hashrate;
        a.hashrate_avg += ad.hashrate_avg;
        a.verified_hashes += ad.verified_hashes;
        a.verified_hashrate += ad.verified_hashrate;
        a.hardware_errors += ad.hardware_errors;
        a.lost_results += ad.lost_results;
        a.devices.push_back(std::move(ad));
    }
    // The dashboard's curves: a sample a minute, the first a minute in.
    if (seconds_since_or_start(f, r.last_history, minutes(HISTORY_INTERVAL_MINUTES))) {
        r.last_history = now;
        RateSample sample{unix_now(), a.hashrate, a.verified_hashrate, {}};
        for (const ApiDevice& d : a.devices) sample.devices.push_back(d.hashrate);
        api.record(std::move(sample));
    }
    api.publish(std::move(a));
}

void print_summary(const SessionFigures& f)
{
    std::printf("\n  [*] Shutting down...\n");
    const double elapsed = mining_seconds(f);
    const double seconds = elapsed > 0.0 ? elapsed : 1.0;
    const uint64_t total = total_hashes(f);
    std::printf("  Hashes: %" PRIu64 " in %.1f s  (%s)\n", total, elapsed,
                hashrate_str(total / seconds).c_str());
    if (f.several) {
        for (const DeviceFigures& d : f.devices) {
            std::printf("    GPU #%d: %" PRIu64 " hashes  (%s)%s\n", d.device, d.hashes,
                        hashrate_str(d.hashes / seconds).c_str(), d.failed ? ", failed" : "");
        }
    }
    // What the results prove, beside what the devices counted.
    const double verified = total_verified(f);
    std::printf("  Verified: %.0f hashes (%s), %" PRIu64 " hardware errors\n", verified,
                hashrate_str(verified / seconds).c_str(), total_hardware_errors(f));
    if (f.several) {
        for (const DeviceFigures& d : f.devices) {
            std::printf("    GPU #%d: %.0f verified  (%s), %" PRIu64 " hardware errors\n", d.device,
                        d.verified_hashes, hashrate_str(d.verified_hashes / seconds).c_str(), d.hardware_errors);
        }
    }
    const SourceCounts& c = f.counts;
    if (c.shares_found > 0) {
        std::printf("  Shares: %" PRIu64 " found, %" PRIu64 " accepted, %" PRIu64 " rejected, %" PRIu64
                    " stale\n",
                    c.shares_found, c.shares_accepted, c.shares_rejected, c.shares_stale);
    }
    if (f.pool)
        std::printf("  Blocks sent on by the pool: %" PRIu64 " (the chain's verdict is the pool's to know)\n",
                    c.blocks_sent_to_pool);
    std::printf("  Blocks found: %" PRIu64 "\n\n", c.blocks_accepted);
}

std::string service_status(const SessionFigures& f)
{
    if (!f.height) return "waiting for work from " + url_without_credentials(f.url);
    if (f.paused) return "height " + std::to_string(*f.height) + ": waiting for new work";
    size_t mining = 0;
    for (const DeviceFigures& d : f.devices) mining += !d.failed && !d.hot;
    const double elapsed = mining_seconds(f);
    char text[256];
    std::snprintf(text, sizeof text, "height %" PRIu64 ", %s (average), %zu of %zu devices mining, %" PRIu64
                  " blocks accepted", *f.height, hashrate_str(elapsed > 0 ? total_hashes(f) / elapsed : 0.0).c_str(),
                  mining, f.devices.size(), f.counts.blocks_accepted);
    std::string line = text;
    if (f.pool) line += ", " + std::to_string(f.counts.blocks_sent_to_pool) + " sent on by the pool";
    return line;
}
