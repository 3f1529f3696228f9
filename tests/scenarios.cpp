// The end-to-end scenarios (see scenarios.h): device management over a whole
// exchange, the transport faults, unplugging and re-plugging, a long run that must
// not leak descriptors or threads, and the roads through applications, PINs, files,
// SM4, SM3 and SM2 signing, whose results are checked against OpenSSL.
#include "scenarios.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "TolvexSKF.h"
#include "bytes.h"
#include "sm2_reference.h"

namespace scenarios {

namespace {

constexpr uint8_t kSetReportType = 0x21;
constexpr uint8_t kGetReportType = 0xA1;

std::vector<Transfer> OfType(Bus& bus, uint8_t requestType) {
    std::vector<Transfer> found;
    for (const Transfer& t : bus.Transfers())
        if (t.requestType == requestType) found.push_back(t);
    return found;
}

// The setup packet of every transfer of one exchange through SkfTransfer.
void ExpectReportPair(const Transfer& set, const Transfer& get, uint16_t reportLength) {
    EXPECT_EQ(set.requestType, kSetReportType);
    EXPECT_EQ(set.request, 9);         // SET_REPORT
    EXPECT_EQ(set.value, 0x0302);      // feature report 2
    EXPECT_EQ(set.index, 0);           // interface 0
    EXPECT_EQ(set.length, reportLength);
    EXPECT_EQ(set.result, reportLength);
    EXPECT_TRUE(set.claimed);
    EXPECT_EQ(get.requestType, kGetReportType);
    EXPECT_EQ(get.request, 1);         // GET_REPORT
    EXPECT_EQ(get.value, 0x0301);      // feature report 1
    EXPECT_EQ(get.index, 0);
    EXPECT_EQ(get.length, reportLength);
    EXPECT_TRUE(get.claimed);
}

// After every exchange, whatever happened in it, the key is as the kernel keeps it:
// its HID driver bound, its interface free, no handle open.
void ExpectKeyGivenBack(Bus& bus, int id) {
    EXPECT_TRUE(bus.DriverBound(id));
    EXPECT_FALSE(bus.Claimed(id));
    EXPECT_EQ(bus.OpenHandles(), 0);
}

std::vector<std::string> EnumeratedNames() {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    std::vector<std::string> names;
    for (const char* p = list.data(); p < list.data() + size && *p; p += std::strlen(p) + 1) names.emplace_back(p);
    return names;
}

int CountEntries(const char* directory) {
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// Two keys of both products among devices that are no keys: the list holds the keys,
// in the order the bus enumerates them, and opening nothing to find them.
void EnumerationListsOnlyKeys(Bus& bus) {
    EXPECT_TRUE(EnumeratedNames().empty());

    int first = bus.PlugKey(0x8762);
    bus.PlugDevice(kKeyVendor, 0x2021);  // same vendor, not a key
    bus.PlugDevice(0x046d, 0xc52b);
    int second = bus.PlugKey(0x2020);

    std::vector<std::string> names = EnumeratedNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{bus.Name(first), bus.Name(second)}));
    char name[260];
    for (int index = 0; index < 2; ++index) {
        ASSERT_EQ(Tolvex().FindPort(index, name), 0);
        EXPECT_EQ(name, names[index]);
    }
    EXPECT_EQ(Tolvex().FindPort(2, name), -92);
    EXPECT_TRUE(bus.Transfers().empty());
    EXPECT_EQ(bus.OpenHandles(), 0);
}

// Connect, DEVINFO, label, serial number, ID version and raw pass-through, with the
// reports of each exchange as the key received them.
void DeviceRoad(Bus& bus) {
    int id = bus.PlugKey();
    bus.KeyOf(id).SetChipId({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE,
                             0xAF});
    bus.KeyOf(id).SetIdVersion(7);
    std::string name = bus.Name(id);

    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev(name.data(), &device), SAR_OK);
    auto transfers = bus.Transfers();
    ASSERT_EQ(transfers.size(), 2u);  // the identity probe only
    ExpectReportPair(transfers[0], transfers[1], 21);
    EXPECT_EQ(transfers[0].data[1], 2);
    ExpectKeyGivenBack(bus, id);

