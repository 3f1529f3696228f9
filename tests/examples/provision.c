/* Test fixture for the examples: puts on a fresh virtual key what they expect,
 * through the installed library. Device authentication with the key's
 * factory key (SM4-ECB of a fresh challenge, computed by the key itself), an
 * application with known PINs, an SM2 key pair in Container0, and the given
 * certificate as its signature certificate.
 *
 *   provision APPLICATION ADMIN_PIN USER_PIN CERTIFICATE_FILE
 * TOLVEX_VKEY_FACTORY_AUTH_KEY (32 hex digits) overrides the factory key, as
 * it does for the virtual key.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <TolvexSKF.h>

static int Failed(const char* call, ULONG code) {
    if (code == SAR_OK) return 0;
    fprintf(stderr, "%s failed: 0x%08lX\n", call, (unsigned long)code);
    return 1;
}

static int FactoryKey(BYTE key[16]) {
    const char* hex = getenv("TOLVEX_VKEY_FACTORY_AUTH_KEY");
    if (!hex) {
        memcpy(key, "1234567812345678", 16);
        return 0;
    }
    for (int i = 0; i < 16; ++i) {
        unsigned value;
        if (sscanf(hex + 2 * i, "%2x", &value) != 1) return 1;
        key[i] = (BYTE)value;
    }
    return 0;
}

/* The key accepts SM4-ECB(auth key, its last challenge zero-filled to 16 bytes). */
static int Authenticate(DEVHANDLE device) {
    BYTE key[16], block[16] = {0}, value[16];
    ULONG length = sizeof value;
    HANDLE sm4 = NULL;
    BLOCKCIPHERPARAM ecb;
    memset(&ecb, 0, sizeof ecb);
    if (FactoryKey(key)) return 1;
    if (Failed("SKF_GenRandom", SKF_GenRandom(device, block, 8)) ||
        Failed("SKF_SetSymmKey", SKF_SetSymmKey(device, key, SGD_SM4_ECB, &sm4)) ||
        Failed("SKF_EncryptInit", SKF_EncryptInit(sm4, ecb)) ||
        Failed("SKF_Encrypt", SKF_Encrypt(sm4, block, sizeof block, value, &length)))
        return 1;
    SKF_CloseHandle(sm4);
    return Failed("SKF_DevAuth", SKF_DevAuth(device, value, sizeof value));
}

static BYTE* ReadWhole(const char* path, ULONG* size) {
    FILE* file = fopen(path, "rb");
    static BYTE data[4096];
    if (!file) return NULL;
    *size = (ULONG)fread(data, 1, sizeof data, file);
    fclose(file);
    return data;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s APPLICATION ADMIN_PIN USER_PIN CERTIFICATE_FILE\n", argv[0]);
        return 2;
    }
    ULONG size = 0, triesLeft = 0, certificateSize = 0;
    char names[1024];
    size = sizeof names;
    DEVHANDLE device = NULL;
    HAPPLICATION application = NULL;
    HCONTAINER container = NULL;
    ECCPUBLICKEYBLOB publicKey;
    BYTE* certificate = ReadWhole(argv[4], &certificateSize);
    if (!certificate) {
        perror(argv[4]);
        return 1;
    }
    if (Failed("SKF_EnumDev", SKF_EnumDev(TRUE, names, &size)) ||
        Failed("SKF_ConnectDev", SKF_ConnectDev(names, &device)) || Authenticate(device) ||
        Failed("SKF_CreateApplication", SKF_CreateApplication(device, argv[1], argv[2], 6, argv[3], 6,
                                                              SECURE_USER_ACCOUNT, &application)) ||
        Failed("SKF_VerifyPIN", SKF_VerifyPIN(application, USER_TYPE, argv[3], &triesLeft)) ||
        Failed("SKF_CreateContainer", SKF_CreateContainer(application, "Container0", &container)) ||
        Failed("SKF_GenECCKeyPair", SKF_GenECCKeyPair(container, SGD_SM2_1, &publicKey)) ||
        Failed("SKF_ImportCertificate", SKF_ImportCertificate(container, TRUE, certificate, certificateSize)) ||
        Failed("SKF_ClearSecureState", SKF_ClearSecureState(application)))
        return 1;
    SKF_CloseContainer(container);
    SKF_CloseApplication(application);
    SKF_DisConnectDev(device);
    puts("provisioned");
    return 0;
}
