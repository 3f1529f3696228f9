/**
 * @file TolvexSKF.h
 * @brief libTolvexSKF: the GM/T 0016 smart-key interface (SKF) for Tolvex USB HID keys.
 *
 * The whole public interface: fixed-width GM/T 0016 types, SAR_ error codes,
 * algorithm identifiers, the records exchanged with callers, every exported
 * SKF_ and TolvexSKF_ function, and (C++ only) the device class Tolvex.
 *
 * Compiles as C99 and as C++. Records use natural alignment; every size and
 * offset the interface promises is checked at compile time below.
 *
 * Each function's comment says what it sends to the key (its exchanges), every
 * code it returns and when, the size protocol of its output where it has one,
 * and what it leaves untouched on failure. The rules every function shares are
 * on the main page (@ref conventions); the codes a key's answer turns into are in
 * @ref key_statuses.
 */

/**
 * @mainpage libTolvexSKF reference
 *
 * libTolvexSKF implements the GM/T 0016 smart-key interface for a family of USB
 * HID keys (vendor 0x3689, products 0x8762 and 0x2020). Link with
 * `pkg-config --cflags --libs TolvexSKF` and include `<TolvexSKF.h>`. The
 * functions are grouped as the header groups them (see Modules); the README's
 * "Using the library from C" has a quick start and examples/ has whole programs.
 *
 * @section conventions Conventions shared by every function
 *
 * - **Integers.** ULONG, DWORD and FLAGS are 32-bit unsigned and BOOL is 32-bit
 *   signed on every platform, also where `unsigned long` is 64-bit.
 * - **Handles** form a tree: a device handle (SKF_ConnectDev), application
 *   handles made through it, container handles made through an application,
 *   and session-key, hash, MAC, HMAC and agreement handles that point to a
 *   device. A handle only points to its parent: closing a parent closes none
 *   of its children, so close children first and never use a handle after its
 *   parent is gone. Every function first tests each handle: NULL or a handle of
 *   another kind gives SAR_INVALIDHANDLEERR before anything else is looked at
 *   (the few exceptions say so). A closed handle's memory is freed; a copy of
 *   the pointer must not be used again.
 * - **Exchanges.** Every command to the key is one exchange: the library finds
 *   the key by its device name, opens it, writes one HID feature report (ID 2)
 *   carrying the command frame (a leading 0, the opcode, then the parameters;
 *   integers little-endian), reads one feature report (ID 1) whose first two
 *   bytes are the key's status (signed 16-bit little-endian, 0 for success),
 *   and closes the key again. A request carries at most 256 bytes after the
 *   leading byte (255 in the macOS build) and an answer at most 257 (256).
 *   Opcodes are given in decimal. The "Exchanges" paragraph of each function
 *   lists its commands in order; "select (216)" is the selection of the
 *   handle's application (request 216 and the application's slot, answer the
 *   status), which the key needs because it, not the library, keeps the
 *   current application.
 * - **Failures.** The first exchange that fails ends the call with its code;
 *   nothing is retried and nothing the key already did is undone. A transfer
 *   of several chunks is not atomic: a failure part-way leaves the chunks before
 *   it where they went. Argument tests come before any exchange unless a
 *   function says otherwise (most application-level functions send their
 *   selection first). Outputs are written only on success unless the function
 *   says otherwise.
 * - **Size protocol.** A function that hands back a variable-length result
 *   through a buffer and an in/out length follows one rule: a NULL buffer
 *   receives only the needed size in the length, and SAR_OK; a length smaller
 *   than needed receives the needed size, the buffer is left untouched, and
 *   SAR_BUFFER_TOO_SMALL is returned; otherwise the result is written and the
 *   length holds the number of bytes written. Each function says how the
 *   needed size is found (some know it before any exchange, some must ask the
 *   key first) and where it departs from the rule. A name list is the names one
 *   after another, each followed by a NUL, and one more NUL after the last: the
 *   names A and BC make the 6 bytes A, NUL, B, C, NUL, NUL; an empty list is a
 *   single NUL of size 1.
 * - **Memory.** Nothing is thrown across the interface; a failed allocation
 *   inside becomes SAR_MEMORYERR. Key bytes, PINs and secrets held in
 *   temporaries are wiped before a function returns.
 * - **Settings.** The library reads no environment variable, file or
 *   setting; chunk sizes and time-outs are fixed. A transfer to a stuck key is
 *   given up after 10 seconds (Linux build).
 * - **Threads.** The library starts no threads. Every exported call has the
 *   key it talks to for itself, from its first exchange until it returns: a
 *   selection and the command after it, the chunks of a transfer and the two
 *   reports of one exchange never interleave with another thread's or another
 *   process's calls to that key (a lock per key, named by the key's physical
 *   identity, that dies with its holder). A caller that finds the key busy
 *   sleeps and gives up after 20 seconds with SAR_TIMEOUTERR.
 *   SKF_WaitForDevEvent() takes no lock. Handles carry no lock: a session
 *   handle (hash, MAC, CBC) used from two threads at once takes their data in
 *   whatever order the calls arrive.
 *
 * @section key_statuses Codes that come from the key
 *
 * Any function that talks to the key can also return what the library makes of
 * the key's answer or of a failed transfer:
 *
 * | From the key or the transport | Code |
 * |---|---|
 * | key not attached, or no longer under the device name the handle holds | SAR_DEVICE_REMOVED |
 * | a report transfer failed; any status without a code of its own | SAR_FAIL |
 * | status -24 or -98: wrong PIN | SAR_PIN_INCORRECT |
 * | status -97: PIN locked | SAR_PIN_LOCKED |
 * | status -99: not logged in, or the object's rights not satisfied | SAR_USER_NOT_LOGGED_IN |
 * | status -25: command not supported | SAR_NOTSUPPORTYETERR |
 * | status -51 | SAR_DEVICE_REMOVED |
 * | status -912: a length the key refuses | SAR_INDATALENERR |
 * | status -913: a parameter value the key refuses | SAR_INVALIDPARAMERR |
 * | status -914: the key ran out of memory | SAR_MEMORYERR |
 * | statuses -110 to -116 | TOLVEX_SAR_KEY_STATUS_110 to TOLVEX_SAR_KEY_STATUS_116 (0x0A00D110 to 0x0A00D116) |
 * | another caller kept the key for over 20 seconds (channel result -65536) | SAR_TIMEOUTERR |
 *
 * The seven TOLVEX_SAR_KEY_STATUS_ codes are this library's own, outside GM/T
 * 0016: they pass the key's status through unchanged. What a status means is
 * the key's; the virtual key (vkey/README.md) uses them for: -110 object not found (application, file, key,
 * certificate, no application selected), -111 object already exists, -112 no
 * room, -113 device not authenticated, -114 offset or length beyond the object,
 * -115 signature or decryption check failed, -116 unknown hash session.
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

/**
 * @defgroup tolvexskf_types Types, constants and records
 * @brief The GM/T 0016 base types (fixed width), sizes, constants, algorithm
 * identifiers and the records passed to and from the functions.
 * @{
 */

/** @name GM/T 0016 base types (fixed width: ULONG is 32-bit on every target) */
/** @{ */
typedef int8_t INT8;       /**< signed 8-bit */
typedef int16_t INT16;     /**< signed 16-bit */
typedef int32_t INT32;     /**< signed 32-bit */
typedef uint8_t UINT8;     /**< unsigned 8-bit */
typedef uint16_t UINT16;   /**< unsigned 16-bit */
typedef uint32_t UINT32;   /**< unsigned 32-bit */
typedef int32_t BOOL;      /**< 32-bit flag: 0 is false, anything else true */
typedef uint8_t BYTE;      /**< one byte */
typedef char CHAR;         /**< one character of a NUL-terminated string */
typedef int16_t SHORT;     /**< signed 16-bit */
typedef uint16_t USHORT;   /**< unsigned 16-bit */
typedef int32_t LONG;      /**< signed 32-bit */
typedef uint32_t ULONG;    /**< unsigned 32-bit: every length, count and SKF error code */
typedef uint32_t UINT;     /**< unsigned 32-bit */
typedef uint16_t WORD;     /**< unsigned 16-bit */
typedef uint32_t DWORD;    /**< unsigned 32-bit */
typedef uint32_t FLAGS;    /**< unsigned 32-bit flags */
typedef CHAR* LPSTR;       /**< a NUL-terminated string (or a name list) */
typedef void* HANDLE;      /**< any handle the library gives out */
typedef HANDLE DEVHANDLE;  /**< a device handle, from SKF_ConnectDev() */
typedef HANDLE HAPPLICATION; /**< an application handle, from SKF_OpenApplication() or SKF_CreateApplication() */
typedef HANDLE HCONTAINER; /**< a container handle, from SKF_OpenContainer() or SKF_CreateContainer() */
/** @} */

#ifndef TRUE
#define TRUE 1  /**< BOOL true */
#endif
#ifndef FALSE
#define FALSE 0 /**< BOOL false */
#endif

/* ---- Sizes and constants ---- */
#define MAX_RSA_MODULUS_LEN 512          /**< bytes of an RSA modulus field (4096 bits; keys here are 2048-bit) */
#define MAX_RSA_EXPONENT_LEN 4           /**< bytes of an RSA public-exponent field */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512 /**< bits of an ECC x field: 64 bytes, a 256-bit value right-aligned */
#define ECC_MAX_YCOORDINATE_BITS_LEN 512 /**< bits of an ECC y field: 64 bytes, a 256-bit value right-aligned */
#define ECC_MAX_MODULUS_BITS_LEN 512     /**< bits of an ECC modulus */
#define MAX_IV_LEN 32                    /**< bytes of the IV field of BLOCKCIPHERPARAM (16 are used) */

#define ADMIN_TYPE 0 /**< PIN type: the administrator PIN */
#define USER_TYPE 1  /**< PIN type: the user PIN */

#define SECURE_NEVER_ACCOUNT 0x00000000  /**< file right: nobody */
#define SECURE_ADM_ACCOUNT 0x00000001    /**< file right: the administrator (after SKF_VerifyPIN with ADMIN_TYPE) */
#define SECURE_USER_ACCOUNT 0x00000010   /**< file right: the user (after SKF_VerifyPIN with USER_TYPE) */
#define SECURE_ANYONE_ACCOUNT 0x000000FF /**< file right: anyone, no PIN needed */

#define DEV_ABSENT_STATE 0x00000000  /**< SKF_GetDevState(): the key does not answer */
#define DEV_PRESENT_STATE 0x00000001 /**< SKF_GetDevState(): the key answers */
#define DEV_UNKNOW_STATE 0x00000002  /**< never reported by this library */

#define CONTAINER_TYPE_UNKNOWN 0 /**< SKF_GetContainerType(): no type could be given */
#define CONTAINER_TYPE_RSA 1     /**< SKF_GetContainerType(): the certificate holds an RSA key */
#define CONTAINER_TYPE_ECC 2     /**< SKF_GetContainerType(): the certificate holds an EC or SM2 key */

/* ---- Algorithm identifiers (GM/T 0006 values) ---- */
#define SGD_SM3 0x00000001      /**< SM3, the only hash of SKF_DigestInit() */
#define SGD_SHA1 0x00000002     /**< SHA-1 (not accepted by any function here) */
#define SGD_SHA256 0x00000004   /**< SHA-256 (not accepted by any function here) */
#define SGD_HMAC_KEY 0x00000008 /**< this library: a 32-byte HMAC-SM3 key (SKF_SetSymmKey(), SKF_HMACInit()) */
#define SGD_SM1_ECB 0x00000101  /**< SM1 ECB (not supported) */
#define SGD_SM1_CBC 0x00000102  /**< SM1 CBC (not supported) */
#define SGD_SSF33_ECB 0x00000201 /**< SSF33 ECB (not supported) */
#define SGD_SSF33_CBC 0x00000202 /**< SSF33 CBC (not supported) */
#define SGD_SM4_ECB 0x00000401  /**< SM4 in ECB mode: session keys, MAC keys, key wrapping */
#define SGD_SM4_CBC 0x00000402  /**< SM4 in CBC mode: session keys, MAC keys */
#define SGD_SM4_CFB 0x00000404  /**< SM4 CFB (not supported) */
#define SGD_SM4_OFB 0x00000408  /**< SM4 OFB (not supported) */
#define SGD_SM4_MAC 0x00000410  /**< SM4 MAC identifier (MACs here are made with SKF_MacInit()) */
#define SGD_RSA 0x00010000      /**< RSA: AlgID of the RSA key records */
#define SGD_SM2_1 0x00020200    /**< SM2 signature: the only algorithm of SKF_GenECCKeyPair() */
#define SGD_SM2_2 0x00020400    /**< SM2 key exchange (not accepted by SKF_GenECCKeyPair()) */
#define SGD_SM2_3 0x00020800    /**< SM2 encryption (not accepted by SKF_GenECCKeyPair()) */

/** @} */

/**
 * @defgroup tolvexskf_codes Error codes
 * @brief Every function returns one of these 32-bit codes; SAR_OK (0) is success.
 *
 * The codes this library returns are listed per function. Those a key's answer
 * turns into are in @ref key_statuses; the README has a table of every code
 * with its likely cause.
 * @{
 */
#define SAR_OK 0x00000000                  /**< success */
#define SAR_FAIL 0x0A000001                /**< failure: a report transfer failed, an answer was malformed, a check failed, or the key answered a status without a code of its own */
#define SAR_UNKNOWNERR 0x0A000002          /**< unknown error (not returned by this library) */
#define SAR_NOTSUPPORTYETERR 0x0A000003    /**< not supported: by this library, this build, or the key (status -25) */
#define SAR_FILEERR 0x0A000004             /**< file error (not returned by this library) */
#define SAR_INVALIDHANDLEERR 0x0A000005    /**< NULL handle, or a handle of another kind */
#define SAR_INVALIDPARAMERR 0x0A000006     /**< an argument is NULL or out of range, or the key refused a parameter value (status -913) */
#define SAR_READFILEERR 0x0A000007         /**< not returned by this library */
#define SAR_WRITEFILEERR 0x0A000008        /**< not returned by this library */
#define SAR_NAMELENERR 0x0A000009          /**< not returned by this library (name lengths give SAR_INVALIDPARAMERR) */
#define SAR_KEYUSAGEERR 0x0A00000A         /**< not returned by this library */
#define SAR_MODULUSLENERR 0x0A00000B       /**< not returned by this library */
#define SAR_NOTINITIALIZEERR 0x0A00000C    /**< a session key used before its Init or in the other direction; a hash, MAC or HMAC handle after its Final */
#define SAR_OBJERR 0x0A00000D              /**< a container name that is not Container0, Container1 or Container2, or a container created in an occupied slot */
#define SAR_MEMORYERR 0x0A00000E           /**< out of memory (in the library, or status -914 of the key) */
#define SAR_TIMEOUTERR 0x0A00000F          /**< another caller kept the key for over 20 seconds */
#define SAR_INDATALENERR 0x0A000010        /**< an input length out of range, or a length the key or the channel refuses */
#define SAR_INDATAERR 0x0A000011           /**< not returned by this library */
#define SAR_GENRANDERR 0x0A000012          /**< not returned by this library */
#define SAR_HASHOBJERR 0x0A000013          /**< not returned by this library */
#define SAR_HASHERR 0x0A000014             /**< not returned by this library */
#define SAR_GENRSAKEYERR 0x0A000015        /**< not returned by this library */
#define SAR_RSAMODULUSLENERR 0x0A000016    /**< not returned by this library */
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017   /**< not returned by this library */
#define SAR_RSAENCERR 0x0A000018           /**< not returned by this library */
#define SAR_RSADECERR 0x0A000019           /**< not returned by this library */
#define SAR_HASHNOTEQUALERR 0x0A00001A     /**< not returned by this library */
#define SAR_KEYNOTFOUNTERR 0x0A00001B      /**< SKF_OpenContainer() of a slot that holds no key */
#define SAR_CERTNOTFOUNTERR 0x0A00001C     /**< not returned by this library */
#define SAR_NOTEXPORTERR 0x0A00001D        /**< not returned by this library */
#define SAR_DECRYPTPADERR 0x0A00001E       /**< not returned by this library */
#define SAR_MACLENERR 0x0A00001F           /**< not returned by this library */
#define SAR_BUFFER_TOO_SMALL 0x0A000020    /**< the output buffer is too small; the needed size was stored */
#define SAR_KEYINFOTYPEERR 0x0A000021      /**< not returned by this library */
#define SAR_NOT_EVENTERR 0x0A000022        /**< not returned by this library */
#define SAR_DEVICE_REMOVED 0x0A000023      /**< the key is not attached (or not under this device name any more) */
#define SAR_PIN_INCORRECT 0x0A000024       /**< wrong PIN; the retry count says how many tries are left */
#define SAR_PIN_LOCKED 0x0A000025          /**< the PIN has no tries left */
#define SAR_PIN_INVALID 0x0A000026         /**< not returned by this library (PIN lengths give SAR_INVALIDPARAMERR) */
#define SAR_PIN_LEN_RANGE 0x0A000027       /**< not returned by this library */
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028 /**< not returned by this library */
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029 /**< not returned by this library */
#define SAR_USER_TYPE_INVALID 0x0A00002A   /**< a PIN type other than ADMIN_TYPE or USER_TYPE (SKF_VerifyPIN(), SKF_ChangePIN()) */
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B /**< not returned by this library */
#define SAR_APPLICATION_EXISTS 0x0A00002C  /**< not returned by this library (the key's status for it is TOLVEX_SAR_KEY_STATUS_111) */
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D  /**< the key wants a verified PIN (or the object's rights are not met) */
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E /**< no application of that name on the key */
#define SAR_FILE_ALREADY_EXIST 0x0A00002F  /**< not returned by this library (the key's status for it is TOLVEX_SAR_KEY_STATUS_111) */
#define SAR_NO_ROOM 0x0A000030             /**< not returned by this library (the key's status for it is TOLVEX_SAR_KEY_STATUS_112) */
#define SAR_FILE_NOT_EXIST 0x0A000031      /**< not returned by this library (the key's status for it is TOLVEX_SAR_KEY_STATUS_110) */
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032 /**< not returned by this library */

