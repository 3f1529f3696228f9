// The virtual key's state loader under any state file: text that is not a key's
// state is refused with an exception, never a crash; a state that loads saves
// back unchanged and then serves commands that reach every part of it (slots,
// files, PINs, key pairs, certificates, outputs, hash sessions, the agreement)
// with a whole answer report each, never a crash.
//
// Input: the text of one key's state (the "key" object of a state file).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "key_fixture.h"

namespace {

using fuzzfixture::Frame;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_vkey_state: %s\n", what);
    std::abort();
}

Frame WithBytes(Frame frame, size_t count, uint8_t value) {
    frame.insert(frame.end(), count, value);
    return frame;
}

// Commands whose handlers read what the loader filled in. PIN checks are left out:
// they only compare digests, and their key stretching would slow every input.
std::vector<Frame> Script() {
    std::vector<Frame> script = {{1}, {2}, {83}, {217}, {182, 8}, WithBytes({208}, 16, 0)};
    for (uint8_t slot = 0; slot < 3; ++slot) {
        script.push_back({213, slot});
        script.push_back({216, slot});
        script.push_back({187, 0});
        script.push_back({187, 1});
        for (uint8_t file = 0; file < 9; ++file) script.push_back({203, file});
        script.push_back({205, 4, 'o', 'p', 'e', 'n', 0, 0, 0, 0, 16});
        script.push_back({204, 4, 'm', 'i', 'n', 'e'});
        script.push_back({174, slot, 0});
        script.push_back({199, slot, 1, 0, 0, 0});
        script.push_back({199, slot, 0, 0, 0, 128});
        script.push_back({200, slot, 1});
        script.push_back({200, slot, 0});
        script.push_back({179, slot, 0, 0, 0, 0, 64, 0, 0, 0});
        script.push_back(WithBytes({180, slot, 32}, 32, 0x11));
        script.push_back(WithBytes({178, slot, 0, 0, 128}, 128, 0x22));
        script.push_back(WithBytes({178, slot, 128, 0, 128}, 128, 0x33));
        script.push_back({219, slot, 4, 'a', 'b', 'c', 'd'});
    }
    for (uint8_t session = 0; session < 4; ++session) {
        script.push_back(WithBytes({194, session, 40, 0}, 40, 0x44));
        script.push_back({195, session});
    }
    script.push_back({193});
    // The initiator's key from the loaded agreement, against an all-zero responder.
    script.push_back(WithBytes({221, 4}, 4 + 4 * 32, 0));
    return script;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<Frame> script = Script();
    vkey::json text = vkey::json::parse(data, data + size, nullptr, false);
    if (text.is_discarded()) return 0;
    std::optional<vkey::Key> key;
    try {
        key.emplace(vkey::Key::FromJson(text));
    } catch (const std::exception&) {
        return 0;  // refused, as a state file the key cannot hold must be
    }
    vkey::json saved = key->ToJson();
    try {
        Require(vkey::Key::FromJson(saved).ToJson() == saved, "a loaded state did not save back unchanged");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz_vkey_state: the loader refuses what it loaded and saved: %s\n", error.what());
        std::abort();
    }
    for (const Frame& frame : script) {
        vkey::Bytes answer = key->Execute(frame.data(), frame.size());
        Require(answer.size() == vkey::kAnswerSize, "an answer report of another size");
    }
    return 0;
}
