// Several processes on one key: the developer's virtual key (one state file,
// TOLVEX_VKEY_STATE) shared by forked processes, each with the unchanged
// library. The parent only forks and judges; every library call runs in a child,
// so each child starts as a fresh process would.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// Binds the lock of the key "/dev/bus/usb/BBB/AAA ..." as another process of
// this library would (the name is the library's: an abstract Unix socket only
// one socket can be bound to). Returns the socket, or -1 when it is taken.
int BindKeyLock(const std::string& name) {
    unsigned bus = 0, address = 0;
    if (std::sscanf(name.c_str(), "/dev/bus/usb/%u/%u", &bus, &address) != 2) return -1;
    sockaddr_un lock{};
    lock.sun_family = AF_UNIX;
    int length = std::snprintf(lock.sun_path + 1, sizeof lock.sun_path - 1, "tolvex-skf/usb-%03u-%03u", bus, address);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&lock), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0)
        return fd;
    close(fd);
    return -1;
}

bool KeyLockHeld(const std::string& name) {
    int fd = BindKeyLock(name);
    if (fd >= 0) close(fd);
    return fd < 0;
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
    EXPECT_EQ(Run([] {
                  ULONG result = SAR_FAIL;
                  return DrawRandom(16, &result) == 0 && result == SAR_OK ? 0 : 1;
              }),
              0);
    // Not a performance figure: only that the caller did not sit out the bound.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(TOLVEX_KEY_WAIT_MS));
    EXPECT_FALSE(KeyLockHeld(name));
}

// A key another process keeps past the bound: the waiting call gives up with
// SAR_TIMEOUTERR instead of hanging, and makes no handle.
TEST_F(ProcessTest, KeyHeldPastTheBoundTimesOut) {
    std::string name = KeyName();
    ASSERT_FALSE(name.empty());
    int held = BindKeyLock(name);
    ASSERT_GE(held, 0);
    int waited = Run([&name] {
        DEVHANDLE device = nullptr;
        // The connection's probe is its first exchange, and it waits.
        return SKF_ConnectDev(const_cast<char*>(name.c_str()), &device) == SAR_TIMEOUTERR && device == nullptr ? 0 : 2;
    });
    EXPECT_EQ(waited, 0);
    close(held);
    EXPECT_EQ(Run([] {
                  ULONG result = SAR_FAIL;
                  return DrawRandom(16, &result) == 0 && result == SAR_OK ? 0 : 1;
              }),
              0);
}

}  // namespace
