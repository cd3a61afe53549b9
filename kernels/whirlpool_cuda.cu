// CUDA backend of the engine: the search and debug kernels and the device
// miner. Every launch, allocation and copy of the program lives here.
//
// Device state is per handle or per device, never per process: the job and
// the target travel with each launch as a kernel parameter, each handle owns
// its result buffer, and the tables are uploaded to the constant memory of
// each device that cuda_whirlpool_init is called on. Handles on different
// devices, or driven from different host threads, do not interfere.
#include "kernels/whirlpool_cuda.h"

#include <cuda_runtime.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernels/cuda_search.h"
#include "kernels/device_tables.h"
#include "kernels/engine_common.h"
#include "kernels/search_kernel_figures.h"
#include "kernels/whirlpool_image.h"

__constant__ uint64_t d_T0[256];
__constant__ uint64_t d_RC[10];

// What a launch searches for: the nonce-independent part of the job, the
// target, and how far past the launch's first nonce results are reported.
// Passed by value with every launch.
struct WpSearch {
    WpJob job;
    uint64_t target[4];
    uint32_t report_span;
};

struct CudaMiner {
    WpCandidates* d_result;
    // The launch's end, waited for without spinning: a rig of many devices
    // on a few cores leaves the processor to the session.
    cudaEvent_t done;
    bool have_event;
    int device;
    int blocks;
    int threads;
    WpLayout layout;
    uint64_t midstate[8];
    WpSearch search;
    // The job in search was made for these tail words.
    bool job_ready;
    uint64_t job_w8;
    uint64_t job_w9_base;
    std::string error;
    // Set by cuda_miner_interrupt from another thread. A GPU launch lasts
    // milliseconds and is left to finish; the next one does not start.
    std::atomic<bool> interrupted{false};
    int failed_launches = 0; // in a row
};

std::string cuda_failure(const char* what, cudaError_t err)
{
    std::string text = std::string(what) + " failed: " + cudaGetErrorString(err);
    if (err == cudaErrorNoKernelImageForDevice || err == cudaErrorInvalidDeviceFunction)
        text += " (rebuild with -DCMAKE_CUDA_ARCHITECTURES for this GPU)";
    return text;
}

namespace {

// A fault that the context keeps (illegal address, device lost, a kernel
// killed by the watchdog) comes back from every later call; a refused
// launch does not, once read.
bool error_is_sticky()
{
    cudaGetLastError();
    return cudaDeviceSynchronize() != cudaSuccess;
}

// The handle cannot go on: every later scan returns -1 at once.
int stop(CudaMiner* m, std::string why, uint32_t* hashes_out)
{
    m->error = std::move(why);
    *hashes_out = 0;
    return -1;
}

// The launch to its end, the host thread asleep meanwhile.
cudaError_t wait_for_launch(CudaMiner* m)
{
    cudaError_t err = cudaEventRecord(m->done);
    if (err == cudaSuccess) err = cudaEventSynchronize(m->done);
    return err;
}

__device__ __forceinline__ void load_T0(uint64_t* sT0)
{
    for (unsigned i = threadIdx.x; i < 256; i += blockDim.x) sT0[i] = d_T0[i];
    __syncthreads();
}

// Each thread fills whole entries of the image; wp_fill_image_entry orders
// its stores so that neighbouring threads write distinct bank pairs.
template <WpLayout L>
__device__ __forceinline__ void load_image(uint64_t* image)
{
    for (unsigned e = threadIdx.x; e < 256; e += blockDim.x)
        wp_fill_image_entry<L>(image, e, d_T0[e]);
    __syncthreads();
}

} // namespace

// Built for both layouts on every architecture; each handle launches the one
// its device holds more warps of.
template <WpLayout L>
__global__ void __launch_bounds__(WP_MAX_THREADS, WP_MIN_BLOCKS_PER_SM)
    whirlpool_mine_kernel(const __grid_constant__ WpSearch search, uint32_t nonce_base,
                          WpCandidates* result)
{
    extern __shared__ uint64_t image[];
    load_image<L>(image);
    const WpLaneTables<L> tables{image, wp_lane_offset(threadIdx.x)};

    const uint32_t gid = blockIdx.x * blockDim.x + threadIdx.x;
    const uint32_t stride = gridDim.x * blockDim.x;
    uint32_t nonce = nonce_base + gid;
    const uint64_t t3 = search.target[3];

#pragma unroll 1
    for (int k = 0; k < WP_NONCES_PER_THREAD; ++k) {
        // Every result is counted and the first WP_MAX_CANDIDATES kept; the
        // search goes on to the launch's end.
        if (wp_try_nonce_fast(tables, search.job, nonce, t3, search.target) &&
            nonce - nonce_base < search.report_span) {
            const uint32_t slot = atomicAdd(&result->count, 1u);
            if (slot < WP_MAX_CANDIDATES) result->nonces[slot] = nonce;
        }
        nonce += stride;
    }
}

