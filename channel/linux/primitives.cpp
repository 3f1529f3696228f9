// Device primitives of the Linux build: identity reads straight on the raw
// exchange (their answers carry no status word) and the key-slot commands.
#include <cstring>

#include "TolvexSKF.h"
#include "channel/frame.h"
#include "channel/linux/usb_channel.h"

using namespace tolvex::channel;

namespace {

constexpr unsigned char kOpIdVersion = 1;
constexpr unsigned char kOpGetId = 2;
constexpr unsigned char kOpChipId = 83;
constexpr unsigned char kOpDeleteKey = 172;
constexpr unsigned char kOpKeyExists = 174;
constexpr unsigned char kChipIdLength = 32;  // hex characters the key promises

// The length 3 counts the opcode, the slot and the closing zero; the leading byte of the frame is
// passed but not counted.
int KeySlotCommand(const char* name, unsigned char opcode, unsigned char slot, unsigned char* response,
                   int responseLength) {
    unsigned char frame[4] = {0, opcode, slot, 0};
    return Tolvex().SkfTransfer(frame, 3, response, responseLength, const_cast<char*>(name));
}

}  // namespace

// Both words are written only after a successful exchange, so a failure leaves the caller's values
// as they were. Each is read most significant byte first: 00 00 01 02 gives 258.
int Tolvex::GetID(unsigned int* word1, unsigned int* word2, char* name) noexcept {
    if (!word1 || !word2 || !name) return kBadArgument;
    unsigned char frame[2] = {0, kOpGetId};
    unsigned char response[8] = {};
    int result = Feature(name, frame, 1, response, sizeof response, kIdReportLength);
    if (result != 0) return result;
    *word1 = BigEndian32(response);
    *word2 = BigEndian32(response + 4);
    return 0;
}

// The answer is a single byte, so the version lies between 0 and 255; it is stored only on result
// 0.
int Tolvex::NT_GetIDVersion(int* version, char* name) noexcept {
    if (!version || !name) return kBadArgument;
    unsigned char frame[2] = {0, kOpIdVersion};
    unsigned char response[1] = {0};
    int result = Feature(name, frame, 1, response, sizeof response, kIdReportLength);
    if (result == 0) *version = response[0];
    return result;
}

// The caller's buffer must hold 33 characters: 32 hex digits and the NUL.
int Tolvex::GetChipID(char* chipId, char* name) noexcept {
    if (!chipId || !name) return kBadArgument;
    unsigned char frame[2] = {0, kOpChipId};
    // One length byte, then the 16 raw ID bytes.
    unsigned char response[17] = {};
    int result = Feature(name, frame, 1, response, sizeof response, kReportLength);
    if (result != 0) return result;
    // The length byte counts hex characters, not raw bytes, hence 32 for 16 bytes. Any other value
    // is refused before chipId is touched.
    if (response[0] != kChipIdLength) return kMalformedChipId;
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        // High nibble first: 0xA7 in response[1] becomes 'A' in chipId[0] and '7' in chipId[1].
        chipId[2 * i] = kHex[response[1 + i] >> 4];
        chipId[2 * i + 1] = kHex[response[1 + i] & 0x0F];
    }
    chipId[32] = '\0';
    return 0;
}

int Tolvex::IsKeyExist(const char* name, unsigned char slot, unsigned char* occupied) noexcept {
    if (!name || !occupied) return kBadArgument;
    unsigned char response[3] = {};
    int result = KeySlotCommand(name, kOpKeyExists, slot, response, sizeof response);
    // Bytes 0 and 1 hold the device status, so the slot's answer is byte 2, passed on unchanged.
    if (result == 0) *occupied = response[2];
    return result;
}

int Tolvex::DelKey(const char* name, unsigned char slot) noexcept {
    if (!name) return kBadArgument;
    // Room for the two status bytes alone, as a deletion returns no data to the caller.
    unsigned char response[2] = {};
    return KeySlotCommand(name, kOpDeleteKey, slot, response, sizeof response);
}