/* Key statuses -110 .. -116 are handed to the caller as these vendor codes. */
#define TOLVEX_SAR_KEY_STATUS_110 0x0A00D110 /**< key status -110: object not found (application, file, key, certificate; no application selected) */
#define TOLVEX_SAR_KEY_STATUS_111 0x0A00D111 /**< key status -111: object already exists */
#define TOLVEX_SAR_KEY_STATUS_112 0x0A00D112 /**< key status -112: no room (no free application or file slot, file too large) */
#define TOLVEX_SAR_KEY_STATUS_113 0x0A00D113 /**< key status -113: the device is not authenticated (SKF_DevAuth()) */
#define TOLVEX_SAR_KEY_STATUS_114 0x0A00D114 /**< key status -114: offset or length beyond the object */
#define TOLVEX_SAR_KEY_STATUS_115 0x0A00D115 /**< key status -115: a signature did not verify, or a ciphertext did not decrypt */
#define TOLVEX_SAR_KEY_STATUS_116 0x0A00D116 /**< key status -116: unknown hash session */
/** @} */

/** @addtogroup tolvexskf_types
 * @{ */

/* Device event reported by SKF_WaitForDevEvent. */
#define TOLVEX_DEV_EVENT_INSERTED 1 /**< SKF_WaitForDevEvent(): a key is attached */
#define TOLVEX_DEV_EVENT_REMOVED 2  /**< never reported: SKF_WaitForDevEvent() reports insertion only */

/* ---- Records ---- */
/** A version number. */
typedef struct Struct_Version {
    BYTE major; /**< major version */
    BYTE minor; /**< minor version */
} VERSION;

/**
 * Device information, filled by SKF_GetDevInfo(): 296 bytes. Apart from the
 * serial number the values are fixed by this library, not read from the key.
 */
typedef struct Struct_DEVINFO {
    VERSION Version;          /**< 1.0 */
    CHAR Manufacturer[64];    /**< "Tolvex", NUL-filled */
    CHAR Issuer[64];          /**< "Tolvex", NUL-filled */
    CHAR Label[32];           /**< "Tolvex SKF Device", NUL-filled: always this text, whatever SKF_SetLabel() wrote */
    CHAR SerialNumber[32];    /**< the key's chip ID as 32 upper-case hexadecimal characters, no NUL inside the field */
    VERSION HWVersion;        /**< 0.0 */
    VERSION FirmwareVersion;  /**< 0.0 */
    ULONG AlgSymCap;          /**< 0 (not reported) */
    ULONG AlgAsymCap;         /**< 0 (not reported) */
    ULONG AlgHashCap;         /**< 0 (not reported) */
    ULONG DevAuthAlgId;       /**< 0 (not reported) */
    ULONG TotalSpace;         /**< 0 (not reported) */
    ULONG FreeSpace;          /**< 0 (not reported) */
    ULONG MaxECCBufferSize;   /**< 128: the largest SM2 plaintext */
    ULONG MaxBufferSize;      /**< 255 */
    BYTE Reserved[64];        /**< zero */
} DEVINFO, *PDEVINFO;

/** A file's attributes, copied byte for byte from the key by SKF_GetFileInfo(): 44 bytes. */
typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];  /**< the name as the key stores it, NUL-padded by the key */
    ULONG FileSize;     /**< size in bytes (1 to 1024) */
    ULONG ReadRights;   /**< read rights given at creation (SECURE_ values) */
    ULONG WriteRights;  /**< write rights given at creation (SECURE_ values) */
} FILEATTRIBUTE, *PFILEATTRIBUTE;

/** The key's personalization state, filled by TolvexSKF_GetPersonalizationStatus(): 92 bytes. */
typedef struct Struct_PERSONALIZATIONSTATUS {
    ULONG Personalized; /**< 1 if the key reports itself personalized, else 0 */
    BYTE Data[80];      /**< the key's 80 status bytes, unchanged */
    ULONG Word;         /**< the key's 32-bit status word */
    BYTE Byte;          /**< the key's status byte */
    BYTE Reserved[3];   /**< zero */
} PERSONALIZATIONSTATUS, *PPERSONALIZATIONSTATUS;

/**
 * Parameters of SM4 encryption, decryption and MAC, passed by value: 44 bytes.
 * No padding is ever done: data must be whole 16-byte blocks.
 */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN]; /**< the first 16 bytes are the IV (CBC mode and MACs only) */
    ULONG IVLen;         /**< 16 in CBC mode; not read in ECB mode; 0 or 16 for SKF_MacInit() */
    ULONG PaddingType;   /**< must be 0 (no padding) */
    ULONG FeedBitLen;    /**< not read */
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/**
 * An RSA public key: 524 bytes. Numbers are big-endian and left-aligned: the
 * modulus fills the first BitLen/8 bytes of its field.
 */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;                                /**< SGD_RSA */
    ULONG BitLen;                               /**< modulus length in bits */
    BYTE Modulus[MAX_RSA_MODULUS_LEN];          /**< n in the first BitLen/8 bytes; the rest zero when the library writes it */
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];  /**< e, 4 bytes big-endian */
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/**
 * An RSA private key, as SKF_ImportRSAKeyPair() reads it after decrypting it:
 * 2316 bytes. Only AlgID, BitLen, the first 256 bytes of Modulus and
 * PrivateExponent, and PublicExponent are used.
 */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;                                   /**< must be SGD_RSA */
    ULONG BitLen;                                  /**< must be 2048 */
    BYTE Modulus[MAX_RSA_MODULUS_LEN];             /**< n, first 256 bytes */
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];     /**< e, 4 bytes big-endian */
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];     /**< d, first 256 bytes */
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];          /**< p (not used) */
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];          /**< q (not used) */
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];  /**< d mod (p-1) (not used) */
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];  /**< d mod (q-1) (not used) */
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];     /**< q^-1 mod p (not used) */
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/**
 * An SM2 public key: 132 bytes. Each 256-bit coordinate is big-endian and
 * right-aligned in its 64-byte field: bytes 32..63 of the field hold it. The
 * library writes zeros into the left halves and never reads them.
 */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;                                       /**< 256 */
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8]; /**< x in bytes 32..63 */
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8]; /**< y in bytes 32..63 */
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/** An SM2 signature: 128 bytes, r and s right-aligned like the coordinates of ECCPUBLICKEYBLOB. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8]; /**< r in bytes 32..63 */
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8]; /**< s in bytes 32..63 */
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/**
 * An SM2 ciphertext (C1, C3, C2): 164 header bytes, then CipherLen bytes of
 * C2. The caller's memory must hold 164 + CipherLen bytes; the library writes
 * and reads exactly that many.
 */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8]; /**< C1.x, right-aligned */
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8]; /**< C1.y, right-aligned */
    BYTE HASH[32];                                      /**< C3 */
    ULONG CipherLen;                                    /**< length of C2, 1 to 128 */
    BYTE Cipher[1];                                     /**< C2, CipherLen bytes from offset 164 */
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/**
 * An SM2 key pair wrapped for a container, read by SKF_ImportECCKeyPair(): 388
 * bytes. The envelope carries a 16-byte wrapped SM4 key, so CipherTail gives
 * the 16-byte Cipher of ECCCipherBlob its room.
 */
