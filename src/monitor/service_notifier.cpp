#include "monitor/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace {

constexpr auto STATUS_EVERY = std::chrono::seconds(5);

void say(const std::string& message)
{
    // 0 where NOTIFY_SOCKET is unset; a failed send changes nothing here.
    sd_notify(0, message.c_str());
}

} // namespace

ServiceNotifier::ServiceNotifier()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        ping_every_ = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(usec / 2));
}

void ServiceNotifier::ready(const std::string& status)
{
    say("READY=1\nSTATUS=" + status);
    last_status_ = Clock::now();
}

bool ServiceNotifier::status_due() const
{
    return !last_status_ || Clock::now() - *last_status_ >= STATUS_EVERY;
}

void ServiceNotifier::status(const std::string& status)
{
    say("STATUS=" + status);
    last_status_ = Clock::now();
}

void ServiceNotifier::tick()
{
    if (!ping_every_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ping_ < *ping_every_) return;
    last_ping_ = now;
    say("WATCHDOG=1");
}

void ServiceNotifier::stopping(const std::string& status)
{
    say("STOPPING=1\nSTATUS=" + status);
}
