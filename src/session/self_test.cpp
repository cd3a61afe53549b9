#include "session/self_test.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "kernels/whirlpool_core.h"

namespace {

// The least range the host searches with its reference code: under half a
// second of one core. A grid of more threads is searched over two of its
// strides, so that every thread runs a second iteration (its nonce stepped
// by the stride), the one a kernel that steps wrong gets wrong.
constexpr uint32_t SELF_TEST_SPAN = 1u << 19;
constexpr uint32_t SELF_TEST_ITERATIONS = 2;
// At most this much, a few seconds of the host's reference: two strides of
// the largest cards' grids fit; a grid far beyond them is proven in part.
constexpr uint64_t SELF_TEST_MAX_SPAN = uint64_t{1} << 22;
// Results the self-test's target gives in its span: well within a launch's
// buffer, and enough that a device that drops or invents one in sixteen
// cannot pass.
constexpr int SELF_TEST_RESULTS_LOG2 = 4;

// A result in 2^(log2(span) - 4) nonces: about 16 in the span.
void self_test_target(uint32_t span, uint64_t target[4])
{
    int bits = 0;
    while (bits < 31 && (uint64_t{1} << (bits + 1)) <= span) ++bits;
    const int zero_bits = std::max(0, bits - SELF_TEST_RESULTS_LOG2);
    target[0] = target[1] = target[2] = ~uint64_t{0};
    target[3] = ~uint64_t{0} >> zero_bits;
}

struct SelfTestJob {
    uint64_t midstate[8];
    uint64_t w8;
    uint64_t w9_base;
};

const SelfTestJob& self_test_job()
{
    static const SelfTestJob job = [] {
        // Any fixed header will do; this one is not all one byte, so that a
        // device that mixes up bytes of the message shows it.
        SelfTestJob j;
        uint8_t header[80];
        for (int i = 0; i < 80; ++i) header[i] = static_cast<uint8_t>(i * 37 + 11);
        compute_midstate(header, j.midstate, &j.w8, &j.w9_base);
        return j;
    }();
    return job;
}

// The host's results of a span from the run's base (ascending), searched
// once for the process for each span a device asks for: devices of one
// kind share it.
std::vector<uint32_t> host_results(uint32_t span, const uint64_t target[4])
{
    static std::mutex mutex;
    static std::map<uint32_t, std::vector<uint32_t>> searched;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto known = searched.find(span);
    if (known != searched.end()) return known->second;
    const SelfTestJob& job = self_test_job();
    // The host's per-nonce path (checked against the reference hash by the
    // engine tests): spans of millions of nonces take seconds, not tens.
    static const WpFlatTables tables = [] {
        WpFlatTables t;
        wp_make_flat_tables(WP_T0, t);
        return t;
    }();
    WpJob prepared;
    wp_prepare_job(tables.t[0], WP_RC, job.midstate, job.w8, job.w9_base, prepared);
    std::vector<uint32_t> results;
    const uint32_t base = self_test_base();
    for (uint32_t k = 0; k < span; ++k) {
        const uint32_t nonce = base + k;
        if (wp_try_nonce_fast(tables, prepared, nonce, target[3], target)) results.push_back(nonce);
    }
    std::sort(results.begin(), results.end()); // a span may wrap past 2^32
    searched[span] = results;
    return results;
}

} // namespace

uint32_t self_test_span(const LaunchShape& shape, bool engine_on_host)
{
    const uint64_t stride = uint64_t{static_cast<uint32_t>(shape.blocks)} * static_cast<uint32_t>(shape.threads);
    const uint64_t strides = engine_on_host ? 0 : SELF_TEST_ITERATIONS * stride;
    const uint64_t span = std::min(SELF_TEST_MAX_SPAN, std::max<uint64_t>(SELF_TEST_SPAN, strides));
    return static_cast<uint32_t>(std::min<uint64_t>(span, shape_nonces(shape)));
}

uint32_t self_test_base()
{
    // Odd, so never aligned to a launch or a stride; new for every run.
    static const uint32_t base = std::random_device{}() | 1u;
    return base;
}

SelfTestOutcome launch_self_test(CudaMiner* miner, const LaunchShape& shape)
{
    const SelfTestJob& job = self_test_job();
    const uint32_t launch_nonces = shape_nonces(shape);
    SelfTestOutcome out;
    out.base = self_test_base();
    out.span = self_test_span(shape, *cuda_engine_architectures() == '\0');
    uint64_t target[4];
    self_test_target(out.span, target);
    cuda_miner_set_work(miner, job.midstate, target, out.span);
    WpCandidates found{};
    uint32_t hashes = 0;
    const auto start = std::chrono::steady_clock::now();
    const int status = cuda_miner_scan(miner, job.w8, job.w9_base, out.base, &found, &hashes);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status < 0) {
        out.engine_error = cuda_miner_error(miner);
        return out;
    }
    if (hashes < launch_nonces) {
        out.interrupted = true;
        return out;
    }
    out.hashed = found.hashed;
    out.returned = found.count;
    out.results.assign(found.nonces, found.nonces + std::min(found.count, WP_MAX_CANDIDATES));
    std::sort(out.results.begin(), out.results.end());
    return out;
}

void judge_self_test(SelfTestOutcome& out)
{
    uint64_t target[4];
    self_test_target(out.span, target);
    const std::vector<uint32_t> expected = host_results(out.span, target);
    // Multisets: a result given twice is invented the second time.
    std::vector<uint32_t> missing, invented;
    std::set_difference(expected.begin(), expected.end(), out.results.begin(), out.results.end(),
                        std::back_inserter(missing));
    std::set_difference(out.results.begin(), out.results.end(), expected.begin(), expected.end(),
                        std::back_inserter(invented));
    out.expected = expected.size();
    out.missing = missing.size();
    // Results past the buffer are unknown, and none can be the host's.
    out.invented = invented.size() + (out.returned - out.results.size());
    out.passed = out.missing == 0 && out.invented == 0;
}

SelfTestOutcome run_self_test(CudaMiner* miner, const LaunchShape& shape)
{
    SelfTestOutcome out = launch_self_test(miner, shape);
    if (out.engine_error.empty() && !out.interrupted) judge_self_test(out);
    return out;
}

std::vector<LaunchShape> self_test_shapes(const std::vector<LaunchShape>& shapes)
{
    std::vector<LaunchShape> out;
    for (const LaunchShape& s : shapes) {
        auto same = std::find_if(out.begin(), out.end(), [&](const LaunchShape& o) { return o.layout == s.layout; });
        if (same == out.end())
            out.push_back(s);
        else if (same != out.begin() && shape_nonces(s) > shape_nonces(*same))
            *same = s;
    }
    return out;
}

std::string self_test_text(const SelfTestOutcome& o, const std::string& subject)
{
    if (o.passed)
        return subject + " passed: " + std::to_string(o.returned) + " of " + std::to_string(o.expected) + " results";
    return subject + " failed: " + std::to_string(o.returned) + " results where the host finds " +
           std::to_string(o.expected) + " (" + std::to_string(o.missing) + " missing, " +
           std::to_string(o.invented) + " not the host's): its results are not trusted";
}
