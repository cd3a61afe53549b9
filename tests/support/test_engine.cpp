// A test-only engine: an honest single-threaded search that reports its
// results in reverse order, as a GPU's lanes may. Linked into
// marlvane-test-miner only.
//
// MARLVANE_TEST_SKIM=N hashes only the first N nonces of each launch while
// reporting the whole launch covered, so that a test sees a header's 2^32
// nonces run out in a fraction of a second, as at full GPU speed.
// MARLVANE_TEST_RATE=R makes every launch last as long as it would on a
// device hashing R nonces a second, paced on the running total so that
// short launches keep the rate; a device left idle does not catch up
// afterwards. MARLVANE_TEST_DEVICES=N presents N such devices.
// MARLVANE_TEST_FAIL_AFTER=N makes every launch after the first N fail for
// good, as a GPU that hits a sticky error does. MARLVANE_TEST_LAUNCH_ERROR=D
// makes every launch of device D fail as a launch the runtime refuses does,
// the handle staying usable, as on a card that cannot run the kernel at all.
//
// The faults of a card that computes wrong, for one device D each:
// MARLVANE_TEST_CORRUPT=D:F reports a nonce that misses the target in place
// of a fraction F of its results, MARLVANE_TEST_MISS=D:F silently drops a
// fraction F of them, MARLVANE_TEST_HANG=D:N makes its launch N never return
// (not even when interrupted), as a GPU that fell off the bus. CORRUPT and
// MISS take ":L" after F to start at launch L (the first, the self-test's,
// is 1), as a card that goes wrong once it is warm;
// MARLVANE_TEST_HANG=D:N:S makes launch N return after S seconds instead
// (a card that comes back); MARLVANE_TEST_REPEAT=D makes device D ignore
// its nonce base and search the launch's span from nonce 0 every time, and
// MARLVANE_TEST_OVERLAP=D makes its threads overlap, each result reported
// twice: kernels that search a fraction of what they count.
//
// Shapes: without MARLVANE_TEST_SHAPE_RATES the engine has one layout and
// no limit on resident blocks, so that a device has no shapes to time (and
// proves one layout at start). With MARLVANE_TEST_SHAPE_RATES=
// "64:256=R1,32:256=R2,64:128=R3" it is a card with one multiprocessor that
// holds one block of the 64 KB image or three of the 32 KB one, and paces
// each layout and block size listed at its rate (the others at
// MARLVANE_TEST_RATE); and
// MARLVANE_TEST_THROTTLE=D:F:S makes device D run at F times its rate
// from S seconds after its handle was made, as a card that throttles hot;
// with MARLVANE_TEST_HOT_FILE=P, from when file P exists instead, so that a
// test can make the card hot after what it waits for (a tuning that a
// loaded machine's slow start-up would otherwise see half hot).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "kernels/engine_common.h"
#include "kernels/nvml_health.h"
#include "kernels/whirlpool_cuda.h"
#include "kernels/whirlpool_image.h"

namespace {

using Clock = std::chrono::steady_clock;

// A launch that starts later than this after the last one ended was
// preceded by an idle device: the pace starts afresh instead of catching up.
constexpr auto IDLE_GAP = std::chrono::milliseconds(20);

long env_number(const char* name, long otherwise)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : otherwise;
}

// "D:X" or "D:X:L" for this device: X, and L in third (third_default
// without it); `otherwise` when the variable names another device.
double device_setting(const char* name, int device, double otherwise, long* third = nullptr, long third_default = 1)
{
    if (third) *third = third_default;
    const char* text = std::getenv(name);
    if (!text || !*text) return otherwise;
    char* rest = nullptr;
    const long d = std::strtol(text, &rest, 10);
    if (d != device || *rest != ':') return otherwise;
    const double value = std::strtod(rest + 1, &rest);
    if (third && *rest == ':') *third = std::strtol(rest + 1, nullptr, 10);
    return value;
}

} // namespace