    bus.ClearTransfers();
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
    EXPECT_EQ(std::string(info.SerialNumber, 32), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    EXPECT_EQ(info.MaxBufferSize, 255u);
    transfers = bus.Transfers();
    ASSERT_EQ(transfers.size(), 2u);
    ExpectReportPair(transfers[0], transfers[1], 257);
    EXPECT_EQ(transfers[0].data[1], 83);

    char label[] = "road label";
    ASSERT_EQ(SKF_SetLabel(device, label), SAR_OK);
    EXPECT_EQ(bus.KeyOf(id).Label(), label);
    char serial[33];
    ULONG serialLength = sizeof serial;
    ASSERT_EQ(TolvexSKF_GetDevSerialNumber(device, serial, &serialLength), SAR_OK);
    EXPECT_STREQ(serial, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    ULONG version = 0;
    ASSERT_EQ(TolvexSKF_GetIDVersion(device, &version), SAR_OK);
    EXPECT_EQ(version, 7u);

    // The key's random command: 128 fresh bytes after a zero status, twice.
    BYTE random[2] = {182, 128};
    BYTE first[130] = {}, second[130] = {};
    ULONG length = sizeof first;
    ASSERT_EQ(SKF_Transmit(device, random, 2, first, &length), SAR_OK);
    ASSERT_EQ(SKF_Transmit(device, random, 2, second, &length), SAR_OK);
    EXPECT_NE(std::vector<uint8_t>(first + 2, first + 130), std::vector<uint8_t>(second + 2, second + 130));

    // The largest exchange: a 256-byte command fills the 257-byte report, and a
    // 257-byte answer is read back whole.
    bus.ClearTransfers();
    std::vector<BYTE> command(256);
    for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<BYTE>(i * 7 + 1);
    command[0] = 0xF0;  // an opcode the key does not know
    std::vector<BYTE> answer(257, 0xEE);
    length = 257;
    EXPECT_EQ(SKF_Transmit(device, command.data(), 256, answer.data(), &length), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(answer[0], 0xE7);  // -25, little-endian
    EXPECT_EQ(answer[1], 0xFF);
    EXPECT_EQ(answer[256], 0);
    transfers = bus.Transfers();
    ASSERT_EQ(transfers.size(), 2u);
    ExpectReportPair(transfers[0], transfers[1], 257);
    std::vector<uint8_t> sent(257, 0);  // the leading byte, then the command
    std::copy(command.begin(), command.end(), sent.begin() + 1);
    EXPECT_EQ(transfers[0].data, sent);
    EXPECT_EQ(transfers[1].result, 257);

    ExpectKeyGivenBack(bus, id);
    EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

// Each transport fault gives its result, leaves the caller's buffer alone where the
// answer never arrived, and still hands the key back to the kernel's HID driver.
void FaultsGiveTheKeyBack(Bus& bus) {
    int id = bus.PlugKey();
    bus.KeyOf(id).State().keySlots[1].occupied = true;
    std::string name = bus.Name(id);
    struct Case {
        const char* what;
        bool inject;
        vbus::Step step;
        int result;
        int expected;
        std::vector<uint8_t> response;
    } cases[] = {
        {"no fault", false, vbus::Step::SetReport, 0, 0, {0, 0, 1}},
        {"set report fails", true, vbus::Step::SetReport, LIBUSB_ERROR_PIPE, -93, {0xAA, 0xBB, 0xCC}},
        {"get report fails", true, vbus::Step::GetReport, LIBUSB_ERROR_PIPE, -94, {0xAA, 0xBB, 0xCC}},
        {"short get report", true, vbus::Step::ShortGetReport, 2, 0, {0, 0, 0}},  // the occupied byte reads as 0
        // Busy for a moment (another program, the HID driver probing): retried.
        {"claim busy once", true, vbus::Step::Claim, LIBUSB_ERROR_BUSY, 0, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.inject) bus.InjectFault(c.step, c.result);
        unsigned char request[4] = {0, 174, 1, 0};
        unsigned char response[3] = {0xAA, 0xBB, 0xCC};
        EXPECT_EQ(Tolvex().SkfTransfer(request, 3, response, 3, name.data()), c.expected);
        EXPECT_EQ(std::vector<uint8_t>(response, response + 3), c.response);
        ExpectKeyGivenBack(bus, id);
        // And the next exchange works.
        EXPECT_EQ(Tolvex().SkfTransfer(request, 3, response, 3, name.data()), 0);
        EXPECT_EQ(response[2], 1);
    }
    // A failed SET_REPORT never reached the key, so it never answered it.
    for (const Transfer& t : OfType(bus, kSetReportType))
        if (t.result <= 0) {
            EXPECT_TRUE(t.data.empty());
        }
}

// An unplugged key is SAR_DEVICE_REMOVED under its old name, also after it is back
// under a new one; the new name works and reaches the same key.
void UnplugAndReplug(Bus& bus) {
    int id = bus.PlugKey();
    std::string before = bus.Name(id);
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev(before.data(), &device), SAR_OK);
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
    std::string serial(info.SerialNumber, 32);

    bus.Unplug(id);
    EXPECT_EQ(SKF_GetDevInfo(device, &info), SAR_DEVICE_REMOVED);
    ULONG state = 7;
    EXPECT_EQ(SKF_GetDevState(before.data(), &state), SAR_OK);
    EXPECT_EQ(state, 0u);
    DEVHANDLE again = reinterpret_cast<DEVHANDLE>(0x1);
    EXPECT_EQ(SKF_ConnectDev(before.data(), &again), SAR_DEVICE_REMOVED);
    EXPECT_EQ(again, nullptr);
    EXPECT_TRUE(EnumeratedNames().empty());

    bus.Replug(id);
    std::string after = bus.Name(id);
    EXPECT_NE(after, before);
    EXPECT_EQ(EnumeratedNames(), std::vector<std::string>{after});
    EXPECT_EQ(SKF_GetDevInfo(device, &info), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);

    ASSERT_EQ(SKF_ConnectDev(after.data(), &device), SAR_OK);
    ASSERT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
    EXPECT_EQ(std::string(info.SerialNumber, 32), serial);
    EXPECT_EQ(SKF_GetDevState(after.data(), &state), SAR_OK);
    EXPECT_EQ(state, 1u);
    ExpectKeyGivenBack(bus, id);
    EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

// Every exchange opens and closes its own libusb context and device: hundreds of
// them (as many as the bus asks) leave the process with the descriptors and threads
// it had before the first one (a context left behind keeps a thread and descriptors
// of its own).
void ManyExchangesLeakNothing(Bus& bus) {
    int id = bus.PlugKey();
    std::string name = bus.Name(id);
    int descriptors = CountEntries("/proc/self/fd");
    int threads = CountEntries("/proc/self/task");

    const int rounds = bus.NoLeakRounds();
    int answered = 0;
    for (int i = 0; i < rounds; ++i) {
        ULONG state = 0;
        if (SKF_GetDevState(name.data(), &state) == SAR_OK && state == 1) ++answered;
    }
    EXPECT_EQ(answered, rounds);
    ExpectKeyGivenBack(bus, id);
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(OfType(bus, kSetReportType).size(), static_cast<size_t>(rounds));
}

// ---- the roads through the key's functions ----

using testbytes::Bytes;
using testbytes::FromHex;
using testbytes::Pattern;

constexpr uint8_t kOpRandom = 182;
constexpr uint8_t kOpSm4 = 186;
constexpr uint8_t kOpHashOpen = 193;
constexpr uint8_t kOpHashUpdate = 194;
constexpr uint8_t kOpHashFinal = 195;
constexpr uint8_t kOpReadFileChunk = 205;
constexpr uint8_t kOpWriteFileChunk = 206;

// OpenSSL's SM4 without padding: the reference every SM4 result is held against.
Bytes OpensslSm4(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    Bytes out(data.size() + 16);
    int produced = 0, last = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), out.data(), &produced, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(context.get(), out.data() + produced, &last), 1);
    out.resize(static_cast<size_t>(produced + last));
    return out;
}

Bytes OpensslSm3(const Bytes& data) {
    Bytes digest(32);
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sm3(), nullptr), 1);
    digest.resize(length);
    return digest;
}

