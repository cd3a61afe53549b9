// What a device's thread tells the session: finds, its self-tests and
// tunings, and its end. The session's thread reads them; a device never
// prints.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "work/mining_work.h"

enum class DeviceEventKind {
    found,
    failed,       // the engine gave up: its words in error
    self_tested,  // the self-test passed: its lines in error
    tuned,        // a tuning's line in error
    distrusted,   // the device's results are not trusted: why in error
    lost,         // a launch held more results than it keeps: the words in error
};

struct DeviceEvent {
    DeviceEventKind kind;
    size_t device_index; // the worker's place in the session
    // found: the header the nonce was found on, never changed once searched;
    // distrusted: the work it mined (null for a self-test's refusal).
    std::shared_ptr<const MiningWork> work;
    uint32_t nonce = 0; // found: the nonce the device reported
    std::string error;  // failed, self_tested, tuned, distrusted, lost: the words
};

class DeviceEvents {
public:
    void push(DeviceEvent event);
    // The oldest event, or false when none came within the wait.
    bool pop(DeviceEvent& event, std::chrono::milliseconds wait);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<DeviceEvent> events_;
};
