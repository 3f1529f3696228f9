/*
 * Executes raw command reports against the state of one virtual key. Execute parses the bytes,
 * picks a handler by opcode and returns a report whether or not the command succeeded: exceptions
 * thrown on the way become a status in the response. PINs are held as a random salt and a PBKDF2
 * digest, so a check recomputes the digest instead of comparing digits. PowerCycle separates what
 * is lost with power (logins, selection, running sessions) from what stays, such as identity, keys
 * and files.
 */
#include "vkey/key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace vkey {

namespace {

constexpr int kPinHashIterations = 10000;

Bytes HashPin(const uint8_t* pin, size_t length, const Bytes& salt) {
    Bytes digest(kPinDigestSize);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pin), static_cast<int>(length), salt.data(),
                          static_cast<int>(salt.size()), kPinHashIterations, EVP_sha256(),
                          static_cast<int>(digest.size()), digest.data()) != 1)
        throw Failure(kInternalError);
    return digest;
}

}  // namespace

Bytes RandomBytes(size_t count) {
    Bytes bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw Failure(kInternalError);
    return bytes;
}

void Pin::Set(const uint8_t* pin, size_t length) {
    salt = RandomBytes(kPinSaltSize);
    digest = HashPin(pin, length, salt);
}

bool Pin::Matches(const uint8_t* pin, size_t length) const {
    // A PIN that was never set has an empty digest and matches nothing; the check also guarantees
    // that the comparison below reads two buffers of equal length.
    if (digest.size() != kPinDigestSize) return false;
    Bytes candidate = HashPin(pin, length, salt);
    // Takes the same time wherever the first difference is. Retry counters are not touched here.
    return CRYPTO_memcmp(candidate.data(), digest.data(), digest.size()) == 0;
}

Bytes KeySettings::DefaultFactoryAuthKey() {
    static const char kFactoryKey[] = "1234567812345678";
    return Bytes(kFactoryKey, kFactoryKey + kAuthKeySize);
}

Key::Key(const KeySettings& settings) {
    if (settings.factoryAuthKey.size() != kAuthKeySize)
        throw std::invalid_argument("the device-authentication key is 16 bytes");
    Bytes chipId = RandomBytes(kChipIdSize);
    std::copy(chipId.begin(), chipId.end(), state_.identity.chipId.begin());
    state_.identity.idWord1 = 1;
    // The first four chip id bytes, most significant first: 12 34 56 78 gives 0x12345678. The
    // casts keep a first byte of 0x80 or more from shifting into a sign bit.
    state_.identity.idWord2 = static_cast<uint32_t>(chipId[0]) << 24 | static_cast<uint32_t>(chipId[1]) << 16 |
                              static_cast<uint32_t>(chipId[2]) << 8 | chipId[3];
    state_.identity.idVersion = 1;
    state_.deviceAuthKey = settings.factoryAuthKey;
}

Bytes Key::Execute(const uint8_t* command, size_t length) {
    Response response;
    try {
        // Parsing is inside the try, so a Failure thrown for a malformed command is also answered
        // with a report.
        Request request(command, length);
        Handler handler = Handlers()[request.Opcode()];
        if (handler == nullptr) throw Failure(kUnsupported);
        handler(*this, request, response);
    } catch (const Failure& failure) {
        response.Fail(failure.status);
    } catch (const std::exception&) {
        response.Fail(kInternalError);
    }
    return response.Report();
}

void Key::PowerCycle() {
    state_.deviceAuthenticated = false;
    state_.lastRandom.clear();
    state_.selectedApplication = -1;
    for (Application& application : state_.applications) application.verifiedPin.reset();
    for (KeySlot& slot : state_.keySlots) {
        slot.lastOutput.clear();
        slot.rsaBlockInput.clear();
        slot.rsaImportInput.clear();
    }
    state_.hashSessions.clear();
    state_.nextHashSession = 1;
    state_.agreement = AgreementState();
}

void Key::SetIdWords(uint32_t word1, uint32_t word2) {
    state_.identity.idWord1 = word1;
    state_.identity.idWord2 = word2;
}

KeySlot& Key::SlotAt(uint8_t slot) {
    if (slot >= kKeySlots) throw Failure(kBadParameter);
    return state_.keySlots[slot];
}

Application& Key::SelectedApplication() {
    int selected = state_.selectedApplication;
    // -1 means nothing is selected; `used` is tested too, because an index alone does not prove
    // that the slot still holds an application.
    if (selected < 0 || selected >= kApplicationSlots || !state_.applications[selected].used)
        throw Failure(kNotFound);
    return state_.applications[selected];
}

void Key::RequireDeviceAuthenticated() const {
    if (!state_.deviceAuthenticated) throw Failure(kNotAuthenticated);
}

void Key::RequireUserLogin() {
    int selected = state_.selectedApplication;
    // Repeats the selection checks instead of calling SelectedApplication, so a missing selection
    // gives kNotLoggedIn, not kNotFound. A verified admin PIN does not count as a user login.
    bool loggedIn = selected >= 0 && selected < kApplicationSlots && state_.applications[selected].used &&
                    state_.applications[selected].verifiedPin == PinType::User;
    if (!loggedIn) throw Failure(kNotLoggedIn);
}

}  // namespace vkey
