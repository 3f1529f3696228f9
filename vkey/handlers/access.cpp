// Device authentication and the PINs of the selected application.
//
// Device authentication answers a challenge: the host draws random bytes (182),
// encrypts the first 8 of them, zero-filled to 16, with SM4-ECB under the
// device-authentication key, and sends the block (208). A challenge serves one
// attempt only, so a block seen on the wire cannot be sent again.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "vkey/key.h"

namespace vkey {

namespace {

constexpr size_t kMaxPinLength = 15;
constexpr size_t kBlockSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Bytes Sm4EcbEncryptBlock(const Bytes& key, const Bytes& block) {
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(kBlockSize + kBlockSize);
    int produced = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data(), &produced, block.data(), static_cast<int>(block.size())) != 1 ||
        produced != static_cast<int>(kBlockSize))
        throw Failure(kInternalError);
    out.resize(kBlockSize);
    return out;
}

PinType PinTypeAt(const Request& request, size_t pos) {
    uint8_t type = request.U8(pos);
    if (type > static_cast<uint8_t>(PinType::User)) throw Failure(kBadParameter);
    return static_cast<PinType>(type);
}

Pin& PinOf(Application& application, PinType type) {
    return type == PinType::Admin ? application.adminPin : application.userPin;
}

// A PIN in a request: its count byte (1 to 15) at one position, its bytes at another.
struct PinField {
    const uint8_t* bytes;
    size_t length;
};

PinField PinAt(const Request& request, size_t countPos, size_t bytesPos) {
    uint8_t length = request.U8(countPos);
    if (length == 0 || length > kMaxPinLength) throw Failure(kMalformed);
    return {request.Span(bytesPos, length), length};
}

// Checks a PIN against the stored one. A wrong PIN costs a retry and drops any
// login with that PIN (the answer is -98 down to the last try, with 0 tries left);
// a locked PIN is not even compared (-97). The answer carries the retry count
// left, also with a failure status.
bool CheckPin(Application& application, PinType type, const PinField& given, Response& response) {
    Pin& pin = PinOf(application, type);
    if (pin.Locked()) {
        response.Fail(kPinLocked);
        response.Put8(0);
        return false;
    }
    if (!pin.Matches(given.bytes, given.length)) {
        --pin.remainingRetries;
        if (application.verifiedPin == type) application.verifiedPin.reset();
        response.Fail(kWrongPin);
        response.Put8(pin.remainingRetries);
        return false;
    }
    pin.remainingRetries = pin.maxRetries;
    return true;
}

// 182's first 8 bytes, encrypted, must come back; the challenge is used up either way.
void DeviceAuth(Key& key, const Request& request, Response&) {
    const uint8_t* value = request.Span(1, kBlockSize);
    KeyState& state = key.State();
    Bytes challenge = state.lastRandom;
    state.lastRandom.clear();
    state.deviceAuthenticated = false;
    if (challenge.empty()) throw Failure(kNotAuthenticated);
    challenge.resize(kBlockSize, 0);
    Bytes expected = Sm4EcbEncryptBlock(state.deviceAuthKey, challenge);
    if (CRYPTO_memcmp(expected.data(), value, kBlockSize) != 0) throw Failure(kNotAuthenticated);
    state.deviceAuthenticated = true;
}

// 207 key: a new device-authentication key, for an authenticated host only.
void ChangeDeviceAuthKey(Key& key, const Request& request, Response&) {
    Bytes newKey = request.BytesAt(1, kBlockSize);
    key.RequireDeviceAuthenticated();
    key.State().deviceAuthKey = newKey;
}

// 187 type: maximum and remaining retries, and whether the PIN is still the first one.
void GetPinInfo(Key& key, const Request& request, Response& response) {
    PinType type = PinTypeAt(request, 1);
    const Pin& pin = PinOf(key.SelectedApplication(), type);
    response.Put8(pin.maxRetries);
    response.Put8(pin.remainingRetries);
    response.Put8(pin.isDefault ? 1 : 0);
}

// 181 type n pin: logs that PIN in to the selected application.
void VerifyPin(Key& key, const Request& request, Response& response) {
    PinField given = PinAt(request, 2, 3);
    PinType type = PinTypeAt(request, 1);
    Application& application = key.SelectedApplication();
    if (!CheckPin(application, type, given, response)) return;
    application.verifiedPin = type;
    response.Put8(PinOf(application, type).remainingRetries);
}

// 188 type n pin: the new PIN; the old one was proved by a verification of the same
// type just before, which is what the login state says.
void ChangePin(Key& key, const Request& request, Response& response) {
    PinField given = PinAt(request, 2, 3);
    PinType type = PinTypeAt(request, 1);
    Application& application = key.SelectedApplication();
    if (application.verifiedPin != type) throw Failure(kNotLoggedIn);
    Pin& pin = PinOf(application, type);
    pin.Set(given.bytes, given.length);
    pin.isDefault = false;
    pin.remainingRetries = pin.maxRetries;
    response.Put8(pin.remainingRetries);
}

// 209 a u adminPin userPin: the administrator sets a new user PIN, which also
// unlocks it. The retry count in the answer is the administrator PIN's.
void UnblockPin(Key& key, const Request& request, Response& response) {
    PinField admin = PinAt(request, 1, 3);
    PinField user = PinAt(request, 2, 3 + admin.length);
    Application& application = key.SelectedApplication();
    if (!CheckPin(application, PinType::Admin, admin, response)) return;
    application.userPin.Set(user.bytes, user.length);
    application.userPin.isDefault = false;
    application.userPin.remainingRetries = application.userPin.maxRetries;
    if (application.verifiedPin == PinType::User) application.verifiedPin.reset();
    response.Put8(application.adminPin.remainingRetries);
}

// 210: the command names no application, so the key forgets every login it holds,
// device authentication included.
void ClearSecureState(Key& key, const Request&, Response&) {
    for (Application& application : key.State().applications) application.verifiedPin.reset();
    key.State().deviceAuthenticated = false;
}

// 183: every verified PIN, in every application; device authentication stays.
void ClearPinAuth(Key& key, const Request&, Response&) {
    for (Application& application : key.State().applications) application.verifiedPin.reset();
}

}  // namespace

void RegisterAccessHandlers(HandlerTable& table) {
    table[181] = VerifyPin;
    table[183] = ClearPinAuth;
    table[187] = GetPinInfo;
    table[188] = ChangePin;
    table[207] = ChangeDeviceAuthKey;
    table[208] = DeviceAuth;
    table[209] = UnblockPin;
    table[210] = ClearSecureState;
}

}  // namespace vkey
