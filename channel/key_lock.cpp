// The per-key lock.
//
// Every exported call pays for it, so taking a free key costs one atomic
// instruction and giving it back another: no system call on either way.
//   Linux: a 64-bit lock word in a small file per key and user in /dev/shm
//   (tolvex-skf-UID-IDENTITY), mapped once per process. Threads of this process
//   and other processes of the same user take the key by writing their mark
//   into the word: the thread ID and the thread's start time. A waiter sleeps
//   on the word (a futex) and, before each sleep, asks the system whether the
//   marked thread still runs: a holder killed in the middle of an operation is
//   found gone at once (its thread ID no longer exists, names a zombie, or now
//   belongs to a thread that started at another time), and the waiter takes
//   the key over. Per user (mode 0600, owner checked): a word another user may
//   write could stall this user's calls, and a file another user may shorten
//   would fault under its mapping. The file only ever holds the word; a stale
//   one is harmless.
//   Elsewhere (macOS): a gate per key inside the process, and flock() of an
//   empty per-key file in /tmp held through one open descriptor; the system
//   drops the lock with the descriptor.
// When no lock file can be made at all (no /dev/shm, no descriptors left), the
// key is still taken inside this process, and the exchange meets the same
// shortage itself.
#include "channel/key_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "channel/backend.h"
#include "channel/frame.h"

namespace tolvex::channel {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__linux__)

// The lock word: 0 when the key is free, else the holder's mark.
//   bits 0-29   the holder's thread ID (the kernel never hands out more)
//   bit 31      a waiter may sleep on the word: wake one when giving it back
//   bits 32-63  the low 32 bits of the holder thread's start time, in clock
//               ticks since boot (field 22 of /proc/TID/stat), so a thread ID
//               the system has given to a new thread does not pass for the
//               holder; 0 when it could not be read
// Waiters sleep on the word's low half, which holds the thread ID and the
// waiter bit.
constexpr uint64_t kThreadIdMask = 0x3FFFFFFF;
constexpr uint64_t kWaiters = 0x80000000;
constexpr auto kLongestSleep = std::chrono::milliseconds(100);

}  // namespace

struct KeyLock {
    explicit KeyLock(uint64_t key) : identity(key) {}
    uint64_t identity;
    std::atomic<uint64_t>* word = &local;  // in the shared file when there is one
    std::atomic<uint64_t> local{0};
};

namespace {
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the word is shared between processes");

uint32_t* SleepHalf(std::atomic<uint64_t>* word) {
    auto* halves = reinterpret_cast<uint32_t*>(word);
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? halves : halves + 1;
}

void Sleep(std::atomic<uint64_t>* word, uint32_t seen, Clock::duration most) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(most).count();
    timespec pause{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    syscall(SYS_futex, SleepHalf(word), FUTEX_WAIT, seen, &pause, nullptr, 0);
}

void WakeOne(std::atomic<uint64_t>* word) { syscall(SYS_futex, SleepHalf(word), FUTEX_WAKE, 1, nullptr, nullptr, 0); }

enum class ThreadFile { Read, Missing, Unreadable };

// What /proc says of a thread: whether it runs (not a zombie), and its start
// time.
ThreadFile ReadThread(const char* path, bool* running, uint64_t* startTime) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ThreadFile::Missing : ThreadFile::Unreadable;
    char stat[1024];
    ssize_t length = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (length <= 0) return ThreadFile::Unreadable;
    stat[length] = '\0';
    // "TID (name) S ...": the name may hold anything, so fields count from its
    // last ')'. Field 3 is the state, field 22 the start time.
    const char* field = std::strrchr(stat, ')');
    if (!field || field[1] != ' ') return ThreadFile::Unreadable;
    field += 2;
    *running = field[0] != 'Z' && field[0] != 'X';
    for (int skip = 3; skip < 22 && field; ++skip) {
        field = std::strchr(field, ' ');
        if (field) ++field;
    }
    *startTime = field ? std::strtoull(field, nullptr, 10) : 0;
    return ThreadFile::Read;
}

// This thread's mark, found once per thread (and again in a forked child,
// whose thread is another one).
thread_local uint64_t tMark __attribute__((tls_model("initial-exec"))) = 0;

void ForgetMark() { tMark = 0; }

__attribute__((noinline)) uint64_t FirstMark() {
    static const bool forgetInChild = pthread_atfork(nullptr, nullptr, ForgetMark) == 0;
    (void)forgetInChild;
    auto threadId = static_cast<uint64_t>(syscall(SYS_gettid)) & kThreadIdMask;
    bool running = true;
    uint64_t startTime = 0;
    ReadThread("/proc/thread-self/stat", &running, &startTime);
    tMark = (startTime & 0xFFFFFFFF) << 32 | threadId;
    return tMark;
}

uint64_t Mark() { return tMark ? tMark : FirstMark(); }

// Whether the thread that marked the word has ended.
bool HolderGone(uint64_t mark) {
    auto threadId = static_cast<pid_t>(mark & kThreadIdMask);
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(threadId));
    bool running = true;
    uint64_t startTime = 0;
    switch (ReadThread(path, &running, &startTime)) {
        case ThreadFile::Read: break;
        case ThreadFile::Missing: return true;
        // No /proc to ask: the signal check still tells a vanished thread.
        case ThreadFile::Unreadable: return kill(threadId, 0) != 0 && errno == ESRCH;
    }
    uint32_t started = static_cast<uint32_t>(mark >> 32);
    return !running || (started != 0 && started != static_cast<uint32_t>(startTime));
}