struct CudaMiner {
    uint64_t midstate[8];
    uint64_t target[4];
    int blocks;
    int threads;
    WpLayout layout;
    long launches;
    bool failed;
    bool refused; // every launch fails
    int failed_launches; // in a row
    std::string error;
    // Read once at create.
    long fail_after;
    long skim;
    double rate;     // unlisted shapes' (0: unpaced)
    double throttle; // the fraction of its rate the device keeps once hot
    Clock::time_point hot_from;
    std::string hot_file; // hot once it exists (then cleared)
    double corrupt; // the fraction of results reported wrong
    double miss;    // the fraction of results dropped
    long corrupt_from, miss_from; // from these launches on
    long hang_at;   // the launch that never returns
    long hang_seconds; // or returns after this long (0: never)
    bool repeat;    // ignores its nonce base
    bool overlap;   // reports each result twice
    std::mt19937_64 rng;
    uint32_t report_span;
    // When the last paced launch is due to end.
    Clock::time_point due;
    std::mutex mutex;
    std::condition_variable woken;
    bool interrupted;
};

namespace {

// The CPU engine's per-nonce code, the tables laid out once for the process.
const WpFlatTables& flat_tables()
{
    static const WpFlatTables tables = [] {
        WpFlatTables t;
        wp_make_flat_tables(WP_T0, t);
        return t;
    }();
    return tables;
}

// The resident blocks of each layout, at any block size (-1: no limit).
int layout_blocks(WpLayout layout)
{
    if (!layout_offered(layout, std::getenv("MARLVANE_LAYOUT"))) return 0;
    const char* shapes = std::getenv("MARLVANE_TEST_SHAPE_RATES");
    if (!shapes || !*shapes) return layout == WpLayout::two_tables ? -1 : 0;
    return layout == WpLayout::two_tables ? 1 : 3;
}

bool is_hot(CudaMiner& m)
{
    if (m.hot_file.empty()) return Clock::now() >= m.hot_from;
    if (::access(m.hot_file.c_str(), F_OK) != 0) return false;
    m.hot_file.clear();
    m.hot_from = Clock::now();
    return true;
}

// The handle's rate at its shape, as MARLVANE_TEST_SHAPE_RATES lists it.
double shape_rate(CudaMiner& m)
{
    const char* text = std::getenv("MARLVANE_TEST_SHAPE_RATES");
    const std::string shape = std::to_string(wp_image_bytes(m.layout) / 1024) + ":" + std::to_string(m.threads) + "=";
    double rate = m.rate;
    for (const char* p = text; p && *p;) {
        const char* end = std::strchr(p, ',');
        const std::string item(p, end ? end : p + std::strlen(p));
        if (item.compare(0, shape.size(), shape) == 0) rate = std::strtod(item.c_str() + shape.size(), nullptr);
        p = end ? end + 1 : nullptr;
    }
    return is_hot(m) ? rate * m.throttle : rate;
}

bool hits(const CudaMiner& m, const WpJob& job, uint32_t nonce)
{
    return wp_try_nonce_fast(flat_tables(), job, nonce, m.target[3], m.target);
}

// Waits out a launch of `count` nonces at the handle's rate. Returns the
// nonces covered: all of them, or fewer when interrupted.
uint32_t pace(CudaMiner& m, uint32_t count, double rate)
{
    const Clock::time_point now = Clock::now();
    const Clock::time_point start = now - m.due > IDLE_GAP ? now : m.due;
    const auto length = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(count / rate));
    m.due = start + length;
    std::unique_lock<std::mutex> lock(m.mutex);
    if (!m.woken.wait_until(lock, m.due, [&] { return m.interrupted; })) return count;
    m.interrupted = false;
    const Clock::time_point stopped = std::max(Clock::now(), start);
    m.due = stopped;
    const double covered = std::chrono::duration<double>(stopped - start).count() * rate;
    return covered < count ? static_cast<uint32_t>(covered) : count;
}