typedef struct Struct_ENVELOPEDKEYBLOB {
    ULONG Version;              /**< must be 1 */
    ULONG ulSymmAlgID;          /**< must be SGD_SM4_ECB */
    ULONG ulBits;               /**< must be 256 */
    BYTE cbEncryptedPriKey[64]; /**< the private key encrypted with the SM4 key; all 64 bytes go to the key */
    ECCPUBLICKEYBLOB PubKey;    /**< the pair's public key; BitLen must be 256 */
    ECCCIPHERBLOB ECCCipherBlob; /**< the SM4 key SM2-encrypted to the container's signature key; CipherLen must be 16 */
    BYTE CipherTail[12];        /**< the rest of the 16-byte Cipher of ECCCipherBlob */
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/** @} */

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
/**
 * @defgroup tolvexskf_device Device management
 * @brief Listing keys, connecting, device information, label, device events,
 * raw commands, and the serial-number and ID-version queries.
 *
 * A key is addressed by its device name: on Linux "/dev/bus/usb/BBB/AAA
 * 3689-PPPP" (bus, address, product; the library never opens it as a path),
 * in the macOS build "iohid:" and the key's registry entry ID in hexadecimal.
 * A name is valid while the key stays plugged in at the same place; after
 * re-plugging, enumerate again.
 * @{
 */

/**
 * @brief Lists the device names of the keys attached now.
 *
 * @param bPresent   Not read: the list always holds the keys attached now.
 * @param szNameList Buffer for the name list, or NULL to ask for its size.
 * @param pulSize    In: the buffer's size in bytes. Out: the list's size.
 * @sizeprotocol
 * The needed size is 1 + the sum of (name length + 1) over the keys; the list
 * is a name list (each name and its NUL, then a final NUL; with no key a single
 * NUL). The bus is enumerated again on every call, also for a size query, so a
 * key plugged in between the two calls can make the second return
 * SAR_BUFFER_TOO_SMALL.
 * @exchanges
 * None with a key. The USB bus is enumerated once per index tried: k + 1 times
 * for k keys; at most 64 keys are listed, in the order the bus lists them.
 * @retval SAR_OK               The list (or its size) was stored.
 * @retval SAR_INVALIDPARAMERR  @p pulSize is NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is too small; @p pulSize holds the needed size.
 * @retval SAR_MEMORYERR        Out of memory.
 */
TOLVEXSKF_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Connects to a key: proves that it answers and makes a device handle.
 *
 * Connecting neither authenticates nor selects anything, and keeps no
 * connection open: the handle holds only the device name.
 * @param szName Device name, as listed by SKF_EnumDev().
 * @param phDev  Out: the device handle; set to NULL once the arguments pass.
 * @exchanges
 * One identity probe (opcode 2 alone; the answer is the key's two 32-bit ID
 * words, without a status; 21-byte reports on Linux).
 * @retval SAR_OK              Connected; close with SKF_DisConnectDev().
 * @retval SAR_INVALIDPARAMERR @p szName is NULL, empty or 260 characters or longer, or @p phDev is NULL.
 * @retval SAR_DEVICE_REMOVED  No attached key has this name.
 * @retval SAR_FAIL            A report transfer failed.
 * @retval SAR_MEMORYERR       Out of memory.
 */
TOLVEXSKF_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Frees a device handle.
 *
 * Handles made through it (applications, containers, session keys, hashes,
 * MACs, HMACs, agreements) are not closed: close them first.
 * @param hDev Device handle.
 * @exchanges
 * None.
 * @retval SAR_OK               Freed; the handle must not be used again.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle; nothing is freed.
 */
TOLVEXSKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Tells whether the key of a device name answers.
 *
 * @param szDevName   Device name.
 * @param pulDevState Out: DEV_PRESENT_STATE (1) if the key answers, DEV_ABSENT_STATE (0) if not.
 * @exchanges
 * One identity probe (opcode 2), as SKF_ConnectDev().
 * @retval SAR_OK              The state was stored, present or absent.
 * @retval SAR_INVALIDPARAMERR @p szDevName or @p pulDevState is NULL.
 * @differs
 * DEV_UNKNOW_STATE is never reported: a key that does not answer is absent.
 */
TOLVEXSKF_API ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Fills DEVINFO: fixed values and the key's serial number.
 *
 * @param hDev     Device handle.
 * @param pDevInfo Out: the whole 296-byte record is cleared and written (see DEVINFO).
 * @exchanges
 * One chip-ID read (opcode 83 alone; the answer is a length byte, which must
 * be 32, and 16 chip-ID bytes, without a status). The macOS build makes no
 * exchange.
 * @retval SAR_OK               The record holds the fixed values and the serial number.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p pDevInfo is NULL.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed, or the chip-ID answer was malformed.
 * @retval SAR_NOTSUPPORTYETERR macOS build: the chip ID cannot be read there.
 * @onfailure
 * After the argument tests the record always holds the fixed values; the
 * serial number is then zero.
 * @differs
 * Only SerialNumber comes from the key. Label is always "Tolvex SKF Device"
 * (the key's label is write-only), the capability and space fields are 0,
 * MaxECCBufferSize is 128 and MaxBufferSize 255.
 */
TOLVEXSKF_API ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Writes a label to the key.
 *
 * @param hDev    Device handle.
 * @param szLabel The label, 0 to 31 characters (the empty label too).
 * @exchanges
 * One: opcode 192, the label length n (one byte), the n label bytes without
 * NUL (request n + 2 bytes); the answer is the status.
 * @retval SAR_OK               The key took the label.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p szLabel is NULL or 32 characters or longer; nothing is sent.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @differs
 * The label is never read back: SKF_GetDevInfo() reports a fixed label.
 */
TOLVEXSKF_API ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Waits until a key is attached and reports its name.
 *
 * Blocks the calling thread, without a time-out, until the bus lists a key; it
 * returns at once if one is attached already. The first key listed (index 0)
 * is reported. SKF_CancelWaitForDevEvent() from another thread ends the wait.
 * @param szDevName     Buffer for the name, or NULL to ask for the needed length.
 * @param pulDevNameLen In: the buffer's size. Out: the needed length, name length + 2.
 * @param pulEvent      Out: TOLVEX_DEV_EVENT_INSERTED (1), written only when the name is.
 * @sizeprotocol
 * The needed length is the name's length + 2: the name, its NUL and one more
 * NUL (a one-name list). It is known only once a key is there, so a size query
 * waits too; a too-small buffer returns SAR_BUFFER_TOO_SMALL with the needed
 * length and the event unwritten.
 * @exchanges
 * None with a key. The bus is enumerated every 100 ms while waiting.
 * @retval SAR_OK               A key is attached: its name (or the needed length) was stored.
 * @retval SAR_INVALIDPARAMERR  @p pulDevNameLen or @p pulEvent is NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is too small; @p pulDevNameLen holds the needed length.
 * @retval SAR_FAIL             The wait was cancelled.
 * @differs
 * Only insertion is reported, never removal (TOLVEX_DEV_EVENT_REMOVED is not
 * used). Every wait forgets a cancellation made before it started, and one
 * cancellation ends every wait that is polling.
 */
TOLVEXSKF_API ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Ends every SKF_WaitForDevEvent() running in the process.
 *
 * Each running wait returns SAR_FAIL within one poll interval (100 ms). A
 * wait that starts afterwards is not affected.
 * @exchanges
 * None.
 * @retval SAR_OK Always.
 */
TOLVEXSKF_API ULONG SKF_CancelWaitForDevEvent(void) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Tests a device handle; locks nothing.
 *
 * @param hDev      Device handle.
 * @param ulTimeOut Not read.
 * @exchanges
 * None.
 * @retval SAR_OK               @p hDev is a device handle.
 * @retval SAR_INVALIDHANDLEERR It is not.
 * @differs
 * No exclusive access is taken: other callers keep reaching the key.
 */
TOLVEXSKF_API ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Tests a device handle; unlocks nothing.
 *
 * @param hDev Device handle.
 * @exchanges
 * None.
 * @retval SAR_OK               @p hDev is a device handle.
 * @retval SAR_INVALIDHANDLEERR It is not.
 */
TOLVEXSKF_API ULONG SKF_UnlockDev(DEVHANDLE hDev) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Sends raw command bytes to the key and hands back its raw answer.
 *
 * @param hDev         Device handle.
 * @param pbCommand    The command: opcode first, then its parameters, sent unchanged.
 * @param ulCommandLen Its length, 1 to 256 (1 to 255 in the macOS build).
 * @param pbData       Buffer for the answer, status bytes included.
 * @param pulDataLen   In: the number of answer bytes wanted, 2 to 257 (2 to 256 in the macOS build). Not updated.
 * @sizeprotocol
 * None: exactly *@p pulDataLen answer bytes are written, the key's status in
 * the first two (signed 16-bit little-endian), and the length is not changed.
 * Bytes the key did not send read as 0 on Linux.
 * @exchanges
 * One: the caller's bytes behind the leading 0.
 * @retval SAR_OK               The key answered status 0.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p pbCommand, @p pbData or @p pulDataLen is NULL, or @p ulCommandLen is 0.
 * @retval SAR_INDATALENERR     A length is out of range; nothing is sent.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed, or the key answered a status without a code of its own.
 * @onfailure
 * A status other than 0 is returned mapped (@ref key_statuses) and stays
 * readable in the first two bytes of @p pbData; after a failed transfer the
 * buffer is unwritten.
 */
TOLVEXSKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                                 ULONG* pulDataLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Reads the key's serial number (its chip ID) as a 33-byte string.
 *
 * @param hDev     Device handle.
 * @param szSerial Buffer of at least 33 bytes, or NULL to ask for the size.
 * @param pulLen   In: the buffer's size. Out: 33.
 * @sizeprotocol
 * The size is always 33 (32 upper-case hexadecimal characters and a NUL) and
 * is answered before any exchange: a NULL buffer gets 33 and SAR_OK, a length
 * of 32 or less gets 33 and SAR_BUFFER_TOO_SMALL.
 * @exchanges
 * One chip-ID read (opcode 83), as SKF_GetDevInfo(); none in the macOS build
 * and none for a size query.
 * @retval SAR_OK               The serial number was stored.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p pulLen is NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than 33 bytes.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed, or the chip-ID answer was malformed.
 * @retval SAR_NOTSUPPORTYETERR macOS build: the chip ID cannot be read there.
 * @onfailure
 * After a failed read @p szSerial holds an empty string and the length is unchanged.
 */
TOLVEXSKF_API ULONG TolvexSKF_GetDevSerialNumber(DEVHANDLE hDev, CHAR* szSerial, ULONG* pulLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Reads the key's ID version, 0 to 255.
 *
 * @param hDev       Device handle.
 * @param pulVersion Out: the version; 0 after a failed read.
 * @exchanges
 * One. Linux: opcode 1 alone, answered by one version byte without a status
 * (21-byte reports). macOS build: opcode 140 alone, answered by a status byte
 * and the version byte; a non-zero status byte fails the call (as status byte
 * minus 256, @ref key_statuses).
 * @retval SAR_OK               The version was stored.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p pulVersion is NULL.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed, or (macOS build) the key's status byte was not 0.
 */
TOLVEXSKF_API ULONG TolvexSKF_GetIDVersion(DEVHANDLE hDev, ULONG* pulVersion) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- Device authentication and PINs ---- */
/**
 * @defgroup tolvexskf_access Device authentication and PINs
 * @brief Authenticating to the device, and the administrator and user PINs of
 * an application.
 *
 * The key checks every PIN and authentication value and keeps the login
 * state; the library carries the bytes there and keeps nothing. A PIN is 1 to
 * 15 bytes, sent without its NUL. A verified PIN stays verified on the key
 * until it is cleared, the key decides otherwise, or the key is unplugged.
 * @{
 */

/**
 * @brief Authenticates to the device with a 16-byte value.
 *
 * The library draws no challenge and computes nothing: the caller computes the
 * value the key expects (the virtual key takes SM4-ECB, under its
 * device-authentication key, of the first 8 bytes of the last SKF_GenRandom()
 * answer zero-filled to 16 bytes).
 * @param hDev       Device handle.
 * @param pbAuthData The 16-byte authentication value.
 * @param ulLen      Its length: must be 16.
 * @exchanges
 * One: opcode 208 and the 16 bytes (request 17 bytes); the answer is the status.
 * @retval SAR_OK               The key accepted the value.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p pbAuthData is NULL or @p ulLen is not 16; nothing is sent.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * A wrong value comes back as the key's status (TOLVEX_SAR_KEY_STATUS_113 on the virtual key).
 */
TOLVEXSKF_API ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Replaces the device-authentication key.
 *
 * The key decides what it needs first (the virtual key: a device authenticated with SKF_DevAuth()).
 * @param hDev       Device handle.
 * @param pbKeyValue The new 16-byte key.
 * @param ulKeyLen   Its length: must be 16.
 * @exchanges
 * One: opcode 207 and the 16 bytes (request 17 bytes); the answer is the status.
 * @retval SAR_OK               The key took the new value.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p pbKeyValue is NULL or @p ulKeyLen is not 16; nothing is sent.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * A refusal comes back as the key's status (@ref key_statuses).
 */
TOLVEXSKF_API ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Reads a PIN's maximum and remaining retry counts and whether it is still the default.
 *
 * @param hApplication        Application handle.
 * @param ulPINType           ADMIN_TYPE or USER_TYPE.
 * @param pulMaxRetryCount    Out: the maximum retry count.
 * @param pulRemainRetryCount Out: the tries left.
 * @param pbDefaultPin        Out: TRUE while the PIN is the one the application was created with.
 * @exchanges
 * Two: select (216); then opcode 187 and the PIN type (request 2 bytes), answered
 * by the status, the maximum, the remaining count and the default flag.
 * @retval SAR_OK               The three outputs were stored.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  A PIN type above 1, or an output pointer is NULL (the selection has been sent).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The outputs are untouched.
 */
TOLVEXSKF_API ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                   ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Verifies a PIN of the application; the key keeps the login.
 *
 * @param hApplication  Application handle.
 * @param ulPINType     ADMIN_TYPE or USER_TYPE.
 * @param szPIN         The PIN, 1 to 15 bytes.
 * @param pulRetryCount Out: the retry count the key answers (tries left after a wrong PIN).
 * @exchanges
 * Two: select (216); then opcode 181, the PIN type, the PIN length n and the n
 * PIN bytes (request n + 3 bytes), answered by the status and a retry count.
 * @retval SAR_OK                The PIN is verified.
 * @retval SAR_INVALIDHANDLEERR  @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR   @p szPIN or @p pulRetryCount is NULL, or the PIN is empty or longer than 15 bytes (after the selection).
 * @retval SAR_USER_TYPE_INVALID A PIN type above 1 (after the selection).
 * @retval SAR_PIN_INCORRECT     Wrong PIN; the retry count tells the tries left.
 * @retval SAR_PIN_LOCKED        The PIN has no tries left.
 * @retval SAR_DEVICE_REMOVED    The key is not attached (retry count 0).
 * @retval SAR_FAIL              A report transfer failed.
 * @onfailure
 * Once the verify command is sent the retry count is stored whatever the
 * result (0 after a failed transfer); after an argument error it is untouched.
 */
TOLVEXSKF_API ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                  ULONG* pulRetryCount) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Changes a PIN: verifies the old one, then sets the new one.
 *
 * @param hApplication  Application handle.
 * @param ulPINType     ADMIN_TYPE or USER_TYPE.
 * @param szOldPin      The current PIN, 1 to 15 bytes.
 * @param szNewPin      The new PIN, 1 to 15 bytes.
 * @param pulRetryCount Out: the retry count of the key's last answer.
 * @exchanges
 * Three: as SKF_VerifyPIN() with the old PIN (select 216, then 181); then opcode
 * 188, the PIN type, the new PIN's length n and its n bytes (request n + 3
 * bytes), answered by the status and a retry count.
 * @retval SAR_OK                The PIN is changed.
 * @retval SAR_INVALIDPARAMERR   @p szOldPin, @p szNewPin or @p pulRetryCount is NULL (tested before the handle); a PIN empty or longer than 15 bytes.
 * @retval SAR_INVALIDHANDLEERR  @p hApplication is not an application handle.
 * @retval SAR_USER_TYPE_INVALID A PIN type above 1.
 * @retval SAR_PIN_INCORRECT     The old PIN is wrong; nothing is changed.
 * @retval SAR_PIN_LOCKED        The PIN has no tries left.
 * @retval SAR_DEVICE_REMOVED    The key is not attached.
 * @retval SAR_FAIL              A report transfer failed.
 * @onfailure
 * A wrong old PIN stores the verify answer's retry count and sends no change.
 * A new PIN of a bad length is refused only after the old PIN has been
 * verified (the key then holds that login). The retry count is written by the
 * change command only when it succeeds.
 * @differs
 * The old PIN is proved by a separate verify command: the change command
 * carries only the new PIN.
 */
TOLVEXSKF_API ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                  ULONG* pulRetryCount) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Sets a new user PIN with the administrator PIN, lifting a lock.
 *
 * @param hApplication  Application handle; it only names the device (see below).
 * @param szAdminPIN    The administrator PIN, 1 to 15 bytes.
 * @param szNewUserPIN  The new user PIN, 1 to 15 bytes.
 * @param pulRetryCount Out: the retry count the key answers (the virtual key: the administrator PIN's tries left).
 * @exchanges
 * One: opcode 209, the two lengths a and u, the a administrator-PIN bytes and
 * the u new user-PIN bytes (request a + u + 3 bytes), answered by the status
 * and a retry count. No selection is sent.
 * @retval SAR_OK               The user PIN is set.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  A NULL argument, or a PIN empty or longer than 15 bytes; nothing is sent.
 * @retval SAR_PIN_INCORRECT    Wrong administrator PIN.
 * @retval SAR_PIN_LOCKED       The administrator PIN has no tries left.
 * @retval SAR_DEVICE_REMOVED   The key is not attached (retry count 0).
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * Once the command is sent the retry count is stored whatever the result.
 * @differs
 * The command names no application: the key applies it to its current one,
 * the one last selected. Make sure that is this application (any selecting
 * call on this handle, SKF_GetPINInfo() for one, does it) and that no other
 * caller selects another in between.
 */
TOLVEXSKF_API ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                   ULONG* pulRetryCount) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Clears the key's security state: verified PINs and, on the virtual key, device authentication.
 *
 * @param hApplication Application handle; it only names the device.
 * @exchanges
 * One: opcode 210 alone; the answer is the status. No selection is sent.
 * @retval SAR_OK               The key cleared its state.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @differs
 * The command names no application: what it clears is the key's decision (the
 * virtual key logs out every application and ends device authentication).
 */
TOLVEXSKF_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Clears the verified PINs, keeping device authentication.
 *
 * @param hApplication Application handle; it only names the device.
 * @exchanges
 * One: opcode 183 alone; the answer is the status. No selection is sent.
 * @retval SAR_OK               The key cleared the PIN logins.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @differs
 * The command names no application: the virtual key logs out every application.
 */
TOLVEXSKF_API ULONG TolvexSKF_ClearPINAuth(HAPPLICATION hApplication) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- Applications ---- */
/**
 * @defgroup tolvexskf_applications Applications
 * @brief The key's two application slots: creating, listing, opening, closing
 * and deleting applications.
 *
 * An application owns PINs, files and containers. The key has two slots, 0
 * and 1; the library keeps no list and reads both slots from the key when it
 * needs a name. Names are 1 to 31 bytes, compared case-sensitively; when both
 * slots hold the same name, slot 0 wins. "Find the name" below is: read slot 0
 * (opcode 213 and the slot, answered by the status, an occupied flag and a
 * 32-byte NUL-terminated name), and slot 1 unless slot 0 matched.
 * @{
 */

/**
 * @brief Creates an application on the key and opens it.
 *
 * The key chooses the slot and decides what it needs first (the virtual key:
 * a device authenticated with SKF_DevAuth()).
 * @param hDev                 Device handle.
 * @param szAppName            Name, 1 to 31 bytes.
 * @param szAdminPin           Administrator PIN, 1 to 15 bytes.
 * @param dwAdminPinRetryCount Administrator PIN tries, 1 to 6.
 * @param szUserPin            User PIN, 1 to 15 bytes.
 * @param dwUserPinRetryCount  User PIN tries, 1 to 6.
 * @param dwCreateFileRights   SECURE_ADM_ACCOUNT or SECURE_USER_ACCOUNT; tested, not sent.
 * @param phApplication        Out: the application handle, as SKF_OpenApplication() makes it.
 * @exchanges
 * Three or four: opcode 214 with the lengths n, a, u, the two retry counts,
 * then the name, administrator-PIN and user-PIN bytes (request n + a + u + 6
 * bytes; answer 3 bytes, the status decides); then SKF_OpenApplication() of the
 * name: find the name (213, one or two reads) and select (216).
 * @retval SAR_OK                     Created and opened.
 * @retval SAR_INVALIDHANDLEERR       @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR        A NULL argument, a length, retry count or rights value out of range; nothing is sent.
 * @retval SAR_APPLICATION_NOT_EXISTS The key took the command but the name is in neither slot.
 * @retval SAR_DEVICE_REMOVED         The key is not attached.
 * @retval SAR_FAIL                   A report transfer failed, or a slot's name has no NUL.
 * @retval SAR_MEMORYERR              Out of memory.
 * @onfailure
 * An existing name, no free slot or a missing device authentication come back
 * as the key's status (the virtual key: TOLVEX_SAR_KEY_STATUS_111, _112,
 * _113); @p phApplication is then untouched. If the opening fails after the
 * key created the application, it stays on the key and @p phApplication is NULL.
 * @differs
 * The file-creation rights never reach the key: the key decides who may create files.
 */
TOLVEXSKF_API ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                          DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                                          DWORD dwCreateFileRights, HAPPLICATION* phApplication) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Lists the names of the applications on the key.
 *
 * @param hDev      Device handle.
 * @param szAppName Buffer for the name list, or NULL to ask for its size.
 * @param pulSize   In: the buffer's size. Out: the list's size.
 * @sizeprotocol
 * A name list in slot order (at most two names); the needed size is known
 * after the two slot reads, which every call makes, a size query included.
 * @exchanges
 * Two: opcode 213 for slot 0 and for slot 1.
 * @retval SAR_OK               The list (or its size) was stored.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p pulSize is NULL; nothing is sent.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is too small; @p pulSize holds the needed size.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed, or a slot's name has no NUL in its 32 bytes.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * The size and the buffer are untouched.
 */
