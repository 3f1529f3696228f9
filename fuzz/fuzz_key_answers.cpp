// The library against a key that answers anything: a sequence of SKF calls from
// every family, where the fuzzer's bytes replace the answer of one exchange of a
// call (the virtual bus's response override; the exchanges before it get the
// virtual key's real answers) or make one report transfer fail. Whatever the key
// says, the library must not crash, leak, or write past a caller's buffer (ASan,
// UBSan, LeakSanitizer), and it keeps two rules a caller relies on:
//   - handles: a call that gives out a handle gives a non-null one of the right
//     kind on success and none on failure, and every handle given out closes;
//   - the size protocol: a buffer too small is left untouched and gets
//     SAR_BUFFER_TOO_SMALL with a larger size; a success never reports more bytes
//     than the buffer holds.
//
// Input, repeated to its end: an operation byte, a control byte (low four bits:
// how many of the call's answers go through first; bits 4-5: 0 no change, 1 that
// answer replaced by up to 255 bytes (a length byte, then the bytes), 2 by a whole
// report of 257 bytes, 3 a failed GET_REPORT), then whatever arguments the
// operation takes from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TolvexSKF.h"
#include "key_fixture.h"
#include "vbus/vbus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// CheckGiven compares these with the first four bytes of the object behind a new handle, so they
// have to stay equal to the tags that the library stores there. If a tag or its place in a handle
// object changes in the library, the matching constant must change too, or each successful call of
// that kind aborts the run.
constexpr uint32_t kDeviceTag = 0x53444644, kApplicationTag = 0x53414644, kContainerTag = 0x53434644,
                   kSessionKeyTag = 0x534B4644, kHashTag = 0x53484644, kMacTag = 0x534D4644, kHmacTag = 0x5348464D,
                   kAgreementTag = 0x5341464D;
// Out fills its buffers with this byte before a call and looks for it again after
// SAR_BUFFER_TOO_SMALL. A write of this same value cannot be told from no write.
constexpr uint8_t kUntouched = 0xCC;

// Aborting is what makes libFuzzer keep the input as a crash, so a broken rule is reported just
// like a memory error.
void Require(bool condition, const std::string& what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_key_answers: %s\n", what.c_str());
    std::abort();
}

// The handle must be non-null and point to at least four readable bytes. The copy through memcpy
// keeps the read free of alignment and aliasing trouble, as the real type behind the handle is not
// known here.
uint32_t TagOf(const void* handle) {
    uint32_t tag;
    std::memcpy(&tag, handle, sizeof tag);
    return tag;
}

// The handle rule for a call that gives one out.
void CheckGiven(const char* function, ULONG result, void* handle, uint32_t tag) {
    // Callers set the handle to null before the call, otherwise the failure branch would judge a
    // leftover value. The null test stands first so that TagOf never reads through a null pointer.
    if (result == SAR_OK)
        Require(handle != nullptr && TagOf(handle) == tag, std::string(function) + " succeeded without a handle of its kind");
    else
        Require(handle == nullptr, std::string(function) + " failed but gave out a handle");
}

// An output buffer for the size protocol: null, or exactly `capacity` bytes on the
// heap (so that one byte more is an overflow ASan sees), filled with a marker.
class Out {
public:
    // The caller's typical size steers three of the four shapes. With 256 the buffer is null,
    // exactly 256 bytes, 255 bytes, or anything from 0 to 528 bytes, so the fitting size and the
    // size one short of it both come up often.
    Out(FuzzedDataProvider& input, size_t typical) {
        switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0: null_ = true; break;
        case 1: bytes_.resize(typical); break;
        // The guard keeps a typical size of 0 from wrapping round to a huge size_t; EccDecrypt can
        // pass 0.
        case 2: bytes_.resize(typical > 0 ? typical - 1 : 0); break;
        default: bytes_.resize(input.ConsumeIntegralInRange<size_t>(0, 2 * typical + 16)); break;
        }
        // This has to follow the switch, since resize fills new bytes with zero and Check expects
        // the marker.
        std::fill(bytes_.begin(), bytes_.end(), kUntouched);
        // A size query starts from an arbitrary length of 0 to 65535, while a real buffer states
        // its exact capacity, so that one byte written past the stated length is also one byte
        // past the heap block.
        length = null_ ? input.ConsumeIntegral<uint16_t>() : static_cast<ULONG>(bytes_.size());
    }
    BYTE* data() { return null_ ? nullptr : (bytes_.empty() ? empty_ : bytes_.data()); }
    char* text() { return reinterpret_cast<char*>(data()); }

    // Null buffers and other error codes are let through, because the size protocol promises
    // nothing checkable here for them. For a 255-byte buffer, SAR_BUFFER_TOO_SMALL must come with
    // a length of 256 or more and with all 255 marker bytes in place, while SAR_OK must come with
    // at most 255.
    void Check(const char* function, ULONG result) const {
        if (null_) return;
        if (result == SAR_BUFFER_TOO_SMALL) {
            Require(length > bytes_.size(), std::string(function) + ": too small, yet the size given fits");
            for (uint8_t byte : bytes_) Require(byte == kUntouched, std::string(function) + ": a too-small buffer was written");
        } else if (result == SAR_OK) {
            Require(length <= bytes_.size(), std::string(function) + ": reports more bytes than the buffer holds");
        }
    }

    // Goes both ways: the constructor sets it to the capacity, the call receives its address
    // through Sized, and Check then reads what the library left in it. bytes_ keeps the true
    // capacity for the comparison.
    ULONG length = 0;

private:
    bool null_ = false;
    Bytes bytes_;
    BYTE empty_[1] = {kUntouched};  // a non-null pointer to no room at all
};

// State that all operations of one input share. Handles made by one operation stay here for later
// ones, which is how sequences such as a key, then an init, then updates come about. The first two
// members are filled by position in LLVMFuzzerTestOneInput, so their order matters.
struct Session {
    // Each operation draws from this one provider, so the number, type and order of the draws
    // define how an input is read. Adding or moving a draw gives inputs saved earlier another
    // meaning.
    FuzzedDataProvider& input;
    std::string deviceName;
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    // Opened before the first operation and closed by CloseAll. The index order matters, as
    // Container() and the operations that suit only one kind of key pair rely on both being
    // reachable.
    HCONTAINER containers[2] = {nullptr, nullptr};  // Container0 (SM2 pairs), Container1 (RSA pair)
    // Null until an operation succeeds in making one, so operations that use these slots also hand
    // null handles to the library.
    HANDLE sessionKey = nullptr, hash = nullptr, mac = nullptr, hmac = nullptr, agreement = nullptr;

