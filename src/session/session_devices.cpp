#include "session/session.h"

#include <algorithm>
#include <cstdio>

#include "session/temperature_guard.h"

namespace {

// A launch that has not ended after this many of its usual length, and at
// least this long, is a device that hangs (a GPU that fell off the bus).
constexpr double HANG_LAUNCHES = 100.0;
constexpr double HANG_MIN_SECONDS = 30.0;

// The rig goes on with the others; from now on nothing the device does
// counts, and its thread ends at its next launch boundary.
void take_out(Session& s, Device& d)
{
    if (d.failed) return;
    d.failed = true;
    --s.alive;
    d.worker->retire();
}

} // namespace

// Each device stops launching at the limit and goes on once it has cooled.
void apply_temperature_limit(Session& s)
{
    if (s.temp_limit <= 0) return;
    for (Device& d : s.devices) {
        if (d.failed) continue;
        const bool hot = held_at_temperature(s.temp_limit, d.setup.device, d.hot);
        if (hot == d.hot) continue;
        d.hot = hot;
        d.worker->hold(hot);
    }
}

// What the reports read of the session now.
SessionFigures figures(const Session& s)
{
    SessionFigures f;
    f.several = s.several;
    if (s.tmpl) f.height = s.tmpl->height;
    f.paused = s.paused;
    f.start = s.start;
    f.halted_at = s.halted_at;
    f.template_received_at = s.template_received_at;
    f.counts = s.sources.counts();
    f.pool = s.sources.pool_status();
    f.url = s.sources.url();
    f.devices.reserve(s.devices.size());
    for (const Device& d : s.devices) {
        const DeviceCounts c = d.worker->counts();
        f.devices.push_back({d.setup.device, d.name, c.hashes, d.worker->next_nonce(), c.verified, c.results,
                             c.hardware_errors, c.lost, d.failed, d.hot, d.worker->shape(),
                             d.worker->tuned_rate()});
    }
    return f;
}

// A device whose launch has not ended for far longer than launches take.
void check_hangs(Session& s)
{
    for (Device& d : s.devices) {
        if (d.failed) continue;
        const double running = d.worker->seconds_in_launch();
        const double usual = d.worker->usual_launch_seconds();
        if (running <= std::max(HANG_MIN_SECONDS, HANG_LAUNCHES * usual)) continue;
        if (usual > 0)
            std::printf("\n  [!] GPU #%d: no launch has ended for %.0f s (one takes %.2f s): it stops\n",
                        d.setup.device, running, usual);
        else
            std::printf("\n  [!] GPU #%d: its first launch has not ended for %.0f s: it stops\n", d.setup.device,
                        running);
        d.hung = true;
        take_out(s, d);
    }
}

void handle_event(Session& s, const DeviceEvent& e)
{
    Device& d = s.devices[e.device_index];
    switch (e.kind) {
    case DeviceEventKind::failed:
        std::printf("\n");
        print_device_error(s.several, d.setup.device, e.error);
        take_out(s, d);
        return;
    case DeviceEventKind::self_tested:
    case DeviceEventKind::tuned:
        for (size_t from = 0; from <= e.error.size();) {
            const size_t end = std::min(e.error.find('\n', from), e.error.size());
            std::printf("  [*] GPU #%d: %.*s\n", d.setup.device, static_cast<int>(end - from), e.error.c_str() + from);
            from = end + 1;
        }
        return;
    case DeviceEventKind::distrusted:
        // The self-test's refusal, or a device that went wrong while mining.
        if (!e.work)
            print_device_error(s.several, d.setup.device, e.error);
        else
            std::printf("\n  [!] GPU #%d: %s: its results are not trusted; it stops\n", d.setup.device,
                        e.error.c_str());
        take_out(s, d);
        return;
    case DeviceEventKind::lost:
        std::printf("\n  [!] GPU #%d: %s\n", d.setup.device, e.error.c_str());
        return;
    case DeviceEventKind::found:
        break;
    }
    // A find on a passed parent would only be called stale. One made as the
    // devices paused goes to its source all the same, which knows best: the
    // node's sender drops a parent the chain moved past and keeps one that
    // is still the tip (a node failing its templates may take blocks), and a
    // pool whose connection is gone counts the share stale and names a block.
    if (e.work->parent != s.parent) return;
    s.sources.found({e.work, e.nonce, s.found_by(e.device_index)});
}

bool threads_left_behind(const Session& s)
{
    for (const Device& d : s.devices)
        if (d.worker->left_behind()) return true;
    return false;
}

void print_device_error(bool several, int device, const std::string& error)
{
    if (several)
        std::printf("Error: GPU #%d: %s\n", device, error.c_str());
    else
        std::printf("Error: %s\n", error.c_str());
}