TOLVEXSKF_API ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Opens an application by name and selects it on the key.
 *
 * @param hDev          Device handle.
 * @param szAppName     The name, compared exactly (case-sensitive).
 * @param phApplication Out: the application handle; NULL once the arguments pass and the call fails.
 * @exchanges
 * Two or three: find the name (213 for slot 0, and for slot 1 unless slot 0
 * matched), then select (216) the slot found.
 * @retval SAR_OK                     Opened; close with SKF_CloseApplication().
 * @retval SAR_INVALIDHANDLEERR       @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR        @p szAppName or @p phApplication is NULL.
 * @retval SAR_APPLICATION_NOT_EXISTS Neither slot holds the name.
 * @retval SAR_DEVICE_REMOVED         The key is not attached.
 * @retval SAR_FAIL                   A report transfer failed, or a slot's name has no NUL.
 * @retval SAR_MEMORYERR              Out of memory.
 */
TOLVEXSKF_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                        HAPPLICATION* phApplication) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Frees an application handle.
 *
 * Its containers are not closed: close them first. Nothing on the key changes
 * (verified PINs stay verified).
 * @param hApplication Application handle.
 * @exchanges
 * None.
 * @retval SAR_OK               Freed; the handle must not be used again.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle; nothing is freed.
 */
TOLVEXSKF_API ULONG SKF_CloseApplication(HAPPLICATION hApplication) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Deletes the application in slot 1 by name.
 *
 * Handles already open for it are not touched; their commands then go to a
 * free slot.
 * @param hDev      Device handle.
 * @param szAppName The name.
 * @exchanges
 * Two or three: find the name (213, one or two reads); then, for slot 1,
 * opcode 215 and the slot byte 1, answered by the status.
 * @retval SAR_OK                     Deleted.
 * @retval SAR_INVALIDHANDLEERR       @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR        @p szAppName is NULL, or the application is in slot 0 (nothing is sent to delete it).
 * @retval SAR_APPLICATION_NOT_EXISTS Neither slot holds the name.
 * @retval SAR_DEVICE_REMOVED         The key is not attached.
 * @retval SAR_FAIL                   A report transfer failed, or a slot's name has no NUL.
 * @retval SAR_MEMORYERR              Out of memory.
 * @onfailure
 * A refusal of the key (the virtual key wants device authentication) comes back as its status.
 * @differs
 * The application in slot 0 can never be deleted through this library.
 */
TOLVEXSKF_API ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- Personalization ---- */
/**
 * @defgroup tolvexskf_personalization Personalization
 * @brief Personalizing a key before it is handed out, and reading its
 * personalization state. The fields' meaning is the key's; the library lays
 * them out and passes the answer through.
 * @{
 */

/**
 * @brief Sends the key its personalization: a 16-byte block, six texts, a word and a byte.
 *
 * Text lengths are counted up to the NUL, which is not sent.
 * @param hDev    Device handle.
 * @param pbBlock 16 bytes, sent unchanged (the frame is wiped afterwards).
 * @param szText1 Text 1, 1 to 31 bytes.
 * @param szText2 Text 2, 1 to 31 bytes.
 * @param szText3 Text 3, 1 to 15 bytes.
 * @param szText4 Text 4, 1 to 31 bytes.
 * @param szText5 Text 5, 1 to 15 bytes.
 * @param szText6 Text 6, 1 to 15 bytes.
 * @param ulWord  A 32-bit value, sent little-endian.
 * @param bByte   A byte.
 * @exchanges
 * One: opcode 218, the six text lengths, @p bByte, the 16 block bytes,
 * @p ulWord, then the six texts back to back (request 28 + the sum of the
 * lengths, at most 166 bytes); the answer is the status.
 * @retval SAR_OK               The key took it.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  A NULL pointer, or a text empty or over its limit (the first in argument order decides); nothing is sent.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * Whether a personalized key takes the command again, and what it needs first,
 * is the key's decision, reported as its status (the virtual key:
 * TOLVEX_SAR_KEY_STATUS_113 without device authentication, _111 once personalized).
 */
TOLVEXSKF_API ULONG TolvexSKF_PersonalizeDevice(DEVHANDLE hDev, const BYTE* pbBlock, LPSTR szText1, LPSTR szText2,
                                                LPSTR szText3, LPSTR szText4, LPSTR szText5, LPSTR szText6,
                                                ULONG ulWord, BYTE bByte) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Reads the key's personalization state.
 *
 * @param hDev    Device handle.
 * @param pStatus Out: the whole 92-byte record (see PERSONALIZATIONSTATUS).
 * @exchanges
 * One: opcode 217 alone, answered by the status, a status byte, 80 data bytes,
 * a 32-bit word (little-endian) and a byte (88 bytes).
 * @retval SAR_OK               The record was filled.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p pStatus is NULL; nothing is sent.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The record is untouched.
 */
TOLVEXSKF_API ULONG TolvexSKF_GetPersonalizationStatus(DEVHANDLE hDev,
                                                       PERSONALIZATIONSTATUS* pStatus) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- Files ---- */
/**
 * @defgroup tolvexskf_files Files
 * @brief The files of an application: up to 8 named files of 1 to 1024 bytes.
 *
 * Every function selects the application first (select, 216) and only then
 * tests its other arguments, so a call with a valid handle and bad arguments
 * still sends the selection. File names are 1 to 31 bytes, sent as a length
 * byte and the bytes without NUL. The key stores the data and enforces the
 * read and write rights (SECURE_ values) against the application's verified
 * PIN; a missing file, an existing name, a full directory, an offset beyond
 * the file or a rights violation come back as the key's status (the virtual
 * key: TOLVEX_SAR_KEY_STATUS_110, _111, _112, _114, SAR_USER_NOT_LOGGED_IN).
 * @{
 */

/**
 * @brief Creates a file, zero-filled, of a fixed size.
 *
 * @param hApplication  Application handle.
 * @param szFileName    Name, 1 to 31 bytes.
 * @param ulFileSize    Size, 1 to 1024 bytes; it never changes.
 * @param ulReadRights  Who may read (SECURE_ values), passed to the key unchanged.
 * @param ulWriteRights Who may write and delete (SECURE_ values), passed unchanged.
 * @exchanges
 * Two: select (216); opcode 201, the name length n, the name, the size and the
 * two rights as 32-bit little-endian values (request n + 14 bytes); the
 * answer is the status.
 * @retval SAR_OK               Created.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  A NULL or bad-length name, or a size outside 1..1024 (after the selection).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The key's refusals come back as its status (the virtual key wants a verified PIN of the application).
 */
TOLVEXSKF_API ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                   ULONG ulReadRights, ULONG ulWriteRights) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Deletes a file.
 *
 * @param hApplication Application handle.
 * @param szFileName   Name, 1 to 31 bytes.
 * @exchanges
 * Two: select (216); opcode 202, the name length n and the name (request
 * n + 2 bytes); the answer is the status.
 * @retval SAR_OK               Deleted.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  A NULL or bad-length name (after the selection).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 */
TOLVEXSKF_API ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Lists the names of the application's files.
 *
 * @param hApplication Application handle.
 * @param szFileList   Buffer for the name list, or NULL to ask for its size.
 * @param pulSize      In: the buffer's size. Out: the list's size.
 * @sizeprotocol
 * A name list in slot order; the needed size is known after the eight slot
 * reads, which every call makes, a size query included.
 * @exchanges
 * Nine: select (216); opcode 203 and the slot number for slots 0 to 7, each
 * answered by the status, an occupied flag and a 32-byte NUL-terminated name.
 * @retval SAR_OK               The list (or its size) was stored.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  @p pulSize is NULL (after the selection; no slot is read).
 * @retval SAR_BUFFER_TOO_SMALL The buffer is too small; @p pulSize holds the needed size.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed, or a slot's name has no NUL in its 32 bytes.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * The size and the buffer are untouched.
 */
TOLVEXSKF_API ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Reads a file's name, size and rights.
 *
 * @param hApplication Application handle.
 * @param szFileName   Name, 1 to 31 bytes.
 * @param pFileInfo    Out: the 44-byte record, copied byte for byte from the key's answer.
 * @exchanges
 * Two: select (216); opcode 204, the name length n and the name (request
 * n + 2 bytes), answered by the status and the 44-byte record.
 * @retval SAR_OK               The record was filled.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  A NULL or bad-length name, or @p pFileInfo is NULL (after the selection).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The record is untouched; a missing file is the key's status (the virtual key: TOLVEX_SAR_KEY_STATUS_110).
 */
TOLVEXSKF_API ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                    FILEATTRIBUTE* pFileInfo) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Reads @p ulSize bytes of a file from an offset.
 *
 * The library does not compare offset and size with the file's size: the key does.
 * @param hApplication Application handle.
 * @param szFileName   Name, 1 to 31 bytes.
 * @param ulOffset     Byte offset into the file.
 * @param ulSize       Number of bytes to read.
 * @param pbOutData    Buffer of at least @p ulSize bytes; NULL only when @p ulSize is 0.
 * @param pulOutLen    In: the buffer's size. Out: @p ulSize on success.
 * @sizeprotocol
 * The needed size is @p ulSize, known before any read: a buffer whose length
 * is below it gets @p ulSize in @p pulOutLen and SAR_BUFFER_TOO_SMALL, and no
 * read is sent. A NULL buffer is not a size query: with @p ulSize 0 it returns
 * SAR_OK and length 0, otherwise SAR_INVALIDPARAMERR.
 * @exchanges
 * 1 + ceil(@p ulSize / 128): select (216); then for each chunk of at most 128
 * bytes, opcode 205, the name length n, the name, the offset (32-bit
 * little-endian) and the chunk length (request n + 7 bytes), answered by the
 * status and the chunk. 300 bytes take reads of 128, 128 and 44.
 * @retval SAR_OK               The bytes were read.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  A NULL or bad-length name, @p pulOutLen NULL, or @p pbOutData NULL with a size (after the selection).
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than @p ulSize.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * A chunk that fails ends the call: the chunks before it are in the buffer and
 * @p pulOutLen is unchanged.
 * @differs
 * A NULL buffer does not ask for the size (the caller knows it: @p ulSize).
 */
TOLVEXSKF_API ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                 BYTE* pbOutData, ULONG* pulOutLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Writes @p ulSize bytes into a file at an offset.
 *
 * The file keeps its size: the key refuses bytes beyond its end.
 * @param hApplication Application handle.
 * @param szFileName   Name, 1 to 31 bytes.
 * @param ulOffset     Byte offset into the file.
 * @param pbData       The bytes; NULL only when @p ulSize is 0.
 * @param ulSize       Their number; 0 writes nothing.
 * @exchanges
 * 1 + ceil(@p ulSize / 192): select (216); then for each chunk of at most 192
 * bytes, opcode 206, the name length n, the name, the offset (32-bit
 * little-endian), the chunk length and the chunk (request n + 7 + chunk
 * bytes); each answer is the status. 400 bytes take writes of 192, 192 and 16.
 * @retval SAR_OK               The bytes were written.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  A NULL or bad-length name, or @p pbData NULL with a size (after the selection).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * A chunk that fails ends the call; the chunks before it stay written on the key.
 */
TOLVEXSKF_API ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                  ULONG ulSize) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- Containers ---- */
/**
 * @defgroup tolvexskf_containers Containers and certificates
 * @brief Containers (the key's three key slots), their certificates and type,
 * and the container provisioning extensions.
 *
 * A container is one of the key's three key slots, named Container0,
 * Container1 and Container2 (a name reads as "Container" and one unsigned
 * decimal number with nothing after it; white space, a sign and leading zeros
 * before the digits are accepted, so "Container01" is slot 1). A container
 * exists on the key once a key pair is generated or imported into its slot.
 * The key-slot commands carry no application: the functions that take a
 * container handle send no selection, those that take an application handle
 * do. A container handle points to its application handle, which must stay
 * open.
 * @{
 */

/**
 * @brief Makes a handle for a free key slot, to generate or import a key pair into.
 *
 * Nothing is written to the key: if no key pair is put into the slot, nothing
 * remains and a later SKF_OpenContainer() of the name fails.
 * @param hApplication    Application handle.
 * @param szContainerName Container0, Container1 or Container2.
 * @param phContainer     Out: the container handle; NULL once the pointers pass and the call fails.
 * @exchanges
 * Two: select (216); opcode 174, the slot and 0 (request 3 bytes), answered by
 * the status and an occupied byte.
 * @retval SAR_OK               The handle was made; close with SKF_CloseContainer().
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  @p szContainerName or @p phContainer is NULL (after the selection).
 * @retval SAR_OBJERR           The name is not one of the three, or the slot already holds a key.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory.
 * @differs
 * Creating writes nothing to the key: the container exists once a key pair
 * is in its slot. Only the names Container0 to Container2 exist.
 */
TOLVEXSKF_API ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                        HCONTAINER* phContainer) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Opens a container whose slot holds a key.
 *
 * Opening the same container twice gives two independent handles.
 * @param hApplication    Application handle.
 * @param szContainerName Container0, Container1 or Container2.
 * @param phContainer     Out: the container handle; NULL once the pointers pass and the call fails.
 * @exchanges
 * Two: select (216); opcode 174, the slot and 0, answered by the status and an occupied byte.
 * @retval SAR_OK               Opened; close with SKF_CloseContainer().
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  @p szContainerName or @p phContainer is NULL (after the selection).
 * @retval SAR_OBJERR           The name is not one of the three.
 * @retval SAR_KEYNOTFOUNTERR   The slot holds no key.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory.
 */
TOLVEXSKF_API ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                      HCONTAINER* phContainer) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Deletes the container's key slot on the key and frees the handle.
 *
 * What the key removes with it (the second key pair, the certificates) is the
 * key's decision; the virtual key empties the whole slot and wants the user
 * PIN verified.
 * @param hContainer Container handle.
 * @exchanges
 * One: opcode 172, the slot and 0 (request 3 bytes); the answer is the status. No selection is sent.
 * @retval SAR_OK               Deleted; the handle is freed and must not be used or closed.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The handle stays valid; close it with SKF_CloseContainer().
 * @differs
 * Takes the container handle, not an application and a name.
 */
TOLVEXSKF_API ULONG SKF_DeleteContainer(HCONTAINER hContainer) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Frees a container handle.
 *
 * @param hContainer Container handle.
 * @exchanges
 * None.
 * @retval SAR_OK               Freed; the handle must not be used again.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle; nothing is freed.
 */
TOLVEXSKF_API ULONG SKF_CloseContainer(HCONTAINER hContainer) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Lists the containers whose slots hold a key.
 *
 * @param hApplication    Application handle.
 * @param szContainerName Buffer for the name list, or NULL to ask for its size.
 * @param pulSize         In: the buffer's size. Out: the list's size.
 * @sizeprotocol
 * A name list in slot order (Container0, Container1, Container2 as they hold
 * keys; at most 34 bytes); every call reads the three slots, a size query
 * included.
 * @exchanges
 * Four: select (216); opcode 174 for slots 0, 1 and 2.
 * @retval SAR_OK               The list (or its size) was stored.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  @p pulSize is NULL (tested after the four exchanges).
 * @retval SAR_BUFFER_TOO_SMALL The buffer is too small; @p pulSize holds the needed size.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * The size and the buffer are untouched.
 */
