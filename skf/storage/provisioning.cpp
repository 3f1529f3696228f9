// Container provisioning: the key generates the SM2 key pairs of a slot, addressed
// by number, without the full key-generation path of the SKF functions.
#include <cstring>

#include "TolvexSKF.h"
#include "skf/core/boundary.h"
#include "skf/core/applications.h"
#include "skf/core/records.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"
#include "skf/core/status.h"
#include "skf/storage/containers.h"

using namespace tolvex::skf;

namespace {

constexpr uint8_t kOpGenerateSm2KeyPair = 184;
constexpr uint8_t kOpGenerateSm2EncryptionKeyPair = 197;
constexpr int kPublicKeyResponseLength = 2 + 2 * kEccCoordinateSize;  // status, x, y

// One generate command for a slot; on success the response holds x then y from byte 2.
ULONG GenerateKeyPair(DeviceContext* device, uint8_t opcode, uint8_t slot, uint8_t* response) {
    CommandFrame frame(opcode);
    frame.Byte(slot);
    return Transfer(device, frame, response, kPublicKeyResponseLength);
}

}  // namespace

extern "C" {

// Returns the raw public key, x then y, 32 bytes each. The function makes no
// container handle; once the key holds the pair, the container exists.
ULONG TolvexSKF_GenerateSm2Container(HAPPLICATION hApplication, BYTE bContainerIndex, BYTE* pbPublicKey) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = AsContext<ApplicationContext>(hApplication);
        if (!application) return SAR_INVALIDHANDLEERR;
        if (!pbPublicKey || bContainerIndex >= kKeySlots) return SAR_INVALIDPARAMERR;
        if (ULONG selected = SelectApplication(application); selected != SAR_OK) return selected;
        uint8_t response[kPublicKeyResponseLength];
        ULONG result = GenerateKeyPair(DeviceOf(application), kOpGenerateSm2KeyPair, bContainerIndex, response);
        if (result != SAR_OK) return result;
        std::memcpy(pbPublicKey, response + 2, 2 * kEccCoordinateSize);
        return SAR_OK;
    });
}

// The key-slot command carries no application, so nothing is selected first.
ULONG TolvexSKF_GenerateSm2EncryptionKeyPair(HCONTAINER hContainer, ECCPUBLICKEYBLOB* pBlob) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!pBlob) return SAR_INVALIDPARAMERR;
        uint8_t response[kPublicKeyResponseLength];
        ULONG result = GenerateKeyPair(DeviceOf(container), kOpGenerateSm2EncryptionKeyPair, container->slot, response);
        if (result != SAR_OK) return result;
        WriteEccPublicKey(pBlob, response + 2, response + 2 + kEccCoordinateSize);
        return SAR_OK;
    });
}

// Not supported; only the arguments are judged, and nothing is read through them.
ULONG TolvexSKF_ImportEccContainerFiles(HAPPLICATION hApplication, BYTE bContainerIndex, const void* pSignFile,
                                        const void* pEncryptFile) noexcept {
    return Boundary([&]() -> ULONG {
        if (!AsContext<ApplicationContext>(hApplication)) return SAR_INVALIDHANDLEERR;
        if (pSignFile && pEncryptFile && bContainerIndex < kKeySlots) return SAR_NOTSUPPORTYETERR;
        return SAR_INVALIDPARAMERR;
    });
}

}  // extern "C"
