#include "session/launch_shape.h"

#include <algorithm>

#include "kernels/engine_common.h"

std::string shape_text(const LaunchShape& s)
{
    return std::to_string(layout_kb(s.layout)) + " KB image, " + std::to_string(s.blocks) + " x " +
           std::to_string(s.threads);
}

uint64_t pack_shape(const LaunchShape& s)
{
    return uint64_t{static_cast<uint32_t>(s.blocks)} << 32 | uint64_t{static_cast<uint16_t>(s.threads)} << 8 |
           static_cast<uint8_t>(s.layout);
}

LaunchShape unpack_shape(uint64_t packed)
{
    return {static_cast<WpLayout>(packed & 0xFF), static_cast<int32_t>(packed >> 32),
            static_cast<int32_t>((packed >> 8) & 0xFFFF)};
}

namespace {

constexpr int TUNED_THREADS[] = {256, 128};
constexpr WpLayout LAYOUTS[] = {WpLayout::two_tables, WpLayout::one_table};

// Grids of whole waves around the rules' own for this layout and block size.
std::vector<int32_t> grids(int sm_count, int resident)
{
    const int wave = resident * sm_count;
    const int waves = automatic_blocks(sm_count, resident) / wave;
    std::vector<int32_t> out;
    for (const int w : {waves, std::max(1, waves / 2), 2 * waves})
        if (std::find(out.begin(), out.end(), w * wave) == out.end()) out.push_back(w * wave);
    return out;
}

} // namespace

std::vector<LaunchShape> shapes_worth_timing(const LaunchShape& rule, const ShapeSettings& settings, int sm_count,
                                             const ResidentBlocks& resident)
{
    std::vector<LaunchShape> shapes{rule};
    // Without a limit on resident blocks a block is no unit of the hardware.
    if (!settings.tune || sm_count < 1 || resident(rule.layout, rule.threads) < 0) return shapes;
    std::vector<int> thread_counts{rule.threads};
    if (!settings.threads_fixed)
        for (const int t : TUNED_THREADS)
            if (t != rule.threads) thread_counts.push_back(t);
    std::vector<WpLayout> layouts{rule.layout};
    for (const WpLayout l : LAYOUTS)
        if (l != rule.layout) layouts.push_back(l);
    for (const WpLayout layout : layouts) {
        for (const int threads : thread_counts) {
            const int r = resident(layout, threads);
            if (r < 1) continue;
            const std::vector<int32_t> blocks = settings.blocks_fixed ? std::vector<int32_t>{rule.blocks}
                                                                      : grids(sm_count, r);
            for (const int32_t b : blocks) {
                const LaunchShape s{layout, b, threads};
                if (s != rule && launch_size_error(b, threads).empty()) shapes.push_back(s);
            }
        }
    }
    return shapes;
}

std::vector<LaunchShape> device_shapes(int device, const LaunchShape& rule, const ShapeSettings& settings)
{
    char name[256];
    int sm_count = 0;
    uint64_t memory = 0;
    cuda_device_info(device, name, sizeof name, &sm_count, &memory);
    return shapes_worth_timing(rule, settings, sm_count, [device](WpLayout layout, int threads) {
        return cuda_layout_blocks(device, static_cast<int>(layout), threads);
    });
}

bool use_shape(CudaMiner* miner, const LaunchShape& shape)
{
    return cuda_miner_set_shape(miner, static_cast<int>(shape.layout), shape.blocks, shape.threads) == 0;
}
