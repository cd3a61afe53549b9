#include "shell/shell.h"

#include <cstdio>
#include <cstring>

#include "git_commit.h"
#include "kernels/whirlpool_cuda.h"

void signal_handler(int)
{
    // Lock-free atomics only: nothing else is safe in a signal handler.
    if (!g_running.exchange(false)) g_stop_at_once.store(true);
}

void print_banner(const char* title)
{
    std::printf("\n");
    std::printf("  +=====================================================+\n");
    std::printf("  |            [*] Marlvane GPU Miner [*]               |\n");
    std::printf("  |            Whirlpool-512 CUDA v%s                  |\n", PROGRAM_VERSION);
    std::printf("  |            %-40s|\n", title);
    std::printf("  +=====================================================+\n\n");
}

void print_version(const char* program)
{
    const char* slash = std::strrchr(program, '/');
    const char* name = slash ? slash + 1 : program;
    const char* archs = cuda_engine_architectures();
    std::printf("%s %s (commit %s, CUDA architectures: %s)\n", *name ? name : "marlvane-miner",
                PROGRAM_VERSION, MARLVANE_GIT_COMMIT, *archs ? archs : "none, a CPU build");
}

void print_usage(const char* program)
{
    std::printf("Marlvane GPU Miner v%s - Whirlpool-512 CUDA\n\n", PROGRAM_VERSION);
    std::printf("Usage: %s [options]\n\n", program);
    std::printf("  -c FILE      Config file (default: marlvane-miner.conf)\n"
                "  -o URL       RPC URL (default http://127.0.0.1:8899)\n"
                "  -u USER      RPC username\n"
                "  -p PASS      RPC password\n"
                "  -a ADDRESS   Mining payout address (required)\n"
                "  -d DEVICE    CUDA device ID, a list (0,2,3) or all (default 0)\n"
                "  -B BLOCKS    Grid blocks (default auto)\n"
                "  -T THREADS   Threads/block (default 256)\n"
                "  --benchmark  Hashrate benchmark only\n"
                "  --list-gpus  List CUDA devices\n"
                "  --cli        Force terminal mode (no GUI)\n"
                "  --rpc-cookie FILE\n"
                "               RPC user and password from the node's cookie file\n"
                "  --log FILE   Append every line printed, with its time, to FILE\n"
                "  --temp-limit C\n"
                "               Pause a GPU at C degrees (50-110) until it cools to C - 5\n"
                "  --api HOST:PORT\n"
                "               Serve /summary (JSON), /metrics (Prometheus) and the dashboard at /\n"
                "  --zmq URL    The node's hashblock publisher, e.g. tcp://127.0.0.1:28332\n"
                "  --pool-ca FILE\n"
                "               Certificate authorities that stratum+ssl:// pools are checked against\n"
                "  --no-tune    Mine with the rules' layout and grid, untimed (config: tune=0)\n"
                "  --version    Show the version, commit and CUDA architectures\n"
                "  -h, --help   Show this help\n"
                "\nCommand-line flags override config file values.\n"
                "Place marlvane-miner.conf next to the .exe for auto-detection.\n"
                "-o stratum+tcp://HOST:PORT (or stratum+ssl://) mines for a pool as worker -u\n"
                "with password -p; each further -o is a backup, tried in order.\n");
}

void print_device_line(const char* prefix, int device, bool with_health)
{
    char name[256];
    int sm_count = 0;
    uint64_t total_mem = 0;
    cuda_device_info(device, name, sizeof name, &sm_count, &total_mem);
    const std::string health = with_health ? device_health_text(device) : "";
    std::printf("  %s#%d: %s (%d SMs, %zu MB)%s%s\n", prefix, device, name, sm_count,
                static_cast<size_t>(total_mem >> 20), health.empty() ? "" : " | ",
                health.c_str());
}

bool same_grid(const std::vector<DeviceSetup>& devices)
{
    for (const DeviceSetup& d : devices) {
        if (d.blocks != devices.front().blocks) return false;
    }
    return true;
}