TOLVEXSKF_API ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                      ULONG* pulSize) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Tells whether a container is RSA or ECC, from its certificate.
 *
 * The signature certificate is read first; if it cannot be read, the
 * encryption certificate. Its public key decides: RSA gives
 * CONTAINER_TYPE_RSA, EC or SM2 CONTAINER_TYPE_ECC.
 * @param hContainer       Container handle.
 * @param pulContainerType Out: the type; 0 (CONTAINER_TYPE_UNKNOWN) on every failure.
 * @exchanges
 * For each certificate read, as SKF_ExportCertificate(): 1 + ceil(size / 128)
 * (opcode 199). One read when the signature certificate is good, two otherwise.
 * @retval SAR_OK               The type was stored.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p pulContainerType is NULL.
 * @retval SAR_FAIL             Neither certificate can be read (a stored size of 0 included), or it does not parse as an X.509 certificate.
 * @retval SAR_NOTSUPPORTYETERR The certificate's key is neither RSA, EC nor SM2.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_MEMORYERR        Out of memory.
 * @differs
 * The type comes from a certificate alone: a container holding keys but no
 * certificate gives an error, not CONTAINER_TYPE_UNKNOWN with SAR_OK.
 */
TOLVEXSKF_API ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) TOLVEXSKF_NOEXCEPT;

/* ---- Certificates ---- */
/**
 * @brief Stores a certificate in the container, as given.
 *
 * The bytes are not examined, but SKF_ExportCertificate() hands out only one
 * whole DER structure or one PEM certificate block: other bytes import without
 * error and can never be exported.
 * @param hContainer Container handle.
 * @param bSignFlag  Non-zero: the signature certificate; 0: the encryption certificate.
 * @param pbCert     The certificate bytes (DER or PEM).
 * @param ulCertLen  Their number, 1 to 2048.
 * @exchanges
 * ceil(@p ulCertLen / 248) (247 per chunk in the macOS build): opcode 198, the
 * slot, the kind (1 signature, 0 encryption), the total size and the offset
 * (16-bit little-endian each), the chunk length and the chunk (request chunk
 * + 8 bytes); each answer is the status. No selection is sent. 2048 bytes take
 * 8 chunks of 248 and one of 64.
 * @retval SAR_OK               Stored.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p pbCert is NULL or @p ulCertLen is outside 1..2048; nothing is sent.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * A chunk that fails ends the call; the chunks before it stay on the key. The
 * key's refusals come back as its status (the virtual key wants the user PIN
 * and a slot that holds a key).
 */
TOLVEXSKF_API ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                          ULONG ulCertLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Reads a certificate of the container.
 *
 * @param hContainer Container handle.
 * @param bSignFlag  Non-zero: the signature certificate; 0: the encryption certificate.
 * @param pbCert     Buffer for the certificate, or NULL to ask for its size.
 * @param pulCertLen In: the buffer's size. Out: the certificate's size.
 * @sizeprotocol
 * The needed size is the stored certificate's, at most 2048. The whole
 * certificate is read from the key on every call, a size query included, and
 * handed out only if it is one whole DER structure (a SEQUENCE whose length
 * covers every byte) or one PEM block from "-----BEGIN CERTIFICATE-----" at
 * the first byte to "-----END CERTIFICATE-----" with at most one line break
 * after it.
 * @exchanges
 * 1 + ceil(size / 128): opcode 199, the slot, the kind, the offset (16-bit
 * little-endian) and the chunk length (request 6 bytes), answered by the
 * status, the stored size (16-bit little-endian) and the chunk; the first asks
 * for 0 bytes (the size). No selection is sent. 1000 bytes take 1 + 8 reads.
 * @retval SAR_OK               The certificate (or its size) was stored.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p pulCertLen is NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is too small; @p pulCertLen holds the needed size.
 * @retval SAR_FAIL             No certificate (stored size 0 or above 2048), the size changed between reads, the bytes are not one DER structure or PEM block, or a report transfer failed.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * The buffer and the length are untouched.
 */
TOLVEXSKF_API ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                          ULONG* pulCertLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Not supported: tests its arguments only.
 *
 * @param hApplication     Application handle.
 * @param bContainerIndex  Container index, 0 to 2.
 * @param pCertificateFile Never read through.
 * @exchanges
 * None.
 * @retval SAR_NOTSUPPORTYETERR The arguments are valid.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  @p pCertificateFile is NULL or the index is above 2.
 */
TOLVEXSKF_API ULONG TolvexSKF_ImportCertificateFile(HAPPLICATION hApplication, BYTE bContainerIndex,
                                                    const void* pCertificateFile) TOLVEXSKF_NOEXCEPT;

/* ---- Container provisioning ---- */
/**
 * @brief Has the key generate the SM2 signature key pair of a slot, addressed by number.
 *
 * No container handle is needed or made; once the key holds the pair, the
 * container exists. SKF_GenECCKeyPair() is built on this function.
 * @param hApplication    Application handle.
 * @param bContainerIndex Slot, 0 to 2.
 * @param pbPublicKey     Out: 64 bytes, x then y, big-endian.
 * @exchanges
 * Two: select (216); opcode 184 and the slot (request 2 bytes), answered by
 * the status, x and y.
 * @retval SAR_OK               The pair was made; its public key was stored.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  @p pbPublicKey is NULL or the index is above 2; nothing is sent, not even the selection.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified (the virtual key does).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * @p pbPublicKey is untouched. Whether the key replaces a pair already in the
 * slot is its decision (the virtual key replaces it).
 */
TOLVEXSKF_API ULONG TolvexSKF_GenerateSm2Container(HAPPLICATION hApplication, BYTE bContainerIndex,
                                                   BYTE* pbPublicKey) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Has the key generate the container's second, encryption SM2 key pair.
 *
 * @param hContainer Container handle.
 * @param pBlob      Out: the whole 132-byte record (BitLen 256, left halves zero).
 * @exchanges
 * One: opcode 197 and the slot (request 2 bytes), answered by the status, x
 * and y. No selection is sent.
 * @retval SAR_OK               The pair was made; its public key was stored.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p pBlob is NULL; nothing is sent.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified (the virtual key does).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * @p pBlob is untouched. The virtual key needs the slot's signature pair first (TOLVEX_SAR_KEY_STATUS_110).
 */
TOLVEXSKF_API ULONG TolvexSKF_GenerateSm2EncryptionKeyPair(HCONTAINER hContainer,
                                                           ECCPUBLICKEYBLOB* pBlob) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Not supported: tests its arguments only.
 *
 * @param hApplication    Application handle.
 * @param bContainerIndex Container index, 0 to 2.
 * @param pSignFile       Never read through.
 * @param pEncryptFile    Never read through.
 * @exchanges
 * None.
 * @retval SAR_NOTSUPPORTYETERR The arguments are valid.
 * @retval SAR_INVALIDHANDLEERR @p hApplication is not an application handle.
 * @retval SAR_INVALIDPARAMERR  A pointer is NULL or the index is above 2.
 */
TOLVEXSKF_API ULONG TolvexSKF_ImportEccContainerFiles(HAPPLICATION hApplication, BYTE bContainerIndex,
                                                      const void* pSignFile,
                                                      const void* pEncryptFile) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- RSA ---- */
/**
 * @defgroup tolvexskf_rsa RSA
 * @brief RSA-2048 key pairs in containers: generation, import, signing, and
 * the public-key operations done in software.
 *
 * Everything that involves the key is 2048-bit. The key generates and stores
 * the pair and applies the private key to a 256-byte block (opcode 178, sent
 * in two halves of 128 bytes: the slot, the half's offset 0 or 128 as 16-bit
 * little-endian, 128, the bytes; each answered by the status and the 32-bit
 * length of the result the key now holds); the result is read back with
 * opcode 179 (the slot, the offset and the length as 32-bit little-endian
 * values; at most 128 bytes per read). Padding, verification and public-key
 * operations are done in the library with OpenSSL. The virtual key wants the
 * user PIN verified for every RSA command.
 * @{
 */

/**
 * @brief Has the key generate an RSA-2048 key pair in the container.
 *
 * @param hContainer Container handle.
 * @param ulBitsLen  Must be 2048.
 * @param pBlob      Out: the whole 524-byte public-key record (AlgID SGD_RSA, BitLen 2048, e = the key's 4 bytes).
 * @exchanges
 * Four: opcode 222 and the slot (request 2 bytes), answered by the status and
 * the length of the output the key holds (must be 260); then three reads
 * (179) of 128, 128 and 4 bytes: n, then e. No selection is sent.
 * @retval SAR_OK               Generated; the public key was stored.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p ulBitsLen is not 2048 or @p pBlob is NULL; nothing is sent.
 * @retval SAR_FAIL             The key reported an output length other than 260, or a report transfer failed.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * @p pBlob is written only after every exchange has succeeded.
 * @differs
 * The key hands out the public key only here: keep it (or a certificate of it).
 */
TOLVEXSKF_API ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                      RSAPUBLICKEYBLOB* pBlob) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Imports an RSA-2048 key pair wrapped for the container.
 *
 * The key unwraps the SM4 session key with the container's RSA private key;
 * the library checks it, decrypts the private-key record with it (SM4-ECB,
 * no padding) and sends n, d and e to the key.
 * @param hContainer         Container handle; its slot must hold an RSA key to unwrap with.
 * @param ulSymAlgId         Must be SGD_SM4_ECB.
 * @param pbWrappedKey       The 16-byte SM4 key, RSA-encrypted (PKCS#1 v1.5) to the container's public key: 256 bytes.
 * @param ulWrappedKeyLen    Must be 256.
 * @param pbEncryptedData    An RSAPRIVATEKEYBLOB (AlgID SGD_RSA, BitLen 2048), SM4-ECB encrypted under that key, padded to whole blocks.
 * @param ulEncryptedDataLen At least 2316 and a multiple of 16 (so at least 2320).
 * @exchanges
 * Nine: the private-key operation on the wrapped key (two 178 halves) and its
 * 256-byte result read back (two 179 reads of 128); then opcode 223 with the
 * slot, the offset (16-bit little-endian), the chunk length and a chunk of the
 * 516-byte string n, d, e, in chunks of 128, 128, 128, 128 and 4 (requests of
 * 133 and 9 bytes), each answered by the status.
 * @retval SAR_OK               Imported.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  A NULL pointer, a wrong algorithm or length, or a decrypted record whose AlgID or BitLen is wrong (nothing stored then).
 * @retval SAR_FAIL             The unwrapped block is not a PKCS#1 v1.5 type-2 block around 16 bytes, the key reported a result length other than 256, decryption failed, or a report transfer failed.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * A failure in the 223 chunks leaves what the key does with a partial string
 * to the key (the virtual key stores a pair only when a chunk completes a
 * string that works, so the slot keeps its pair). The unwrapped key, the
 * decrypted record and every copy are wiped.
 */
TOLVEXSKF_API ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                         ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                         ULONG ulEncryptedDataLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Signs with the container's RSA key: PKCS#1 v1.5 type 1 around the given bytes.
 *
 * The bytes are signed as given: pass a DigestInfo (or a bare hash, if that
 * is what the verifier expects). The library hashes nothing and adds no
 * DigestInfo.
 * @param hContainer  Container handle.
 * @param pbData      The bytes to sign.
 * @param ulDataLen   Their number, 1 to 245.
 * @param pbSignature Buffer of 256 bytes, or NULL to ask for the size.
 * @param pulSignLen  In: the buffer's size. Out: 256.
 * @sizeprotocol
 * The size is always 256 and is answered before any exchange: NULL gives 256
 * and SAR_OK (the data length is then not looked at); a length below 256 gives
 * 256 and SAR_BUFFER_TOO_SMALL.
 * @exchanges
 * Four: the private-key operation on the 256-byte block (two 178 halves) and
 * the signature read back straight into @p pbSignature (two 179 reads of 128).
 * No selection is sent.
 * @retval SAR_OK               The 256-byte signature (big-endian) was stored.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p pbData or @p pulSignLen is NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than 256 bytes.
 * @retval SAR_INDATALENERR     @p ulDataLen is 0 or above 245; nothing is sent.
 * @retval SAR_FAIL             The key reported a result length other than 256, or a report transfer failed.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @onfailure
 * A failure of the second read leaves the first 128 bytes in @p pbSignature;
 * @p pulSignLen is unchanged.
 * @differs
 * The caller's bytes go into the block as they are: no hashing, no DigestInfo added.
 */
TOLVEXSKF_API ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                    ULONG* pulSignLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Verifies an RSA-2048 PKCS#1 v1.5 signature, in software.
 *
 * The whole 256-byte block recovered from the signature must equal the
 * type-1 block around @p pbData.
 * @param hDev           Device handle (tested; the key is not contacted).
 * @param pRSAPubKeyBlob The public key; BitLen must be 2048 (AlgID is not read).
 * @param pbData         The signed bytes, as given to SKF_RSASignData().
 * @param ulDataLen      Their number, 1 to 245.
 * @param pbSignature    The signature.
 * @param ulSignLen      Must be 256.
 * @exchanges
 * None.
 * @retval SAR_OK               The signature is valid.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  A pointer is NULL.
 * @retval SAR_INDATALENERR     BitLen is not 2048, @p ulSignLen is not 256, or @p ulDataLen is outside 1..245.
 * @retval SAR_FAIL             The signature is not valid (or the key record cannot be used).
 * @retval SAR_MEMORYERR        Out of memory.
 * @differs
 * Only 2048-bit keys, AlgID is not read, and an invalid signature is SAR_FAIL.
 */
TOLVEXSKF_API ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                  BYTE* pbSignature, ULONG ulSignLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Makes a fresh SM4 session key, wraps it with an RSA public key and
 * returns the wrapped key and a session-key handle.
 *
 * @param hContainer   Container handle; its device draws the random key.
 * @param ulAlgId      SGD_SM4_ECB or SGD_SM4_CBC: the session key's mode.
 * @param pPubKey      The RSA public key to wrap for: SGD_RSA, 1024 to 4096 bits in steps of 8.
 * @param pbData       Buffer for the wrapped key (PKCS#1 v1.5 type 2), or NULL to ask for the size.
 * @param pulDataLen   In: the buffer's size. Out: BitLen / 8.
 * @param phSessionKey Out: the session-key handle, written only on success.
 * @sizeprotocol
 * The size is BitLen / 8 of @p pPubKey, answered before any exchange: NULL
 * gives it and SAR_OK (no key is made), a smaller length gives it and
 * SAR_BUFFER_TOO_SMALL.
 * @exchanges
 * One: 16 random bytes (opcode 182 and 16, as SKF_GenRandom()).
 * @retval SAR_OK               Wrapped; close the session key with SKF_CloseHandle().
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  A NULL pointer, another algorithm, or a public key that is not SGD_RSA of 1024 to 4096 bits.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than BitLen / 8.
 * @retval SAR_FAIL             The encryption failed, or a report transfer failed.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * If only the handle cannot be made, the wrapped key is already in @p pbData.
 */
TOLVEXSKF_API ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                                            BYTE* pbData, ULONG* pulDataLen,
                                            HANDLE* phSessionKey) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Applies an RSA public key to a block without padding, in software.
 *
 * @param hDev           Device handle (tested; the key is not contacted).
 * @param pRSAPubKeyBlob The public key: SGD_RSA, 1024 to 4096 bits in steps of 8.
 * @param pbInput        The input, a number below the modulus.
 * @param ulInputLen     Must be BitLen / 8.
 * @param pbOutput       Buffer for the result, or NULL to ask for the size.
 * @param pulOutputLen   In: the buffer's size. Out: BitLen / 8.
 * @sizeprotocol
 * The size is BitLen / 8, known before anything is computed; the input length
 * must already be right for a size query.
 * @exchanges
 * None.
 * @retval SAR_OK               The result (or its size) was stored.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  A NULL pointer, or a key that is not SGD_RSA of 1024 to 4096 bits.
 * @retval SAR_INDATALENERR     @p ulInputLen is not BitLen / 8.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than BitLen / 8.
 * @retval SAR_FAIL             The input is not below the modulus.
 * @retval SAR_MEMORYERR        Out of memory.
 */
TOLVEXSKF_API ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                              ULONG ulInputLen, BYTE* pbOutput,
                                              ULONG* pulOutputLen) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- SM2 ---- */
