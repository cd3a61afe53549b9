// The shape of a device's launches: the table image each block keeps in
// shared memory, and the grid. Rules give one shape; which is fastest on a
// card can only be measured on it, so a device may time several.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernels/whirlpool_cuda.h"
#include "kernels/whirlpool_image.h"

struct LaunchShape {
    WpLayout layout = WpLayout::two_tables;
    int32_t blocks = 0;
    int32_t threads = 0;
    bool operator==(const LaunchShape& o) const
    {
        return layout == o.layout && blocks == o.blocks && threads == o.threads;
    }
    bool operator!=(const LaunchShape& o) const { return !(*this == o); }
};

inline int layout_kb(WpLayout layout)
{
    return wp_image_bytes(layout) / 1024;
}
inline uint32_t shape_nonces(const LaunchShape& s)
{
    return launch_hashes(s.blocks, s.threads);
}
// "64 KB image, 1980 x 256"
std::string shape_text(const LaunchShape& s);
// One word, so that a device's shape is published through an atomic.
uint64_t pack_shape(const LaunchShape& s);
LaunchShape unpack_shape(uint64_t packed);

// What the owner fixed: the tuning tries only the rest. MARLVANE_LAYOUT is
// the engine's: a layout it leaves out holds no block.
struct ShapeSettings {
    bool tune = true;
    bool blocks_fixed = false;  // -B
    bool threads_fixed = false; // -T
};

// Blocks of `threads` threads with a layout's image a multiprocessor
// holds, as cuda_layout_blocks answers.
using ResidentBlocks = std::function<int(WpLayout layout, int threads)>;

// The shapes worth timing on a device, the rules' own first: each layout
// that fits, 256 and 128 threads a block, and grids of half, once and twice
// the rules' whole waves (launches of about 8, 16 and 32 blocks a
// multiprocessor: the longer amortise the launch's fixed cost, the shorter
// lose less to the last wave and answer new work sooner). Only the rules'
// shape where tuning is off or the engine has no shapes to choose from.
std::vector<LaunchShape> shapes_worth_timing(const LaunchShape& rule, const ShapeSettings& settings, int sm_count,
                                             const ResidentBlocks& resident);
// The same for a device as the engine describes it.
std::vector<LaunchShape> device_shapes(int device, const LaunchShape& rule, const ShapeSettings& settings);

// Makes the handle launch the shape: false when the device refuses it.
bool use_shape(CudaMiner* miner, const LaunchShape& shape);