    HCONTAINER Container() { return containers[input.ConsumeBool() ? 1 : 0]; }
    // Half of the draws give the typical length, the rest a range that runs well past it: for 32
    // that is 0 to 104, so empty, short and overlong arguments all occur.
    ULONG Length(ULONG typical) { return input.ConsumeBool() ? typical : input.ConsumeIntegralInRange<ULONG>(0, 3 * typical + 8); }
    // The result has exactly count bytes even when the input runs dry, so callers may copy fixed
    // ranges out of it. With 10 input bytes left, Data(64) returns those 10 followed by 54 filler
    // bytes.
    Bytes Data(size_t count) {
        Bytes bytes = input.ConsumeBytes<uint8_t>(count);
        bytes.resize(count, 0x5A);
        return bytes;
    }
    // Three draws in four give the usual name, which lets most calls get past the lookup. The
    // others give up to 40 arbitrary characters, possibly none; a NUL among them ends the name
    // early for a reader of C strings.
    std::string Name(const char* usual) {
        if (input.ConsumeIntegralInRange(0, 3) != 0) return usual;
        return input.ConsumeRandomLengthString(40);
    }

    // Keeps a session-level handle, closing the one it replaces.
    void Keep(HANDLE& slot, ULONG result, HANDLE handle, uint32_t tag, const char* function) {
        // The rule is checked before anything is stored. On failure the slot keeps its earlier
        // handle, so a failed call does not cost the session a working one.
        CheckGiven(function, result, handle, tag);
        if (result != SAR_OK) return;
        // The old handle has no other owner, so overwriting it without closing it would leak it
        // and LeakSanitizer would report the harness.
        if (slot) Require(SKF_CloseHandle(slot) == SAR_OK, "SKF_CloseHandle refused a live handle");
        // From here the slot owns the handle, until a later Keep replaces it or CloseAll closes
        // it.
        slot = handle;
    }
};

// A BLOCKCIPHERPARAM with a 16-byte IV, mostly; the fuzzer picks the rest.
BLOCKCIPHERPARAM CipherParam(Session& s) {
    // Zeroing the whole struct matters: it is passed by value, and bytes of the IV field past the
    // 16 copied below must not be indeterminate.
    BLOCKCIPHERPARAM param{};
    Bytes iv = s.Data(16);
    std::memcpy(param.IV, iv.data(), 16);
    // The stated length may disagree with the 16 bytes really set, up to 40, so the library has to
    // check it before using it as a copy length.
    param.IVLen = s.input.ConsumeBool() ? 16 : s.input.ConsumeIntegralInRange<ULONG>(0, 40);
    param.PaddingType = s.input.ConsumeIntegralInRange<ULONG>(0, 2);
    param.FeedBitLen = 0;
    return param;
}

// Builds a public key whose coordinates are right-aligned in their fields: the 32 input bytes go
// to offset 32 and the bytes before them stay zero. Nothing puts the point on the curve, and half
// of the draws also give an arbitrary BitLen.
ECCPUBLICKEYBLOB EccBlob(Session& s) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = s.input.ConsumeBool() ? 256 : s.input.ConsumeIntegral<ULONG>();
    Bytes point = s.Data(64);
    std::memcpy(blob.XCoordinate + 32, point.data(), 32);
    std::memcpy(blob.YCoordinate + 32, point.data() + 32, 32);
    return blob;
}

// The modulus always has 256 bytes, but BitLen is drawn apart from it and may claim anything from
// 0 to 4096 bits, so the two can contradict each other.
RSAPUBLICKEYBLOB RsaBlob(Session& s) {
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = s.input.ConsumeBool() ? 2048 : s.input.ConsumeIntegralInRange<ULONG>(0, 4096);
    Bytes modulus = s.Data(256);
    // With the top bit set the number really is 2048 bits long, and with the bottom bit set it is
    // odd, as an RSA modulus has to be. Input bytes left as they are would often fail both.
    modulus[0] |= 0x80;
    modulus[255] |= 1;
    std::memcpy(blob.Modulus, modulus.data(), 256);
    blob.PublicExponent[3] = 3;
    return blob;
}

// A ciphertext record with room for exactly its C2.
struct CipherRecord {
    // The block ends right after the last C2 byte, so ASan sees a write past it. An empty C2 still
    // gets one byte, which keeps the Cipher field inside the block.
    explicit CipherRecord(size_t c2) : bytes(offsetof(ECCCIPHERBLOB, Cipher) + std::max<size_t>(c2, 1)) {}
    // The block can be smaller than sizeof(ECCCIPHERBLOB) where the struct has padding at its end,
    // so use it field by field and do not copy it as a whole struct.
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
    Bytes bytes;
};

// Sized output calls share one shape: run, then check the size protocol.
void Sized(Session& s, const char* function, size_t typical, const std::function<ULONG(BYTE*, ULONG*)>& call) {
    // Out makes its draws before the call runs, so draws inside the callback come after them in
    // the input. The callback has to pass on the pointer and the length address unchanged, or
    // Check would judge values that the library never saw.
    Out out(s.input, typical);
    ULONG result = call(out.data(), &out.length);
    out.Check(function, result);
}

using Operation = void (*)(Session&);

