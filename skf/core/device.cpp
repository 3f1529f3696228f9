// Device-level SKF functions: enumeration, connection, DEVINFO, label, the
// device-event wait, lock stubs, raw pass-through and the two identity queries.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "TolvexSKF.h"
#include "channel/backend.h"
#include "channel/channel.h"
#include "channel/frame.h"
#include "skf/core/boundary.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"
#include "skf/core/size_protocol.h"
#include "skf/core/secrets.h"
#include "skf/core/status.h"

using namespace tolvex::skf;
namespace channel = tolvex::channel;
using tolvex::channel::kNameBufferSize;

// The only state the library shares between threads: set by a cancellation,
// reset when a wait starts, read by every polling wait.
std::atomic<int32_t> gCancelDeviceWait{0};

namespace {

constexpr int kMaxListedKeys = 64;
constexpr unsigned char kOpSetLabel = 192;
constexpr size_t kMaxLabelLength = 31;
constexpr ULONG kSerialBufferSize = 33;  // 32 hex characters and the NUL
constexpr long kWaitPollNanoseconds = 100000000;

void SleepOnePollInterval() {
    timespec remaining{0, kWaitPollNanoseconds};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void CopyText(char* field, const char* text) { std::memcpy(field, text, std::strlen(text)); }

}  // namespace

extern "C" {

ULONG SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) noexcept {
    return Boundary([&]() -> ULONG {
        if (!pulSize) return SAR_INVALIDPARAMERR;
        return NoThrow([&] {
            std::vector<std::string> names;
            for (int index = 0; index < kMaxListedKeys; ++index) {
                char name[kNameBufferSize] = {};
                if (channel::NameOfKey(index, name) != 0) break;
                if (name[0]) names.emplace_back(name);
            }
            return CopyNames(names, szNameList, pulSize);
        });
    });
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) noexcept {
    return Boundary([&]() -> ULONG {
        if (!szName || !szName[0] || !phDev) return SAR_INVALIDPARAMERR;
        *phDev = nullptr;
        unsigned int word1 = 0, word2 = 0;
        int probe = channel::GetId(&word1, &word2, szName);
        if (probe != 0) return MapError(probe);
        // A name that answered the probe matched an attached key's name, so it fits.
        if (std::strlen(szName) >= sizeof(DeviceContext::name)) return SAR_INVALIDPARAMERR;
        auto* device = new (std::nothrow) DeviceContext;
        if (!device) return SAR_MEMORYERR;
        std::strcpy(device->name, szName);
        *phDev = device;
        return SAR_OK;
    });
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        device->tag = 0;  // a stale copy of the pointer no longer passes the handle test
        delete device;
        return SAR_OK;
    });
}

ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) noexcept {
    return Boundary([&]() -> ULONG {
        if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
        unsigned int word1 = 0, word2 = 0;
        *pulDevState = channel::GetId(&word1, &word2, szDevName) == 0 ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
        return SAR_OK;
    });
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!pDevInfo) return SAR_INVALIDPARAMERR;
        std::memset(pDevInfo, 0, sizeof *pDevInfo);
        pDevInfo->Version = {1, 0};
        CopyText(pDevInfo->Manufacturer, "Tolvex");
        CopyText(pDevInfo->Issuer, "Tolvex");
        CopyText(pDevInfo->Label, "Tolvex SKF Device");
        pDevInfo->MaxECCBufferSize = 128;
        pDevInfo->MaxBufferSize = 255;
        char serial[kSerialBufferSize] = {};
        int result = channel::GetChipId(serial, device->name);
        if (result != 0) return MapError(result);
        std::memcpy(pDevInfo->SerialNumber, serial, 32);
        return SAR_OK;
    });
}

