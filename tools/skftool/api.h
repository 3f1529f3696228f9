// skftool reaches the library only through dlopen: loading it (and, for a
// virtual key, the virtual USB bus before it), the table of its functions, and
// the helpers every command uses to call them.
#ifndef SKFTOOL_API_H
#define SKFTOOL_API_H

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TolvexSKF.h"

namespace skftool {

// Exit codes, the same for every command (documented in --help, the man page
// and the README).
enum ExitCode {
    kExitOk = 0,
    kExitSkfFailed = 1,      // the key or the library refused, or no key is attached
    kExitUsage = 2,          // the command line: an unknown option, a value out of range, a file named that cannot be used
    kExitEnvironment = 3,    // the library or the virtual bus cannot be loaded, or the state file is unusable
    kExitVerifyFailed = 4,   // a verification ran and failed (a signature that does not verify)
    kExitInterrupted = 130,
};

// Every failure that ends a command: its message for stderr and its exit code.
class ToolError : public std::runtime_error {
public:
    ToolError(int exitCode, const std::string& message) : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

ToolError UsageError(const std::string& message);
ToolError SkfFailure(const char* function, ULONG code);

// Every C function of TolvexSKF.h, in the header's order. The table below, the
// loader and the availability check are all generated from this one list:
// when the header gains a function, add it here and nowhere else.
#define SKFTOOL_FUNCTIONS(X)                                                                                      \
    /* device management */                                                                                      \
    X(SKF_EnumDev) X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_GetDevState) X(SKF_GetDevInfo) X(SKF_SetLabel)    \
    X(SKF_WaitForDevEvent) X(SKF_CancelWaitForDevEvent) X(SKF_LockDev) X(SKF_UnlockDev) X(SKF_Transmit)          \
    X(TolvexSKF_GetDevSerialNumber) X(TolvexSKF_GetIDVersion)                                                    \
    /* device authentication and PINs */                                                                         \
    X(SKF_DevAuth) X(SKF_ChangeDevAuthKey) X(SKF_GetPINInfo) X(SKF_VerifyPIN) X(SKF_ChangePIN) X(SKF_UnblockPIN)  \
    X(SKF_ClearSecureState) X(TolvexSKF_ClearPINAuth)                                                            \
    /* applications */                                                                                           \
    X(SKF_CreateApplication) X(SKF_EnumApplication) X(SKF_OpenApplication) X(SKF_CloseApplication)              \
    X(SKF_DeleteApplication)                                                                                     \
    /* personalization */                                                                                        \
    X(TolvexSKF_PersonalizeDevice) X(TolvexSKF_GetPersonalizationStatus)                                         \
    /* files */                                                                                                  \
    X(SKF_CreateFile) X(SKF_DeleteFile) X(SKF_EnumFiles) X(SKF_GetFileInfo) X(SKF_ReadFile) X(SKF_WriteFile)      \
    /* containers */                                                                                             \
    X(SKF_CreateContainer) X(SKF_OpenContainer) X(SKF_DeleteContainer) X(SKF_CloseContainer)                    \
    X(SKF_EnumContainer) X(SKF_GetContainerType)                                                                 \
    /* certificates */                                                                                           \
    X(SKF_ImportCertificate) X(SKF_ExportCertificate) X(TolvexSKF_ImportCertificateFile)                        \
    /* container provisioning */                                                                                 \
    X(TolvexSKF_GenerateSm2Container) X(TolvexSKF_GenerateSm2EncryptionKeyPair)                                  \
    X(TolvexSKF_ImportEccContainerFiles)                                                                         \
    /* RSA */                                                                                                    \
    X(SKF_GenRSAKeyPair) X(SKF_ImportRSAKeyPair) X(SKF_RSASignData) X(SKF_RSAVerify)                             \
    X(SKF_RSAExportSessionKey) X(SKF_ExtRSAPubKeyOperation)                                                      \
    /* SM2 */                                                                                                    \
    X(SKF_GenECCKeyPair) X(SKF_ImportECCKeyPair) X(SKF_ExportPublicKey) X(SKF_ECCSignData) X(SKF_ECCVerify)      \
    X(SKF_ExtECCEncrypt) X(SKF_ECCDecrypt)                                                                       \
    /* SM2 key agreement and session-key wrapping */                                                             \
    X(SKF_GenerateAgreementDataWithECC) X(SKF_GenerateAgreementDataAndKeyWithECC) X(SKF_GenerateKeyWithECC)      \
    X(SKF_ECCExportSessionKey) X(SKF_ImportSessionKey)                                                           \
    /* random numbers, session keys and SM4 */                                                                   \
    X(SKF_GenRandom) X(SKF_SetSymmKey) X(SKF_EncryptInit) X(SKF_Encrypt) X(SKF_EncryptUpdate)                    \
    X(SKF_EncryptFinal) X(SKF_DecryptInit) X(SKF_Decrypt) X(SKF_DecryptUpdate) X(SKF_DecryptFinal)               \
    X(SKF_CloseHandle)                                                                                           \
    /* SM3 digest */                                                                                             \
    X(SKF_DigestInit) X(SKF_Digest) X(SKF_DigestUpdate) X(SKF_DigestFinal)                                       \
    /* SM4 CBC-MAC */                                                                                            \
    X(SKF_MacInit) X(SKF_Mac) X(SKF_MacUpdate) X(SKF_MacFinal)                                                   \
    /* HMAC-SM3 */                                                                                               \
    X(SKF_HMACInit) X(SKF_HMAC) X(SKF_HMACUpdate) X(SKF_HMACFinal)

// One pointer per function, typed from the header's own declaration, so a
// call through the table is checked like a call of the linked function.
// A null pointer means the loaded library does not export that function.
struct FunctionTable {
#define SKFTOOL_DECLARE_POINTER(name) decltype(&::name) name = nullptr;
    SKFTOOL_FUNCTIONS(SKFTOOL_DECLARE_POINTER)
#undef SKFTOOL_DECLARE_POINTER
};

struct LoadOptions {
    bool virtualKey = false;
    std::string stateFile;    // --virtual=STATEFILE; empty: keep TOLVEX_VKEY_STATE or use the default
    std::string libraryPath;  // --lib; empty: the built-in default
};

// Loads the virtual bus when asked, then the library, and fills the table.
// Throws a ToolError with kExitEnvironment when either cannot be loaded.
void LoadLibrary(const LoadOptions& options);

// What LoadLibrary loaded: the library's path and, for a virtual key, the bus and
// the state file; for -v.
std::string LoadedDescription();

// The table of the loaded library (all null before LoadLibrary).
const FunctionTable& Functions();

// A function of the table with its name, callable like the function itself;
// calling one the library does not export ends the command.
template <typename Pointer>
class SkfFunction {
public:
    SkfFunction(const char* name, Pointer pointer) : name_(name), pointer_(pointer) {}

