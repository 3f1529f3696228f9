// The channel's operations over the raw exchange: the bounds checks and status
// extraction of a command, the identity reads (whose answers carry no status
// word) and the key-slot commands. Where the two back-ends' keys answer
// differently (the ID-version read, the chip ID), kIoKitBackend says which.
#include "channel/channel.h"

#include "channel/backend.h"
#include "channel/frame.h"

namespace tolvex::channel {
namespace {

constexpr unsigned char kOpIdVersion = kIoKitBackend ? 140 : 1;
constexpr unsigned char kOpGetId = 2;
constexpr unsigned char kOpChipId = 83;
constexpr unsigned char kOpDeleteKey = 172;
constexpr unsigned char kOpKeyExists = 174;
constexpr unsigned char kChipIdLength = 32;  // hex characters the key promises

int KeySlotCommand(const char* name, unsigned char opcode, uint8_t slot, unsigned char* response,
                   int responseLength) {
    const unsigned char frame[4] = {0, opcode, slot, 0};
    return Transfer(name, frame, 3, response, responseLength);
}

}  // namespace

int Transfer(const char* name, const unsigned char* request, int requestLength, unsigned char* response,
             int responseLength) noexcept {
    if (!request || !response || !name) return kBadTransferArgument;
    if (requestLength < 0 || requestLength > kMaxRequestLength) return kBadTransferArgument;
    if (responseLength < kMinResponseLength || responseLength > kMaxResponseLength) return kBadTransferArgument;
    int result = RawExchange(name, request, requestLength, response, responseLength, kReportLength);
    return result != 0 ? result : DeviceStatus(response);
}

int GetId(unsigned int* word1, unsigned int* word2, const char* name) noexcept {
    if (!word1 || !word2 || !name) return kBadArgument;
    const unsigned char frame[2] = {0, kOpGetId};
    unsigned char response[8] = {};
    int result = RawExchange(name, frame, 1, response, sizeof response, kIdReportLength);
    if (result != 0) return result;
    *word1 = BigEndian32(response);
    *word2 = BigEndian32(response + 4);
    return 0;
}

int GetIdVersion(int* version, const char* name) noexcept {
    if (!version || !name) return kBadArgument;
    const unsigned char frame[2] = {0, kOpIdVersion};
    if constexpr (kIoKitBackend) {
        // A one-byte status, then the version; the version is handed out even
        // with a non-zero status, which comes back as status - 256 (-255 to -1).
        unsigned char response[2] = {0, 0};
        int result = RawExchange(name, frame, 1, response, sizeof response, kIdReportLength);
        if (result != 0) return result;
        *version = response[1];
        return response[0] == 0 ? 0 : response[0] - 256;
    } else {
        unsigned char response[1] = {0};
        int result = RawExchange(name, frame, 1, response, sizeof response, kIdReportLength);
        if (result == 0) *version = response[0];
        return result;
    }
}

int GetChipId(char* chipId, const char* name) noexcept {
    if constexpr (kIoKitBackend) {
        // The keys offer no chip-ID read through the IOKit back-end.
        (void)chipId;
        (void)name;
        return kNotSupported;
    } else {
        if (!chipId || !name) return kBadArgument;
        const unsigned char frame[2] = {0, kOpChipId};
        unsigned char response[17] = {};
        int result = RawExchange(name, frame, 1, response, sizeof response, kReportLength);
        if (result != 0) return result;
        if (response[0] != kChipIdLength) return kMalformedChipId;
        static const char kHex[] = "0123456789ABCDEF";
        for (int i = 0; i < 16; ++i) {
            chipId[2 * i] = kHex[response[1 + i] >> 4];
            chipId[2 * i + 1] = kHex[response[1 + i] & 0x0F];
        }
        chipId[32] = '\0';
        return 0;
    }
}

int IsKeyExist(const char* name, uint8_t slot, uint8_t* occupied) noexcept {
    if (!name || !occupied) return kBadArgument;
    unsigned char response[3] = {};
    int result = KeySlotCommand(name, kOpKeyExists, slot, response, sizeof response);
    if (result == 0) *occupied = response[2];
    return result;
}

int DeleteKey(const char* name, uint8_t slot) noexcept {
    if (!name) return kBadArgument;
    unsigned char response[2] = {};
    return KeySlotCommand(name, kOpDeleteKey, slot, response, sizeof response);
}

}  // namespace tolvex::channel
