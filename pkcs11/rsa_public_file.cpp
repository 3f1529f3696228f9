/*
 * Keeps RSA public keys as fixed-size records in one application file, so the slot number alone
 * gives a record's place. Storing creates the file on demand and writes a whole record, loading
 * turns a valid record back into a key blob, and forgetting overwrites just the leading flag byte.
 * A missing file or an unset flag counts as no key, not as an error, so callers of the load must
 * check the found flag as well as the result.
 */
#include "rsa_public_file.h"

#include <cstring>

namespace tolvex {
namespace {

constexpr ULONG kFileSize = kRsaPublicKeyRecordSize * kRsaPublicKeySlots;
constexpr ULONG kModulusOffset = 4;
constexpr ULONG kModulusSize = 256;
constexpr ULONG kExponentOffset = kModulusOffset + kModulusSize;
constexpr ULONG kKeyNotFound = TOLVEX_SAR_KEY_STATUS_110;   // the key's "no such object"
constexpr ULONG kAlreadyExists = TOLVEX_SAR_KEY_STATUS_111;

LPSTR FileName() { return const_cast<LPSTR>(kRsaPublicKeyFileName); }

}  // namespace

ULONG StoreRsaPublicKey(const SkfFileCalls& calls, HAPPLICATION application, unsigned slot,
                        const RSAPUBLICKEYBLOB& key) {
    if (slot >= kRsaPublicKeySlots || key.BitLen != kModulusSize * 8) return SAR_INVALIDPARAMERR;
    // An existing file is as good as a new one here; other failures stop before anything is
    // written.
    ULONG result = calls.createFile(application, FileName(), kFileSize, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
    if (result != SAR_OK && result != kAlreadyExists) return result;
    BYTE record[kRsaPublicKeyRecordSize] = {1};
    std::memcpy(record + kModulusOffset, key.Modulus, kModulusSize);
    std::memcpy(record + kExponentOffset, key.PublicExponent, sizeof key.PublicExponent);
    return calls.writeFile(application, FileName(), slot * kRsaPublicKeyRecordSize, record, sizeof record);
}

ULONG LoadRsaPublicKey(const SkfFileCalls& calls, HAPPLICATION application, unsigned slot, RSAPUBLICKEYBLOB* key,
                       bool* found) {
    if (slot >= kRsaPublicKeySlots || !key || !found) return SAR_INVALIDPARAMERR;
    *found = false;
    BYTE record[kRsaPublicKeyRecordSize] = {};
    ULONG length = sizeof record;
    ULONG result = calls.readFile(application, FileName(), slot * kRsaPublicKeyRecordSize, sizeof record, record,
                                  &length);
    if (result == kKeyNotFound || result == SAR_FILE_NOT_EXIST) return SAR_OK;
    if (result != SAR_OK) return result;
    // A short read or a flag other than 1, such as the 0 ForgetRsaPublicKey writes, means no key.
    if (length != sizeof record || record[0] != 1) return SAR_OK;
    *key = RSAPUBLICKEYBLOB{};
    key->AlgID = SGD_RSA;
    key->BitLen = kModulusSize * 8;
    std::memcpy(key->Modulus, record + kModulusOffset, kModulusSize);
    std::memcpy(key->PublicExponent, record + kExponentOffset, sizeof key->PublicExponent);
    *found = true;
    return SAR_OK;
}

ULONG ForgetRsaPublicKey(const SkfFileCalls& calls, HAPPLICATION application, unsigned slot) {
    if (slot >= kRsaPublicKeySlots) return SAR_INVALIDPARAMERR;
    BYTE empty = 0;
    // Slot 2 clears the byte at offset 528; the old modulus stays behind it but is no longer read
    // as a key.
    ULONG result = calls.writeFile(application, FileName(), slot * kRsaPublicKeyRecordSize, &empty, 1);
    return result == kKeyNotFound || result == SAR_FILE_NOT_EXIST ? SAR_OK : result;
}

}  // namespace tolvex
