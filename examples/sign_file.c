/* Signs a file with a container's SM2 key: SM3 over the signer's Z and the
 * file (both on the key), then the signature, written as DER so that
 * `openssl pkeyutl -verify` takes it. Optionally writes the signer's public
 * key as DER SubjectPublicKeyInfo.
 *
 *   cc -std=c99 sign_file.c $(pkg-config --cflags --libs TolvexSKF) -o sign_file
 *   ./sign_file Wallet Container0 doc.txt doc.sig signer.der
 *   openssl pkeyutl -verify -pubin -keyform DER -inkey signer.der -rawin -digest sm3 \
 *       -pkeyopt distid:1234567812345678 -in doc.txt -sigfile doc.sig
 */
#include "example_common.h"

/* The signer's ID that goes into Z; this is the usual default. */
static const char kSignerId[] = "1234567812345678";

/* SubjectPublicKeyInfo of an SM2 key: id-ecPublicKey, the SM2 curve, then 04 || x || y. */
static const BYTE kSm2SpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D,
                                      0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82,
                                      0x2D, 0x03, 0x42, 0x00, 0x04};

/* One DER INTEGER of a 32-byte unsigned big-endian value; returns its length. */
static size_t DerInteger(const BYTE* value, BYTE* out) {
    size_t skip = 0;
    while (skip < 31 && value[skip] == 0) ++skip;
    size_t length = 32 - skip, pad = value[skip] & 0x80 ? 1 : 0;
    out[0] = 0x02;
    out[1] = (BYTE)(length + pad);
    out[2] = 0;
    memcpy(out + 2 + pad, value + skip, length);
    return 2 + pad + length;
}

/* SEQUENCE { INTEGER r, INTEGER s }; r and s are right-aligned in their 64-byte fields. */
static size_t DerSignature(const ECCSIGNATUREBLOB* signature, BYTE* out) {
    size_t length = DerInteger(signature->r + 32, out + 2);
    length += DerInteger(signature->s + 32, out + 2 + length);
    out[0] = 0x30;
    out[1] = (BYTE)length;
    return 2 + length;
}

static int WriteFile(const char* path, const BYTE* data, size_t size) {
    FILE* file = fopen(path, "wb");
    int ok = file && fwrite(data, 1, size, file) == size;
    if (file && fclose(file) != 0) ok = 0;
    if (!ok) perror(path);
    return !ok;
}

/* SM3(Z || file), computed on the key: DigestInit with the public key and ID makes Z first. */
static int DigestFile(DEVHANDLE device, ECCPUBLICKEYBLOB* signer, const char* path, BYTE digest[32]) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        perror(path);
        return 1;
    }
    HANDLE hash = NULL;
    ULONG code = SKF_DigestInit(device, SGD_SM3, signer, (BYTE*)kSignerId, sizeof kSignerId - 1, &hash);
    BYTE chunk[4096];
    size_t got;
    while (code == SAR_OK && (got = fread(chunk, 1, sizeof chunk, file)) > 0)
        code = SKF_DigestUpdate(hash, chunk, (ULONG)got);
    ULONG length = 32;
    if (code == SAR_OK) code = SKF_DigestFinal(hash, digest, &length);
    if (hash) SKF_CloseHandle(hash);
    fclose(file);
    return Failed("digest", code);
}

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: %s APPLICATION CONTAINER FILE SIGNATURE [PUBLIC_KEY]\n", argv[0]);
        return 2;
    }
    DEVHANDLE device = NULL;
    HAPPLICATION application = NULL;
    HCONTAINER container = NULL;
    int status = 1;
    if (ConnectFirstKey(&device)) return 1;
    if (OpenAndLogIn(device, argv[1], &application)) goto done;
    if (Failed("SKF_OpenContainer", SKF_OpenContainer(application, argv[2], &container))) goto done;

    ECCPUBLICKEYBLOB signer;
    ULONG blobLength = sizeof signer;
    if (Failed("SKF_ExportPublicKey", SKF_ExportPublicKey(container, TRUE, (BYTE*)&signer, &blobLength))) goto done;
    BYTE digest[32];
    if (DigestFile(device, &signer, argv[3], digest)) goto done;
    ECCSIGNATUREBLOB signature;
    if (Failed("SKF_ECCSignData", SKF_ECCSignData(container, digest, sizeof digest, &signature))) goto done;

    BYTE der[72];
    if (WriteFile(argv[4], der, DerSignature(&signature, der))) goto done;
    if (argc == 6) {
        BYTE spki[sizeof kSm2SpkiPrefix + 64];
        memcpy(spki, kSm2SpkiPrefix, sizeof kSm2SpkiPrefix);
        memcpy(spki + sizeof kSm2SpkiPrefix, signer.XCoordinate + 32, 32);
        memcpy(spki + sizeof kSm2SpkiPrefix + 32, signer.YCoordinate + 32, 32);
        if (WriteFile(argv[5], spki, sizeof spki)) goto done;
    }
    printf("signed %s with %s: %s\n", argv[3], argv[2], argv[4]);
    status = 0;
done:
    if (container) SKF_CloseContainer(container);  /* children before their parents */
    if (application) SKF_CloseApplication(application);
    SKF_DisConnectDev(device);
    return status;
}
