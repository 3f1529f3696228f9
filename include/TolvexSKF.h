/*
 * libTolvexSKF - GM/T 0016 smart-key interface (SKF) for Tolvex USB HID keys.
 *
 * The whole public interface: fixed-width GM/T 0016 types, SAR_ error codes,
 * algorithm identifiers, the records exchanged with callers, every exported
 * SKF_ and TolvexSKF_ function, and (C++ only) the device class Tolvex.
 *
 * Compiles as C99 and as C++. Records use natural alignment; every size and
 * offset the interface promises is checked at compile time below.
 */
#ifndef TOLVEXSKF_H
#define TOLVEXSKF_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TOLVEXSKF_API __attribute__((visibility("default")))
#else
#define TOLVEXSKF_API
#endif

#ifdef __cplusplus
#define TOLVEXSKF_NOEXCEPT noexcept
extern "C" {
#else
#define TOLVEXSKF_NOEXCEPT
#endif

/* ---- GM/T 0016 base types (fixed width: ULONG is 32-bit on every target) ---- */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef CHAR* LPSTR;
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Sizes and constants ---- */
#define MAX_RSA_MODULUS_LEN 512
#define MAX_RSA_EXPONENT_LEN 4
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32

#define ADMIN_TYPE 0
#define USER_TYPE 1

#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002

#define CONTAINER_TYPE_UNKNOWN 0
#define CONTAINER_TYPE_RSA 1
#define CONTAINER_TYPE_ECC 2

/* ---- Algorithm identifiers (GM/T 0006 values) ---- */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004
#define SGD_HMAC_KEY 0x00000008 /* this library: a 32-byte HMAC-SM3 key */
#define SGD_SM1_ECB 0x00000101
#define SGD_SM1_CBC 0x00000102
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402
#define SGD_SM4_CFB 0x00000404
#define SGD_SM4_OFB 0x00000408
#define SGD_SM4_MAC 0x00000410
#define SGD_RSA 0x00010000
#define SGD_SM2_1 0x00020200
#define SGD_SM2_2 0x00020400
#define SGD_SM2_3 0x00020800

/* ---- Error codes ---- */
#define SAR_OK 0x00000000
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* Key statuses -110 .. -116 are handed to the caller as these vendor codes. */
#define TOLVEX_SAR_KEY_STATUS_110 0x0A00D110
#define TOLVEX_SAR_KEY_STATUS_111 0x0A00D111
#define TOLVEX_SAR_KEY_STATUS_112 0x0A00D112
#define TOLVEX_SAR_KEY_STATUS_113 0x0A00D113
#define TOLVEX_SAR_KEY_STATUS_114 0x0A00D114
#define TOLVEX_SAR_KEY_STATUS_115 0x0A00D115
#define TOLVEX_SAR_KEY_STATUS_116 0x0A00D116

/* Device event reported by SKF_WaitForDevEvent. */
#define TOLVEX_DEV_EVENT_INSERTED 1
#define TOLVEX_DEV_EVENT_REMOVED 2

/* ---- Records ---- */
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

typedef struct Struct_PERSONALIZATIONSTATUS {
    ULONG Personalized;
    BYTE Data[80];
    ULONG Word;
    BYTE Byte;
    BYTE Reserved[3];
} PERSONALIZATIONSTATUS, *PPERSONALIZATIONSTATUS;

typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* An SM2 ciphertext: 164 header bytes, then CipherLen bytes of C2. The
 * caller's memory must hold 164 + CipherLen bytes. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* The envelope carries a 16-byte wrapped SM4 key, so 388 bytes are read;
 * CipherTail gives the 16-byte Cipher of ECCCipherBlob its room. */
typedef struct Struct_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
    BYTE CipherTail[12];
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

#if defined(__cplusplus)
#define TOLVEXSKF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TOLVEXSKF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

TOLVEXSKF_STATIC_ASSERT(sizeof(ULONG) == 4 && sizeof(BOOL) == 4 && sizeof(BYTE) == 1, "fixed-width types");
TOLVEXSKF_STATIC_ASSERT(sizeof(DEVINFO) == 296, "DEVINFO size");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, Manufacturer) == 2, "DEVINFO.Manufacturer");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, Issuer) == 66, "DEVINFO.Issuer");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, Label) == 130, "DEVINFO.Label");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, SerialNumber) == 162, "DEVINFO.SerialNumber");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, HWVersion) == 194, "DEVINFO.HWVersion");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, FirmwareVersion) == 196, "DEVINFO.FirmwareVersion");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, AlgSymCap) == 200, "DEVINFO.AlgSymCap");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, AlgAsymCap) == 204, "DEVINFO.AlgAsymCap");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, AlgHashCap) == 208, "DEVINFO.AlgHashCap");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, DevAuthAlgId) == 212, "DEVINFO.DevAuthAlgId");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, TotalSpace) == 216, "DEVINFO.TotalSpace");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, FreeSpace) == 220, "DEVINFO.FreeSpace");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, MaxECCBufferSize) == 224, "DEVINFO.MaxECCBufferSize");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, MaxBufferSize) == 228, "DEVINFO.MaxBufferSize");
TOLVEXSKF_STATIC_ASSERT(offsetof(DEVINFO, Reserved) == 232, "DEVINFO.Reserved");