__global__ void whirlpool_debug_kernel(const uint64_t* midstate, uint64_t w8, uint64_t w9,
                                       uint64_t* out)
{
    extern __shared__ uint64_t sT0[];
    load_T0(sT0);
    uint64_t ms[8];
    for (int i = 0; i < 8; ++i) ms[i] = midstate[i];
    uint64_t D[8];
    wp_round_block2(sT0, d_RC, ms, D, w8, w9, WP_PAD_WORD2, WP_PAD_WORD7);
    wp_fold(D, out);
}

namespace {

using SearchKernel = void (*)(WpSearch, uint32_t, WpCandidates*);

SearchKernel search_kernel(WpLayout layout)
{
    return layout == WpLayout::two_tables ? whirlpool_mine_kernel<WpLayout::two_tables>
                                          : whirlpool_mine_kernel<WpLayout::one_table>;
}

} // namespace

const void* search_kernel_entry(WpLayout layout)
{
    return reinterpret_cast<const void*>(search_kernel(layout));
}

namespace {

} // namespace

int cuda_whirlpool_init(const uint64_t* t0, const uint64_t* rc)
{
    int device = 0;
    if (cudaGetDevice(&device) != cudaSuccess) return -1;
    if (cudaMemcpyToSymbol(d_T0, t0, sizeof d_T0, 0, cudaMemcpyHostToDevice) != cudaSuccess)
        return -1;
    if (cudaMemcpyToSymbol(d_RC, rc, sizeof d_RC, 0, cudaMemcpyHostToDevice) != cudaSuccess)
        return -1;
    remember_device_tables(device, t0, rc);
    return 0;
}

CudaMiner* cuda_miner_create(int device, int blocks, int threads)
{
    CudaMiner* m = new CudaMiner{};
    m->device = device;
    m->blocks = blocks;
    m->threads = threads;
    m->search.report_span = UINT32_MAX;
    m->error = launch_size_error(blocks, threads);
    if (!m->error.empty()) return m;

    cudaError_t err = cudaSetDevice(device);
    if (err != cudaSuccess) {
        m->error = cuda_failure(("cudaSetDevice(" + std::to_string(device) + ")").c_str(), err);
        return m;
    }
    int resident = 0;
    err = choose_layout(threads, m->layout, resident);
    if (err != cudaSuccess) {
        m->error = cuda_failure("the occupancy query", err);
        return m;
    }
    // Every launch would fail: said now, not as a device that never hashes.
    if (resident == 0) {
        m->error = "no block of " + std::to_string(threads) + " threads with the " +
                   std::to_string(wp_image_bytes(m->layout) / 1024) +
                   " KB table image fits a multiprocessor of device " + std::to_string(device) +
                   " (try fewer threads with -T, or unset MARLVANE_LAYOUT)";
        return m;
    }
    err = cudaMalloc(reinterpret_cast<void**>(&m->d_result), sizeof(WpCandidates));
    if (err != cudaSuccess) {
        m->d_result = nullptr;
        m->error = cuda_failure("cudaMalloc", err);
        return m;
    }
    err = cudaEventCreateWithFlags(&m->done, cudaEventBlockingSync | cudaEventDisableTiming);
    if (err != cudaSuccess) {
        m->error = cuda_failure("cudaEventCreateWithFlags", err);
        return m;
    }
    m->have_event = true;
    return m;
}

const char* cuda_miner_error(const CudaMiner* m)
{
    return m->error.c_str();
}

void cuda_miner_destroy(CudaMiner* m)
{
    if (!m) return;
    if ((m->d_result || m->have_event) && cudaSetDevice(m->device) == cudaSuccess) {
        if (m->d_result) cudaFree(m->d_result);
        if (m->have_event) cudaEventDestroy(m->done);
    }
    delete m;
}

void cuda_miner_set_work(CudaMiner* m, const uint64_t midstate[8], const uint64_t target[4],
                         uint32_t report_span)
{
    std::memcpy(m->midstate, midstate, sizeof m->midstate);
    std::memcpy(m->search.target, target, sizeof m->search.target);
    m->search.report_span = report_span;
    m->job_ready = false;
}

