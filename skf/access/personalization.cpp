// Personalization of a key before it is handed out: one command carrying a
// 16-byte block, six texts, a word and a byte, and a status record read back.
// The library lays the fields out and passes the key's answer through unread.
#include <cstring>

#include "skf/core/boundary.h"
#include "skf/core/applications.h"
#include "skf/core/secrets.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"

using namespace tolvex::skf;

namespace {

constexpr uint8_t kOpPersonalizationStatus = 217;
constexpr uint8_t kOpPersonalize = 218;

constexpr size_t kBlockSize = 16;
constexpr size_t kTextCount = 6;
constexpr size_t kTextLimits[kTextCount] = {31, 31, 15, 31, 15, 15};
constexpr int kStatusResponseLength = 88;  // status, status byte, 80 data bytes, word, byte
constexpr size_t kStatusDataSize = 80;

}  // namespace

extern "C" {

ULONG TolvexSKF_PersonalizeDevice(DEVHANDLE hDev, const BYTE* pbBlock, LPSTR szText1, LPSTR szText2, LPSTR szText3,
                                  LPSTR szText4, LPSTR szText5, LPSTR szText6, ULONG ulWord, BYTE bByte) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        const char* texts[kTextCount] = {szText1, szText2, szText3, szText4, szText5, szText6};
        if (!pbBlock) return SAR_INVALIDPARAMERR;
        for (const char* text : texts)
            if (!text) return SAR_INVALIDPARAMERR;
        size_t lengths[kTextCount];
        for (size_t i = 0; i < kTextCount; ++i) {
            lengths[i] = BoundedLength(texts[i], kTextLimits[i]);
            if (!LengthWithin(lengths[i], kTextLimits[i])) return SAR_INVALIDPARAMERR;
        }

        // The block's meaning is the key's; it may be a secret, so the frame is wiped.
        SecretFrame frame(kOpPersonalize);
        for (size_t length : lengths) frame.Byte(static_cast<uint8_t>(length));
        frame.Byte(bByte).Bytes(pbBlock, kBlockSize).Le32(ulWord);
        for (size_t i = 0; i < kTextCount; ++i) frame.Bytes(texts[i], lengths[i]);
        uint8_t response[2];
        return Transfer(device, frame, response, sizeof response);
    });
}

ULONG TolvexSKF_GetPersonalizationStatus(DEVHANDLE hDev, PERSONALIZATIONSTATUS* pStatus) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!pStatus) return SAR_INVALIDPARAMERR;
        CommandFrame frame(kOpPersonalizationStatus);
        uint8_t response[kStatusResponseLength];
        ULONG result = Transfer(device, frame, response, sizeof response);
        if (result != SAR_OK) return result;
        std::memset(pStatus, 0, sizeof *pStatus);
        pStatus->Personalized = response[2] != 0 ? 1 : 0;
        std::memcpy(pStatus->Data, response + 3, kStatusDataSize);
        pStatus->Word = Le32At(response + 3 + kStatusDataSize);
        pStatus->Byte = response[3 + kStatusDataSize + 4];
        return SAR_OK;
    });
}

}  // extern "C"
