// Device primitives of the macOS build: the identity reads on the raw exchange
// (their answers carry no status word), the key-slot commands as a raw exchange
// followed by the status extraction, and no chip-ID read: the keys offer none
// through this back-end.
#include "TolvexSKF.h"
#include "channel/frame.h"
#include "channel/macos/hid_channel.h"

using namespace tolvex::channel;

namespace {

constexpr unsigned char kOpGetId = 2;
constexpr unsigned char kOpIdVersion = 140;
constexpr unsigned char kOpDeleteKey = 172;
constexpr unsigned char kOpKeyExists = 174;

int KeySlotCommand(const char* name, unsigned char opcode, unsigned char slot, unsigned char* response,
                   int responseLength) {
    unsigned char frame[4] = {0, opcode, slot, 0};
    int result = RawFeature(name, frame, 3, response, responseLength);
    return result != 0 ? result : DeviceStatus(response);
}

}  // namespace

int Tolvex::GetID(unsigned int* word1, unsigned int* word2, char* name) noexcept {
    if (!word1 || !word2 || !name) return kBadArgument;
    unsigned char frame[2] = {0, kOpGetId};
    unsigned char response[8] = {};
    int result = RawFeature(name, frame, 1, response, sizeof response);
    if (result != 0) return result;
    *word1 = BigEndian32(response);
    *word2 = BigEndian32(response + 4);
    return 0;
}

// The answer is a one-byte status and the version; the version is handed out
// even with a non-zero status, which comes back as status - 256 (-255 to -1).
int Tolvex::NT_GetIDVersion(int* version, char* name) noexcept {
    if (!version || !name) return kBadArgument;
    unsigned char frame[2] = {0, kOpIdVersion};
    unsigned char response[2] = {0, 0};
    int result = RawFeature(name, frame, 1, response, sizeof response);
    if (result != 0) return result;
    *version = response[1];
    return response[0] == 0 ? 0 : response[0] - 256;
}

int Tolvex::GetChipID(char*, char*) noexcept { return kNotSupported; }

int Tolvex::IsKeyExist(const char* name, unsigned char slot, unsigned char* occupied) noexcept {
    if (!name || !occupied) return kBadArgument;
    unsigned char response[3] = {};
    int result = KeySlotCommand(name, kOpKeyExists, slot, response, sizeof response);
    if (result == 0) *occupied = response[2];
    return result;
}

int Tolvex::DelKey(const char* name, unsigned char slot) noexcept {
    if (!name) return kBadArgument;
    unsigned char response[2] = {};
    return KeySlotCommand(name, kOpDeleteKey, slot, response, sizeof response);
}