// ---- device ----
void EnumDev(Session& s) {
    Sized(s, "SKF_EnumDev", 64, [&](BYTE* b, ULONG* n) { return SKF_EnumDev(s.input.ConsumeBool(), reinterpret_cast<char*>(b), n); });
}
void ConnectDev(Session& s) {
    // Seven draws in eight name the plugged key. The rest try up to 300 arbitrary characters, far
    // longer than a real device name.
    std::string name = s.input.ConsumeIntegralInRange(0, 7) ? s.deviceName : s.input.ConsumeRandomLengthString(300);
    DEVHANDLE device = nullptr;
    ULONG result = SKF_ConnectDev(name.data(), &device);
    CheckGiven("SKF_ConnectDev", result, device, kDeviceTag);
    // This is a second connection beside the session's own, so it is closed here and the session's
    // handle must go on working.
    if (device) Require(SKF_DisConnectDev(device) == SAR_OK, "SKF_DisConnectDev refused a live handle");
}
// A key is plugged, so the wait ends at once with its name; a cancellation before it is forgotten.
void WaitForDevEvent(Session& s) {
    if (s.input.ConsumeBool()) SKF_CancelWaitForDevEvent();
    ULONG event = 0;
    Sized(s, "SKF_WaitForDevEvent", 64, [&](BYTE* b, ULONG* n) { return SKF_WaitForDevEvent(reinterpret_cast<char*>(b), n, &event); });
}
void GetDevState(Session& s) {
    ULONG state = 0;
    // The result is not judged, since an altered answer may rightly lead to success or to failure.
    // For this and the other calls without a Require, the sanitizers are the check.
    SKF_GetDevState(s.deviceName.data(), &state);
}
void GetDevInfo(Session& s) {
    DEVINFO info;
    SKF_GetDevInfo(s.device, &info);
}
void SetLabel(Session& s) {
    std::string label = s.Name("label");
    SKF_SetLabel(s.device, label.data());
}
void LockUnlock(Session& s) {
    // The unlock follows whatever the lock returned, so an unlock without a lock held is tried as
    // well.
    SKF_LockDev(s.device, s.input.ConsumeIntegral<ULONG>());
    SKF_UnlockDev(s.device);
}
void Transmit(Session& s) {
    // The key's raw command path: the bytes go out as the fuzzer chose them, from 1 up to 300.
    Bytes command = s.Data(s.input.ConsumeIntegralInRange<size_t>(1, 300));
    Sized(s, "SKF_Transmit", 256, [&](BYTE* b, ULONG* n) {
        return SKF_Transmit(s.device, command.data(), static_cast<ULONG>(command.size()), b, n);
    });
}
void SerialNumber(Session& s) {
    // The serial number takes 32 characters and its NUL, so 33 just fits and the one-byte-short
    // shape of Out lacks only room for the NUL.
    Sized(s, "TolvexSKF_GetDevSerialNumber", 33,
          [&](BYTE* b, ULONG* n) { return TolvexSKF_GetDevSerialNumber(s.device, reinterpret_cast<char*>(b), n); });
}
void IdVersion(Session& s) {
    ULONG version = 0;
    TolvexSKF_GetIDVersion(s.device, &version);
}
void DeviceClass(Session& s) {
    // This class is addressed by device name instead of by handle, so its calls run next to the
    // connection that the session holds open.
    Tolvex tolvex;
    std::vector<char> name(s.deviceName.begin(), s.deviceName.end());
    // The characters copied above carry no terminator. Growing the buffer with zeros adds it and
    // gives the calls a writable name of fixed size.
    name.resize(260, '\0');
    unsigned int word1 = 0, word2 = 0;
    int version = 0;
    // GetChipID is told no capacity, so a write past this array shows up only through ASan.
    char chipId[64];
    unsigned char occupied = 0;
    switch (s.input.ConsumeIntegralInRange(0, 6)) {
    case 0: tolvex.GetID(&word1, &word2, name.data()); break;
    case 1: tolvex.NT_GetIDVersion(&version, name.data()); break;
    case 2: tolvex.GetChipID(chipId, name.data()); break;
    case 3: tolvex.IsKeyExist(name.data(), s.input.ConsumeIntegralInRange<uint8_t>(0, 3), &occupied); break;
    case 4: tolvex.DelKey(name.data(), s.input.ConsumeIntegralInRange<uint8_t>(0, 3)); break;
    case 5: {
        char found[260];
        tolvex.FindPort(s.input.ConsumeIntegralInRange(0, 2), found);
        break;
    }
    default: {
        Bytes request = s.Data(s.input.ConsumeIntegralInRange<size_t>(1, 256));
        // The stated length is also the exact heap size of the response, so a reply longer than
        // the caller allowed is caught as an overflow. 257 has room for a whole report.
        int responseLength = s.input.ConsumeIntegralInRange(1, 257);
        Bytes response(static_cast<size_t>(responseLength));
        tolvex.SkfTransfer(request.data(), static_cast<int>(request.size()), response.data(), responseLength, name.data());
        break;
    }
    }
}

// ---- access ----
void DevAuth(Session& s) {
    Bytes value = s.Data(16);
    // The length stays within the 16 bytes that value holds. A larger one would make the library
    // read past the buffer through the harness's own doing and give a false report.
    SKF_DevAuth(s.device, value.data(), s.input.ConsumeBool() ? 16 : s.input.ConsumeIntegralInRange<ULONG>(0, 16));
}
void ChangeDevAuthKey(Session& s) {
    Bytes value = s.Data(16);
    SKF_ChangeDevAuthKey(s.device, value.data(), s.input.ConsumeBool() ? 16 : s.input.ConsumeIntegralInRange<ULONG>(0, 16));
}
void PinInfo(Session& s) {
    ULONG maxRetries = 0, remaining = 0;
    BOOL isDefault = 0;
    // The type runs to 2, one more than the range VerifyPin and ChangePin draw from, so a value
    // outside those two is tried too.
    SKF_GetPINInfo(s.application, s.input.ConsumeIntegralInRange<ULONG>(0, 2), &maxRetries, &remaining, &isDefault);
}
void VerifyPin(Session& s) {
    // Mostly the fixture's user PIN, so that operations that need a login can be reached. The PIN
    // type is drawn on its own, so this PIN is also tried for the other type.
    std::string pin = s.Name(fuzzfixture::kUserPin);
    ULONG retries = 0;
    SKF_VerifyPIN(s.application, s.input.ConsumeIntegralInRange<ULONG>(0, 1), pin.data(), &retries);
}
void ChangePin(Session& s) {
    // After a successful change, the usual PIN of VerifyPin no longer matches for the rest of this
    // input. The next input starts from a fresh copy of the fixture key.
    std::string oldPin = s.Name(fuzzfixture::kUserPin), newPin = s.Name("newpin12");
    ULONG retries = 0;
    SKF_ChangePIN(s.application, s.input.ConsumeIntegralInRange<ULONG>(0, 1), oldPin.data(), newPin.data(), &retries);
}
void UnblockPin(Session& s) {
    std::string admin = s.Name(fuzzfixture::kAdminPin), user = s.Name("newpin12");
    ULONG retries = 0;
    SKF_UnblockPIN(s.application, admin.data(), user.data(), &retries);
}
void ClearSecureState(Session& s) {
    if (s.input.ConsumeBool())
        SKF_ClearSecureState(s.application);
    else
        TolvexSKF_ClearPINAuth(s.application);
}