ULONG TolvexSKF_GetDevSerialNumber(DEVHANDLE hDev, CHAR* szSerial, ULONG* pulLen) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!pulLen) return SAR_INVALIDPARAMERR;
        if (ULONG answer = SAR_OK; !HasRoom(kSerialBufferSize, szSerial, pulLen, answer)) return answer;
        char serial[kSerialBufferSize] = {};
        int result = channel::GetChipId(serial, device->name);
        if (result != 0) {
            szSerial[0] = '\0';
            return MapError(result);
        }
        std::memcpy(szSerial, serial, kSerialBufferSize);
        *pulLen = kSerialBufferSize;
        Wipe(serial, sizeof serial);
        return SAR_OK;
    });
}

ULONG TolvexSKF_GetIDVersion(DEVHANDLE hDev, ULONG* pulVersion) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!pulVersion) return SAR_INVALIDPARAMERR;
        int version = 0;
        int result = channel::GetIdVersion(&version, device->name);
        if (result != 0) {
            *pulVersion = 0;
            return MapError(result);
        }
        *pulVersion = static_cast<ULONG>(version);
        return SAR_OK;
    });
}

ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!szLabel) return SAR_INVALIDPARAMERR;
        size_t length = std::strlen(szLabel);
        if (length > kMaxLabelLength) return SAR_INVALIDPARAMERR;
        CommandFrame frame(kOpSetLabel);
        frame.Byte(static_cast<uint8_t>(length)).Bytes(szLabel, length);
        uint8_t response[2];
        return Transfer(device, frame, response, sizeof response);
    });
}

ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) noexcept {
    return Boundary([&]() -> ULONG {
        if (!pulDevNameLen || !pulEvent) return SAR_INVALIDPARAMERR;
        gCancelDeviceWait.exchange(0);  // a cancellation from before this wait is forgotten
        if (gCancelDeviceWait.load() != 0) return SAR_FAIL;
        char name[kNameBufferSize];
        for (;;) {
            std::memset(name, 0, sizeof name);
            if (channel::NameOfKey(0, name) == 0 && name[0]) break;
            SleepOnePollInterval();
            if (gCancelDeviceWait.load() != 0) return SAR_FAIL;
        }
        ULONG needed = static_cast<ULONG>(std::strlen(name)) + 2;  // the name, its NUL and the list's final NUL
        if (ULONG answer = SAR_OK; !HasRoom(needed, szDevName, pulDevNameLen, answer)) return answer;
        std::memcpy(szDevName, name, needed - 1);
        szDevName[needed - 1] = '\0';
        *pulDevNameLen = needed;
        *pulEvent = TOLVEX_DEV_EVENT_INSERTED;
        return SAR_OK;
    });
}

ULONG SKF_CancelWaitForDevEvent(void) noexcept {
    return Boundary([&]() -> ULONG {
        gCancelDeviceWait.exchange(1);
        return SAR_OK;
    });
}

ULONG SKF_LockDev(DEVHANDLE hDev, ULONG) noexcept {
    return Boundary([&]() -> ULONG {
        return AsContext<DeviceContext>(hDev) ? SAR_OK : SAR_INVALIDHANDLEERR;
    });
}

ULONG SKF_UnlockDev(DEVHANDLE hDev) noexcept {
    return Boundary([&]() -> ULONG {
        return AsContext<DeviceContext>(hDev) ? SAR_OK : SAR_INVALIDHANDLEERR;
    });
}

ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!pbCommand || ulCommandLen == 0 || !pbData || !pulDataLen) return SAR_INVALIDPARAMERR;
        if (ulCommandLen > static_cast<ULONG>(tolvex::channel::kMaxRequestLength)) return SAR_INDATALENERR;
        // The caller's command may carry a PIN or key bytes.
        channel::CleansedBuffer<1 + channel::kMaxRequestLength> frame;
        std::memcpy(frame.bytes + 1, pbCommand, ulCommandLen);
        int result = channel::Transfer(device->name, frame.bytes, static_cast<int>(ulCommandLen), pbData,
                                       static_cast<int>(*pulDataLen));
        return MapError(result);
    });
}

}  // extern "C"