// How many commands of one opcode the key was sent since the log was last cleared.
size_t CommandsOf(Bus& bus, uint8_t opcode) {
    size_t count = 0;
    for (const Transfer& t : OfType(bus, kSetReportType))
        if (t.result > 0 && t.data.size() > 1 && t.data[1] == opcode) ++count;
    return count;
}

// A fresh key connected; the transfer log starts empty afterwards.
DEVHANDLE ConnectNewKey(Bus& bus, int* id) {
    *id = bus.PlugKey();
    std::string name = bus.Name(*id);
    DEVHANDLE device = nullptr;
    EXPECT_EQ(SKF_ConnectDev(name.data(), &device), SAR_OK);
    bus.ClearTransfers();
    return device;
}

// Device authentication as a host does it: 8 random bytes from the key, zero-filled
// to a block, encrypted with SM4-ECB under the key's factory authentication key.
ULONG AuthenticateWithFactoryKey(DEVHANDLE device) {
    static const Bytes kFactoryAuthKey = FromHex("31323334353637383132333435363738");
    Bytes challenge(8);
    EXPECT_EQ(SKF_GenRandom(device, challenge.data(), 8), SAR_OK);
    challenge.resize(16, 0);
    Bytes value = OpensslSm4(EVP_sm4_ecb(), kFactoryAuthKey, Bytes(), challenge);
    return SKF_DevAuth(device, value.data(), static_cast<ULONG>(value.size()));
}