/**
 * @defgroup tolvexskf_sm2 SM2 keys, signatures and encryption
 * @brief SM2 on the 256-bit curve; every SM2 operation runs on the key.
 *
 * A container holds a signature key pair and an encryption key pair. Values
 * cross in the records' right halves (see ECCPUBLICKEYBLOB). Signing and
 * verification take a 32-byte digest that the caller computed: for a standard
 * SM2 signature, SM3 over the signer's Z and the message, which
 * SKF_DigestInit() with the signer's public key and ID computes. The virtual
 * key wants the user PIN verified for every private-key command (180, 179,
 * 190, 211, key generation).
 * @{
 */

/**
 * @brief Has the key generate the container's SM2 signature key pair.
 *
 * @param hContainer Container handle.
 * @param ulAlgId    Must be SGD_SM2_1.
 * @param pBlob      Out: the whole 132-byte public-key record.
 * @exchanges
 * Two, as TolvexSKF_GenerateSm2Container(): select (216) of the container's
 * application; opcode 184 and the slot, answered by the status, x and y.
 * @retval SAR_OK               Generated; the public key was stored.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p ulAlgId is not SGD_SM2_1 or @p pBlob is NULL; nothing is sent.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * @p pBlob is untouched.
 */
TOLVEXSKF_API ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                      ECCPUBLICKEYBLOB* pBlob) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Imports an SM2 key pair wrapped for the container (an envelope).
 *
 * The key unwraps it (the virtual key: the SM4 key with the container's
 * signature private key, then the private key with it) and keeps it as the
 * container's encryption pair; the library checks the header fields only.
 * @param hContainer        Container handle.
 * @param pEnvelopedKeyBlob The envelope: Version 1, SGD_SM4_ECB, ulBits 256, PubKey BitLen 256, CipherLen 16.
 * @exchanges
 * One: opcode 211, the slot, the algorithm (32-bit little-endian), the 64
 * encrypted private-key bytes, the public key's x and y, 16, the wrapped key's
 * C1.x, C1.y, C3 and its 16 C2 bytes (request 247 bytes); the answer is the status.
 * @retval SAR_OK               Imported.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p pEnvelopedKeyBlob is NULL or a header field is wrong; nothing is sent.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * An envelope the key cannot open comes back as its status (the virtual key: TOLVEX_SAR_KEY_STATUS_115).
 */
TOLVEXSKF_API ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                         PENVELOPEDKEYBLOB pEnvelopedKeyBlob) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Reads a public key of the container as an ECCPUBLICKEYBLOB.
 *
 * @param hContainer Container handle.
 * @param bSignFlag  Non-zero: the signature key; 0: the encryption key.
 * @param pbBlob     Buffer of 132 bytes (any alignment), or NULL to ask for the size.
 * @param pulBlobLen In: the buffer's size. Out: 132.
 * @sizeprotocol
 * The size is always 132, answered before any exchange: NULL gives 132 and
 * SAR_OK, a length below 132 gives 132 and SAR_BUFFER_TOO_SMALL.
 * @exchanges
 * One: opcode 200, the slot and 1 (signature) or 0 (encryption) (request 3
 * bytes), answered by the status, x and y. No selection is sent.
 * @retval SAR_OK               The record was stored.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p pulBlobLen is NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than 132 bytes.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The buffer and the length are untouched; a missing pair is the key's status
 * (the virtual key: TOLVEX_SAR_KEY_STATUS_110).
 * @differs
 * Always an SM2 record: there is no RSA form (the key hands out an RSA public
 * key only when SKF_GenRSAKeyPair() makes it).
 */
TOLVEXSKF_API ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                        ULONG* pulBlobLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Signs a 32-byte digest with the container's SM2 signature key.
 *
 * @param hContainer Container handle.
 * @param pbData     The digest, normally SM3(Z || message) from SKF_DigestInit() with the signer's key and ID.
 * @param ulDataLen  Must be 32.
 * @param pSignature Out: the whole 128-byte record, r and s right-aligned.
 * @exchanges
 * Two: opcode 180, the slot, 32 and the digest (request 35 bytes), answered by
 * the status and the signature length the key holds (must be 64); then one
 * read (179) of the 64 bytes r, s. No selection is sent.
 * @retval SAR_OK               Signed.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p ulDataLen is not 32, or a pointer is NULL; nothing is sent.
 * @retval SAR_FAIL             The key reported a length other than 64, or a report transfer failed.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @onfailure
 * @p pSignature is written only on success.
 * @differs
 * A wrong data length is SAR_INVALIDPARAMERR, and the data must be the
 * digest: nothing is hashed here.
 */
TOLVEXSKF_API ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                    PECCSIGNATUREBLOB pSignature) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Has the key verify an SM2 signature of a 32-byte digest with a given public key.
 *
 * @param hDev           Device handle.
 * @param pECCPubKeyBlob The signer's public key; BitLen must be 256.
 * @param pbData         The digest.
 * @param ulDataLen      Must be 32.
 * @param pSignature     The signature.
 * @exchanges
 * One: opcode 212, 32, x, y, the digest, r and s (request 162 bytes); the answer is the status.
 * @retval SAR_OK               The signature is valid.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  A pointer is NULL; or (the key's status -913) a point not on the curve.
 * @retval SAR_INDATALENERR     @p ulDataLen is not 32 or BitLen is not 256; nothing is sent.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * An invalid signature is the key's status (the virtual key: TOLVEX_SAR_KEY_STATUS_115).
 */
TOLVEXSKF_API ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                  PECCSIGNATUREBLOB pSignature) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Has the key SM2-encrypt up to 128 bytes to a given public key.
 *
 * @param hDev           Device handle.
 * @param pECCPubKeyBlob The recipient's public key; BitLen must be 256.
 * @param pbPlainText    The plaintext.
 * @param ulPlainTextLen Its length, 1 to 128.
 * @param pCipherText    Out: memory of at least 164 + @p ulPlainTextLen bytes; C1, C3, CipherLen and C2 are written.
 * @exchanges
 * One: opcode 189, n, x, y and the plaintext (request n + 66 bytes), answered
 * by the status, C1.x, C1.y, C3 and C2 (n + 98 bytes).
 * @retval SAR_OK               Encrypted.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  A pointer is NULL; or (the key's status -913) a point not on the curve.
 * @retval SAR_INDATALENERR     BitLen is not 256, or the length is outside 1..128; nothing is sent.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * @p pCipherText is written only on success.
 */
TOLVEXSKF_API ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                      ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Has the key decrypt an SM2 ciphertext with the container's encryption key.
 *
 * @param hContainer      Container handle.
 * @param pCipherText     The ciphertext; CipherLen 1 to 128.
 * @param pbPlainText     Buffer for the plaintext, or NULL to ask for its size.
 * @param pulPlainTextLen In: the buffer's size. Out: CipherLen.
 * @sizeprotocol
 * The size is CipherLen (the plaintext is as long as C2), answered before any
 * exchange: NULL gives it and SAR_OK, a smaller length gives it and
 * SAR_BUFFER_TOO_SMALL. CipherLen must be 1..128 also for a size query.
 * @exchanges
 * One: opcode 190, the slot, n, C1.x, C1.y, C3 and C2 (request n + 99 bytes),
 * answered by the status and the n plaintext bytes. No selection is sent.
 * @retval SAR_OK               Decrypted.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  @p pCipherText or @p pulPlainTextLen is NULL.
 * @retval SAR_INDATALENERR     CipherLen is 0 or above 128.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than CipherLen.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The outputs are untouched; a ciphertext that does not decrypt is the key's
 * status (the virtual key: TOLVEX_SAR_KEY_STATUS_115).
 */
TOLVEXSKF_API ULONG SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                   ULONG* pulPlainTextLen) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- SM2 key agreement and session-key wrapping ---- */
/**
 * @defgroup tolvexskf_agreement SM2 key agreement and session-key wrapping
 * @brief SM2 key agreement, and 16-byte SM4 session keys wrapped with SM2.
 *
 * An agreement takes two calls on the initiator's side
 * (SKF_GenerateAgreementDataWithECC(), then SKF_GenerateKeyWithECC() with the
 * responder's public key, temporary public key and ID) and one on the
 * responder's (SKF_GenerateAgreementDataAndKeyWithECC()). The key does the
 * arithmetic and derives the agreed key; each function that yields a key makes
 * a session-key handle of it, as SKF_SetSymmKey() would. IDs are 1 to 32
 * bytes. Once its checks pass, each function stores NULL in its handle output
 * before it sends anything, so the output is NULL after every later failure.
 * @{
 */

/**
 * @brief Initiator, step 1: has the key make a temporary key pair for the container.
 *
 * @param hContainer         Container handle (the key uses its encryption pair).
 * @param ulAlgId            SGD_SM4_ECB or SGD_SM4_CBC: the mode of the session key step 2 makes.
 * @param pTempECCPubKeyBlob Out: the temporary public key, for the responder.
 * @param pbID               The initiator's ID.
 * @param ulIDLen            Its length, 1 to 32.
 * @param phAgreementHandle  Out: the agreement handle, for SKF_GenerateKeyWithECC(); close it with SKF_CloseHandle().
 * @exchanges
 * One: opcode 219, the slot, the ID length I and the ID (request I + 3 bytes),
 * answered by the status and the temporary x and y.
 * @retval SAR_OK               Started.
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  A pointer is NULL.
 * @retval SAR_INDATALENERR     @p ulIDLen is outside 1..32.
 * @retval SAR_NOTSUPPORTYETERR @p ulAlgId is neither SGD_SM4_ECB nor SGD_SM4_CBC.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory (the temporary key is then not written).
 */
TOLVEXSKF_API ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                     ULONG ulIDLen, HANDLE* phAgreementHandle) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Responder: has the key make its temporary key pair and the agreed key.
 *
 * @param hContainer                Container handle (the key uses its encryption pair).
 * @param ulAlgId                   SGD_SM4_ECB or SGD_SM4_CBC: the session key's mode.
 * @param pSponsorECCPubKeyBlob     The initiator's public key; BitLen 256.
 * @param pSponsorTempECCPubKeyBlob The initiator's temporary public key; BitLen 256.
 * @param pTempECCPubKeyBlob        Out: the responder's temporary public key, for the initiator.
 * @param pbID                      The responder's ID.
 * @param ulIDLen                   Its length, 1 to 32.
 * @param pbSponsorID               The initiator's ID.
 * @param ulSponsorIDLen            Its length, 1 to 32.
 * @param phKeyHandle               Out: the session-key handle.
 * @exchanges
 * One: opcode 220, the slot, I, S, the initiator's x, y, temporary x, y, the
 * initiator's ID (S bytes) and the responder's ID (I bytes) (request
 * 132 + S + I bytes), answered by the status, the temporary x and y and the
 * 16-byte agreed key.
 * @retval SAR_OK               Agreed; close the session key with SKF_CloseHandle().
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  A pointer is NULL, or a public key's BitLen is not 256.
 * @retval SAR_INDATALENERR     An ID length is outside 1..32.
 * @retval SAR_NOTSUPPORTYETERR @p ulAlgId is neither SGD_SM4_ECB nor SGD_SM4_CBC.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory (the temporary key is already written then).
 */
TOLVEXSKF_API ULONG SKF_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
    BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Initiator, step 2: has the key compute the agreed key.
 *
 * The agreement handle stays open; close it with SKF_CloseHandle().
 * @param hAgreementHandle   The handle of SKF_GenerateAgreementDataWithECC().
 * @param pECCPubKeyBlob     The responder's public key; BitLen 256.
 * @param pTempECCPubKeyBlob The responder's temporary public key; BitLen 256.
 * @param pbID               The responder's ID.
 * @param ulIDLen            Its length, 1 to 32.
 * @param phKeyHandle        Out: the session-key handle, in the mode step 1 chose.
 * @exchanges
 * One: opcode 221, I, the responder's x, y, temporary x, y and ID (request
 * I + 130 bytes), answered by the status and the 16-byte agreed key. The
 * command names no container: the key uses what it kept from step 1.
 * @retval SAR_OK               Agreed; close the session key with SKF_CloseHandle().
 * @retval SAR_INVALIDHANDLEERR @p hAgreementHandle is not an agreement handle.
 * @retval SAR_INVALIDPARAMERR  A pointer is NULL, or a public key's BitLen is not 256.
 * @retval SAR_INDATALENERR     @p ulIDLen is outside 1..32.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * Without a step 1 the key refuses (the virtual key: TOLVEX_SAR_KEY_STATUS_110; it also forgets step 1 after one step 2).
 */
TOLVEXSKF_API ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                           ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                           HANDLE* phKeyHandle) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Makes a fresh SM4 session key, wraps it with an SM2 public key and
 * returns the wrapped key and a session-key handle.
 *
 * @param hContainer   Container handle; its device draws and encrypts the key.
 * @param ulAlgId      SGD_SM4_ECB or SGD_SM4_CBC: the session key's mode.
 * @param pPubKey      The SM2 public key to wrap for; BitLen 256.
 * @param pData        Out: memory of at least 180 bytes; an ECCCIPHERBLOB with CipherLen 16.
 * @param phSessionKey Out: the session-key handle.
 * @exchanges
 * Two: 16 random bytes (opcode 182 and 16); their SM2 encryption under
 * @p pPubKey (opcode 189, as SKF_ExtECCEncrypt()).
 * @retval SAR_OK               Wrapped; close the session key with SKF_CloseHandle().
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  A pointer is NULL.
 * @retval SAR_NOTSUPPORTYETERR @p ulAlgId is neither SGD_SM4_ECB nor SGD_SM4_CBC.
 * @retval SAR_INDATALENERR     The public key's BitLen is not 256 (found after the random bytes were drawn).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory (the wrapped key is already in @p pData then).
 */
TOLVEXSKF_API ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                            PECCCIPHERBLOB pData, HANDLE* phSessionKey) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Unwraps a session key wrapped to the container's SM2 encryption key.
 *
 * @param hContainer   Container handle.
 * @param ulAlgId      SGD_SM4_ECB or SGD_SM4_CBC: the session key's mode.
 * @param pbWrapedData An ECCCIPHERBLOB with CipherLen 16, as plain bytes (any alignment).
 * @param ulWrapedLen  At least 180.
 * @param phKey        Out: the session-key handle.
 * @exchanges
 * One: SM2 decryption by the container (opcode 190 with n = 16, as SKF_ECCDecrypt()).
 * @retval SAR_OK               Unwrapped; close the session key with SKF_CloseHandle().
 * @retval SAR_INVALIDHANDLEERR @p hContainer is not a container handle.
 * @retval SAR_INVALIDPARAMERR  A pointer is NULL.
 * @retval SAR_NOTSUPPORTYETERR @p ulAlgId is neither SGD_SM4_ECB nor SGD_SM4_CBC.
 * @retval SAR_INDATALENERR     @p ulWrapedLen is below 180 or CipherLen is not 16; nothing is sent.
 * @retval SAR_USER_NOT_LOGGED_IN The key wants the user PIN verified.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory.
 */
TOLVEXSKF_API ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                         ULONG ulWrapedLen, HANDLE* phKey) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- Random numbers, session keys and SM4 ---- */
/**
 * @defgroup tolvexskf_sm4 Random numbers, session keys and SM4
 * @brief Random bytes from the key, session keys, SM4 in ECB and CBC mode,
 * and SKF_CloseHandle().
 *
 * A session key stays in host memory inside its handle; every SM4 command
 * carries the key, the IV and at most 128 bytes of data to the key and gets
 * the result back: opcode 186, the direction (0 encrypt, 1 decrypt), the mode
 * (0 ECB, 1 CBC), the data length n, the 16 key bytes, the 16 IV bytes (zeros
 * in ECB mode) and the data (request n + 36 bytes), answered by the status and
 * n result bytes. The library chains CBC across commands and calls. Nothing is
 * ever padded: data must be whole 16-byte blocks. SM4 commands need no login.
 * A session key points to its device handle: close it before disconnecting.
 * @{
 */

