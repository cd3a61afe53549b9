// The CUDA backend's layouts: how many blocks of each table image a
// multiprocessor holds, which layout a device runs by the rule, and the
// search kernel's figures. The kernels and their launches are in
// whirlpool_cuda.cu.
#include <cuda_runtime.h>

#include <cstdlib>
#include <string>

#include "kernels/cuda_search.h"
#include "kernels/engine_common.h"
#include "kernels/search_kernel_figures.h"
#include "kernels/whirlpool_cuda.h"
#include "kernels/whirlpool_image.h"

namespace {

// The 64 KB image is over the 48 KB a block gets without asking, and three
// blocks need the largest shared-memory share of the multiprocessor. Set
// per device, on the current one.
cudaError_t prepare_search_kernel(WpLayout layout)
{
    cudaError_t err = cudaFuncSetAttribute(search_kernel_entry(layout),
                                           cudaFuncAttributeMaxDynamicSharedMemorySize,
                                           wp_image_bytes(layout));
    if (err != cudaSuccess) return err;
    return cudaFuncSetAttribute(search_kernel_entry(layout),
                                cudaFuncAttributePreferredSharedMemoryCarveout,
                                cudaSharedmemCarveoutMaxShared);
}

// Resident blocks of `threads` threads with the layout's image, on the
// current device.
cudaError_t resident_blocks(WpLayout layout, int threads, int& blocks)
{
    cudaError_t err = prepare_search_kernel(layout);
    if (err != cudaSuccess) return err;
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, search_kernel_entry(layout), threads,
                                                         wp_image_bytes(layout));
}

} // namespace

// The layout the current device runs, with its resident blocks. A layout
// the device refuses (a 64 KB block over its limit) counts as 0 blocks.
cudaError_t choose_layout(int threads, WpLayout& layout, int& blocks)
{
    int two = 0, one = 0;
    const cudaError_t two_err = resident_blocks(WpLayout::two_tables, threads, two);
    const cudaError_t one_err = resident_blocks(WpLayout::one_table, threads, one);
    cudaGetLastError(); // a refused attribute is not this handle's fault
    if (two_err != cudaSuccess && one_err != cudaSuccess) return one_err;
    if (two_err != cudaSuccess) two = 0;
    if (one_err != cudaSuccess) one = 0;
    layout = pick_layout(two, one, std::getenv("MARLVANE_LAYOUT"));
    blocks = layout == WpLayout::two_tables ? two : one;
    return cudaSuccess;
}


std::string wp_search_kernel_figures(int device, WpLayout layout, int threads,
                                     WpKernelFigures& out)
{
    cudaError_t err = cudaSetDevice(device);
    if (err != cudaSuccess) return cuda_failure("cudaSetDevice", err);
    int blocks = 0;
    err = resident_blocks(layout, threads, blocks);
    if (err != cudaSuccess) return cuda_failure("the occupancy query", err);
    cudaFuncAttributes attributes{};
    err = cudaFuncGetAttributes(&attributes, search_kernel_entry(layout));
    if (err != cudaSuccess) return cuda_failure("cudaFuncGetAttributes", err);
    out.registers = attributes.numRegs;
    out.local_bytes = static_cast<int>(attributes.localSizeBytes);
    out.dynamic_shared_bytes = wp_image_bytes(layout);
    out.blocks_per_sm = blocks;
    return "";
}

int cuda_search_layout(int device, int threads, int* resident)
{
    WpLayout layout = WpLayout::two_tables;
    int blocks = 0;
    if (cudaSetDevice(device) != cudaSuccess || choose_layout(threads, layout, blocks) != cudaSuccess)
        blocks = 0;
    *resident = blocks;
    return static_cast<int>(layout);
}

int cuda_layout_blocks(int device, int layout, int threads)
{
    const WpLayout l = static_cast<WpLayout>(layout);
    int blocks = 0;
    if (!layout_offered(l, std::getenv("MARLVANE_LAYOUT")) || cudaSetDevice(device) != cudaSuccess ||
        resident_blocks(l, threads, blocks) != cudaSuccess)
        blocks = 0;
    cudaGetLastError(); // a refused attribute is not a handle's fault
    return blocks;
}