// An application `name` with the roads' PINs (admin "admin-pin-1", user
// "user-pin-1", 6 tries each), made on a device authenticated with the factory key.
ULONG CreateRoadApplication(DEVHANDLE device, const char* name, HAPPLICATION* application) {
    return SKF_CreateApplication(device, const_cast<char*>(name), const_cast<char*>("admin-pin-1"), 6,
                                 const_cast<char*>("user-pin-1"), 6, SECURE_USER_ACCOUNT, application);
}

// Authenticate, create an application, a wrong then the right user PIN, and a
// 1024-byte file written and read back whole: both directions go in chunks.
void ApplicationPinAndFileRoad(Bus& bus) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(bus, &id);
    ASSERT_EQ(AuthenticateWithFactoryKey(device), SAR_OK);

    HAPPLICATION application = nullptr;
    ASSERT_EQ(CreateRoadApplication(device, "ROAD", &application), SAR_OK);
    ASSERT_NE(application, nullptr);
    EXPECT_TRUE(bus.KeyOf(id).State().applications[0].used);
    EXPECT_EQ(bus.KeyOf(id).State().applications[0].name, "ROAD");

    ULONG retries = 0;
    EXPECT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("user-pin-2"), &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, 5u);
    ASSERT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("user-pin-1"), &retries), SAR_OK);

    char file[] = "road-file";
    ASSERT_EQ(SKF_CreateFile(application, file, 1024, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    Bytes data = Pattern(1024);
    bus.ClearTransfers();
    ASSERT_EQ(SKF_WriteFile(application, file, 0, data.data(), 1024), SAR_OK);
    EXPECT_EQ(CommandsOf(bus, kOpWriteFileChunk), 6u);  // 5 x 192 + 64
    Bytes back(1024, 0xEE);
    ULONG length = 1024;
    bus.ClearTransfers();
    ASSERT_EQ(SKF_ReadFile(application, file, 0, 1024, back.data(), &length), SAR_OK);
    EXPECT_EQ(CommandsOf(bus, kOpReadFileChunk), 8u);  // 8 x 128
    EXPECT_EQ(length, 1024u);
    EXPECT_EQ(back, data);

    ExpectKeyGivenBack(bus, id);
    EXPECT_EQ(SKF_CloseApplication(application), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

// 304 bytes of SM4-CBC through a session key (three commands on the wire) equal
// OpenSSL's, and decrypt back to the plaintext.
void Sm4CbcRoad(Bus& bus) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(bus, &id);
    Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    Bytes plaintext = Pattern(304);

    HANDLE session = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SM4_CBC, &session), SAR_OK);
    BLOCKCIPHERPARAM param{};
    std::copy(iv.begin(), iv.end(), param.IV);
    param.IVLen = 16;
    ASSERT_EQ(SKF_EncryptInit(session, param), SAR_OK);
    Bytes ciphertext(304);
    ULONG size = 304;
    ASSERT_EQ(SKF_EncryptUpdate(session, plaintext.data(), 304, ciphertext.data(), &size), SAR_OK);
    EXPECT_EQ(size, 304u);
    EXPECT_EQ(ciphertext, OpensslSm4(EVP_sm4_cbc(), key, iv, plaintext));
    EXPECT_EQ(CommandsOf(bus, kOpSm4), 3u);  // 128 + 128 + 48

    Bytes decrypted(304);
    size = 304;
    ASSERT_EQ(SKF_DecryptInit(session, param), SAR_OK);
    ASSERT_EQ(SKF_DecryptUpdate(session, ciphertext.data(), 304, decrypted.data(), &size), SAR_OK);
    EXPECT_EQ(decrypted, plaintext);

    ExpectKeyGivenBack(bus, id);
    EXPECT_EQ(SKF_CloseHandle(session), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

// The SM3 digest of 1000 bytes, given in two updates, equals OpenSSL's.
void Sm3DigestRoad(Bus& bus) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(bus, &id);
    Bytes data = Pattern(1000);

    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(device, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hash, data.data(), 600), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hash, data.data() + 600, 400), SAR_OK);
    Bytes digest(32);
    ULONG length = 32;
    ASSERT_EQ(SKF_DigestFinal(hash, digest.data(), &length), SAR_OK);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(digest, OpensslSm3(data));
    EXPECT_EQ(CommandsOf(bus, kOpHashOpen), 1u);
    EXPECT_EQ(CommandsOf(bus, kOpHashUpdate), 7u);  // 600 as 3 x 192 + 24, 400 as 2 x 192 + 16
    EXPECT_EQ(CommandsOf(bus, kOpHashFinal), 1u);

    ExpectKeyGivenBack(bus, id);
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

