// Several processes on one key: the developer's virtual key (one state file,
// TOLVEX_VKEY_STATE) shared by forked processes, each with the unchanged
// library. The parent only forks and judges; every library call runs in a child,
// so each child starts as a fresh process would.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TolvexSKF.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const char* kApps[2] = {"APP-A", "APP-B"};
char kFile[] = "shared";
constexpr ULONG kFileSize = 300;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tolvex-procs-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        setenv("TOLVEX_VKEY_STATE", (dir_ + "/state.json").c_str(), 1);
        unsetenv("TOLVEX_VKEY_LATENCY_US");
    }
    void TearDown() override {
        std::remove((dir_ + "/state.json").c_str());
        std::remove((dir_ + "/state.json.lock").c_str());
        std::system(("rm -rf " + dir_).c_str());
    }

    // Runs body in a child process (with that much latency per exchange);
    // the child's exit status is body's result.
    static pid_t Spawn(std::function<int()> body, const char* latencyMicros = nullptr) {
        pid_t pid = fork();
        if (pid == 0) {
            if (latencyMicros) setenv("TOLVEX_VKEY_LATENCY_US", latencyMicros, 1);
            _exit(body());
        }
        return pid;
    }
    static int Await(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    static int Run(std::function<int()> body) { return Await(Spawn(std::move(body))); }

    std::string dir_;
};

// The first key's name, connected.
int Connect(DEVHANDLE* device, std::string* name = nullptr) {
    char list[512] = {};
    ULONG size = sizeof list;
    if (SKF_EnumDev(TRUE, list, &size) != SAR_OK || !list[0]) return 1;
    if (name) *name = list;
    return SKF_ConnectDev(list, device) == SAR_OK ? 0 : 1;
}

// Both applications with a 300-byte file anyone may read and write.
int CreateTwoApplications() {
    DEVHANDLE device = nullptr;
    if (Connect(&device)) return 1;
    uint8_t challenge[16] = {};
    if (SKF_GenRandom(device, challenge, 8) != SAR_OK) return 2;
    static const uint8_t kFactoryKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                            '1', '2', '3', '4', '5', '6', '7', '8'};
    uint8_t value[16];
    int produced = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_sm4_ecb(), nullptr, kFactoryKey, nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, value, &produced, challenge, 16);
    EVP_CIPHER_CTX_free(context);
    if (SKF_DevAuth(device, value, 16) != SAR_OK) return 3;
    for (const char* name : kApps) {
        HAPPLICATION application = nullptr;
        ULONG retries = 0;
        if (SKF_CreateApplication(device, const_cast<char*>(name), const_cast<char*>("admin-pin-1"), 6,
                                  const_cast<char*>("user-pin-1"), 6, SECURE_USER_ACCOUNT, &application) != SAR_OK ||
            SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("user-pin-1"), &retries) != SAR_OK ||
            SKF_CreateFile(application, kFile, kFileSize, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) != SAR_OK)
            return 4;
        SKF_CloseApplication(application);
    }
    SKF_DisConnectDev(device);
    return 0;
}

// Writes the application's file and reads it back, rounds times; the result is
// the number of failed calls plus rounds with wrong bytes (capped for the exit status).
int WriteAndReadBack(int which, int rounds) {
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    if (Connect(&device) || SKF_OpenApplication(device, const_cast<char*>(kApps[which]), &application) != SAR_OK)
        return 100;
    int bad = 0;
    for (int round = 0; round < rounds; ++round) {
        Bytes data(kFileSize, static_cast<uint8_t>(which * 0x80 + round));
        Bytes back(kFileSize, 0);
        ULONG length = kFileSize;
        if (SKF_WriteFile(application, kFile, 0, data.data(), kFileSize) != SAR_OK ||
            SKF_ReadFile(application, kFile, 0, kFileSize, back.data(), &length) != SAR_OK || back != data)
            ++bad;
    }
    SKF_CloseApplication(application);
    SKF_DisConnectDev(device);
    return std::min(bad, 99);
}

