// Application slots: reading, creating, deleting and selecting them. Creating and
// deleting change what the key holds for everybody, so both need the device
// authenticated; reading and selecting need nothing.
#include <algorithm>

#include "vkey/key.h"

namespace vkey {

namespace {

constexpr size_t kNameFieldSize = 32;
constexpr size_t kMaxPinLength = 15;
constexpr uint8_t kMinRetries = 1;
constexpr uint8_t kMaxRetries = 6;

Application& ApplicationAt(Key& key, uint8_t slot) {
    if (slot >= kApplicationSlots) throw Failure(kBadParameter);
    return key.State().applications[slot];
}

void RequireLength(size_t length, size_t maximum) {
    if (length == 0 || length > maximum) throw Failure(kMalformed);
}

// 213 slot: occupied flag, then the name NUL-filled to 32 bytes.
void ReadApplicationSlot(Key& key, const Request& request, Response& response) {
    const Application& application = ApplicationAt(key, request.U8(1));
    // A name longer than the field (only a hand-edited state file has one) is cut.
    uint8_t field[kNameFieldSize] = {};
    const std::string& name = application.name;
    if (application.used) std::copy_n(name.begin(), std::min(name.size(), sizeof field), field);
    response.Put8(application.used ? 1 : 0);
    response.PutBytes(field, sizeof field);
}

// 214 n a u adminRetries userRetries name adminPin userPin: a new application in
// the first free slot, both PINs still the ones it was created with.
void CreateApplication(Key& key, const Request& request, Response&) {
    uint8_t nameLength = request.U8(1), adminLength = request.U8(2), userLength = request.U8(3);
    uint8_t adminRetries = request.U8(4), userRetries = request.U8(5);
    RequireLength(nameLength, kMaxNameLength);
    RequireLength(adminLength, kMaxPinLength);
    RequireLength(userLength, kMaxPinLength);
    const uint8_t* name = request.Span(6, nameLength);
    const uint8_t* adminPin = request.Span(6 + nameLength, adminLength);
    const uint8_t* userPin = request.Span(6 + nameLength + adminLength, userLength);
    // A name the key could not report back whole (it ends at its first NUL) is refused.
    if (std::find(name, name + nameLength, 0) != name + nameLength) throw Failure(kBadParameter);
    if (adminRetries < kMinRetries || adminRetries > kMaxRetries || userRetries < kMinRetries ||
        userRetries > kMaxRetries)
        throw Failure(kBadParameter);
    key.RequireDeviceAuthenticated();

    std::string newName(name, name + nameLength);
    Application* free = nullptr;
    for (Application& application : key.State().applications) {
        if (application.used && application.name == newName) throw Failure(kAlreadyExists);
        if (!application.used && !free) free = &application;
    }
    if (!free) throw Failure(kNoRoom);

    Application created;
    created.used = true;
    created.name = newName;
    created.adminPin.Set(adminPin, adminLength);
    created.adminPin.maxRetries = created.adminPin.remainingRetries = adminRetries;
    created.userPin.Set(userPin, userLength);
    created.userPin.maxRetries = created.userPin.remainingRetries = userRetries;
    *free = created;
}

// 215 slot: removes the application with its PINs and files.
void DeleteApplication(Key& key, const Request& request, Response&) {
    uint8_t slot = request.U8(1);
    Application& application = ApplicationAt(key, slot);
    key.RequireDeviceAuthenticated();
    if (!application.used) throw Failure(kNotFound);
    application = Application();
    if (key.State().selectedApplication == slot) key.State().selectedApplication = -1;
}

// 216 slot: the application later commands work in. Each application keeps its own
// login state, so switching between two applications logs neither out.
void SelectApplication(Key& key, const Request& request, Response&) {
    uint8_t slot = request.U8(1);
    if (!ApplicationAt(key, slot).used) throw Failure(kNotFound);
    key.State().selectedApplication = slot;
}

}  // namespace

void RegisterApplicationHandlers(HandlerTable& table) {
    table[213] = ReadApplicationSlot;
    table[214] = CreateApplication;
    table[215] = DeleteApplication;
    table[216] = SelectApplication;
}

}  // namespace vkey