// ---- applications and personalization ----
void CloseGivenApplication(ULONG result, HAPPLICATION application, const char* function) {
    // For operations that only test the giving out: nothing is stored in the session, so the
    // handle must be closed here or it leaks.
    CheckGiven(function, result, application, kApplicationTag);
    if (application) Require(SKF_CloseApplication(application) == SAR_OK, "SKF_CloseApplication refused a live handle");
}
void CreateApplication(Session& s) {
    // NEW is also the usual name in DeleteApplication, so a create and a later delete in one input
    // tend to meet.
    std::string name = s.Name("NEW"), admin = s.Name("admin123"), user = s.Name("user1234");
    HAPPLICATION application = nullptr;
    ULONG result = SKF_CreateApplication(s.device, name.data(), admin.data(), s.input.ConsumeIntegralInRange<DWORD>(0, 16),
                                         user.data(), s.input.ConsumeIntegralInRange<DWORD>(0, 16),
                                         s.input.ConsumeIntegral<DWORD>(), &application);
    CloseGivenApplication(result, application, "SKF_CreateApplication");
}
void EnumApplication(Session& s) {
    // A list of only APP takes 5 bytes: three letters, their NUL and the closing NUL. APP and NEW
    // together take 9, so a buffer of 8 fits the first list and is one byte short for the second.
    Sized(s, "SKF_EnumApplication", 8,
          [&](BYTE* b, ULONG* n) { return SKF_EnumApplication(s.device, reinterpret_cast<char*>(b), n); });
}
void OpenApplication(Session& s) {
    std::string name = s.Name(fuzzfixture::kAppName);
    HAPPLICATION application = nullptr;
    ULONG result = SKF_OpenApplication(s.device, name.data(), &application);
    CloseGivenApplication(result, application, "SKF_OpenApplication");
}
void DeleteApplication(Session& s) {
    // The usual name is not the APP that the session's own handles belong to, so most deletes
    // leave the session usable.
    std::string name = s.Name("NEW");
    SKF_DeleteApplication(s.device, name.data());
}
void Personalize(Session& s) {
    Bytes block = s.Data(16);
    std::string texts[6];
    // The strings have to outlive the call below, which gets pointers into all six of them.
    for (std::string& text : texts) text = s.Name("text");
    TolvexSKF_PersonalizeDevice(s.device, block.data(), texts[0].data(), texts[1].data(), texts[2].data(),
                                texts[3].data(), texts[4].data(), texts[5].data(), s.input.ConsumeIntegral<ULONG>(),
                                s.input.ConsumeIntegral<uint8_t>());
}
void PersonalizationStatus(Session& s) {
    PERSONALIZATIONSTATUS status;
    TolvexSKF_GetPersonalizationStatus(s.device, &status);
}

// ---- files ----
void CreateFile(Session& s) {
    std::string name = s.Name("newfile");
    SKF_CreateFile(s.application, name.data(), s.Length(100), 0xFF, 0xFF);
}
void DeleteFile(Session& s) {
    // Deletes the file that ReadFile asks for in about half of its draws, so a read of a file that
    // is gone can follow.
    std::string name = s.Name(fuzzfixture::kUserFile);
    SKF_DeleteFile(s.application, name.data());
}
void EnumFiles(Session& s) {
    Sized(s, "SKF_EnumFiles", 12, [&](BYTE* b, ULONG* n) { return SKF_EnumFiles(s.application, reinterpret_cast<char*>(b), n); });
}
void FileInfo(Session& s) {
    std::string name = s.Name(fuzzfixture::kOpenFile);
    FILEATTRIBUTE info;
    SKF_GetFileInfo(s.application, name.data(), &info);
}
void ReadFile(Session& s) {
    std::string name = s.Name(s.input.ConsumeBool() ? fuzzfixture::kOpenFile : fuzzfixture::kUserFile);
    ULONG offset = s.input.ConsumeBool() ? 0 : s.input.ConsumeIntegralInRange<ULONG>(0, 400);
    ULONG size = s.Length(200);
    // Exactly as long as the requested size, so a key that answers with more data than was asked
    // for cannot be copied out unnoticed.
    Bytes buffer(size);
    // Larger than any size drawn here, which is at most 608. If the library reports success
    // without setting it, the check below fails instead of passing on a lucky zero.
    ULONG read = 0x5A5A5A5A;
    ULONG result = SKF_ReadFile(s.application, name.data(), offset, size, size ? buffer.data() : nullptr, &read);
    if (result == SAR_OK) Require(read <= size, "SKF_ReadFile reports more bytes than were asked for");
}
void WriteFile(Session& s) {
    std::string name = s.Name(fuzzfixture::kOpenFile);
    ULONG offset = s.input.ConsumeBool() ? 0 : s.input.ConsumeIntegralInRange<ULONG>(0, 400);
    Bytes data = s.Data(s.Length(200));
    // A zero length goes with a null pointer here and in the other operations, instead of whatever
    // an empty vector's data() returns.
    SKF_WriteFile(s.application, name.data(), offset, data.empty() ? nullptr : data.data(), static_cast<ULONG>(data.size()));
}