/**
 * @brief Fills a buffer with random bytes from the key.
 *
 * @param hDev        Device handle.
 * @param pbRandom    Buffer of @p ulRandomLen bytes.
 * @param ulRandomLen 1 to 128: longer requests are not split.
 * @exchanges
 * One: opcode 182 and the count (request 2 bytes), answered by the status and the bytes.
 * @retval SAR_OK               The bytes were stored.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p pbRandom is NULL or the count is outside 1..128; nothing is sent.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The buffer is untouched.
 */
TOLVEXSKF_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Makes a session-key handle from plain key bytes.
 *
 * @param hDev    Device handle the key will work through.
 * @param pbKey   16 key bytes (SGD_SM4_ECB, SGD_SM4_CBC) or 32 (SGD_HMAC_KEY); they are copied.
 * @param ulAlgID SGD_SM4_ECB or SGD_SM4_CBC (encryption, decryption, MAC), or SGD_HMAC_KEY (HMAC only).
 * @param phKey   Out: the session-key handle, written only on success.
 * @exchanges
 * None.
 * @retval SAR_OK               Made; close with SKF_CloseHandle(), which wipes the key.
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p pbKey or @p phKey is NULL, or another algorithm.
 * @retval SAR_MEMORYERR        Out of memory.
 * @differs
 * SGD_HMAC_KEY (0x00000008) is this library's identifier for HMAC-SM3 keys;
 * the key bytes stay in host memory, inside the handle.
 */
TOLVEXSKF_API ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Puts a session key into the encrypting state and sets its IV.
 *
 * May be called again at any time: it restarts the chain and may switch the
 * direction.
 * @param hKey         Session-key handle of SGD_SM4_ECB or SGD_SM4_CBC.
 * @param EncryptParam IV and IVLen (16, CBC only), PaddingType 0.
 * @exchanges
 * None.
 * @retval SAR_OK               Initialized.
 * @retval SAR_INVALIDHANDLEERR @p hKey is not a session-key handle.
 * @retval SAR_INVALIDPARAMERR  An HMAC key, PaddingType not 0, or IVLen not 16 in CBC mode.
 * @onfailure
 * The handle is left as it was.
 */
TOLVEXSKF_API ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Encrypts 16 to 128 bytes in one command.
 *
 * In CBC mode every SKF_Encrypt() starts from the IV of the last Init: the
 * chain does not advance (use SKF_EncryptUpdate() for that).
 * @param hKey            Session-key handle initialized for encryption.
 * @param pbData          The plaintext.
 * @param ulDataLen       16 to 128, a multiple of 16.
 * @param pbEncryptedData Buffer for the ciphertext (may be @p pbData), or NULL to ask for the size.
 * @param pulEncryptedLen In: the buffer's size. Out: @p ulDataLen.
 * @sizeprotocol
 * The output is as long as the input, answered before any exchange: NULL gives
 * @p ulDataLen and SAR_OK, a smaller length gives it and SAR_BUFFER_TOO_SMALL.
 * @exchanges
 * One SM4 command (opcode 186, request n + 36 bytes).
 * @retval SAR_OK               Encrypted.
 * @retval SAR_INVALIDHANDLEERR @p hKey is not a session-key handle.
 * @retval SAR_NOTINITIALIZEERR No SKF_EncryptInit() on this handle, or the last Init was for decryption.
 * @retval SAR_INVALIDPARAMERR  @p pbData or @p pulEncryptedLen is NULL, or a length outside 16..128 or not a multiple of 16.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than the input.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The output and its length are untouched.
 * @differs
 * In CBC mode the IV does not advance from call to call; no padding is done.
 */
TOLVEXSKF_API ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                ULONG* pulEncryptedLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Encrypts any number of whole blocks, chaining CBC across calls.
 *
 * Nothing is buffered: each call carries whole blocks and produces as many
 * bytes as it takes.
 * @param hKey            Session-key handle initialized for encryption.
 * @param pbData          The plaintext.
 * @param ulDataLen       A multiple of 16, any size; 0 stores 0 and returns SAR_OK before the handle is looked at.
 * @param pbEncryptedData Buffer for the ciphertext (may be @p pbData); not NULL.
 * @param pulEncryptedLen In: the buffer's size. Out: @p ulDataLen.
 * @sizeprotocol
 * The output is as long as the input. There is no size query: a NULL output is
 * SAR_INVALIDPARAMERR; a smaller length gets @p ulDataLen and SAR_BUFFER_TOO_SMALL.
 * @exchanges
 * ceil(@p ulDataLen / 128) SM4 commands (opcode 186) of at most 128 bytes; in
 * CBC mode each carries the last ciphertext block of the one before as its IV.
 * 304 bytes take commands of 128, 128 and 48.
 * @retval SAR_OK               Encrypted.
 * @retval SAR_INVALIDPARAMERR  @p pulEncryptedLen is NULL (tested first), the length is not a multiple of 16, or the output is NULL.
 * @retval SAR_INVALIDHANDLEERR @p hKey is not a session-key handle.
 * @retval SAR_NOTINITIALIZEERR No SKF_EncryptInit(), or the last Init was for decryption.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than the input.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * A command that fails ends the call: the chunks before it are in the output
 * and the chain has advanced past them; the length is unchanged.
 * @differs
 * Whole blocks only and nothing buffered, so SKF_EncryptFinal() never has
 * output; no padding is done and a NULL output is no size query.
 */
TOLVEXSKF_API ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                      ULONG* pulEncryptedLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Ends an encryption: nothing is buffered, so nothing is produced.
 *
 * The handle keeps its state and may go on with SKF_EncryptUpdate().
 * @param hKey                Session-key handle.
 * @param pbEncryptedData     Not written.
 * @param pulEncryptedDataLen Out: 0.
 * @sizeprotocol
 * Nothing is ever produced: the length becomes 0 and the buffer (NULL or
 * not) is not written.
 * @exchanges
 * None.
 * @retval SAR_OK               0 was stored.
 * @retval SAR_INVALIDHANDLEERR @p hKey is not a session-key handle.
 * @retval SAR_INVALIDPARAMERR  @p pulEncryptedDataLen is NULL.
 */
TOLVEXSKF_API ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData,
                                     ULONG* pulEncryptedDataLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Puts a session key into the decrypting state and sets its IV.
 *
 * May be called again at any time: it restarts the chain and may switch the direction.
 * @param hKey         Session-key handle of SGD_SM4_ECB or SGD_SM4_CBC.
 * @param DecryptParam IV and IVLen (16, CBC only), PaddingType 0.
 * @exchanges
 * None.
 * @retval SAR_OK               Initialized.
 * @retval SAR_INVALIDHANDLEERR @p hKey is not a session-key handle.
 * @retval SAR_INVALIDPARAMERR  An HMAC key, PaddingType not 0, or IVLen not 16 in CBC mode.
 * @onfailure
 * The handle is left as it was.
 */
TOLVEXSKF_API ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Decrypts 16 to 128 bytes in one command.
 *
 * In CBC mode every SKF_Decrypt() starts from the IV of the last Init.
 * @param hKey            Session-key handle initialized for decryption.
 * @param pbEncryptedData The ciphertext.
 * @param ulEncryptedLen  16 to 128, a multiple of 16.
 * @param pbData          Buffer for the plaintext (may be @p pbEncryptedData), or NULL to ask for the size.
 * @param pulDataLen      In: the buffer's size. Out: @p ulEncryptedLen.
 * @sizeprotocol
 * The output is as long as the input, answered before any exchange: NULL gives
 * @p ulEncryptedLen and SAR_OK, a smaller length gives it and SAR_BUFFER_TOO_SMALL.
 * @exchanges
 * One SM4 command (opcode 186, request n + 36 bytes).
 * @retval SAR_OK               Decrypted.
 * @retval SAR_INVALIDHANDLEERR @p hKey is not a session-key handle.
 * @retval SAR_NOTINITIALIZEERR No SKF_DecryptInit() on this handle, or the last Init was for encryption.
 * @retval SAR_INVALIDPARAMERR  @p pbEncryptedData or @p pulDataLen is NULL, or a length outside 16..128 or not a multiple of 16.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than the input.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The output and its length are untouched.
 * @differs
 * In CBC mode the IV does not advance from call to call; no padding is removed.
 */
TOLVEXSKF_API ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                ULONG* pulDataLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Decrypts any number of whole blocks, chaining CBC across calls.
 *
 * Works in place (output equal to input). Nothing is buffered.
 * @param hKey            Session-key handle initialized for decryption.
 * @param pbEncryptedData The ciphertext.
 * @param ulEncryptedLen  A multiple of 16, any size; 0 stores 0 and returns SAR_OK before the handle is looked at.
 * @param pbData          Buffer for the plaintext; not NULL.
 * @param pulDataLen      In: the buffer's size. Out: @p ulEncryptedLen.
 * @sizeprotocol
 * The output is as long as the input. There is no size query: a NULL output is
 * SAR_INVALIDPARAMERR; a smaller length gets @p ulEncryptedLen and SAR_BUFFER_TOO_SMALL.
 * @exchanges
 * ceil(@p ulEncryptedLen / 128) SM4 commands (opcode 186) of at most 128 bytes;
 * in CBC mode each carries the last ciphertext block before it as its IV.
 * @retval SAR_OK               Decrypted.
 * @retval SAR_INVALIDPARAMERR  @p pulDataLen is NULL (tested first), the length is not a multiple of 16, or the output is NULL.
 * @retval SAR_INVALIDHANDLEERR @p hKey is not a session-key handle.
 * @retval SAR_NOTINITIALIZEERR No SKF_DecryptInit(), or the last Init was for encryption.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than the input.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * A command that fails ends the call: the chunks before it are in the output
 * and the chain has advanced past them; the length is unchanged.
 * @differs
 * Whole blocks only and nothing buffered, so SKF_DecryptFinal() never has
 * output; no padding is removed and a NULL output is no size query.
 */
TOLVEXSKF_API ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                      ULONG* pulDataLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Ends a decryption: nothing is buffered, so nothing is produced.
 *
 * The handle keeps its state and may go on with SKF_DecryptUpdate().
 * @param hKey                Session-key handle.
 * @param pbDecryptedData     Not written.
 * @param pulDecryptedDataLen Out: 0.
 * @sizeprotocol
 * Nothing is ever produced: the length becomes 0 and the buffer (NULL or
 * not) is not written.
 * @exchanges
 * None.
 * @retval SAR_OK               0 was stored.
 * @retval SAR_INVALIDHANDLEERR @p hKey is not a session-key handle.
 * @retval SAR_INVALIDPARAMERR  @p pulDecryptedDataLen is NULL.
 */
TOLVEXSKF_API ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData,
                                     ULONG* pulDecryptedDataLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Closes a session-key, hash, MAC, HMAC or agreement handle.
 *
 * Key bytes are wiped before the memory is freed. MAC and HMAC handles hold
 * their own copy of the key, so they stay usable after their session key is
 * closed.
 * @param hHandle The handle.
 * @exchanges
 * None: an unfinished hash session stays behind on the key, which drops it in
 * its own time.
 * @retval SAR_OK               Closed; the handle must not be used again.
 * @retval SAR_INVALIDHANDLEERR NULL, or a device, application or container handle (those have their own close functions); nothing is freed.
 */
TOLVEXSKF_API ULONG SKF_CloseHandle(HANDLE hHandle) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- SM3 digest ---- */
/**
 * @defgroup tolvexskf_digest SM3 digest
 * @brief SM3 digests computed on the key, with the SM2 signer's Z when asked.
 *
 * The key keeps the running hash under a one-byte session number: hash open
 * (opcode 193 alone, answered by the status and the session number), hash
 * update (opcode 194, the session, the length n as 16-bit little-endian and
 * at most 192 data bytes; request n + 4 bytes), hash final (opcode 195 and the
 * session, answered by the status and the 32-byte digest). A hash handle
 * points to its device handle: close it (SKF_CloseHandle()) before
 * disconnecting.
 * @{
 */

/**
 * @brief Starts an SM3 digest; with a signer's public key and ID, starts it with the signer's Z.
 *
 * With @p pPubKey the handle hashes Z followed by what the caller adds, so
 * SKF_DigestUpdate() of the message and SKF_DigestFinal() give SM3(Z || M),
 * the digest SKF_ECCSignData() signs. Z = SM3(ENTL || ID || a || b || Gx || Gy
 * || x || y), with the SM2 curve's values.
 * @param hDev    Device handle.
 * @param ulAlgID Must be SGD_SM3.
 * @param pPubKey The signer's public key (BitLen 256), or NULL for a plain SM3 digest.
 * @param pucID   The signer's ID (with @p pPubKey): 1 to 8191 bytes; "1234567812345678" is the usual default.
 * @param ulIDLen Its length.
 * @param phHash  Out: the hash handle; NULL after a failure once the hash was opened.
 * @exchanges
 * Without @p pPubKey, one: hash open (193). With it, seven or more: hash open;
 * updates (194) of the 2-byte ENTL, of the ID (in 192-byte chunks) and of 192
 * curve and key bytes; hash final (195), giving Z; then a second hash open and
 * an update of the 32 bytes of Z.
 * @retval SAR_OK               Started; close the handle with SKF_CloseHandle().
 * @retval SAR_INVALIDHANDLEERR @p hDev is not a device handle.
 * @retval SAR_INVALIDPARAMERR  @p ulAlgID is not SGD_SM3 or @p phHash is NULL (nothing sent); or, after the first hash open, a NULL ID, an ID length outside 1..8191 or a BitLen other than 256.
 * @retval SAR_FAIL             Anything failing while Z is computed, whatever the cause; or a report transfer failed.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * No handle is left: *@p phHash is NULL (the first hash session stays behind on the key).
 * @differs
 * Only SM3. The ID may be up to 8191 bytes (its bit length fills the 16-bit
 * ENTL); the Z step's failures are all SAR_FAIL.
 */
TOLVEXSKF_API ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,
                                   ULONG ulIDLen, HANDLE* phHash) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Hashes data and finishes the digest in one call.
 *
 * @param hHash      Hash handle.
 * @param pbData     The data; NULL only with length 0.
 * @param ulDataLen  Its length.
 * @param pbHashData Buffer of 32 bytes, or NULL to ask for the size.
 * @param pulHashLen In: the buffer's size. Out: 32.
 * @sizeprotocol
 * The size is always 32. NULL gives 32 and SAR_OK before anything else (the
 * handle is not looked at and the data not absorbed). A length below 32 is
 * found only after the data was absorbed: SAR_BUFFER_TOO_SMALL then leaves the
 * data in the hash and the hash open, so finish with SKF_DigestFinal(), not
 * with SKF_Digest() again.
 * @exchanges
 * ceil(@p ulDataLen / 192) updates (194), then one final (195).
 * @retval SAR_OK               The digest was stored; the handle is finished.
 * @retval SAR_INVALIDPARAMERR  @p pulHashLen is NULL (tested first), or NULL data with a length.
 * @retval SAR_INVALIDHANDLEERR @p hHash is not a hash handle.
 * @retval SAR_NOTINITIALIZEERR The digest was already finished.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than 32 bytes (the data is absorbed).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 */
TOLVEXSKF_API ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                               ULONG* pulHashLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Adds data to a digest.
 *
 * @param hHash     Hash handle.
 * @param pbData    The data; NULL only with length 0.
 * @param ulDataLen Its length, any size; 0 sends nothing.
 * @exchanges
 * ceil(@p ulDataLen / 192) updates (194). 400 bytes take 192, 192 and 16.
 * @retval SAR_OK               Absorbed.
 * @retval SAR_INVALIDHANDLEERR @p hHash is not a hash handle.
 * @retval SAR_NOTINITIALIZEERR The digest was already finished.
 * @retval SAR_INVALIDPARAMERR  NULL data with a length.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * Chunks sent before the failing one stay in the key's hash. An unknown
 * session (the key dropped it) is the key's status (the virtual key:
 * TOLVEX_SAR_KEY_STATUS_116; it keeps at most 8 open hashes).
 */
