// Cost of one exchange on one tier, against a virtual key, in two cases chosen with
// --case: GetDevState, a loop of SKF_GetDevState (one exchange each: the 21-byte
// identity probe), and ReadFile, a loop of 1 KiB SKF_ReadFile calls (the selection
// and eight 128-byte chunks). Built twice, as bench_vbus (the drop-in libusb) and
// bench_usbfs (Debian's libusb-1.0 on the emulated usbfs). Prints wall time per call
// and per exchange, and the exchanges per call; scripts/bench.sh also runs it under
// callgrind with collection limited to the case's Bench* function, to count
// instructions per exchange.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "TolvexSKF.h"
#ifdef TOLVEX_BENCH_USBFS
#include "usbfs_tier.h"
using TierBus = scenarios::UsbfsBus;
#else
#include "vbus_tier.h"
using TierBus = scenarios::VirtualBus;
#endif

constexpr ULONG kFileSize = 1024;

// The measured code and nothing else: callgrind collects only inside these functions.
extern "C" __attribute__((noinline)) bool BenchGetDevState(char* name) {
    ULONG state = 0;
    return SKF_GetDevState(name, &state) == SAR_OK && state == 1;
}

// 1 MiB hashed on the key the way `skftool digest` does it: 4 KiB per update call, which
// the library sends on in 192-byte chunks. scripts/bench.sh runs skftool itself on a
// state file beside it, for the standalone mode's figure.
constexpr size_t kDigestSize = 1 << 20;
constexpr size_t kDigestPiece = 4096;

extern "C" __attribute__((noinline)) bool BenchDigest(DEVHANDLE device, BYTE* data) {
    HANDLE hash = nullptr;
    if (SKF_DigestInit(device, SGD_SM3, nullptr, nullptr, 0, &hash) != SAR_OK) return false;
    bool ok = true;
    for (size_t offset = 0; ok && offset < kDigestSize; offset += kDigestPiece)
        ok = SKF_DigestUpdate(hash, data + offset, kDigestPiece) == SAR_OK;
    BYTE digest[32];
    ULONG length = sizeof digest;
    ok = SKF_DigestFinal(hash, digest, &length) == SAR_OK && ok;
    SKF_CloseHandle(hash);
    return ok && length == 32;
}

extern "C" __attribute__((noinline)) bool BenchReadFile(HAPPLICATION application, char* file, BYTE* buffer) {
    ULONG length = kFileSize;
    return SKF_ReadFile(application, file, 0, kFileSize, buffer, &length) == SAR_OK && length == kFileSize;
}

namespace {

const char* Argument(int argc, char** argv, const char* option, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return argv[i + 1];
    return fallback;
}

int IntArgument(int argc, char** argv, const char* option, int fallback) {
    const char* value = Argument(argc, argv, option, nullptr);
    return value ? std::max(1, std::atoi(value)) : fallback;
}

// An application holding a 1 KiB file anyone may read, put straight into the key as
// a provisioned key holds it: the measured call then needs no login.
void ProvisionFile(vkey::Key& key, const char* application, const char* file) {
    vkey::Application& slot = key.State().applications[0];
    slot.used = true;
    slot.name = application;
    slot.files[0].used = true;
    slot.files[0].name = file;
    slot.files[0].readRights = SECURE_ANYONE_ACCOUNT;
    slot.files[0].writeRights = SECURE_ANYONE_ACCOUNT;
    slot.files[0].data.assign(kFileSize, 0x5A);
}

// One case: the call to measure, made ready on a freshly plugged key.
class Case {
public:
    Case(TierBus& bus, const std::string& which)
        : bus_(bus), readFile_(which == "ReadFile"), digest_(which == "Digest") {
        int id = bus.PlugKey(scenarios::kKeyProduct);
        name_ = bus.Name(id);
        if (digest_ && SKF_ConnectDev(name_.data(), &device_) != SAR_OK)
            std::fprintf(stderr, "bench: could not connect to the key\n");
        if (!readFile_) return;
        ProvisionFile(bus.KeyOf(id), "BENCH", "bench");
        if (SKF_ConnectDev(name_.data(), &device_) != SAR_OK ||
            SKF_OpenApplication(device_, const_cast<char*>("BENCH"), &application_) != SAR_OK)
            std::fprintf(stderr, "bench: could not open the benchmark's application\n");
    }
    ~Case() {
        if (application_) SKF_CloseApplication(application_);
        if (device_) SKF_DisConnectDev(device_);
    }