// ---- containers and certificates ----
void CloseGivenContainer(ULONG result, HCONTAINER container, const char* function) {
    // The container twin of CloseGivenApplication: check the rule, then close at once, since the
    // session does not take the handle over.
    CheckGiven(function, result, container, kContainerTag);
    if (container) Require(SKF_CloseContainer(container) == SAR_OK, "SKF_CloseContainer refused a live handle");
}
void CreateContainer(Session& s) {
    std::string name = s.Name("Container2");
    HCONTAINER container = nullptr;
    CloseGivenContainer(SKF_CreateContainer(s.application, name.data(), &container), container, "SKF_CreateContainer");
}
void OpenContainer(Session& s) {
    std::string name = s.Name("Container0");
    HCONTAINER container = nullptr;
    CloseGivenContainer(SKF_OpenContainer(s.application, name.data(), &container), container, "SKF_OpenContainer");
}
void DeleteContainer(Session& s) {
    std::string name = s.Name("Container1");
    HCONTAINER container = nullptr;
    // Opens a handle of its own, because a successful delete frees the handle it is given. The
    // session may still hold another one for the same container, which CloseAll later requires to
    // close normally even though the container is gone.
    ULONG result = SKF_OpenContainer(s.application, name.data(), &container);
    CheckGiven("SKF_OpenContainer", result, container, kContainerTag);
    if (!container) return;
    // A successful delete frees the handle; a failed one leaves it to be closed.
    if (SKF_DeleteContainer(container) != SAR_OK)
        Require(SKF_CloseContainer(container) == SAR_OK, "SKF_CloseContainer refused a live handle");
}
void EnumContainer(Session& s) {
    Sized(s, "SKF_EnumContainer", 22,
          [&](BYTE* b, ULONG* n) { return SKF_EnumContainer(s.application, reinterpret_cast<char*>(b), n); });
}
void ContainerType(Session& s) {
    ULONG type = 0;
    SKF_GetContainerType(s.Container(), &type);
}
void ImportCertificate(Session& s) {
    Bytes certificate = s.Data(s.Length(300));
    SKF_ImportCertificate(s.Container(), s.input.ConsumeBool(), certificate.empty() ? nullptr : certificate.data(),
                          static_cast<ULONG>(certificate.size()));
}
void ExportCertificate(Session& s) {
    // Container and certificate kind are drawn before Sized, so they come ahead of the buffer's
    // draws and the callback only reads fixed values.
    HCONTAINER container = s.Container();
    BOOL sign = s.input.ConsumeBool();
    Sized(s, "SKF_ExportCertificate", 8, [&](BYTE* b, ULONG* n) { return SKF_ExportCertificate(container, sign, b, n); });
}
void Provisioning(Session& s) {
    uint8_t index = s.input.ConsumeIntegralInRange<uint8_t>(0, 3);
    switch (s.input.ConsumeIntegralInRange(0, 3)) {
    case 0: {
        BYTE point[64];
        TolvexSKF_GenerateSm2Container(s.application, index, point);
        break;
    }
    case 1: {
        ECCPUBLICKEYBLOB blob;
        TolvexSKF_GenerateSm2EncryptionKeyPair(s.Container(), &blob);
        break;
    }
    case 2: {
        // Neither file import is told a length, so this heap block of exactly 64 bytes makes any
        // read beyond that visible to ASan. The container import gets the same block for both of
        // its files.
        Bytes file = s.Data(64);
        TolvexSKF_ImportEccContainerFiles(s.application, index, file.data(), file.data());
        break;
    }
    default: {
        Bytes file = s.Data(64);
        TolvexSKF_ImportCertificateFile(s.application, index, file.data());
        break;
    }
    }
}

// ---- RSA ----
void GenRsa(Session& s) {
    RSAPUBLICKEYBLOB blob;
    // The only operation marked generatesRsa in the table: ArmKey keeps the command from reaching
    // the key, so what is tested is how the library reads the answer.
    SKF_GenRSAKeyPair(s.Container(), s.input.ConsumeBool() ? 2048 : s.input.ConsumeIntegral<ULONG>(), &blob);
}
void ImportRsa(Session& s) {
    // The two lengths vary independently, and half of the time the algorithm is arbitrary as well,
    // so the parts of the wrapped pair need not fit each other.
    Bytes wrapped = s.Data(s.Length(256));
    Bytes encrypted = s.Data(s.Length(2320));
    SKF_ImportRSAKeyPair(s.Container(), s.input.ConsumeBool() ? SGD_SM4_ECB : s.input.ConsumeIntegral<ULONG>(),
                         wrapped.empty() ? nullptr : wrapped.data(), static_cast<ULONG>(wrapped.size()),
                         encrypted.empty() ? nullptr : encrypted.data(), static_cast<ULONG>(encrypted.size()));
}
void RsaSign(Session& s) {
    HCONTAINER container = s.Container();
    Bytes data = s.Data(s.Length(32));
    Sized(s, "SKF_RSASignData", 256, [&](BYTE* b, ULONG* n) {
        return SKF_RSASignData(container, data.empty() ? nullptr : data.data(), static_cast<ULONG>(data.size()), b, n);
    });
}
void RsaVerify(Session& s) {
    RSAPUBLICKEYBLOB blob = RsaBlob(s);
    Bytes data = s.Data(s.Length(32)), signature = s.Data(s.Length(256));
    SKF_RSAVerify(s.device, &blob, data.empty() ? nullptr : data.data(), static_cast<ULONG>(data.size()),
                  signature.empty() ? nullptr : signature.data(), static_cast<ULONG>(signature.size()));
}
void RsaExportSessionKey(Session& s) {
    HCONTAINER container = s.Container();
    RSAPUBLICKEYBLOB blob = RsaBlob(s);
    ULONG algorithm = s.input.ConsumeBool() ? SGD_SM4_ECB : s.input.ConsumeIntegral<ULONG>();
    HANDLE key = nullptr;
    // Kept outside the callback because Sized returns nothing, while the handle checks below need
    // the same result that Out::Check saw.
    ULONG result = SAR_OK;
    Sized(s, "SKF_RSAExportSessionKey", 256, [&](BYTE* b, ULONG* n) {
        return result = SKF_RSAExportSessionKey(container, algorithm, &blob, b, n, &key);
    });
    // A size query gives no key; only a wrapped key comes with one.
    if (result != SAR_OK) Require(key == nullptr, "SKF_RSAExportSessionKey failed but gave out a handle");
    // Keep would reject a success without a handle, which is the normal outcome of a size query,
    // so it is called only when there is a handle to store.
    if (key) s.Keep(s.sessionKey, result, key, kSessionKeyTag, "SKF_RSAExportSessionKey");
}
void RsaPublicOperation(Session& s) {
    RSAPUBLICKEYBLOB blob = RsaBlob(s);
    Bytes data = s.Data(s.Length(256));
    Sized(s, "SKF_ExtRSAPubKeyOperation", 256, [&](BYTE* b, ULONG* n) {
        return SKF_ExtRSAPubKeyOperation(s.device, &blob, data.empty() ? nullptr : data.data(),
                                         static_cast<ULONG>(data.size()), b, n);
    });
}