TOLVEXSKF_API ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Finishes a digest and hands out its 32 bytes.
 *
 * @param hHash      Hash handle.
 * @param pHashData  Buffer of 32 bytes, or NULL to ask for the size.
 * @param pulHashLen In: the buffer's size. Out: 32.
 * @sizeprotocol
 * The size is always 32, answered before any exchange; the hash stays open
 * after a size query or SAR_BUFFER_TOO_SMALL.
 * @exchanges
 * One final (195); none for a size query or a too-small buffer.
 * @retval SAR_OK               The digest was stored; further Update or Final calls give SAR_NOTINITIALIZEERR.
 * @retval SAR_INVALIDHANDLEERR @p hHash is not a hash handle.
 * @retval SAR_NOTINITIALIZEERR The digest was already finished.
 * @retval SAR_INVALIDPARAMERR  @p pulHashLen is NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than 32 bytes.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @onfailure
 * The hash stays open and the output untouched.
 */
TOLVEXSKF_API ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- SM4 CBC-MAC ---- */
/**
 * @defgroup tolvexskf_mac SM4 CBC-MAC
 * @brief A 16-byte CBC-MAC with an SM4 session key and zero padding.
 *
 * The message is held in host memory until the Final call; then each 16-byte
 * block (the last one zero-padded; an empty message is one zero block) is one
 * SM4-CBC encryption command on the key (opcode 186, encrypt, CBC, 16 bytes,
 * the MAC key and the running chaining value as IV: 52 request bytes, 18
 * answer bytes). The last chaining value is the MAC.
 * @{
 */

/**
 * @brief Starts a MAC with a copy of an SM4 session key.
 *
 * @param hKey     Session-key handle of SGD_SM4_ECB or SGD_SM4_CBC (the mode makes no difference).
 * @param MacParam IVLen 0 (zero IV) or 16 (the first 16 IV bytes), PaddingType 0.
 * @param phMac    Out: the MAC handle; close it with SKF_CloseHandle().
 * @exchanges
 * None.
 * @retval SAR_OK               Started.
 * @retval SAR_INVALIDHANDLEERR @p hKey is not a session-key handle.
 * @retval SAR_INVALIDPARAMERR  @p phMac is NULL, PaddingType not 0, IVLen neither 0 nor 16, or an HMAC key.
 * @retval SAR_MEMORYERR        Out of memory.
 * @differs
 * The MAC is always SM4 CBC-MAC with zero padding, computed block by block on
 * the key at the Final call; ECB and CBC session keys give the same MAC.
 */
TOLVEXSKF_API ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM MacParam, HANDLE* phMac) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Adds data and finishes the MAC in one call.
 *
 * @param hMac      MAC handle.
 * @param pbData    The data; NULL only with length 0.
 * @param ulDataLen Its length.
 * @param pbMacData Buffer of 16 bytes, or NULL to ask for the size.
 * @param pulMacLen In: the buffer's size. Out: 16.
 * @sizeprotocol
 * The size is always 16. NULL gives 16 and SAR_OK without taking the data. A
 * length below 16 is found after the data was added: SAR_BUFFER_TOO_SMALL
 * then leaves it added and the MAC open, so finish with SKF_MacFinal().
 * @exchanges
 * As SKF_MacFinal(): max(1, ceil(n / 16)) SM4 commands for the n bytes held in all.
 * @retval SAR_OK               The MAC was stored; the handle is finished.
 * @retval SAR_INVALIDHANDLEERR @p hMac is not a MAC handle.
 * @retval SAR_NOTINITIALIZEERR The MAC was already finished.
 * @retval SAR_INVALIDPARAMERR  NULL data with a length, or @p pulMacLen NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than 16 bytes (the data is added).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory.
 */
TOLVEXSKF_API ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                            ULONG* pulMacLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Adds data to a MAC (kept in host memory).
 *
 * @param hMac      MAC handle.
 * @param pbData    The data; NULL only with length 0.
 * @param ulDataLen Its length, any size.
 * @exchanges
 * None.
 * @retval SAR_OK               Added.
 * @retval SAR_INVALIDHANDLEERR @p hMac is not a MAC handle.
 * @retval SAR_NOTINITIALIZEERR The MAC was already finished.
 * @retval SAR_INVALIDPARAMERR  NULL data with a length.
 * @retval SAR_MEMORYERR        Out of memory.
 */
TOLVEXSKF_API ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Computes the MAC of everything added and hands out its 16 bytes.
 *
 * @param hMac          MAC handle.
 * @param pbMacData     Buffer of 16 bytes, or NULL to ask for the size.
 * @param pulMacDataLen In: the buffer's size. Out: 16.
 * @sizeprotocol
 * The size is always 16, answered before any exchange.
 * @exchanges
 * max(1, ceil(n / 16)) SM4 commands (opcode 186) for the n bytes added; none
 * for a size query or a too-small buffer.
 * @retval SAR_OK               The MAC was stored; the handle is finished.
 * @retval SAR_INVALIDHANDLEERR @p hMac is not a MAC handle.
 * @retval SAR_NOTINITIALIZEERR The MAC was already finished.
 * @retval SAR_INVALIDPARAMERR  @p pulMacDataLen is NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than 16 bytes.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * The handle stays open with the data as it was: calling again computes the same MAC.
 */
TOLVEXSKF_API ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) TOLVEXSKF_NOEXCEPT;
/** @} */

/* ---- HMAC-SM3 ---- */
/**
 * @defgroup tolvexskf_hmac HMAC-SM3
 * @brief HMAC with SM3 (64-byte block, 32-byte result) and a 32-byte key.
 *
 * The key is a session key made by SKF_SetSymmKey() with SGD_HMAC_KEY. The
 * message is held in host memory until the Final call; the library builds the
 * two pads and the key computes both SM3 passes (see @ref tolvexskf_digest), so
 * the key device sees the HMAC key only XORed into the pads.
 * @{
 */

/**
 * @brief Starts an HMAC-SM3 with a copy of a 32-byte HMAC key.
 *
 * @param hKey   Session-key handle made with SGD_HMAC_KEY.
 * @param phHmac Out: the HMAC handle; close it with SKF_CloseHandle().
 * @exchanges
 * None.
 * @retval SAR_OK               Started.
 * @retval SAR_INVALIDHANDLEERR @p hKey is not a session-key handle.
 * @retval SAR_INVALIDPARAMERR  @p phHmac is NULL, or the key is an SM4 key.
 * @retval SAR_MEMORYERR        Out of memory.
 * @differs
 * Two arguments only: the hash is always SM3 and the key a SGD_HMAC_KEY session key.
 */
TOLVEXSKF_API ULONG SKF_HMACInit(HANDLE hKey, HANDLE* phHmac) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Adds data and finishes the HMAC in one call.
 *
 * @param hHmac      HMAC handle.
 * @param pbData     The data; NULL only with length 0.
 * @param ulDataLen  Its length.
 * @param pbHmacData Buffer of 32 bytes, or NULL to ask for the size.
 * @param pulHmacLen In: the buffer's size. Out: 32.
 * @sizeprotocol
 * The size is always 32. NULL gives 32 and SAR_OK without taking the data. A
 * length below 32 is found after the data was added: SAR_BUFFER_TOO_SMALL then
 * leaves it added and the HMAC open, so finish with SKF_HMACFinal().
 * @exchanges
 * As SKF_HMACFinal().
 * @retval SAR_OK               The HMAC was stored; the handle is finished.
 * @retval SAR_INVALIDHANDLEERR @p hHmac is not an HMAC handle.
 * @retval SAR_NOTINITIALIZEERR The HMAC was already finished.
 * @retval SAR_INVALIDPARAMERR  NULL data with a length, or @p pulHmacLen NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than 32 bytes (the data is added).
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory.
 */
TOLVEXSKF_API ULONG SKF_HMAC(HANDLE hHmac, BYTE* pbData, ULONG ulDataLen, BYTE* pbHmacData,
                             ULONG* pulHmacLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Adds data to an HMAC (kept in host memory).
 *
 * @param hHmac     HMAC handle.
 * @param pbData    The data; NULL only with length 0.
 * @param ulDataLen Its length, any size.
 * @exchanges
 * None.
 * @retval SAR_OK               Added.
 * @retval SAR_INVALIDHANDLEERR @p hHmac is not an HMAC handle.
 * @retval SAR_NOTINITIALIZEERR The HMAC was already finished.
 * @retval SAR_INVALIDPARAMERR  NULL data with a length.
 * @retval SAR_MEMORYERR        Out of memory.
 */
TOLVEXSKF_API ULONG SKF_HMACUpdate(HANDLE hHmac, BYTE* pbData, ULONG ulDataLen) TOLVEXSKF_NOEXCEPT;
/**
 * @brief Computes the HMAC of everything added and hands out its 32 bytes.
 *
 * @param hHmac          HMAC handle.
 * @param pbHmacData     Buffer of 32 bytes, or NULL to ask for the size.
 * @param pulHmacDataLen In: the buffer's size. Out: 32.
 * @sizeprotocol
 * The size is always 32, answered before any exchange.
 * @exchanges
 * For n bytes added: the inner pass, hash open (193), ceil((64 + n) / 192)
 * updates (194) and a final (195); the outer pass, hash open, one update of
 * 96 bytes and a final. None for a size query or a too-small buffer.
 * @retval SAR_OK               The HMAC was stored; the handle is finished.
 * @retval SAR_INVALIDHANDLEERR @p hHmac is not an HMAC handle.
 * @retval SAR_NOTINITIALIZEERR The HMAC was already finished.
 * @retval SAR_INVALIDPARAMERR  @p pulHmacDataLen is NULL.
 * @retval SAR_BUFFER_TOO_SMALL The buffer is shorter than 32 bytes.
 * @retval SAR_DEVICE_REMOVED   The key is not attached.
 * @retval SAR_FAIL             A report transfer failed.
 * @retval SAR_MEMORYERR        Out of memory.
 * @onfailure
 * The output is untouched and the handle stays open with its data: the call may be repeated.
 */
TOLVEXSKF_API ULONG SKF_HMACFinal(HANDLE hHmac, BYTE* pbHmacData, ULONG* pulHmacDataLen) TOLVEXSKF_NOEXCEPT;
/** @} */

#ifdef __cplusplus
} /* extern "C" */

/**
 * @brief The device functions the SKF layer is built on (C++ only).
 *
 * They keep no state: create a Tolvex on the stack and call. Each takes the
 * device name, not a handle. Results are signed: 0, a transport error (-92 key
 * not reachable, -93 SET_REPORT failed, -94 GET_REPORT failed, -67 bad length
 * or NULL argument of SkfTransfer(), -911 NULL pointer or negative index, -50
 * malformed chip-ID answer, -25 not supported, -65536 another caller kept the
 * key for over 20 seconds) or the key's status, a signed 16-bit value. The SKF
 * functions turn these into SAR codes as @ref key_statuses shows (-92 is
 * SAR_DEVICE_REMOVED, -93, -94 and -50 SAR_FAIL, -67 SAR_INDATALENERR, -911
 * SAR_INVALIDPARAMERR, -65536 SAR_TIMEOUTERR). Like the SKF functions, each
 * call has the key to itself while it runs.
 */
class TOLVEXSKF_API Tolvex {
public:
    /**
     * @brief Writes the device name of the index-th attached key.
     * @param index 0-based index among the attached keys, in bus order.
     * @param name  Buffer of at least 260 bytes; set to the empty string first.
     * @exchanges
     * None with a key: one bus enumeration.
     * @retval 0    The name was written.
     * @retval -911 @p name is NULL or @p index is negative; nothing is touched.
     * @retval -92  No key has that index (the name is empty).
     */
    int FindPort(int index, char* name) noexcept;
    /**
     * @brief One exchange: sends a frame and reads the answer; the result is the key's status.
     * @param request        The frame: a leading 0, the opcode, the parameters.
     * @param requestLength  The frame's length after the leading byte, 0 to 256 (0 to 255 in the macOS build).
     * @param response       Buffer for @p responseLength answer bytes, the status first.
     * @param responseLength 2 to 257 (2 to 256 in the macOS build).
     * @param name           Device name.
     * @exchanges
     * One: SET_REPORT of feature report 2, then GET_REPORT of feature report 1
     * (257 bytes each on Linux; 256 in the macOS build, without the leading byte).
     * @retval 0     The key answered status 0.
     * @retval -67   A NULL pointer or a length out of range; nothing is sent.
     * @retval -92   No attached key has this name, or it cannot be opened or claimed.
     * @retval -93   SET_REPORT failed; no GET_REPORT is made.
     * @retval -94   GET_REPORT failed (macOS build: also a short answer).
     * @retval -65536 Another caller kept the key for over 20 seconds; nothing is sent.
     * @retval other The key's status, from answer bytes 0 and 1 (signed 16-bit little-endian).
     */
    int SkfTransfer(unsigned char* request, int requestLength, unsigned char* response, int responseLength,
                    char* name) noexcept;
    /**
     * @brief Reads the key's two 32-bit ID words (the presence probe of SKF_ConnectDev()).
     * @param word1 Out: ID word 1 (answer bytes 0..3, big-endian).
     * @param word2 Out: ID word 2 (answer bytes 4..7, big-endian).
     * @param name  Device name.
     * @exchanges
     * One raw exchange: opcode 2 alone; 8 answer bytes without a status (21-byte reports on Linux).
     * @retval 0    The words were stored.
     * @retval -911 A NULL argument.
     * @retval -92  The key is not reachable.
     * @retval -93  SET_REPORT failed.
     * @retval -94  GET_REPORT failed.
     */
    int GetID(unsigned int* word1, unsigned int* word2, char* name) noexcept;
    /**
     * @brief Reads the key's ID version, 0 to 255.
     * @param version Out: the version.
     * @param name    Device name.
     * @exchanges
     * One raw exchange. Linux: opcode 1 alone, one version byte back. macOS
     * build: opcode 140 alone, a status byte and the version byte back.
     * @retval 0    The version was stored.
     * @retval -911 A NULL argument.
     * @retval -92  The key is not reachable.
     * @retval -93  SET_REPORT failed.
     * @retval -94  GET_REPORT failed.
     * @retval other macOS build: the status byte minus 256 (-255 to -1); the version is stored too.
     */
    int NT_GetIDVersion(int* version, char* name) noexcept;
    /**
     * @brief Reads the key's chip ID as 32 upper-case hexadecimal characters and a NUL.
     * @param chipId Buffer of at least 33 bytes.
     * @param name   Device name.
     * @exchanges
     * Linux: one raw exchange, opcode 83 alone; a length byte (must be 32) and
     * 16 chip-ID bytes back (257-byte reports). macOS build: none.
     * @retval 0    The chip ID was written.
     * @retval -911 A NULL argument.
     * @retval -50  The answer's length byte was not 32; nothing is written.
     * @retval -25  macOS build: always.
     * @retval -92  The key is not reachable.
     * @retval -93  SET_REPORT failed.
     * @retval -94  GET_REPORT failed.
     */
    int GetChipID(char* chipId, char* name) noexcept;
    /**
     * @brief Asks whether a key slot holds a key.
     * @param name     Device name.
     * @param slot     The slot, sent unchanged (containers use 0 to 2).
     * @param occupied Out: the key's byte; non-zero means the slot holds a key.
     * @exchanges
     * One: opcode 174, the slot and 0 (request 3 bytes), answered by the status and the occupied byte.
     * @retval 0     @p occupied was stored.
     * @retval -911  A NULL argument; nothing is sent.
     * @retval other A transport error or the key's status; @p occupied is untouched.
     */
    int IsKeyExist(const char* name, unsigned char slot, unsigned char* occupied) noexcept;
    /**
     * @brief Deletes a key slot.
     * @param name Device name.
     * @param slot The slot, sent unchanged.
     * @exchanges
     * One: opcode 172, the slot and 0 (request 3 bytes); the answer is the status.
     * @retval 0     Deleted.
     * @retval -911  @p name is NULL; nothing is sent.
     * @retval other A transport error or the key's status.
     */
    int DelKey(const char* name, unsigned char slot) noexcept;
};
#endif

#endif /* TOLVEXSKF_H */