TOLVEXSKF_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE size");
TOLVEXSKF_STATIC_ASSERT(offsetof(FILEATTRIBUTE, FileSize) == 32, "FILEATTRIBUTE.FileSize");
TOLVEXSKF_STATIC_ASSERT(offsetof(FILEATTRIBUTE, ReadRights) == 36, "FILEATTRIBUTE.ReadRights");
TOLVEXSKF_STATIC_ASSERT(offsetof(FILEATTRIBUTE, WriteRights) == 40, "FILEATTRIBUTE.WriteRights");

TOLVEXSKF_STATIC_ASSERT(sizeof(PERSONALIZATIONSTATUS) == 92, "PERSONALIZATIONSTATUS size");
TOLVEXSKF_STATIC_ASSERT(offsetof(PERSONALIZATIONSTATUS, Data) == 4, "PERSONALIZATIONSTATUS.Data");
TOLVEXSKF_STATIC_ASSERT(offsetof(PERSONALIZATIONSTATUS, Word) == 84, "PERSONALIZATIONSTATUS.Word");
TOLVEXSKF_STATIC_ASSERT(offsetof(PERSONALIZATIONSTATUS, Byte) == 88, "PERSONALIZATIONSTATUS.Byte");

TOLVEXSKF_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM size");
TOLVEXSKF_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, IVLen) == 32, "BLOCKCIPHERPARAM.IVLen");
TOLVEXSKF_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, PaddingType) == 36, "BLOCKCIPHERPARAM.PaddingType");
TOLVEXSKF_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, FeedBitLen) == 40, "BLOCKCIPHERPARAM.FeedBitLen");

TOLVEXSKF_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 524, "RSAPUBLICKEYBLOB size");
TOLVEXSKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, BitLen) == 4, "RSAPUBLICKEYBLOB.BitLen");
TOLVEXSKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, Modulus) == 8, "RSAPUBLICKEYBLOB.Modulus");
TOLVEXSKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 520, "RSAPUBLICKEYBLOB.PublicExponent");

TOLVEXSKF_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 2316, "RSAPRIVATEKEYBLOB size");
TOLVEXSKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, PublicExponent) == 520, "RSAPRIVATEKEYBLOB.PublicExponent");
TOLVEXSKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 524, "RSAPRIVATEKEYBLOB.PrivateExponent");
TOLVEXSKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 1036, "RSAPRIVATEKEYBLOB.Prime1");
TOLVEXSKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime2) == 1292, "RSAPRIVATEKEYBLOB.Prime2");
TOLVEXSKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) == 1548, "RSAPRIVATEKEYBLOB.Prime1Exponent");
TOLVEXSKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent) == 1804, "RSAPRIVATEKEYBLOB.Prime2Exponent");
TOLVEXSKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 2060, "RSAPRIVATEKEYBLOB.Coefficient");

TOLVEXSKF_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB size");
TOLVEXSKF_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4, "ECCPUBLICKEYBLOB.XCoordinate");
TOLVEXSKF_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68, "ECCPUBLICKEYBLOB.YCoordinate");

TOLVEXSKF_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB size");
TOLVEXSKF_STATIC_ASSERT(offsetof(ECCSIGNATUREBLOB, s) == 64, "ECCSIGNATUREBLOB.s");

TOLVEXSKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, YCoordinate) == 64, "ECCCIPHERBLOB.YCoordinate");
TOLVEXSKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, HASH) == 128, "ECCCIPHERBLOB.HASH");
TOLVEXSKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, CipherLen) == 160, "ECCCIPHERBLOB.CipherLen");
TOLVEXSKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, Cipher) == 164, "ECCCIPHERBLOB.Cipher");

TOLVEXSKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID) == 4, "ENVELOPEDKEYBLOB.ulSymmAlgID");
TOLVEXSKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ulBits) == 8, "ENVELOPEDKEYBLOB.ulBits");
TOLVEXSKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12, "ENVELOPEDKEYBLOB.cbEncryptedPriKey");
TOLVEXSKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "ENVELOPEDKEYBLOB.PubKey");
TOLVEXSKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "ENVELOPEDKEYBLOB.ECCCipherBlob");
TOLVEXSKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, CipherLen) == 368,
                        "ENVELOPEDKEYBLOB cipher length");
TOLVEXSKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) == 372,
                        "ENVELOPEDKEYBLOB cipher");
TOLVEXSKF_STATIC_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 388, "ENVELOPEDKEYBLOB size");

/* ---- Device management ---- */
TOLVEXSKF_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_CancelWaitForDevEvent(void) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_UnlockDev(DEVHANDLE hDev) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                                 ULONG* pulDataLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG TolvexSKF_GetDevSerialNumber(DEVHANDLE hDev, CHAR* szSerial, ULONG* pulLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG TolvexSKF_GetIDVersion(DEVHANDLE hDev, ULONG* pulVersion) TOLVEXSKF_NOEXCEPT;

/* ---- Device authentication and PINs ---- */
TOLVEXSKF_API ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                   ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                  ULONG* pulRetryCount) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                  ULONG* pulRetryCount) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                   ULONG* pulRetryCount) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG TolvexSKF_ClearPINAuth(HAPPLICATION hApplication) TOLVEXSKF_NOEXCEPT;

/* ---- Applications ---- */
TOLVEXSKF_API ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                          DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                                          DWORD dwCreateFileRights, HAPPLICATION* phApplication) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                        HAPPLICATION* phApplication) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_CloseApplication(HAPPLICATION hApplication) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) TOLVEXSKF_NOEXCEPT;

/* ---- Personalization ---- */
TOLVEXSKF_API ULONG TolvexSKF_PersonalizeDevice(DEVHANDLE hDev, const BYTE* pbBlock, LPSTR szText1, LPSTR szText2,
                                                LPSTR szText3, LPSTR szText4, LPSTR szText5, LPSTR szText6,
                                                ULONG ulWord, BYTE bByte) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG TolvexSKF_GetPersonalizationStatus(DEVHANDLE hDev,
                                                       PERSONALIZATIONSTATUS* pStatus) TOLVEXSKF_NOEXCEPT;

/* ---- Files ---- */
TOLVEXSKF_API ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                   ULONG ulReadRights, ULONG ulWriteRights) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                    FILEATTRIBUTE* pFileInfo) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                 BYTE* pbOutData, ULONG* pulOutLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                  ULONG ulSize) TOLVEXSKF_NOEXCEPT;

/* ---- Containers ---- */
TOLVEXSKF_API ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                        HCONTAINER* phContainer) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                      HCONTAINER* phContainer) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_DeleteContainer(HCONTAINER hContainer) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_CloseContainer(HCONTAINER hContainer) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                      ULONG* pulSize) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) TOLVEXSKF_NOEXCEPT;

/* ---- Certificates ---- */
TOLVEXSKF_API ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                          ULONG ulCertLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                          ULONG* pulCertLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG TolvexSKF_ImportCertificateFile(HAPPLICATION hApplication, BYTE bContainerIndex,
                                                    const void* pCertificateFile) TOLVEXSKF_NOEXCEPT;

/* ---- Container provisioning ---- */
TOLVEXSKF_API ULONG TolvexSKF_GenerateSm2Container(HAPPLICATION hApplication, BYTE bContainerIndex,
                                                   BYTE* pbPublicKey) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG TolvexSKF_GenerateSm2EncryptionKeyPair(HCONTAINER hContainer,
                                                           ECCPUBLICKEYBLOB* pBlob) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG TolvexSKF_ImportEccContainerFiles(HAPPLICATION hApplication, BYTE bContainerIndex,
                                                      const void* pSignFile,
                                                      const void* pEncryptFile) TOLVEXSKF_NOEXCEPT;

