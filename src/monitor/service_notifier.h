// What systemd learns of the miner when it runs as a notify service: that
// it is ready once its session runs, a status line for systemctl status,
// and a watchdog ping while the session's loop ticks. Where NOTIFY_SOCKET
// is unset (a terminal, a plain service) nothing is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class ServiceNotifier {
public:
    ServiceNotifier(); // reads the watchdog's interval, if systemd set one
    void ready(const std::string& status);
    // Whether the status is due again (every few seconds), so that the
    // caller builds its text only then.
    bool status_due() const;
    void status(const std::string& status);
    // From every turn of the session's loop: a ping at half the interval.
    void tick();
    void stopping(const std::string& status);

private:
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::duration> ping_every_;
    Clock::time_point last_ping_{};
    std::optional<Clock::time_point> last_status_;
};