bool take_interrupt(CudaMiner& m)
{
    const std::lock_guard<std::mutex> lock(m.mutex);
    const bool was = m.interrupted;
    m.interrupted = false;
    return was;
}

} // namespace

const char* cuda_engine_architectures(void) { return ""; }

int cuda_device_count(void) { return static_cast<int>(env_number("MARLVANE_TEST_DEVICES", 1)); }

int cuda_search_layout(int, int, int* resident_blocks)
{
    const WpLayout layout = pick_layout(layout_blocks(WpLayout::two_tables), layout_blocks(WpLayout::one_table),
                                        std::getenv("MARLVANE_LAYOUT"));
    *resident_blocks = std::max(0, layout_blocks(layout));
    return static_cast<int>(layout);
}

int cuda_layout_blocks(int, int layout, int) { return layout_blocks(static_cast<WpLayout>(layout)); }

void cuda_device_info(int, char* name, size_t name_size, int* sm_count, uint64_t* total_mem)
{
    std::snprintf(name, name_size, "%s", "Test engine");
    *sm_count = 1;
    *total_mem = uint64_t{1} << 30;
}

// Sensors through the management library MARLVANE_TEST_NVML names (the
// tests' stand-in), device i on the stand-in's i-th bus id; none without it.
int cuda_device_health(int device, WpDeviceHealth* out)
{
    static const char* const BUS_IDS[] = {"0000:3B:00.0", "0000:5E:00.0"};
    const char* library = std::getenv("MARLVANE_TEST_NVML");
    if (!library || device < 0 || device >= 2) return 0;
    return nvml_read_health(library, BUS_IDS[device], *out) ? 1 : 0;
}

int cuda_whirlpool_init(const uint64_t*, const uint64_t*) { return 0; }

CudaMiner* cuda_miner_create(int device, int blocks, int threads)
{
    CudaMiner* m = new CudaMiner{};
    m->corrupt = device_setting("MARLVANE_TEST_CORRUPT", device, 0, &m->corrupt_from);
    m->miss = device_setting("MARLVANE_TEST_MISS", device, 0, &m->miss_from);
    m->hang_at = static_cast<long>(device_setting("MARLVANE_TEST_HANG", device, -1, &m->hang_seconds, 0));
    m->repeat = env_number("MARLVANE_TEST_REPEAT", -1) == device;
    m->overlap = env_number("MARLVANE_TEST_OVERLAP", -1) == device;
    m->rng.seed(static_cast<uint64_t>(device) + 1);
    m->report_span = UINT32_MAX;
    m->refused = env_number("MARLVANE_TEST_LAUNCH_ERROR", -1) == device;
    m->blocks = blocks;
    m->threads = threads;
    int resident = 0;
    m->layout = static_cast<WpLayout>(cuda_search_layout(device, threads, &resident));
    long hot_after = 0;
    m->throttle = device_setting("MARLVANE_TEST_THROTTLE", device, 1, &hot_after);
    m->hot_from = Clock::now() + std::chrono::seconds(hot_after);
    if (const char* file = std::getenv("MARLVANE_TEST_HOT_FILE")) m->hot_file = file;
    m->fail_after = env_number("MARLVANE_TEST_FAIL_AFTER", -1);
    m->skim = env_number("MARLVANE_TEST_SKIM", -1);
    m->rate = static_cast<double>(env_number("MARLVANE_TEST_RATE", 0));
    return m;
}

const char* cuda_miner_error(const CudaMiner* m)
{
    if (!m->error.empty()) return m->error.c_str();
    return m->failed ? "an illegal memory access was encountered (test engine)" : "";
}

void cuda_miner_destroy(CudaMiner* m) { delete m; }

int cuda_miner_set_shape(CudaMiner* m, int layout, int blocks, int threads)
{
    if (layout_blocks(static_cast<WpLayout>(layout)) == 0 || !launch_size_error(blocks, threads).empty() ||
        blocks < 1 || threads < 1 || threads > WP_MAX_THREADS)
        return -1;
    m->layout = static_cast<WpLayout>(layout);
    m->blocks = blocks;
    m->threads = threads;
    return 0;
}