/* ---- RSA ---- */
TOLVEXSKF_API ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                      RSAPUBLICKEYBLOB* pBlob) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                         ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                         ULONG ulEncryptedDataLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                    ULONG* pulSignLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                  BYTE* pbSignature, ULONG ulSignLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                                            BYTE* pbData, ULONG* pulDataLen,
                                            HANDLE* phSessionKey) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                              ULONG ulInputLen, BYTE* pbOutput,
                                              ULONG* pulOutputLen) TOLVEXSKF_NOEXCEPT;

/* ---- SM2 ---- */
TOLVEXSKF_API ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                      ECCPUBLICKEYBLOB* pBlob) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                         PENVELOPEDKEYBLOB pEnvelopedKeyBlob) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                        ULONG* pulBlobLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                    PECCSIGNATUREBLOB pSignature) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                  PECCSIGNATUREBLOB pSignature) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                      ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                   ULONG* pulPlainTextLen) TOLVEXSKF_NOEXCEPT;

/* ---- SM2 key agreement and session-key wrapping ---- */
TOLVEXSKF_API ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                     ULONG ulIDLen, HANDLE* phAgreementHandle) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
    BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                           ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                           HANDLE* phKeyHandle) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                            PECCCIPHERBLOB pData, HANDLE* phSessionKey) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                         ULONG ulWrapedLen, HANDLE* phKey) TOLVEXSKF_NOEXCEPT;

/* ---- Random numbers, session keys and SM4 ---- */
TOLVEXSKF_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                ULONG* pulEncryptedLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                      ULONG* pulEncryptedLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData,
                                     ULONG* pulEncryptedDataLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                ULONG* pulDataLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                      ULONG* pulDataLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData,
                                     ULONG* pulDecryptedDataLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_CloseHandle(HANDLE hHandle) TOLVEXSKF_NOEXCEPT;

/* ---- SM3 digest ---- */
TOLVEXSKF_API ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,
                                   ULONG ulIDLen, HANDLE* phHash) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                               ULONG* pulHashLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) TOLVEXSKF_NOEXCEPT;

/* ---- SM4 CBC-MAC ---- */
TOLVEXSKF_API ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM MacParam, HANDLE* phMac) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                            ULONG* pulMacLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) TOLVEXSKF_NOEXCEPT;

/* ---- HMAC-SM3 ---- */
TOLVEXSKF_API ULONG SKF_HMACInit(HANDLE hKey, HANDLE* phHmac) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_HMAC(HANDLE hHmac, BYTE* pbData, ULONG ulDataLen, BYTE* pbHmacData,
                             ULONG* pulHmacLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_HMACUpdate(HANDLE hHmac, BYTE* pbData, ULONG ulDataLen) TOLVEXSKF_NOEXCEPT;
TOLVEXSKF_API ULONG SKF_HMACFinal(HANDLE hHmac, BYTE* pbHmacData, ULONG* pulHmacDataLen) TOLVEXSKF_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */

/*
 * The device functions the SKF layer is built on. They keep no state: create a
 * Tolvex on the stack and call. Results are 0, a transport error (-92 key not
 * reachable, -93 SET_REPORT failed, -94 GET_REPORT failed, -67 bad length or
 * null argument of SkfTransfer, -911 null pointer or negative index, -50
 * malformed chip-ID answer, -25 not supported) or the key's device status.
 */
class TOLVEXSKF_API Tolvex {
public:
    int FindPort(int index, char* name) noexcept;
    int SkfTransfer(unsigned char* request, int requestLength, unsigned char* response, int responseLength,
                    char* name) noexcept;
    int GetID(unsigned int* word1, unsigned int* word2, char* name) noexcept;
    int NT_GetIDVersion(int* version, char* name) noexcept;
    int GetChipID(char* chipId, char* name) noexcept;
    int IsKeyExist(const char* name, unsigned char slot, unsigned char* occupied) noexcept;
    int DelKey(const char* name, unsigned char slot) noexcept;
};
#endif

#endif /* TOLVEXSKF_H */