// ---- SM2 ----
void GenEcc(Session& s) {
    ECCPUBLICKEYBLOB blob;
    SKF_GenECCKeyPair(s.Container(), s.input.ConsumeBool() ? SGD_SM2_1 : s.input.ConsumeIntegral<ULONG>(), &blob);
}
void ImportEcc(Session& s) {
    ENVELOPEDKEYBLOB envelope{};
    // Every field first comes from the input, lengths included, so CipherLen may claim far more
    // than the struct holds.
    Bytes bytes = s.Data(sizeof envelope);
    std::memcpy(&envelope, bytes.data(), sizeof envelope);
    // Half of the time the fields that can be checked up front are made consistent, so the call
    // can get past them to the encrypted key itself.
    if (s.input.ConsumeBool()) {
        envelope.Version = 1;
        envelope.ulSymmAlgID = SGD_SM4_ECB;
        envelope.ulBits = 256;
        envelope.PubKey.BitLen = 256;
        envelope.ECCCipherBlob.CipherLen = 16;
    }
    SKF_ImportECCKeyPair(s.Container(), &envelope);
}
void ExportPublicKey(Session& s) {
    HCONTAINER container = s.Container();
    BOOL sign = s.input.ConsumeBool();
    // The ECC size is the typical one even when Container1 is drawn. An RSA blob, with its
    // 256-byte modulus, is larger, so that pairing exercises the too-small path.
    Sized(s, "SKF_ExportPublicKey", sizeof(ECCPUBLICKEYBLOB),
          [&](BYTE* b, ULONG* n) { return SKF_ExportPublicKey(container, sign, b, n); });
}
void EccSign(Session& s) {
    Bytes digest = s.Data(s.Length(32));
    ECCSIGNATUREBLOB signature;
    SKF_ECCSignData(s.Container(), digest.empty() ? nullptr : digest.data(), static_cast<ULONG>(digest.size()), &signature);
}
void EccVerify(Session& s) {
    ECCPUBLICKEYBLOB blob = EccBlob(s);
    Bytes digest = s.Data(s.Length(32));
    ECCSIGNATUREBLOB signature{};
    Bytes rs = s.Data(64);
    // r and s sit right-aligned in their fields, like the coordinates in EccBlob; the zeroed
    // struct supplies the leading bytes.
    std::memcpy(signature.r + 32, rs.data(), 32);
    std::memcpy(signature.s + 32, rs.data() + 32, 32);
    SKF_ECCVerify(s.device, &blob, digest.empty() ? nullptr : digest.data(), static_cast<ULONG>(digest.size()), &signature);
}
void EccEncrypt(Session& s) {
    ECCPUBLICKEYBLOB blob = EccBlob(s);
    Bytes plain = s.Data(s.Length(32));
    // SM2 leaves C2 as long as the plaintext, so a record sized by plain.size() is exactly full
    // after a correct encryption.
    CipherRecord record(plain.size());
    SKF_ExtECCEncrypt(s.device, &blob, plain.empty() ? nullptr : plain.data(), static_cast<ULONG>(plain.size()), record.get());
}
void EccDecrypt(Session& s) {
    HCONTAINER container = s.Container();
    size_t c2 = s.Length(32);
    CipherRecord record(c2);
    // Covers the fields before CipherLen only. The length is set on its own just below.
    Bytes header = s.Data(offsetof(ECCCIPHERBLOB, CipherLen));
    std::memcpy(record.bytes.data(), header.data(), header.size());
    // This must state the real room: the record has just c2 bytes of Cipher, and a larger claim
    // would send the library past the block through the harness's fault.
    record.get()->CipherLen = static_cast<ULONG>(c2);
    Bytes cipher = s.Data(c2);
    if (c2) std::memcpy(record.get()->Cipher, cipher.data(), c2);
    // The plaintext is as long as C2, so c2 serves as the typical output size. When it is 0, two
    // of the four buffer shapes have no room at all.
    Sized(s, "SKF_ECCDecrypt", c2, [&](BYTE* b, ULONG* n) { return SKF_ECCDecrypt(container, record.get(), b, n); });
}

// ---- key agreement and session-key wrapping ----
void AgreementInitiator(Session& s) {
    ECCPUBLICKEYBLOB temporary;
    Bytes id = s.Data(s.Length(16));
    HANDLE agreement = nullptr;
    ULONG result = SKF_GenerateAgreementDataWithECC(s.Container(), SGD_SM4_ECB, &temporary, id.empty() ? nullptr : id.data(),
                                                    static_cast<ULONG>(id.size()), &agreement);
    // AgreementKey picks this handle up later in the same input, and it stays null if no initiator
    // call has succeeded.
    s.Keep(s.agreement, result, agreement, kAgreementTag, "SKF_GenerateAgreementDataWithECC");
}
void AgreementResponder(Session& s) {
    // The responder's side finishes in one call, so it yields a session key directly and leaves no
    // agreement handle behind.
    ECCPUBLICKEYBLOB sponsor = EccBlob(s), sponsorTemporary = EccBlob(s), temporary;
    Bytes id = s.Data(s.Length(16)), sponsorId = s.Data(s.Length(16));
    HANDLE key = nullptr;
    ULONG result = SKF_GenerateAgreementDataAndKeyWithECC(
        s.Container(), SGD_SM4_ECB, &sponsor, &sponsorTemporary, &temporary, id.empty() ? nullptr : id.data(),
        static_cast<ULONG>(id.size()), sponsorId.empty() ? nullptr : sponsorId.data(), static_cast<ULONG>(sponsorId.size()), &key);
    s.Keep(s.sessionKey, result, key, kSessionKeyTag, "SKF_GenerateAgreementDataAndKeyWithECC");
}
void AgreementKey(Session& s) {
    ECCPUBLICKEYBLOB responder = EccBlob(s), responderTemporary = EccBlob(s);
    Bytes id = s.Data(s.Length(16));
    HANDLE key = nullptr;
    // Whatever the result, the agreement handle stays in its slot, so the library has to accept
    // its closing even after a key was derived from it.
    ULONG result = SKF_GenerateKeyWithECC(s.agreement, &responder, &responderTemporary, id.empty() ? nullptr : id.data(),
                                          static_cast<ULONG>(id.size()), &key);
    s.Keep(s.sessionKey, result, key, kSessionKeyTag, "SKF_GenerateKeyWithECC");
}
void EccExportSessionKey(Session& s) {
    ECCPUBLICKEYBLOB blob = EccBlob(s);
    // An SM4 key has 16 bytes, and so has its SM2 C2.
    CipherRecord record(16);
    HANDLE key = nullptr;
    ULONG result = SKF_ECCExportSessionKey(s.Container(), SGD_SM4_ECB, &blob, record.get(), &key);
    s.Keep(s.sessionKey, result, key, kSessionKeyTag, "SKF_ECCExportSessionKey");
}
void ImportSessionKey(Session& s) {
    Bytes wrapped = s.Data(s.Length(180));
    HANDLE key = nullptr;
    ULONG result = SKF_ImportSessionKey(s.Container(), s.input.ConsumeBool() ? SGD_SM4_ECB : SGD_SM4_CBC,
                                        wrapped.empty() ? nullptr : wrapped.data(), static_cast<ULONG>(wrapped.size()), &key);
    s.Keep(s.sessionKey, result, key, kSessionKeyTag, "SKF_ImportSessionKey");
}