// An SM2 signature pair made on the key signs the SM3 digest of a message; OpenSSL
// verifies the signature with the public key the key gave out, and refuses it for
// another digest.
void Sm2SigningRoad(Bus& bus) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(bus, &id);
    ASSERT_EQ(AuthenticateWithFactoryKey(device), SAR_OK);
    HAPPLICATION application = nullptr;
    ASSERT_EQ(CreateRoadApplication(device, "SIGN", &application), SAR_OK);
    ULONG retries = 0;
    ASSERT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("user-pin-1"), &retries), SAR_OK);
    HCONTAINER container = nullptr;
    ASSERT_EQ(SKF_CreateContainer(application, const_cast<char*>("Container1"), &container), SAR_OK);
    ECCPUBLICKEYBLOB publicKey;
    ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &publicKey), SAR_OK);
    const auto& signKey = bus.KeyOf(id).State().keySlots[1].signKey;
    EXPECT_EQ(sm2ref::PointOf(publicKey), sm2ref::Concat({signKey.x, signKey.y}));

    Bytes digest = OpensslSm3(Pattern(100));
    ECCSIGNATUREBLOB signature;
    ASSERT_EQ(SKF_ECCSignData(container, digest.data(), 32, &signature), SAR_OK);
    sm2ref::Pkey key = sm2ref::FromRaw(sm2ref::PointOf(publicKey));
    EXPECT_TRUE(sm2ref::VerifyDigest(key.get(), digest, sm2ref::RsOf(signature)));
    digest[0] ^= 1;
    EXPECT_FALSE(sm2ref::VerifyDigest(key.get(), digest, sm2ref::RsOf(signature)));

    ExpectKeyGivenBack(bus, id);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(application), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

