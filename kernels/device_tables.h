// The tables as uploaded to each device, kept on the host so that a
// handle's job constants are made from the very tables its device holds.
#pragma once

#include <cstdint>

struct DeviceTables {
    bool uploaded = false;
    uint64_t t0[256];
    uint64_t rc[10];
};

// After an upload to device: these are its tables.
void remember_device_tables(int device, const uint64_t* t0, const uint64_t* rc);
// The tables uploaded to device; uploaded is false before any.
DeviceTables device_tables(int device);