    // Calls per second of `threads` threads that each make `loops` calls of the
    // case on this key at once, each with its own handles (GetDevState needs
    // none). The key's lock lets one call through at a time.
    double Throughput(int threads, int loops) {
        auto worker = [this, loops](bool* ok) {
            DEVHANDLE device = nullptr;
            HAPPLICATION application = nullptr;
            if (readFile_ && (SKF_ConnectDev(name_.data(), &device) != SAR_OK ||
                              SKF_OpenApplication(device, const_cast<char*>("BENCH"), &application) != SAR_OK)) {
                *ok = false;
                return;
            }
            std::vector<BYTE> buffer(kFileSize);
            char file[6] = "bench";
            for (int i = 0; i < loops && *ok; ++i) {
                ULONG state = 0, length = kFileSize;
                *ok = readFile_ ? SKF_ReadFile(application, file, 0, kFileSize, buffer.data(), &length) == SAR_OK
                                : SKF_GetDevState(name_.data(), &state) == SAR_OK;
            }
            if (application) SKF_CloseApplication(application);
            if (device) SKF_DisConnectDev(device);
        };
        std::vector<std::thread> running;
        std::unique_ptr<bool[]> ok(new bool[threads]);
        auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t) {
            ok[t] = true;
            running.emplace_back(worker, &ok[t]);
        }
        for (std::thread& thread : running) thread.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int t = 0; t < threads; ++t)
            if (!ok[t]) return 0;
        return threads * loops / seconds;
    }

    const char* Function() const {
        return digest_ ? "SM3 digest of 1 MiB" : readFile_ ? "SKF_ReadFile of 1 KiB" : "SKF_GetDevState";
    }
    // The measured call, through the function callgrind collects in.
    bool Run() {
        if (digest_) return BenchDigest(device_, data_.data());
        return readFile_ ? BenchReadFile(application_, file_, buffer_.data()) : BenchGetDevState(name_.data());
    }
    // The same call outside it, for warming up and counting: callgrind must see
    // exactly the measured loop, or the cost per exchange comes out too high.
    bool RunUncounted() {
        if (digest_) return BenchDigest(device_, data_.data());
        ULONG state = 0, length = kFileSize;
        return readFile_ ? SKF_ReadFile(application_, file_, 0, kFileSize, buffer_.data(), &length) == SAR_OK
                         : SKF_GetDevState(name_.data(), &state) == SAR_OK;
    }
    // The SET_REPORTs one call sends, counted on the bus.
    int ExchangesPerCall() {
        bus_.ClearTransfers();
        RunUncounted();
        int exchanges = 0;
        for (const scenarios::Transfer& t : bus_.Transfers())
            if (t.requestType == 0x21) ++exchanges;
        return exchanges;
    }

private:
    TierBus& bus_;
    bool readFile_;
    bool digest_;
    std::vector<BYTE> data_ = std::vector<BYTE>(kDigestSize, 0x5A);
    std::string name_;
    DEVHANDLE device_ = nullptr;
    HAPPLICATION application_ = nullptr;
    char file_[6] = "bench";
    std::vector<BYTE> buffer_ = std::vector<BYTE>(kFileSize);
};

}  // namespace

int main(int argc, char** argv) {
#ifdef TOLVEX_BENCH_USBFS
    usbfs::EnsurePreload(argv);
#endif
    int loops = IntArgument(argc, argv, "--loops", 200);
    int warmup = IntArgument(argc, argv, "--warmup", 5);
    std::string which = Argument(argc, argv, "--case", "GetDevState");
    if (which != "GetDevState" && which != "ReadFile" && which != "Digest") {
        std::fprintf(stderr, "bench: --case is GetDevState, ReadFile or Digest\n");
        return 2;
    }
    TierBus bus;
    Case measured(bus, which);

    // Lazy binding, first-use allocations and caches are paid before measuring.
    for (int i = 0; i < warmup; ++i) measured.RunUncounted();
    int exchanges = std::max(1, measured.ExchangesPerCall());

    if (int threads = IntArgument(argc, argv, "--threads", 0); threads > 0 && which != "Digest") {
        double one = measured.Throughput(1, loops);
        double several = measured.Throughput(threads, loops);
        if (one == 0 || several == 0) {
            std::fprintf(stderr, "bench: the key did not answer\n");
            return 1;
        }
        std::printf("%s, %s on one key\n  1 thread: %.0f calls/s; %d threads together: %.0f calls/s (%.2f x)\n",
                    bus.Tier(), measured.Function(), one, threads, several, several / one);
        return 0;
    }

    std::vector<double> micros;
    micros.reserve(loops);
    for (int i = 0; i < loops; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!measured.Run()) {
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
    std::printf("%s, %s x %d\n  exchanges per call: %d\n"
                "  wall per call: median %.1f us, 90th percentile %.1f us, 99th %.1f us, mean %.1f us, min %.1f us, "
                "max %.1f us\n  wall per exchange: median %.1f us, min %.1f us\n",
                bus.Tier(), measured.Function(), loops, exchanges, percentile(50), percentile(90), percentile(99), mean,
                micros.front(), micros.back(), percentile(50) / exchanges, micros.front() / exchanges);
    return 0;
}
