// Applications: the key's two application slots, opening and selecting an
// application, creating, listing and deleting them.
#include "skf/core/boundary.h"
#include "skf/core/applications.h"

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

// An entry point tests the handle it is given, checks its arguments, exchanges commands with the
// key and returns a SAR code. Callers point at an application by name: open and delete look the
// name up in the slots first, while create sends its command and then goes through open to find
// what the key made. An open application is a heap ApplicationContext recording device, slot and
// name; open allocates it and close frees it. Listing reads the slots in order and leaves the
// choice of buffer handling to CopyNames.
constexpr uint8_t kOpCreateApplication = 214;
constexpr uint8_t kOpDeleteApplication = 215;

constexpr uint8_t kUndeletableSlot = 0;
constexpr uint8_t kDeletableSlot = 1;
// Two status bytes and one more, which create receives but does not read.
constexpr int kCreateResponseLength = 3;
constexpr DWORD kMinRetryCount = 1;
constexpr DWORD kMaxRetryCount = 6;

// Both ends are included: 1 and 6 pass, 0 and 7 do not. A count that passes also survives the
// later cast to one byte unchanged.
bool RetryCountValid(DWORD count) { return count >= kMinRetryCount && count <= kMaxRetryCount; }
// This is equality, not a mask test, so a value combining both rights is refused.
bool CreateRightsValid(DWORD rights) { return rights == SECURE_ADM_ACCOUNT || rights == SECURE_USER_ACCOUNT; }

}  // namespace

extern "C" {

// The caller gets the context only once the key has selected the slot; after a failed lookup or
// selection the output stays null. Each successful call allocates a new context, even for a name
// that is already open, so each one needs its own SKF_CloseApplication.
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
                // The caller never received this context, so nobody else could free it.
                application->tag = 0;
                delete application;
                return selected;
            }
            *phApplication = application;
            return SAR_OK;
        });
    });
}

// Nothing is sent to the key here; closing only releases the library's context.
ULONG SKF_CloseApplication(HAPPLICATION hApplication) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = AsContext<ApplicationContext>(hApplication);
        if (!application) return SAR_INVALIDHANDLEERR;
        application->tag = 0;  // a stale copy of the pointer no longer passes the handle test
        delete application;
        return SAR_OK;
    });
}

// The final step is a full open, so its error can be returned although the key has already created
// the application. That call enters Boundary again from inside this one, so Boundary has to allow
// nesting.
ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                            LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                            HAPPLICATION* phApplication) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!szAppName || !szAdminPin || !szUserPin || !phApplication) return SAR_INVALIDPARAMERR;
        // Each length travels in a single byte of the frame, so a limit raised above 255 would no
        // longer fit.
        size_t nameLength = BoundedLength(szAppName, kMaxNameLength);
        size_t adminLength = BoundedLength(szAdminPin, kMaxPinLength);
        size_t userLength = BoundedLength(szUserPin, kMaxPinLength);
        if (!LengthWithin(nameLength, kMaxNameLength) || !LengthWithin(adminLength, kMaxPinLength) ||
            !LengthWithin(userLength, kMaxPinLength) || !RetryCountValid(dwAdminPinRetryCount) ||
            !RetryCountValid(dwUserPinRetryCount) || !CreateRightsValid(dwCreateFileRights))
            return SAR_INVALIDPARAMERR;

        // The rights are checked but not sent: the key decides who creates files.
        SecretFrame frame(kOpCreateApplication);
        // Five single bytes come first, then the texts without their NULs, so the lengths alone
        // tell where each text ends. A 4-byte name, PINs of 8 and 6 bytes and two counts of 6 give
        // 4, 8, 6, 6, 6 and then 18 bytes of text.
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

// Contexts already open on the application are not touched; their holders still have to close
// them.
ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!szAppName) return SAR_INVALIDPARAMERR;
        return NoThrow([&]() -> ULONG {
            uint8_t slot = 0;
            ULONG found = FindApplication(device, szAppName, &slot);
            if (found != SAR_OK) return found;
            // The lookup only decides whether to go on. Of the two slots just slot 1 gets past
            // this test, which is why the frame can carry the constant.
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
            // Names are gathered in slot order, and an empty slot adds nothing, so with only slot
            // 1 occupied the list has one entry.
            for (uint8_t slot = 0; slot < kApplicationSlots; ++slot) {
                bool occupied = false;
                std::string name;
                ULONG result = ReadApplicationSlot(device, slot, &occupied, &name);
                // One unreadable slot ends the call before CopyNames, so the caller is not given a
                // partial list.
                if (result != SAR_OK) return result;
                if (occupied) names.push_back(std::move(name));
            }
            return CopyNames(names, szAppName, pulSize);
        });
    });
}

}  // extern "C"
