// Reading application slots, finding an application by name and making it the
// key's current one: what every application-level function of every area starts with.
#include "skf/core/applications.h"

#include <cstring>
#include <string>

#include "skf/core/command.h"

namespace tolvex::skf {
namespace {

constexpr uint8_t kOpReadApplicationSlot = 213;
constexpr uint8_t kOpSelectApplication = 216;
constexpr int kReadSlotResponseLength = 35;  // status, occupied flag, 32-byte name field

}  // namespace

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