// ---- random numbers, session keys and SM4 ----
void GenRandom(Session& s) {
    ULONG length = s.Length(24);
    Bytes random(length);
    SKF_GenRandom(s.device, length ? random.data() : nullptr, length);
}
void SetSymmKey(Session& s) {
    // The call gets no key length, so the algorithm decides how many bytes are read. All 32 are
    // supplied for each algorithm in the list, however many it uses.
    Bytes key = s.Data(32);
    ULONG algorithms[] = {SGD_SM4_ECB, SGD_SM4_CBC, SGD_HMAC_KEY, SGD_SM1_ECB};
    HANDLE handle = nullptr;
    ULONG result = SKF_SetSymmKey(s.device, key.data(), algorithms[s.input.ConsumeIntegralInRange(0, 3)], &handle);
    // The key becomes the one that Crypt, MacInit and HmacInit use from now on, replacing any
    // earlier one.
    s.Keep(s.sessionKey, result, handle, kSessionKeyTag, "SKF_SetSymmKey");
}
void Crypt(Session& s) {
    bool encrypt = s.input.ConsumeBool();
    // One operation is one step: 0 init, 1 one-shot, 2 update, 3 final. The order is left to the
    // input, so updates without an init or a final straight after a final also happen.
    int step = s.input.ConsumeIntegralInRange(0, 3);
    if (step == 0) {
        BLOCKCIPHERPARAM param = CipherParam(s);
        // The direction is not remembered, so a decrypt step may follow an encrypt init on the
        // same key.
        encrypt ? SKF_EncryptInit(s.sessionKey, param) : SKF_DecryptInit(s.sessionKey, param);
        return;
    }
    Bytes data = s.Data(s.Length(48));
    BYTE* in = data.empty() ? nullptr : data.data();
    ULONG inLength = static_cast<ULONG>(data.size());
    // Padding can add up to one 16-byte block, so 48 bytes in may need 64 out. The final step
    // takes no data but uses the same typical size.
    Sized(s, encrypt ? "SKF_Encrypt*" : "SKF_Decrypt*", data.size() + 16, [&](BYTE* b, ULONG* n) {
        if (step == 1) return encrypt ? SKF_Encrypt(s.sessionKey, in, inLength, b, n) : SKF_Decrypt(s.sessionKey, in, inLength, b, n);
        if (step == 2)
            return encrypt ? SKF_EncryptUpdate(s.sessionKey, in, inLength, b, n) : SKF_DecryptUpdate(s.sessionKey, in, inLength, b, n);
        return encrypt ? SKF_EncryptFinal(s.sessionKey, b, n) : SKF_DecryptFinal(s.sessionKey, b, n);
    });
}

// ---- digest, MAC, HMAC ----
void DigestInit(Session& s) {
    ECCPUBLICKEYBLOB blob = EccBlob(s);
    bool withKey = s.input.ConsumeBool();
    // Drawn whether or not a key is used, so both cases consume the input in the same way; without
    // a key the call gets a null ID of length 0.
    Bytes id = s.Data(s.Length(16));
    HANDLE hash = nullptr;
    ULONG result = SKF_DigestInit(s.device, s.input.ConsumeBool() ? SGD_SM3 : SGD_SHA256, withKey ? &blob : nullptr,
                                  withKey && !id.empty() ? id.data() : nullptr, withKey ? static_cast<ULONG>(id.size()) : 0, &hash);
    s.Keep(s.hash, result, hash, kHashTag, "SKF_DigestInit");
}
void MacInit(Session& s) {
    BLOCKCIPHERPARAM param = CipherParam(s);
    HANDLE mac = nullptr;
    // Uses whatever session key the slot holds, which may be null or made for another algorithm.
    ULONG result = SKF_MacInit(s.sessionKey, param, &mac);
    s.Keep(s.mac, result, mac, kMacTag, "SKF_MacInit");
}
void HmacInit(Session& s) {
    HANDLE hmac = nullptr;
    ULONG result = SKF_HMACInit(s.sessionKey, &hmac);
    s.Keep(s.hmac, result, hmac, kHmacTag, "SKF_HMACInit");
}
// Digest, MAC and HMAC have the same three calls: one-shot, update, final.
void Stream(Session& s) {
    int kind = s.input.ConsumeIntegralInRange(0, 2), step = s.input.ConsumeIntegralInRange(0, 2);
    // The handle matches the kind, but may be null or already finished by an earlier final step.
    HANDLE handle = kind == 0 ? s.hash : kind == 1 ? s.mac : s.hmac;
    Bytes data = s.Data(s.Length(64));
    BYTE* in = data.empty() ? nullptr : data.data();
    ULONG length = static_cast<ULONG>(data.size());
    if (step == 1) {
        // An update gives no output, so it bypasses Sized and returns early.
        kind == 0 ? SKF_DigestUpdate(handle, in, length) : kind == 1 ? SKF_MacUpdate(handle, in, length) : SKF_HMACUpdate(handle, in, length);
        return;
    }
    const char* names[] = {"SKF_Digest*", "SKF_Mac*", "SKF_HMAC*"};
    // A MAC is one 16-byte block, while SM3, SHA-256 and HMAC-SM3 results have 32 bytes.
    Sized(s, names[kind], kind == 1 ? 16 : 32, [&](BYTE* b, ULONG* n) {
        if (step == 0)
            return kind == 0 ? SKF_Digest(handle, in, length, b, n) : kind == 1 ? SKF_Mac(handle, in, length, b, n) : SKF_HMAC(handle, in, length, b, n);
        return kind == 0 ? SKF_DigestFinal(handle, b, n) : kind == 1 ? SKF_MacFinal(handle, b, n) : SKF_HMACFinal(handle, b, n);
    });
}

