// Device authentication: devauth and devauth-key. The device-authentication key
// is typed in hexadecimal (or read as a line of standard input), never printed,
// and wiped once the authentication value is computed.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "commands.h"
#include "output.h"

namespace skftool {

namespace {

// Proves knowledge of the device-authentication key to the device and, on request, replaces that
// key. Both commands read their keys first, connect, then run the same Authenticate step: draw a
// challenge, encrypt it under the key, hand the result to SKF_DevAuth. Changing the key follows on
// the same device handle, so it is reached only after authentication has succeeded. Key bytes live
// in vectors owned by the Run functions, and Authenticate overwrites the one it is given.
constexpr size_t kAuthKeySize = 16;
constexpr size_t kChallengeSize = 8;
constexpr uint8_t kOpRandom = 182;

// A 16-byte key in hexadecimal, from --OPTION or asked for.
std::vector<uint8_t> AuthKeyOption(const char* command, const ParsedArguments& parsed, const std::string& option,
                                   const std::string& what, bool isNew = false) {
    Secret text = SecretOption(command, parsed, option, what + " (32 hexadecimal digits)", isNew);
    std::vector<uint8_t> key = ParseHex(text.text());
    if (key.size() != kAuthKeySize) {
        // The wrong-length bytes are still key material, so they are wiped before the throw.
        // Thirty digits give 15 bytes and end here.
        OPENSSL_cleanse(key.data(), key.size());
        throw UsageError(std::string(command) + ": " + what + " must be 16 bytes (32 hexadecimal digits)");
    }
    return key;
}

// ---- device authentication ----

std::vector<uint8_t> DrawChallenge(DEVHANDLE device) {
    std::vector<uint8_t> challenge(kChallengeSize);
    if (auto generate = SKF(SKF_GenRandom); generate.available()) {
        Must(generate, device, challenge.data(), static_cast<ULONG>(challenge.size()));
        return challenge;
    }
    // A library without SKF_GenRandom: the key's random command, raw.
    BYTE command[2] = {kOpRandom, static_cast<BYTE>(kChallengeSize)};
    // Two leading bytes plus the 8 random ones make a 10-byte response. The copy below starts at
    // offset 2, because a raw response begins with its two status bytes, as transmit also reads
    // it.
    std::vector<uint8_t> response(2 + kChallengeSize, 0);
    ULONG length = static_cast<ULONG>(response.size());
    Must(SKF(SKF_Transmit), device, command, static_cast<ULONG>(sizeof command), response.data(), &length);
    std::copy(response.begin() + 2, response.end(), challenge.begin());
    return challenge;
}

// SM4-ECB of the challenge, zero-filled to one block, under the device-authentication key.
std::vector<uint8_t> AuthValue(const std::vector<uint8_t>& authKey, std::vector<uint8_t> challenge) {
    // The parameter is a copy, so growing it leaves the caller's challenge alone. Eight random
    // bytes become a 16-byte block whose last eight bytes are zero.
    challenge.resize(kAuthKeySize, 0);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    // Twice the block size leaves EVP_EncryptUpdate more room than one block needs; the result is
    // cut back to 16 bytes at the end.
    std::vector<uint8_t> value(2 * kAuthKeySize);
    int produced = 0;
    // The chain stops at the first failure, so a null context is never used. With padding off, one
    // full block comes out of EVP_EncryptUpdate at once, which the check on produced confirms, and
    // no final call is needed.
    bool ok = context && EVP_EncryptInit_ex(context.get(), EVP_sm4_ecb(), nullptr, authKey.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
              EVP_EncryptUpdate(context.get(), value.data(), &produced, challenge.data(),
                                static_cast<int>(challenge.size())) == 1 &&
              produced == static_cast<int>(kAuthKeySize);
    if (!ok) throw ToolError(kExitSkfFailed, "SM4 is not available in this libcrypto");
    value.resize(kAuthKeySize);
    return value;
}

// Takes the key by reference and leaves zeros in it, so the same vector cannot authenticate a
// second time.
void Authenticate(DEVHANDLE device, std::vector<uint8_t>& authKey) {
    std::vector<uint8_t> value = AuthValue(authKey, DrawChallenge(device));
    // The key has done its work once the value exists. Wiping it before SKF_DevAuth means a
    // refusal by the device finds it already cleared.
    OPENSSL_cleanse(authKey.data(), authKey.size());
    ULONG code = SKF(SKF_DevAuth)(device, value.data(), static_cast<ULONG>(value.size()));
    Check("SKF_DevAuth", code);
}

int RunDevAuth(Session& session, const ParsedArguments& parsed) {
    // Asked for before the device is opened, so a mistyped key ends the command without touching
    // the device.
    std::vector<uint8_t> authKey = AuthKeyOption("devauth", parsed, "key", "Device-authentication key");
    ConnectedDevice device(ChooseDevice(session));
    Authenticate(device.handle(), authKey);
    Say() << "device authenticated\n";
    return kExitOk;
}

int RunDevAuthKey(Session& session, const ParsedArguments& parsed) {
    std::vector<uint8_t> authKey = AuthKeyOption("devauth-key", parsed, "key", "Current device-authentication key");
    std::vector<uint8_t> newKey =
        AuthKeyOption("devauth-key", parsed, "new-key", "New device-authentication key", true);
    ConnectedDevice device(ChooseDevice(session));
    Authenticate(device.handle(), authKey);
    ULONG code = SKF(SKF_ChangeDevAuthKey)(device.handle(), newKey.data(), static_cast<ULONG>(newKey.size()));
    // The result code is held in a variable so that the new key is wiped before Check can leave
    // the function. Using Must for the call would skip the wipe on failure.
    OPENSSL_cleanse(newKey.data(), newKey.size());
    Check("SKF_ChangeDevAuthKey", code);
    Say() << "device-authentication key changed\n";
    return kExitOk;
}

}  // namespace

// Builds the key options of both commands with one shared help ending. The name given here has to
// match the one passed to AuthKeyOption, which looks the value up by it.
static Arg AuthKeyArg(const char* name, const char* help) {
    return Value(name, "HEX", std::string(help) + ", 16 bytes in hexadecimal; asked for without echo when absent")
        .Confidential();
}

const CommandGroup& DevAuthCommands() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const CommandGroup group{
        "Device authentication",
        {
            {"devauth",
             "Authenticate to the device.\n"
             "Draws an 8-byte challenge from the key (SKF_GenRandom, or the key's random\n"
             "command through SKF_Transmit), encrypts it zero-filled to 16 bytes with\n"
             "SM4-ECB under the device-authentication key, and sends the result\n"
             "(SKF_DevAuth). The key stays authenticated until it is cleared or loses\n"
             "power; creating and deleting applications need it.",
             {AuthKeyArg("key", "the device-authentication key")},
             RunDevAuth},
            {"devauth-key",
             "Change the device-authentication key.\n"
             "Authenticates with the current key (as devauth does), then sets the new one\n"
             "(SKF_ChangeDevAuthKey). A new key is asked twice on a terminal.",
             {AuthKeyArg("key", "the current device-authentication key"),
              AuthKeyArg("new-key", "the new device-authentication key")},
             RunDevAuthKey},
        },
    };
    return group;
}

}  // namespace skftool
