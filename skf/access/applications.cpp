// Applications: the key's two application slots, opening and selecting an
// application, creating, listing and deleting them.
#include "skf/core/boundary.h"
#include "skf/access/applications.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "skf/core/secrets.h"
#include "skf/core/command.h"
#include "skf/core/size_protocol.h"
#include "skf/core/status.h"

using namespace tolvex::skf;

namespace {

constexpr uint8_t kOpReadApplicationSlot = 213;
constexpr uint8_t kOpCreateApplication = 214;
constexpr uint8_t kOpDeleteApplication = 215;
constexpr uint8_t kOpSelectApplication = 216;

constexpr uint8_t kApplicationSlots = 2;
constexpr uint8_t kUndeletableSlot = 0;
constexpr uint8_t kDeletableSlot = 1;
constexpr int kReadSlotResponseLength = 35;  // status, occupied flag, 32-byte name field
constexpr int kCreateResponseLength = 3;
constexpr DWORD kMinRetryCount = 1;
constexpr DWORD kMaxRetryCount = 6;

bool RetryCountValid(DWORD count) { return count >= kMinRetryCount && count <= kMaxRetryCount; }
bool CreateRightsValid(DWORD rights) { return rights == SECURE_ADM_ACCOUNT || rights == SECURE_USER_ACCOUNT; }

}  // namespace

namespace tolvex::skf {

bool NameFromField(const uint8_t* field, std::string* name) {
    const void* end = std::memchr(field, '\0', kNameFieldSize);
    if (!end) return false;
    name->assign(reinterpret_cast<const char*>(field), static_cast<const uint8_t*>(end) - field);
    return true;
}

ULONG ReadApplicationSlot(DeviceContext* device, uint8_t slot, bool* occupied, std::string* name) {
    CommandFrame frame(kOpReadApplicationSlot);
    frame.Byte(slot);
    uint8_t response[kReadSlotResponseLength];
    ULONG result = Transfer(device, frame, response, sizeof response);
    if (result != SAR_OK) return result;
    *occupied = response[2] != 0;
    if (!*occupied) return SAR_OK;
    return NameFromField(response + 3, name) ? SAR_OK : SAR_FAIL;
}

ULONG FindApplication(DeviceContext* device, const char* name, uint8_t* slot) {
    for (uint8_t candidate = 0; candidate < kApplicationSlots; ++candidate) {
        bool occupied = false;
        std::string slotName;
        ULONG result = ReadApplicationSlot(device, candidate, &occupied, &slotName);
        if (result != SAR_OK) return result;
        if (occupied && slotName == name) {
            *slot = candidate;
            return SAR_OK;
        }
    }
    return SAR_APPLICATION_NOT_EXISTS;
}

ULONG SelectApplication(ApplicationContext* application) noexcept {
    if (!application) return SAR_INVALIDHANDLEERR;
    CommandFrame frame(kOpSelectApplication);
    frame.Byte(application->slot);
    uint8_t response[2];
    return Transfer(DeviceOf(application), frame, response, sizeof response);
}

ULONG SelectApplicationOf(HAPPLICATION handle, ApplicationContext** application) noexcept {
    *application = AsContext<ApplicationContext>(handle);
    if (!*application) return SAR_INVALIDHANDLEERR;
    return SelectApplication(*application);
}

}  // namespace tolvex::skf

extern "C" {

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!szAppName || !phApplication) return SAR_INVALIDPARAMERR;
        *phApplication = nullptr;
        return NoThrow([&]() -> ULONG {
            uint8_t slot = 0;
            ULONG found = FindApplication(device, szAppName, &slot);
            if (found != SAR_OK) return found;
            auto* application = new (std::nothrow) ApplicationContext;
            if (!application) return SAR_MEMORYERR;
            application->device = device;
            application->slot = slot;
            // It matched a slot's name, so it is at most 31 bytes and fits with its NUL.
            std::memcpy(application->name, szAppName, std::strlen(szAppName) + 1);
            ULONG selected = SelectApplication(application);
            if (selected != SAR_OK) {
                application->tag = 0;
                delete application;
                return selected;
            }
            *phApplication = application;
            return SAR_OK;
        });
    });
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = AsContext<ApplicationContext>(hApplication);
        if (!application) return SAR_INVALIDHANDLEERR;
        application->tag = 0;  // a stale copy of the pointer no longer passes the handle test
        delete application;
        return SAR_OK;
    });
}

ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                            LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                            HAPPLICATION* phApplication) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!szAppName || !szAdminPin || !szUserPin || !phApplication) return SAR_INVALIDPARAMERR;
        size_t nameLength = BoundedLength(szAppName, kMaxNameLength);
        size_t adminLength = BoundedLength(szAdminPin, kMaxPinLength);
        size_t userLength = BoundedLength(szUserPin, kMaxPinLength);
        if (!LengthWithin(nameLength, kMaxNameLength) || !LengthWithin(adminLength, kMaxPinLength) ||
            !LengthWithin(userLength, kMaxPinLength) || !RetryCountValid(dwAdminPinRetryCount) ||
            !RetryCountValid(dwUserPinRetryCount) || !CreateRightsValid(dwCreateFileRights))
            return SAR_INVALIDPARAMERR;

        // The rights are checked but not sent: the key decides who creates files.
        SecretFrame frame(kOpCreateApplication);
        frame.Byte(static_cast<uint8_t>(nameLength))
            .Byte(static_cast<uint8_t>(adminLength))
            .Byte(static_cast<uint8_t>(userLength))
            .Byte(static_cast<uint8_t>(dwAdminPinRetryCount))
            .Byte(static_cast<uint8_t>(dwUserPinRetryCount))
            .Bytes(szAppName, nameLength)
            .Bytes(szAdminPin, adminLength)
            .Bytes(szUserPin, userLength);
        uint8_t response[kCreateResponseLength];
        ULONG created = Transfer(device, frame, response, sizeof response);
        if (created != SAR_OK) return created;
        // The key chose the slot; finding the name there also selects the new application.
        return SKF_OpenApplication(hDev, szAppName, phApplication);
    });
}

ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!szAppName) return SAR_INVALIDPARAMERR;
        return NoThrow([&]() -> ULONG {
            uint8_t slot = 0;
            ULONG found = FindApplication(device, szAppName, &slot);
            if (found != SAR_OK) return found;
            if (slot == kUndeletableSlot) return SAR_INVALIDPARAMERR;
            CommandFrame frame(kOpDeleteApplication);
            frame.Byte(kDeletableSlot);
            uint8_t response[2];
            return Transfer(device, frame, response, sizeof response);
        });
    });
}

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!pulSize) return SAR_INVALIDPARAMERR;
        return NoThrow([&]() -> ULONG {
            std::vector<std::string> names;
            for (uint8_t slot = 0; slot < kApplicationSlots; ++slot) {
                bool occupied = false;
                std::string name;
                ULONG result = ReadApplicationSlot(device, slot, &occupied, &name);
                if (result != SAR_OK) return result;
                if (occupied) names.push_back(std::move(name));
            }
            return CopyNames(names, szAppName, pulSize);
        });
    });
}

}  // extern "C"
