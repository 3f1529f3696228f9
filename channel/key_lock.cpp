// The per-key lock: a gate per key inside this process, and a system-wide lock
// that other processes using this library see.
//
// Inside the process one thread at a time passes a key's gate; only that thread
// then competes for the system-wide lock, so a process never has two threads
// polling for one key. Across processes the lock must die with its holder: a
// process killed in the middle of an operation may not keep the key from
// everybody else.
//   Linux: an abstract-namespace Unix socket bound to a name made from the key's
//   identity. Only one socket can hold a name; the kernel frees it when the
//   socket is closed, also by the death of its process. No file, no setting.
//   Elsewhere (macOS): flock() of an empty per-key file in /tmp, held through one
//   open descriptor; the system drops the lock with the descriptor. The file
//   holds no state, and a stale one is harmless.
#include "channel/key_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "channel/frame.h"

namespace tolvex::channel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kIdentitySize = 64;
constexpr char kLockPrefix[] = "tolvex-skf/";
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kLongestPoll = std::chrono::milliseconds(20);

struct KeyGate {
    char identity[kIdentitySize] = {};
    std::mutex mutex;
    std::condition_variable released;
    bool taken = false;
};

// Gates are made on first use and live as long as the process: a process meets
// few keys, and a gate may still be waited on when its key is gone.
std::mutex gGatesMutex;
std::vector<KeyGate*>* gGates = new std::vector<KeyGate*>;

KeyGate* GateFor(const char* identity) {
    std::lock_guard<std::mutex> lock(gGatesMutex);
    for (KeyGate* gate : *gGates)
        if (std::strncmp(gate->identity, identity, kIdentitySize) == 0) return gate;
    auto gate = std::make_unique<KeyGate>();
    std::strncpy(gate->identity, identity, kIdentitySize - 1);
    gGates->push_back(gate.get());
    return gate.release();
}

// What the running exported call of this thread holds.
struct CallState {
    int depth = 0;
    KeyGate* gate = nullptr;
    int systemLock = -1;
};
thread_local CallState tCall;

#if defined(__linux__)
// Binds an abstract socket named after the key. -1 with errno EADDRINUSE when
// another process holds it.
int TrySystemLock(const char* identity) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace. Built by hand: every call that
    // takes a key passes here.
    constexpr size_t kPrefixLength = sizeof kLockPrefix - 1;
    size_t identityLength = strnlen(identity, sizeof address.sun_path - 1 - kPrefixLength);
    std::memcpy(address.sun_path + 1, kLockPrefix, kPrefixLength);
    std::memcpy(address.sun_path + 1 + kPrefixLength, identity, identityLength);
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kPrefixLength + identityLength);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0) return fd;
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}
bool HeldElsewhere() { return errno == EADDRINUSE; }
#else
// flock() of /tmp/tolvex-skf-IDENTITY.lock. -1 with errno EWOULDBLOCK when
// another process holds it.
int TrySystemLock(const char* identity) {
    char path[128];
    std::snprintf(path, sizeof path, "/tmp/tolvex-skf-%s.lock", identity);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}
bool HeldElsewhere() { return errno == EWOULDBLOCK; }
#endif

// Polls for the system-wide lock until the deadline, sleeping between tries
// (1 ms growing to 20 ms) so that a waiting caller costs no core. A lock that
// cannot be made at all (no descriptors left, say) is not waited for: the
// exchange then runs with the in-process gate only and meets the same shortage
// itself.
bool TakeSystemLock(const char* identity, Clock::time_point deadline, int* fd) {
    auto pause = kFirstPoll;
    for (;;) {
        *fd = TrySystemLock(identity);
        if (*fd >= 0 || !HeldElsewhere()) return true;
        if (Clock::now() + pause > deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestPoll));
    }
}

void OpenGate(KeyGate* gate) {
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->taken = false;
    }
    gate->released.notify_one();
}

void ReleaseHeldKey() {
    if (tCall.systemLock >= 0) close(tCall.systemLock);
    tCall.systemLock = -1;
    if (tCall.gate) OpenGate(tCall.gate);
    tCall.gate = nullptr;
}

int TakeKey(const char* identity) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kKeyWaitMilliseconds);
    KeyGate* gate = GateFor(identity);
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        if (!gate->released.wait_until(lock, deadline, [gate] { return !gate->taken; })) return kKeyBusy;
        gate->taken = true;
    }
    int fd = -1;
    if (!TakeSystemLock(identity, deadline, &fd)) {
        OpenGate(gate);
        return kKeyBusy;
    }
    tCall.gate = gate;
    tCall.systemLock = fd;
    return 0;
}

}  // namespace

ExclusiveCall::ExclusiveCall() noexcept { ++tCall.depth; }

ExclusiveCall::~ExclusiveCall() {
    if (--tCall.depth == 0) ReleaseHeldKey();
}

int HoldKey(const char* identity) noexcept {
    if (tCall.gate && std::strncmp(tCall.gate->identity, identity, kIdentitySize) == 0) return 0;
    ReleaseHeldKey();
    try {
        return TakeKey(identity);
    } catch (...) {
        // No memory for a new gate (or a failing mutex): the exchange cannot be
        // made safely, and treating it as unreachable keeps the key untouched.
        return kNotReachable;
    }
}

}  // namespace tolvex::channel
