// The virtual key's command handlers under any command report: each report, for
// any opcode, gets a whole answer report whose status is one the key knows, never
// a crash; and what the commands leave behind still saves and loads as it was.
//
// Input: reports one after another, each a length byte (the report is that many
// bytes plus one, 1 to 256, cut short at the end of the input) and its bytes, run
// on a copy of the fixture key (fuzz/key_fixture.h). RSA-2048 generation (222) is
// passed over: it takes seconds under the sanitizers, and the fixture runs it once.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "key_fixture.h"

namespace {

constexpr uint8_t kOpGenerateRsa = 222;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_vkey_commands: %s\n", what);
    std::abort();
}

// The identity reads answer data without a status word (140 starts with one status byte).
bool AnswersRaw(uint8_t opcode) { return opcode == 1 || opcode == 2 || opcode == 83 || opcode == 140; }

bool KnownStatus(int16_t status) {
    static const std::set<int16_t> known = {
        vkey::kOk,          vkey::kInternalError, vkey::kUnsupported,      vkey::kMalformed,
        vkey::kBadParameter, vkey::kWrongPin,     vkey::kPinLocked,        vkey::kNotLoggedIn,
        vkey::kNotFound,    vkey::kAlreadyExists, vkey::kNoRoom,           vkey::kNotAuthenticated,
        vkey::kOutOfRange,  vkey::kVerifyFailed,  vkey::kUnknownSession};
    return known.count(status) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkey::Key key = fuzzfixture::FixtureKey();
    for (size_t position = 0; position < size;) {
        size_t wanted = data[position] + 1u;
        ++position;
        size_t length = std::min(wanted, size - position);
        if (length == 0) break;
        // A report of its own, so that a read past its end is a heap overflow, not the next report.
        vkey::Bytes report(data + position, data + position + length);
        position += length;
        if (report[0] == kOpGenerateRsa) continue;
        vkey::Bytes answer = key.Execute(report.data(), report.size());
        Require(answer.size() == vkey::kAnswerSize, "an answer report of another size");
        if (!AnswersRaw(report[0]))
            Require(KnownStatus(static_cast<int16_t>(answer[0] | answer[1] << 8)), "a status outside the key's vocabulary");
    }
    vkey::json saved = key.ToJson();
    try {
        Require(vkey::Key::FromJson(saved).ToJson() == saved, "the state did not load back as it was saved");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz_vkey_commands: the loader refuses the saved state: %s\n", error.what());
        std::abort();
    }
    return 0;
}