struct Entry {
    // The flag after it has a default, so a table entry needs just the function unless it
    // generates an RSA pair.
    Operation run;
    bool generatesRsa = false;  // the key would spend a second on a real RSA-2048 pair
};

// The position in this table is the operation's number in the input. With 63 entries, byte 70
// selects entry 7, SerialNumber. Adding, removing or moving entries therefore changes what saved
// inputs do.
const Entry kOperations[] = {
    {EnumDev}, {ConnectDev}, {GetDevState}, {GetDevInfo}, {SetLabel}, {LockUnlock}, {Transmit}, {SerialNumber},
    {IdVersion}, {DeviceClass}, {DevAuth}, {ChangeDevAuthKey}, {PinInfo}, {VerifyPin}, {ChangePin}, {UnblockPin},
    {ClearSecureState}, {CreateApplication}, {EnumApplication}, {OpenApplication}, {DeleteApplication},
    {Personalize}, {PersonalizationStatus}, {CreateFile}, {DeleteFile}, {EnumFiles}, {FileInfo}, {ReadFile},
    {WriteFile}, {CreateContainer}, {OpenContainer}, {DeleteContainer}, {EnumContainer}, {ContainerType},
    {ImportCertificate}, {ExportCertificate}, {Provisioning}, {GenRsa, true}, {ImportRsa}, {RsaSign}, {RsaVerify},
    {RsaExportSessionKey}, {RsaPublicOperation}, {GenEcc}, {ImportEcc}, {ExportPublicKey}, {EccSign}, {EccVerify},
    {EccEncrypt}, {EccDecrypt}, {AgreementInitiator}, {AgreementResponder}, {AgreementKey}, {EccExportSessionKey},
    {ImportSessionKey}, {GenRandom}, {SetSymmKey}, {Crypt}, {DigestInit}, {MacInit}, {HmacInit}, {Stream},
    {WaitForDevEvent},
};
// Has to stay at 256 or below, because one byte selects the operation and later entries could not
// be reached.
constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

// How the next call meets the key: untouched, one answer replaced, or one failed GET_REPORT.
void ArmKey(Session& s, bool generatesRsa) {
    // Drawn for each call, before the operation's own arguments. For example, 0x23 gives skip 3
    // and mode 2: three answers pass, then the fourth is replaced by a whole report.
    uint8_t control = s.input.ConsumeIntegral<uint8_t>();
    int skip = control & 0x0F, mode = control >> 4 & 3;
    if (mode == 1 || mode == 2) {
        size_t length = mode == 1 ? s.input.ConsumeIntegral<uint8_t>() : 257;
        // Near the end of the input this returns fewer bytes than asked for and, unlike
        // Session::Data, does not pad them, so the replacement can be shorter than the length
        // drawn.
        Bytes answer = s.input.ConsumeBytes<uint8_t>(length);
        vbus::OverrideNextResponse(answer, skip);
    } else if (mode == 3) {
        vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO, skip);
    }
    // The key never sees the generation command: its answer is the fuzzer's (or a
    // failed transfer), and the slot keeps its pair.
    if (generatesRsa) vbus::InjectFault(vbus::Step::SetReport, 257, 0);
}

// Closes children before their parents: session-level handles, containers, application, device.
// Each close has to succeed whatever the key answered earlier, and null slots are skipped because
// the operation that fills them may not have run.
void CloseAll(Session& s) {
    for (HANDLE* handle : {&s.mac, &s.hmac, &s.hash, &s.agreement, &s.sessionKey})
        if (*handle) Require(SKF_CloseHandle(*handle) == SAR_OK, "SKF_CloseHandle refused a live handle");
    for (HCONTAINER container : s.containers)
        if (container) Require(SKF_CloseContainer(container) == SAR_OK, "SKF_CloseContainer refused a live handle");
    if (s.application) Require(SKF_CloseApplication(s.application) == SAR_OK, "SKF_CloseApplication refused a live handle");
    if (s.device) Require(SKF_DisConnectDev(s.device) == SAR_OK, "SKF_DisConnectDev refused a live handle");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // The bus is global state, so it is reset and given a fresh copy of the fixture for each
    // input. Without this a result would depend on earlier inputs and a crash could not be
    // replayed. The copy must be in place before the connection below.
    vbus::Reset();
    int id = vbus::PlugKey();
    vbus::KeyOf(id) = fuzzfixture::FixtureKey();
    char name[64];
    std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03u 3689-8762", vbus::BusNumber(id), vbus::Address(id));
    Session s{input, name};
    // The session's device, application and containers come from the key's real answers.
    char app[] = "APP", container0[] = "Container0", container1[] = "Container1";
    // These four calls may insist on success because ArmKey has not run yet. A failure here points
    // to the fixture or the library's normal path, not to the input.
    Require(SKF_ConnectDev(s.deviceName.data(), &s.device) == SAR_OK, "cannot connect to the fixture key");
    Require(SKF_OpenApplication(s.device, app, &s.application) == SAR_OK, "cannot open the fixture's application");
    Require(SKF_OpenContainer(s.application, container0, &s.containers[0]) == SAR_OK, "cannot open Container0");
    Require(SKF_OpenContainer(s.application, container1, &s.containers[1]) == SAR_OK, "cannot open Container1");

    // The cap bounds the time one input can take. An operation that starts on the last bytes still
    // runs in full: once the input is empty, integers come back as the low end of their range, so
    // Length gives 0 and Container gives Container0.
    for (int calls = 0; calls < 64 && input.remaining_bytes() > 0; ++calls) {
        const Entry& entry = kOperations[input.ConsumeIntegral<uint8_t>() % kOperationCount];
        // Has to come right before the operation, since what it arms applies to the next exchanges
        // with the key, whichever call makes them.
        ArmKey(s, entry.generatesRsa);
        entry.run(s);
    }
    // Needed before returning: the handles live on the heap beyond this function, so any left open
    // would be reported as a leak.
    CloseAll(s);
    return 0;
}