void cuda_miner_set_work(CudaMiner* m, const uint64_t midstate[8], const uint64_t target[4],
                         uint32_t report_span)
{
    std::memcpy(m->midstate, midstate, sizeof m->midstate);
    std::memcpy(m->target, target, sizeof m->target);
    m->report_span = report_span;
}

int cuda_miner_scan(CudaMiner* m, uint64_t w8, uint64_t w9_base, uint32_t nonce_base,
                    WpCandidates* found, uint32_t* hashes_out)
{
    *hashes_out = 0;
    found->count = 0;
    found->hashed = 0;
    if (m->failed || (m->fail_after >= 0 && m->launches >= m->fail_after)) {
        m->failed = true;
        return -1;
    }
    ++m->launches;
    if (m->launches == m->hang_at) {
        // A launch that never comes back, or only after its time: nothing
        // wakes it, not even an interrupt (which it then answers at once).
        std::unique_lock<std::mutex> lock(m->mutex);
        if (m->hang_seconds > 0)
            m->woken.wait_for(lock, std::chrono::seconds(m->hang_seconds), [] { return false; });
        else
            m->woken.wait(lock, [] { return false; });
    }
    if (m->refused) {
        m->error = failed_launch(m->failed_launches, "too many resources requested for launch");
        m->failed = !m->error.empty();
        return m->failed ? -1 : 0;
    }
    if (take_interrupt(*m)) return 0;
    const uint32_t count = launch_hashes(m->blocks, m->threads);
    uint32_t searched = m->skim >= 0 ? static_cast<uint32_t>(std::min<long>(m->skim, count)) : count;
    // The skim never cuts short the range whose every result is asked for.
    if (m->report_span != UINT32_MAX) searched = std::max(searched, std::min(m->report_span, count));
    WpJob job;
    wp_prepare_job(flat_tables().t[0], WP_RC, m->midstate, w8, w9_base, job);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::vector<uint32_t> hit; // every result, in launch order
    // A kernel that ignores its base searches from nonce 0 every launch.
    const uint32_t first = m->repeat ? 0 : nonce_base;
    for (uint32_t k = 0; k < searched; ++k) {
        if (k >= m->report_span || !hits(*m, job, first + k)) continue;
        if (m->launches >= m->miss_from && m->miss > 0 && chance(m->rng) < m->miss) continue;
        uint32_t nonce = first + k;
        if (m->launches >= m->corrupt_from && m->corrupt > 0 && chance(m->rng) < m->corrupt) {
            while (hits(*m, job, nonce)) ++nonce;
        }
        hit.push_back(nonce);
        if (m->overlap) hit.push_back(nonce);
    }
    const double rate = shape_rate(*m);
    const uint32_t covered = rate > 0 ? pace(*m, count, rate) : count;
    // An interrupted launch reports what it covered, and no more.
    for (const uint32_t nonce : hit) {
        if (nonce - first >= covered) continue;
        if (found->count < WP_MAX_CANDIDATES) found->nonces[found->count] = nonce;
        ++found->count;
    }
    // A GPU's lanes finish in no particular order: the last first here, so
    // that nothing downstream leans on the order of the search.
    std::reverse(found->nonces, found->nonces + std::min(found->count, WP_MAX_CANDIDATES));
    *hashes_out = covered;
    found->hashed = std::min(searched, covered);
    return 0;
}

void cuda_miner_interrupt(CudaMiner* m)
{
    {
        const std::lock_guard<std::mutex> lock(m->mutex);
        m->interrupted = true;
    }
    m->woken.notify_all();
}

void cuda_debug_hash(int, const uint64_t midstate[8], uint64_t w8, uint64_t w9, uint64_t out[4])
{
    uint64_t D[8];
    wp_round_block2(WP_T0, WP_RC, midstate, D, w8, w9, WP_PAD_WORD2, WP_PAD_WORD7);
    wp_fold(D, out);
}