int cuda_miner_scan(CudaMiner* m, uint64_t w8, uint64_t w9_base, uint32_t nonce_base,
                    WpCandidates* found, uint32_t* hashes_out)
{
    *hashes_out = 0;
    found->count = 0;
    found->hashed = 0;
    if (!m->error.empty()) return -1;
    if (m->interrupted.exchange(false)) return 0;
    cudaError_t err = cudaSetDevice(m->device);
    if (err != cudaSuccess) return stop(m, cuda_failure("cudaSetDevice", err), hashes_out);

    if (!m->job_ready || m->job_w8 != w8 || m->job_w9_base != w9_base) {
        const DeviceTables tables = device_tables(m->device);
        if (!tables.uploaded) {
            return stop(m, "the tables were not uploaded to device " + std::to_string(m->device),
                        hashes_out);
        }
        wp_prepare_job(tables.t0, tables.rc, m->midstate, w8, w9_base, m->search.job);
        m->job_ready = true;
        m->job_w8 = w8;
        m->job_w9_base = w9_base;
    }

    // A count left from the last launch would report its results again.
    err = cudaMemset(m->d_result, 0, sizeof(uint32_t));
    if (err != cudaSuccess)
        return stop(m, cuda_failure("resetting the result count", err), hashes_out);

    cudaGetLastError(); // so that the check below sees this launch alone
    search_kernel(m->layout)<<<m->blocks, m->threads, wp_image_bytes(m->layout)>>>(
        m->search, nonce_base, m->d_result);
    // A launch the runtime refuses outright never reaches the synchronisation.
    err = cudaGetLastError();
    if (err == cudaSuccess) err = wait_for_launch(m);
    if (err != cudaSuccess) {
        if (error_is_sticky()) return stop(m, cudaGetErrorString(err), hashes_out);
        std::string why = failed_launch(m->failed_launches, cudaGetErrorString(err));
        return why.empty() ? 0 : stop(m, std::move(why), hashes_out);
    }
    m->failed_launches = 0;

    // The count first: most launches have no result to copy.
    err = cudaMemcpy(&found->count, m->d_result, sizeof found->count, cudaMemcpyDeviceToHost);
    if (err == cudaSuccess && found->count > 0) {
        const uint32_t kept = found->count < WP_MAX_CANDIDATES ? found->count : WP_MAX_CANDIDATES;
        const char* nonces = reinterpret_cast<const char*>(m->d_result) + offsetof(WpCandidates, nonces);
        err = cudaMemcpy(found->nonces, nonces, kept * sizeof(uint32_t), cudaMemcpyDeviceToHost);
    }
    if (err != cudaSuccess) {
        found->count = 0;
        return stop(m, cuda_failure("reading the results", err), hashes_out);
    }
    *hashes_out = launch_hashes(m->blocks, m->threads);
    found->hashed = *hashes_out;
    return 0;
}

int cuda_miner_set_shape(CudaMiner* m, int layout, int blocks, int threads)
{
    if (!m->error.empty() || !launch_size_error(blocks, threads).empty() || blocks < 1 || threads < 1 ||
        threads > WP_MAX_THREADS || cuda_layout_blocks(m->device, layout, threads) < 1)
        return -1;
    m->layout = static_cast<WpLayout>(layout);
    m->blocks = blocks;
    m->threads = threads;
    return 0;
}

void cuda_miner_interrupt(CudaMiner* m)
{
    m->interrupted = true;
}

void cuda_debug_hash(int device, const uint64_t midstate[8], uint64_t w8, uint64_t w9,
                     uint64_t out[4])
{
    // A failure anywhere leaves zeros, which no header's value equals by chance.
    std::memset(out, 0, 4 * sizeof(uint64_t));
    if (cudaSetDevice(device) != cudaSuccess) return;
    uint64_t* d_mid = nullptr;
    uint64_t* d_out = nullptr;
    uint64_t result[4];
    if (cudaMalloc(reinterpret_cast<void**>(&d_mid), 8 * sizeof(uint64_t)) == cudaSuccess &&
        cudaMalloc(reinterpret_cast<void**>(&d_out), 4 * sizeof(uint64_t)) == cudaSuccess &&
        cudaMemcpy(d_mid, midstate, 8 * sizeof(uint64_t), cudaMemcpyHostToDevice) == cudaSuccess) {
        whirlpool_debug_kernel<<<1, 1, WP_TABLE_BYTES>>>(d_mid, w8, w9, d_out);
        if (cudaGetLastError() == cudaSuccess && cudaDeviceSynchronize() == cudaSuccess &&
            cudaMemcpy(result, d_out, sizeof result, cudaMemcpyDeviceToHost) == cudaSuccess)
            std::memcpy(out, result, sizeof result);
    }
    cudaFree(d_mid);
    cudaFree(d_out);
}