// Two threads, each with its own device handle on one key, draw random numbers
// at once: every call succeeds, and the key ends with its HID driver bound and
// its interface free (no exchange released and re-attached under another's claim).
void TwoThreadsShareOneKey(Bus& bus) {
    int id = bus.PlugKey();
    std::string name = bus.Name(id);
    constexpr int kCallsPerThread = 300;
    std::atomic<int> failures{0};
    auto draw = [&] {
        DEVHANDLE device = nullptr;
        if (SKF_ConnectDev(name.data(), &device) != SAR_OK) {
            failures += kCallsPerThread;
            return;
        }
        uint8_t random[16];
        for (int i = 0; i < kCallsPerThread; ++i)
            if (SKF_GenRandom(device, random, sizeof random) != SAR_OK) ++failures;
        SKF_DisConnectDev(device);
    };
    std::thread first(draw), second(draw);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CommandsOf(bus, kOpRandom), 2u * kCallsPerThread);
    ExpectKeyGivenBack(bus, id);
}

// Two applications on one key, each written and read back by its own thread
// through its own handles. Every operation selects its application and then
// sends several chunks; another caller's selection in between would send the
// chunks to the wrong application's file.
void TwoApplicationsFromTwoThreads(Bus& bus) {
    int id = 0;
    DEVHANDLE setup = ConnectNewKey(bus, &id);
    ASSERT_EQ(AuthenticateWithFactoryKey(setup), SAR_OK);
    const char* names[2] = {"APP-A", "APP-B"};
    char file[] = "shared";
    constexpr ULONG kFileSize = 300;  // two chunks each way
    for (const char* appName : names) {
        HAPPLICATION application = nullptr;
        ASSERT_EQ(CreateRoadApplication(setup, appName, &application), SAR_OK);
        ULONG retries = 0;
        ASSERT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("user-pin-1"), &retries), SAR_OK);
        ASSERT_EQ(SKF_CreateFile(application, file, kFileSize, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                  SAR_OK);
        EXPECT_EQ(SKF_CloseApplication(application), SAR_OK);
    }
    EXPECT_EQ(SKF_DisConnectDev(setup), SAR_OK);

    std::string name = bus.Name(id);
    constexpr int kRounds = 40;
    std::atomic<int> failures{0}, wrongBytes{0};
    auto writeAndReadBack = [&](int which) {
        DEVHANDLE device = nullptr;
        HAPPLICATION application = nullptr;
        if (SKF_ConnectDev(name.data(), &device) != SAR_OK ||
            SKF_OpenApplication(device, const_cast<char*>(names[which]), &application) != SAR_OK) {
            failures += kRounds;
            return;
        }
        for (int round = 0; round < kRounds; ++round) {
            Bytes data(kFileSize, static_cast<uint8_t>(which * 0x80 + round));
            Bytes back(kFileSize, 0);
            ULONG length = kFileSize;
            if (SKF_WriteFile(application, file, 0, data.data(), kFileSize) != SAR_OK ||
                SKF_ReadFile(application, file, 0, kFileSize, back.data(), &length) != SAR_OK) {
                ++failures;
                continue;
            }
            for (size_t i = 0; i < kFileSize; ++i) wrongBytes += back[i] != data[i];
        }
        SKF_CloseApplication(application);
        SKF_DisConnectDev(device);
    };
    std::thread first(writeAndReadBack, 0), second(writeAndReadBack, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrongBytes.load(), 0);
    ExpectKeyGivenBack(bus, id);
}

}  // namespace

const std::vector<Scenario>& All() {
    static const std::vector<Scenario> scenarios = {
        {"EnumerationListsOnlyKeys", EnumerationListsOnlyKeys},
        {"DeviceRoad", DeviceRoad},
        {"FaultsGiveTheKeyBack", FaultsGiveTheKeyBack},
        {"UnplugAndReplug", UnplugAndReplug},
        {"ManyExchangesLeakNothing", ManyExchangesLeakNothing},
        {"ApplicationPinAndFileRoad", ApplicationPinAndFileRoad},
        {"Sm4CbcRoad", Sm4CbcRoad},
        {"Sm3DigestRoad", Sm3DigestRoad},
        {"Sm2SigningRoad", Sm2SigningRoad},
        {"TwoThreadsShareOneKey", TwoThreadsShareOneKey},
        {"TwoApplicationsFromTwoThreads", TwoApplicationsFromTwoThreads},
    };
    return scenarios;
}

}  // namespace scenarios
