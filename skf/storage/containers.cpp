// Containers: the three key slots of the key, named Container0 to Container2.
// The library keeps no list; it asks the key slot by slot whether a key is there.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "TolvexSKF.h"
#include "skf/core/boundary.h"
#include "skf/core/applications.h"
#include "channel/channel.h"
#include "skf/core/handles.h"
#include "skf/core/size_protocol.h"
#include "skf/core/status.h"
#include "skf/storage/containers.h"

using namespace tolvex::skf;

namespace {

constexpr char kNamePrefix[] = "Container";
constexpr size_t kNameBufferSize = 32;

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "Container" and one unsigned decimal number with nothing after it, read the way
// an unsigned conversion reads it: white space, a sign and leading zeros may come
// before the digits, and a minus sign negates modulo the type, so "-1" is huge.
// The number is judged whole, never cut to 32 bits, so no long digit string can
// wrap round to a slot number.
bool ParseContainerName(const char* name, uint8_t* slot) {
    constexpr size_t kPrefixLength = sizeof kNamePrefix - 1;
    if (std::strncmp(name, kNamePrefix, kPrefixLength) != 0) return false;
    const char* p = name + kPrefixLength;
    while (IsBlank(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!IsDigit(*p)) return false;
    unsigned magnitude = 0;
    for (; IsDigit(*p); ++p)
        if (magnitude < kKeySlots) magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');  // past 2 it only grows
    if (*p != '\0') return false;
    if (magnitude >= kKeySlots || (negative && magnitude != 0)) return false;
    *slot = static_cast<uint8_t>(magnitude);
    return true;
}

std::string ContainerName(uint8_t slot) {
    char name[kNameBufferSize];
    std::snprintf(name, sizeof name, "%s%u", kNamePrefix, static_cast<unsigned>(slot));
    return name;
}

// Whether the key holds a key in the slot, asked of the application's key.
ULONG QuerySlot(ApplicationContext* application, uint8_t slot, bool* occupied) {
    unsigned char answer = 0;
    int result = tolvex::channel::IsKeyExist(DeviceOf(application)->name, slot, &answer);
    if (result != 0) return MapError(result);
    *occupied = answer != 0;
    return SAR_OK;
}

enum class SlotMustBe { Free, Occupied };

// Create and Open differ only in the state the slot must be in.
ULONG MakeContainerHandle(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer,
                          SlotMustBe expected) {
    ApplicationContext* application = AsContext<ApplicationContext>(hApplication);
    if (!application) return SAR_INVALIDHANDLEERR;
    if (ULONG selected = SelectApplication(application); selected != SAR_OK) return selected;
    if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
    *phContainer = nullptr;
    uint8_t slot = 0;
    if (!ParseContainerName(szContainerName, &slot)) return SAR_OBJERR;
    bool occupied = false;
    if (ULONG queried = QuerySlot(application, slot, &occupied); queried != SAR_OK) return queried;
    if (expected == SlotMustBe::Free && occupied) return SAR_OBJERR;
    if (expected == SlotMustBe::Occupied && !occupied) return SAR_KEYNOTFOUNTERR;
    auto* container = new (std::nothrow) ContainerContext;
    if (!container) return SAR_MEMORYERR;
    container->application = application;
    container->slot = slot;
    *phContainer = container;
    return SAR_OK;
}

void FreeContainer(ContainerContext* container) {
    container->tag = 0;  // a stale copy of the pointer no longer passes the handle test
    delete container;
}

}  // namespace

extern "C" {

ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) noexcept {
    return Boundary([&]() -> ULONG {
        return MakeContainerHandle(hApplication, szContainerName, phContainer, SlotMustBe::Free);
    });
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) noexcept {
    return Boundary([&]() -> ULONG {
        return MakeContainerHandle(hApplication, szContainerName, phContainer, SlotMustBe::Occupied);
    });
}

// Takes the container handle, not a name; the key slot is deleted without a
// selection, since key-slot commands carry no application.
ULONG SKF_DeleteContainer(HCONTAINER hContainer) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        int result = tolvex::channel::DeleteKey(DeviceOf(container)->name, container->slot);
        if (result != 0) return MapError(result);
        FreeContainer(container);
        return SAR_OK;
    });
}

ULONG SKF_CloseContainer(HCONTAINER hContainer) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        FreeContainer(container);
        return SAR_OK;
    });
}

// The size pointer is looked at only after the three slot queries.
ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = AsContext<ApplicationContext>(hApplication);
        if (!application) return SAR_INVALIDHANDLEERR;
        return NoThrow([&]() -> ULONG {
            if (ULONG selected = SelectApplication(application); selected != SAR_OK) return selected;
            std::vector<std::string> names;
            for (uint8_t slot = 0; slot < kKeySlots; ++slot) {
                bool occupied = false;
                if (ULONG queried = QuerySlot(application, slot, &occupied); queried != SAR_OK) return queried;
                if (occupied) names.push_back(ContainerName(slot));
            }
            if (!pulSize) return SAR_INVALIDPARAMERR;
            return CopyNames(names, szContainerName, pulSize);
        });
    });
}

}  // extern "C"