int DrawRandom(ULONG bytes, ULONG* result) {
    DEVHANDLE device = nullptr;
    if (Connect(&device)) return 1;
    Bytes random(bytes);
    *result = SKF_GenRandom(device, random.data(), bytes);
    SKF_DisConnectDev(device);
    return 0;
}

// The key's lock as every process of this library sees it: a 64-bit word in
// /dev/shm/tolvex-skf-UID-usb-BBB-AAA for the key "/dev/bus/usb/BBB/AAA ...",
// 0 when the key is free, else the holder's mark: its thread ID in the low 30
// bits, the low 32 bits of the thread's start time (clock ticks since boot) in
// the high half, 0 there when unknown. The library makes the file on the key's
// first exchange; until then Word() is nullptr.
class KeyLock {
public:
    explicit KeyLock(const std::string& name) {
        unsigned bus = 0, address = 0;
        if (std::sscanf(name.c_str(), "/dev/bus/usb/%u/%u", &bus, &address) != 2) return;
        char path[128];
        std::snprintf(path, sizeof path, "/dev/shm/tolvex-skf-%u-usb-%03u-%03u", static_cast<unsigned>(geteuid()),
                      bus, address);
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        void* mapped = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (mapped != MAP_FAILED) word_ = static_cast<std::atomic<uint64_t>*>(mapped);
    }
    ~KeyLock() {
        if (word_) munmap(word_, sizeof(uint64_t));
    }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

    std::atomic<uint64_t>* Word() { return word_; }
    bool Held() { return word_ && word_->load() != 0; }

private:
    std::atomic<uint64_t>* word_ = nullptr;
};

bool KeyLockHeld(const std::string& name) { return KeyLock(name).Held(); }

// A thread's start time in clock ticks since boot: field 22 of /proc/TID/stat,
// counted from the last ')' (the name before it may hold spaces).
uint64_t ThreadStartTime(pid_t thread) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(thread) + "/stat").c_str(), "r");
    if (!file) return 0;
    char stat[1024] = {};
    size_t length = std::fread(stat, 1, sizeof stat - 1, file);
    std::fclose(file);
    std::string text(stat, length);
    size_t at = text.rfind(')') + 2;  // field 3
    for (int field = 3; field < 22; ++field) at = text.find(' ', at) + 1;
    return std::strtoull(text.c_str() + at, nullptr, 10);
}

uint64_t MarkOf(pid_t thread, uint64_t startTime) { return (startTime & 0xFFFFFFFF) << 32 | static_cast<uint64_t>(thread); }

int DrawRandomOk() {
    ULONG result = SAR_FAIL;
    return DrawRandom(16, &result) == 0 && result == SAR_OK ? 0 : 1;
}

std::string KeyName() {
    int channel[2];
    if (pipe(channel) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        char list[512] = {};
        ULONG size = sizeof list;
        SKF_EnumDev(TRUE, list, &size);
        ssize_t written = write(channel[1], list, std::strlen(list));
        _exit(written > 0 ? 0 : 1);
    }
    close(channel[1]);
    char name[512] = {};
    ssize_t got = read(channel[0], name, sizeof name - 1);
    close(channel[0]);
    waitpid(pid, nullptr, 0);
    return got > 0 ? std::string(name, static_cast<size_t>(got)) : std::string();
}

// Each operation selects its application and then sends its chunks in
// separate exchanges; another process's selection in between would write one
// application's bytes into the other's file.
TEST_F(ProcessTest, TwoApplicationsFromTwoProcesses) {
    ASSERT_EQ(Run(CreateTwoApplications), 0);
    constexpr int kRounds = 100;
    pid_t first = Spawn([] { return WriteAndReadBack(0, kRounds); });
    pid_t second = Spawn([] { return WriteAndReadBack(1, kRounds); });
    EXPECT_EQ(Await(first), 0);
    EXPECT_EQ(Await(second), 0);
}