// Waits without burning a core: sleeps on the word until it changes (at most
// kLongestSleep, to look at the holder again) and gives up at the bound.
__attribute__((noinline)) bool TakeAfterWaiting(std::atomic<uint64_t>* word, uint64_t mark) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kKeyWaitMilliseconds);
    for (;;) {
        uint64_t seen = word->load(std::memory_order_relaxed);
        // Taken with the waiter bit set: others may sleep behind this caller.
        if (seen == 0 || HolderGone(seen)) {
            if (word->compare_exchange_strong(seen, mark | kWaiters, std::memory_order_acquire)) return true;
            continue;
        }
        if (!(seen & kWaiters)) {
            if (!word->compare_exchange_strong(seen, seen | kWaiters, std::memory_order_relaxed)) continue;
            seen |= kWaiters;
        }
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        Sleep(word, static_cast<uint32_t>(seen), std::min<Clock::duration>(left, kLongestSleep));
    }
}

bool Take(KeyLock* lock) {
    uint64_t mark = Mark();
    uint64_t free = 0;
    if (lock->word->compare_exchange_strong(free, mark, std::memory_order_acquire)) return true;
    return TakeAfterWaiting(lock->word, mark);
}

void Give(KeyLock* lock) {
    if (lock->word->exchange(0, std::memory_order_release) & kWaiters) WakeOne(lock->word);
}

// The shared word of the key, mapped for the rest of the process. The file is
// made zero-filled, which reads as a free key, so there is nothing to
// initialise and no moment when another process could see half a lock.
std::atomic<uint64_t>* MapShared(uint64_t identity) {
    char name[48];
    KeyLockName(identity, name, sizeof name);
    char path[96];
    std::snprintf(path, sizeof path, "/dev/shm/tolvex-skf-%u-%s", static_cast<unsigned>(geteuid()), name);
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && ftruncate(fd, sizeof(uint64_t)) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd < 0 && errno == EEXIST) fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return nullptr;
    struct stat status;
    void* mapped = MAP_FAILED;
    // Only this user's regular file of the right size: a shorter one would
    // fault when read.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        status.st_size >= static_cast<off_t>(sizeof(uint64_t)))
        mapped = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::atomic<uint64_t>*>(mapped);
}

KeyLock* MakeLock(uint64_t identity) {
    auto lock = std::make_unique<KeyLock>(identity);
    if (std::atomic<uint64_t>* shared = MapShared(identity)) lock->word = shared;
    return lock.release();
}

#else

}  // namespace

struct KeyLock {
    explicit KeyLock(uint64_t key) : identity(key) {}
    uint64_t identity;
    std::mutex mutex;
    std::condition_variable released;
    bool taken = false;
    int systemLock = -1;
};

namespace {

KeyLock* MakeLock(uint64_t identity) { return new KeyLock(identity); }

// flock() of /tmp/tolvex-skf-NAME.lock. -1 with errno EWOULDBLOCK when another
// process holds it.
int TrySystemLock(uint64_t identity) {
    char name[48];
    KeyLockName(identity, name, sizeof name);
    char path[128];
    std::snprintf(path, sizeof path, "/tmp/tolvex-skf-%s.lock", name);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}

void OpenGate(KeyLock* lock) {
    {
        std::lock_guard<std::mutex> guard(lock->mutex);
        lock->taken = false;
    }
    lock->released.notify_one();
}

// One thread at a time passes the gate; only that thread then polls for the
// system-wide lock (1 ms growing to 20 ms), so a waiting caller costs no core.
bool Take(KeyLock* lock) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kKeyWaitMilliseconds);
    {
        std::unique_lock<std::mutex> guard(lock->mutex);
        if (!lock->released.wait_until(guard, deadline, [lock] { return !lock->taken; })) return false;
        lock->taken = true;
    }
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        lock->systemLock = TrySystemLock(lock->identity);
        if (lock->systemLock >= 0 || errno != EWOULDBLOCK) return true;
        if (Clock::now() + pause > deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    OpenGate(lock);
    return false;
}

void Give(KeyLock* lock) {
    if (lock->systemLock >= 0) close(lock->systemLock);
    lock->systemLock = -1;
    OpenGate(lock);
}

#endif

// Locks are made on first use and live as long as the process: a process meets
// few keys, and a lock may still be waited on when its key is gone.
std::mutex gLocksMutex;
std::vector<KeyLock*>* gLocks = new std::vector<KeyLock*>;

KeyLock* LockFor(uint64_t identity) {
    std::lock_guard<std::mutex> guard(gLocksMutex);
    for (KeyLock* lock : *gLocks)
        if (lock->identity == identity) return lock;
    KeyLock* lock = MakeLock(identity);
    gLocks->push_back(lock);
    return lock;
}

}  // namespace

// Zero-initialised: no thread ever needs a constructor run for it.
thread_local CallState tCallState;

void ReleaseHeldKey(CallState& call) noexcept {
    if (call.held) Give(call.held);
    call.held = nullptr;
}

namespace {

// The lock of the key, or nullptr when there is no memory for a new one.
KeyLock* FindLock(uint64_t identity) noexcept {
    try {
        return LockFor(identity);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

int HoldKey(uint64_t identity) noexcept {
    CallState& call = tCallState;
    if (call.held) {
        if (call.held->identity == identity) return 0;
        ReleaseHeldKey(call);
    }
    KeyLock* lock = call.last;
    if (!lock || lock->identity != identity) {
        // No memory for a new lock: the exchange cannot be made safely, and
        // treating it as unreachable keeps the key untouched.
        if (!(lock = FindLock(identity))) return kNotReachable;
        call.last = lock;
    }
    if (!Take(lock)) return kKeyBusy;
    call.held = lock;
    return 0;
}

}  // namespace tolvex::channel
