#include "kernels/device_tables.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::mutex g_tables_mutex;
std::vector<DeviceTables> g_tables;

} // namespace

void remember_device_tables(int device, const uint64_t* t0, const uint64_t* rc)
{
    const std::lock_guard<std::mutex> lock(g_tables_mutex);
    if (g_tables.size() <= static_cast<size_t>(device)) g_tables.resize(device + 1);
    DeviceTables& tables = g_tables[device];
    std::memcpy(tables.t0, t0, sizeof tables.t0);
    std::memcpy(tables.rc, rc, sizeof tables.rc);
    tables.uploaded = true;
}

DeviceTables device_tables(int device)
{
    const std::lock_guard<std::mutex> lock(g_tables_mutex);
    if (device >= 0 && static_cast<size_t>(device) < g_tables.size()) return g_tables[device];
    return DeviceTables{};
}
