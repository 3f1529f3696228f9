// A virtual key with something in every drawer, made once per fuzzer process and
// copied for every input: an application with both PINs and the user logged in,
// device authentication passed, two files, SM2 signature and encryption pairs in
// slot 0, an RSA pair in slot 1, a certificate, and an open hash session. Every
// input then starts from the same state, so a crash replays from its input alone,
// and the fuzzer spends its time past the login checks instead of in front of them.
#ifndef TOLVEX_FUZZ_KEY_FIXTURE_H
#define TOLVEX_FUZZ_KEY_FIXTURE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "vkey/key.h"

namespace fuzzfixture {

constexpr char kAppName[] = "APP";
constexpr char kAdminPin[] = "admin123";
constexpr char kUserPin[] = "user1234";
constexpr char kOpenFile[] = "open";      // anyone reads and writes it
constexpr char kUserFile[] = "mine";      // the user reads and writes it
constexpr uint32_t kFileSize = 300;
constexpr uint32_t kRightAnyone = 0xFF;
constexpr uint32_t kRightUser = 0x10;

using Frame = std::vector<uint8_t>;

inline void Put32le(Frame& frame, uint32_t v) {
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void PutText(Frame& frame, const char* text) {
    for (const char* p = text; *p; ++p) frame.push_back(static_cast<uint8_t>(*p));
}

// Runs one command that must succeed; a fixture that does not build is a broken harness.
inline vkey::Bytes Must(vkey::Key& key, const Frame& frame) {
    vkey::Bytes answer = key.Execute(frame.data(), frame.size());
    if (answer.size() < 2 || answer[0] != 0 || answer[1] != 0) {
        std::fprintf(stderr, "fuzz fixture: opcode %u answered %02x%02x\n", frame[0], answer[1], answer[0]);
        std::abort();
    }
    return answer;
}

inline Frame CreateFileFrame(const char* name, uint32_t rights) {
    Frame frame = {201, static_cast<uint8_t>(std::string(name).size())};
    PutText(frame, name);
    Put32le(frame, kFileSize);
    Put32le(frame, rights);
    Put32le(frame, rights);
    return frame;
}

inline Frame WriteFileFrame(const char* name, uint8_t fill) {
    Frame frame = {206, static_cast<uint8_t>(std::string(name).size())};
    PutText(frame, name);
    Put32le(frame, 0);
    frame.push_back(64);
    frame.insert(frame.end(), 64, fill);
    return frame;
}

// A DER SEQUENCE the key stores as the signature certificate of slot 0 (the key
// keeps bytes; it does not parse them).
inline Frame CertificateFrame() {
    const uint8_t certificate[] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
    Frame frame = {198, 0, 1, sizeof certificate, 0, 0, 0, sizeof certificate};
    frame.insert(frame.end(), certificate, certificate + sizeof certificate);
    return frame;
}

inline vkey::Key BuildKey() {
    vkey::Key key;
    key.State().deviceAuthenticated = true;
    Frame create = {214, sizeof kAppName - 1, sizeof kAdminPin - 1, sizeof kUserPin - 1, 6, 6};
    PutText(create, kAppName);
    PutText(create, kAdminPin);
    PutText(create, kUserPin);
    Must(key, create);
    Must(key, {216, 0});
    Frame verify = {181, 1, sizeof kUserPin - 1};
    PutText(verify, kUserPin);
    Must(key, verify);
    Must(key, CreateFileFrame(kOpenFile, kRightAnyone));
    Must(key, CreateFileFrame(kUserFile, kRightUser));
    Must(key, WriteFileFrame(kOpenFile, 0x5A));
    Must(key, WriteFileFrame(kUserFile, 0xA5));
    Must(key, {184, 0});
    Must(key, {197, 0});
    Must(key, {222, 1});
    Must(key, CertificateFrame());
    Must(key, {193});
    return key;
}

// The fixture, built on first use.
inline const vkey::Key& FixtureKey() {
    static const vkey::Key key = BuildKey();
    return key;
}

}  // namespace fuzzfixture

#endif
