// Where an application keeps the public keys of its RSA containers.
//
// The key hands an RSA public key out only once, when it generates the pair, so
// whoever generates one stores it here: the PKCS#11 module and skftool both do,
// and both find it again through these functions. They run over the SKF file
// calls, passed in as a table, because skftool reaches the library through
// dlopen and the module links it.
//
// The file "RsaPublicKeys" of the application: 792 bytes, readable by anyone,
// written with the user PIN; one 264-byte record per container slot 0..2 at
// offset 264 * slot:
//   byte 0      1 when the record holds a key, 0 otherwise
//   bytes 1..3  0
//   bytes 4..259   the modulus n, 256 bytes big-endian
//   bytes 260..263 the public exponent e, 4 bytes big-endian
#ifndef TOLVEX_PKCS11_RSA_PUBLIC_FILE_H
#define TOLVEX_PKCS11_RSA_PUBLIC_FILE_H

#include "TolvexSKF.h"

namespace tolvex {

struct SkfFileCalls {
    decltype(&SKF_CreateFile) createFile;
    decltype(&SKF_ReadFile) readFile;
    decltype(&SKF_WriteFile) writeFile;
};

constexpr const char* kRsaPublicKeyFileName = "RsaPublicKeys";
constexpr ULONG kRsaPublicKeyRecordSize = 264;
constexpr ULONG kRsaPublicKeySlots = 3;

// Stores the public key of the RSA pair in container slot `slot` (the file is
// made when missing). Needs the user PIN verified.
ULONG StoreRsaPublicKey(const SkfFileCalls& calls, HAPPLICATION application, unsigned slot,
                        const RSAPUBLICKEYBLOB& key);

// Reads it back. SAR_OK with *found false when there is no file or no record.
ULONG LoadRsaPublicKey(const SkfFileCalls& calls, HAPPLICATION application, unsigned slot, RSAPUBLICKEYBLOB* key,
                       bool* found);

// Marks the record of `slot` empty, after its container was deleted or given
// another kind of key. No file is no record: SAR_OK.
ULONG ForgetRsaPublicKey(const SkfFileCalls& calls, HAPPLICATION application, unsigned slot);

}  // namespace tolvex

#endif
