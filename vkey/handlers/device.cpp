// Device-level commands: the identity reads, the key-slot probe and delete, the label.
#include "vkey/key.h"

namespace vkey {

namespace {

constexpr uint8_t kChipIdLengthMarker = 32;   // what the host checks before trusting the chip ID

// 2: the two ID words, big-endian, no status.
void GetId(Key& key, const Request&, Response& response) {
    response.MakeRaw();
    response.Put32be(key.IdWord1());
    response.Put32be(key.IdWord2());
}

// 1: the ID version as the Linux host asks for it, no status.
void GetIdVersion(Key& key, const Request&, Response& response) {
    response.MakeRaw();
    response.Put8(key.IdVersion());
}

// 140: the ID version as the macOS host asks for it: a status byte, then the version.
void GetIdVersionWithStatus(Key& key, const Request&, Response& response) {
    response.MakeRaw();
    response.Put8(key.MacStatusByte());
    response.Put8(key.IdVersion());
}

// 83: the length marker, then the 16 chip-ID bytes, no status.
void GetChipId(Key& key, const Request&, Response& response) {
    response.MakeRaw();
    response.Put8(kChipIdLengthMarker);
    response.PutBytes(key.ChipId().data(), kChipIdSize);
}

// 174 slot 0: whether the slot holds a key.
void IsKeyExist(Key& key, const Request& request, Response& response) {
    const KeySlot& slot = key.SlotAt(request.U8(1));
    response.Put8(slot.occupied ? 1 : 0);
}

// 172 slot 0: empties the slot completely. Keys, certificates and pending outputs
// go together, so a container created later in the slot never inherits a certificate
// of a key that no longer exists. Deleting a key is a user's act: it needs the user
// PIN of the selected application.
void DeleteKey(Key& key, const Request& request, Response&) {
    uint8_t slotNumber = request.U8(1);
    KeySlot& slot = key.SlotAt(slotNumber);
    key.RequireUserLogin();
    slot = KeySlot();
    AgreementState& agreement = key.State().agreement;
    if (agreement.active && agreement.slot == slotNumber) agreement = AgreementState();
}

// 192 n label: the label, 0 to 31 bytes.
void SetLabel(Key& key, const Request& request, Response&) {
    uint8_t length = request.U8(1);
    if (length > kMaxNameLength) throw Failure(kMalformed);
    const uint8_t* label = request.Span(2, length);
    key.SetLabel(std::string(label, label + length));
}

}  // namespace

void RegisterDeviceHandlers(HandlerTable& table) {
    table[1] = GetIdVersion;
    table[2] = GetId;
    table[83] = GetChipId;
    table[140] = GetIdVersionWithStatus;
    table[172] = DeleteKey;
    table[174] = IsKeyExist;
    table[192] = SetLabel;
}

}  // namespace vkey