// A process killed while it holds the key does not keep it: the next caller
// goes on at once, well within the wait bound.
TEST_F(ProcessTest, KilledHolderLetsTheNextCallerGoOn) {
    std::string name = KeyName();
    ASSERT_FALSE(name.empty());
    // Every exchange of the holder takes 5 s: it is killed in the middle of one,
    // between the command and the answer.
    pid_t holder = Spawn(
        [] {
            ULONG result = 0;
            return DrawRandom(16, &result);
        },
        "5000000");
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!KeyLockHeld(name) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(KeyLockHeld(name));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // mid-operation
    kill(holder, SIGKILL);
    EXPECT_EQ(Await(holder), 128 + SIGKILL);

    auto started = Clock::now();
    EXPECT_EQ(Run(DrawRandomOk), 0);
    // Not a performance figure: only that the caller did not sit out the bound.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(TOLVEX_KEY_WAIT_MS));
    EXPECT_FALSE(KeyLockHeld(name));
}

// A key another process keeps past the bound: the waiting call gives up with
// SAR_TIMEOUTERR instead of hanging, and makes no handle.
TEST_F(ProcessTest, KeyHeldPastTheBoundTimesOut) {
    std::string name = KeyName();
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(Run(DrawRandomOk), 0);  // makes the key's lock
    KeyLock held(name);
    ASSERT_NE(held.Word(), nullptr);
    // This process's own thread, live all along, takes the key.
    uint64_t free = 0;
    ASSERT_TRUE(held.Word()->compare_exchange_strong(free, MarkOf(gettid(), ThreadStartTime(gettid()))));
    // A name no key can have (a bus above 255) that would name the held key's
    // lock if its bus were read into 8 bits: no key, at once, instead of waiting
    // for a lock that is not its own.
    unsigned bus = 0, address = 0;
    ASSERT_EQ(std::sscanf(name.c_str(), "/dev/bus/usb/%u/%u", &bus, &address), 2);
    char alias[64];
    std::snprintf(alias, sizeof alias, "/dev/bus/usb/%03u/%03u 3689-8762", bus + 256, address);
    EXPECT_EQ(Run([&alias] {
                  unsigned char request[4] = {0, 174, 0, 0}, response[3] = {};
                  return Tolvex().SkfTransfer(request, 3, response, 3, alias) == -92 ? 0 : 1;
              }),
              0)
        << alias;
    int waited = Run([&name] {
        DEVHANDLE device = nullptr;
        // The connection's probe is its first exchange, and it waits.
        return SKF_ConnectDev(const_cast<char*>(name.c_str()), &device) == SAR_TIMEOUTERR && device == nullptr ? 0 : 2;
    });
    EXPECT_EQ(waited, 0);
    held.Word()->store(0);
    EXPECT_EQ(Run(DrawRandomOk), 0);
}

// Marks left by holders that are gone: the next caller takes the key over at
// once instead of sitting out the bound. A zombie has not been reaped yet; a
// thread ID the system has given to another thread no longer names the holder
// (its start time differs).
TEST_F(ProcessTest, MarksOfGoneHoldersAreTakenOver) {
    std::string name = KeyName();
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(Run(DrawRandomOk), 0);  // makes the key's lock
    KeyLock lock(name);
    ASSERT_NE(lock.Word(), nullptr);

    pid_t reaped = Spawn([] { return 0; });
    Await(reaped);
    pid_t zombie = Spawn([] { return 0; });
    // Waited for but not reaped: its thread ID stays taken, by a zombie.
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT), 0);
    pid_t self = gettid();
    struct Row {
        const char* holder;
        uint64_t mark;
    } rows[] = {
        {"a process that ended and was reaped", MarkOf(reaped, 0)},
        {"a process that ended and is not reaped yet", MarkOf(zombie, 0)},
        {"a thread ID that now names a thread started later", MarkOf(self, ThreadStartTime(self) + 1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.holder);
        lock.Word()->store(row.mark);
        auto started = Clock::now();
        EXPECT_EQ(Run(DrawRandomOk), 0);
        // Not a performance figure: only that the caller did not sit out the bound.
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(TOLVEX_KEY_WAIT_MS / 2));
        EXPECT_EQ(lock.Word()->load(), 0u);
    }
    Await(zombie);
}

}  // namespace