    const char* name() const { return name_; }
    bool available() const { return pointer_ != nullptr; }

    // For a command that must know before it starts (one calling from another thread).
    void Require() const {
        if (!pointer_)
            throw ToolError(kExitEnvironment, std::string(name_) + " is not available in this library build");
    }

    template <typename... Args>
    ULONG operator()(Args&&... args) const {
        Require();
        return pointer_(std::forward<Args>(args)...);
    }

private:
    const char* name_;
    Pointer pointer_;
};

// SKF(SKF_ConnectDev)(name, &handle) calls the loaded library's SKF_ConnectDev.
#define SKF(name) ::skftool::SkfFunction<decltype(&::name)>(#name, ::skftool::Functions().name)

// Throws the "SKF_Xxx failed" error for any code but SAR_OK.
void Check(const char* function, ULONG code);

// Calls a function and ends the command unless it returns SAR_OK.
template <typename Pointer, typename... Args>
void Must(const SkfFunction<Pointer>& function, Args&&... args) {
    Check(function.name(), function(std::forward<Args>(args)...));
}

// The size protocol of every variable-length result whose buffer and in/out
// size are the last two arguments: ask for the size with a null buffer, then
// fetch into a buffer of that size. A result that grew in between (a key
// plugged in meanwhile) is asked for again.
template <typename Element, typename Pointer, typename... Leading>
std::vector<Element> FetchSized(const SkfFunction<Pointer>& function, Leading... leading) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        ULONG size = 0;
        Must(function, leading..., static_cast<Element*>(nullptr), &size);
        std::vector<Element> buffer(std::max<ULONG>(size, 1));
        ULONG code = function(leading..., buffer.data(), &size);
        if (code == SAR_BUFFER_TOO_SMALL && attempt < kAttempts) continue;
        Check(function.name(), code);
        buffer.resize(std::min<size_t>(size, buffer.size()));
        return buffer;
    }
}

// Splits a name list (each name NUL-terminated, one more NUL at the end).
std::vector<std::string> SplitNameList(const std::vector<char>& list);

}  // namespace skftool

#endif
