// Cost of one exchange on one tier: a loop of SKF_GetDevState (one exchange each:
// the 21-byte identity probe) against a virtual key. Built twice, as bench_vbus (the
// drop-in libusb) and bench_usbfs (Debian's libusb-1.0 on the emulated usbfs).
// Prints wall time per exchange; scripts/bench.sh also runs it under callgrind with
// collection limited to BenchGetDevState, to count instructions per exchange.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "TolvexSKF.h"
#ifdef TOLVEX_BENCH_USBFS
#include "usbfs_tier.h"
using TierBus = scenarios::UsbfsBus;
#else
#include "vbus_tier.h"
using TierBus = scenarios::VirtualBus;
#endif

// The measured code and nothing else: callgrind collects only inside this function.
extern "C" __attribute__((noinline)) bool BenchGetDevState(char* name) {
    ULONG state = 0;
    return SKF_GetDevState(name, &state) == SAR_OK && state == 1;
}

namespace {

int IntArgument(int argc, char** argv, const char* option, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TOLVEX_BENCH_USBFS
    usbfs::EnsurePreload(argv);
#endif
    int loops = IntArgument(argc, argv, "--loops", 200);
    int warmup = IntArgument(argc, argv, "--warmup", 5);
    TierBus bus;
    std::string name = bus.Name(bus.PlugKey(scenarios::kKeyProduct));

    // Lazy binding, first-use allocations and caches are paid before measuring.
    for (int i = 0; i < warmup; ++i) BenchGetDevState(name.data());

    std::vector<double> micros;
    micros.reserve(loops);
    for (int i = 0; i < loops; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!BenchGetDevState(name.data())) {
            std::fprintf(stderr, "bench: the key did not answer\n");
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        bus.ClearTransfers();  // the bus's log of every transfer would otherwise grow with the loop
    }
    if (std::getenv("BENCH_SAMPLES"))
        for (double m : micros) std::fprintf(stderr, "%.0f\n", m);
    std::sort(micros.begin(), micros.end());
    double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / loops;
    auto percentile = [&](int p) { return micros[static_cast<size_t>(loops - 1) * p / 100]; };
    std::printf("%s, SKF_GetDevState x %d\n  wall per exchange: median %.1f us, 90th percentile %.1f us, "
                "99th %.1f us, mean %.1f us, min %.1f us, max %.1f us\n",
                bus.Tier(), loops, percentile(50), percentile(90), percentile(99), mean, micros.front(),
                micros.back());
    return 0;
}
