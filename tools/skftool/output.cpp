/*
 * Turns bytes, error codes and fixed-width text fields into readable text, and reads hexadecimal
 * text back into bytes. The functions share constant tables but no changing state, so they can be
 * called in any order. HexDump builds on ToHex and WritePem on Base64, while SarName and
 * DescribeSar search the same table of codes. The dump and PEM writers send their text to a stream
 * the caller gives; the others return it.
 */
#include "output.h"

#include <cctype>
#include <cstdio>

#include "api.h"

namespace skftool {

namespace {

// One row of the error table. Both texts are string literals, so pointers to them can be handed
// out freely.
struct SarEntry {
    ULONG code;
    const char* name;
    const char* meaning;  // what it means for the user, with the next step where there is one
};

// #code takes the name as it is written, before any macro expansion, so name and value cannot
// drift apart: SKFTOOL_SAR(SAR_OK, "success") becomes {SAR_OK, "SAR_OK", "success"}. The comma is
// part of the macro, which is why the rows below have none.
#define SKFTOOL_SAR(code, meaning) {code, #code, meaning},

// Every error code of TolvexSKF.h, the vendor codes for key statuses included.
constexpr SarEntry kSarNames[] = {
    SKFTOOL_SAR(SAR_OK, "success")
    SKFTOOL_SAR(SAR_FAIL, "the key refused the command; check that the object exists and the command fits it")
    SKFTOOL_SAR(SAR_UNKNOWNERR, "an unknown error; try again, and re-attach the key if it persists")
    SKFTOOL_SAR(SAR_NOTSUPPORTYETERR, "this key or library does not support the operation")
    SKFTOOL_SAR(SAR_FILEERR, "a file error on the key")
    SKFTOOL_SAR(SAR_INVALIDHANDLEERR, "a handle was not valid; the key may have been re-attached, run the command again")
    SKFTOOL_SAR(SAR_INVALIDPARAMERR, "a value is outside what the key accepts; see skftool COMMAND --help for the ranges")
    SKFTOOL_SAR(SAR_READFILEERR, "the key could not read the file")
    SKFTOOL_SAR(SAR_WRITEFILEERR, "the key could not write the file")
    SKFTOOL_SAR(SAR_NAMELENERR, "a name is too long for the key")
    SKFTOOL_SAR(SAR_KEYUSAGEERR, "the key is not allowed for this use")
    SKFTOOL_SAR(SAR_MODULUSLENERR, "the RSA modulus length is not one the key supports")
    SKFTOOL_SAR(SAR_NOTINITIALIZEERR, "the object is not initialized")
    SKFTOOL_SAR(SAR_OBJERR, "no such object; containers are named Container0 to Container2")
    SKFTOOL_SAR(SAR_MEMORYERR, "out of memory")
    SKFTOOL_SAR(SAR_TIMEOUTERR, "the key did not answer in time; re-attach it and try again")
    SKFTOOL_SAR(SAR_INDATALENERR, "the input has a length the key does not accept")
    SKFTOOL_SAR(SAR_INDATAERR, "the input is not in the form the key accepts")
    SKFTOOL_SAR(SAR_GENRANDERR, "the key could not draw random numbers")
    SKFTOOL_SAR(SAR_HASHOBJERR, "the hash object is not valid")
    SKFTOOL_SAR(SAR_HASHERR, "the hash failed")
    SKFTOOL_SAR(SAR_GENRSAKEYERR, "the key could not generate the RSA key pair")
    SKFTOOL_SAR(SAR_RSAMODULUSLENERR, "the RSA modulus length is not one the key supports")
    SKFTOOL_SAR(SAR_CSPIMPRTPUBKEYERR, "the public key could not be imported")
    SKFTOOL_SAR(SAR_RSAENCERR, "RSA encryption failed")
    SKFTOOL_SAR(SAR_RSADECERR, "RSA decryption failed")
    SKFTOOL_SAR(SAR_HASHNOTEQUALERR, "the hashes differ")
    SKFTOOL_SAR(SAR_KEYNOTFOUNTERR, "the container holds no key; generate one with skftool sm2 gen or skftool rsa gen")
    SKFTOOL_SAR(SAR_CERTNOTFOUNTERR, "no certificate found")
    SKFTOOL_SAR(SAR_NOTEXPORTERR, "the object cannot be exported")
    SKFTOOL_SAR(SAR_DECRYPTPADERR, "the decrypted padding is wrong")
    SKFTOOL_SAR(SAR_MACLENERR, "the MAC length is wrong")
    SKFTOOL_SAR(SAR_BUFFER_TOO_SMALL, "the buffer was too small")
    SKFTOOL_SAR(SAR_KEYINFOTYPEERR, "the key type is wrong")
    SKFTOOL_SAR(SAR_NOT_EVENTERR, "no device event")
    SKFTOOL_SAR(SAR_DEVICE_REMOVED, "the key is not attached; see skftool list")
    SKFTOOL_SAR(SAR_PIN_INCORRECT, "the PIN is wrong; skftool pin info --app APP shows the tries left")
    SKFTOOL_SAR(SAR_PIN_LOCKED, "the PIN is locked; unblock the user PIN with skftool pin unblock --app APP")
    SKFTOOL_SAR(SAR_PIN_INVALID, "the PIN is not valid")
    SKFTOOL_SAR(SAR_PIN_LEN_RANGE, "a PIN has 1 to 15 characters")
    SKFTOOL_SAR(SAR_USER_ALREADY_LOGGED_IN, "the user is already logged in")
    SKFTOOL_SAR(SAR_USER_PIN_NOT_INITIALIZED, "the user PIN is not set")
    SKFTOOL_SAR(SAR_USER_TYPE_INVALID, "the PIN type must be admin or user")
    SKFTOOL_SAR(SAR_APPLICATION_NAME_INVALID, "the application name is not valid")
    SKFTOOL_SAR(SAR_APPLICATION_EXISTS, "the application exists already")
    SKFTOOL_SAR(SAR_USER_NOT_LOGGED_IN, "log in first: give --pin, or run skftool pin verify --app APP user")
    SKFTOOL_SAR(SAR_APPLICATION_NOT_EXISTS, "no such application; skftool app list shows them, and names are case-sensitive")
    SKFTOOL_SAR(SAR_FILE_ALREADY_EXIST, "the file exists already")
    SKFTOOL_SAR(SAR_NO_ROOM, "the key has no room left")
    SKFTOOL_SAR(SAR_FILE_NOT_EXIST, "no such file; skftool file ls --app APP shows them")
    SKFTOOL_SAR(SAR_REACH_MAX_CONTAINER_COUNT, "the application holds its largest number of containers")
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_110, "no such object on the key: application, file, key or certificate")
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_111, "the object exists already on the key")
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_112, "the key has no room left: no free slot, or the file is too big")
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_113, "the device is not authenticated or the device-authentication key is wrong; authenticate with skftool devauth")
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_114, "an offset or length goes beyond the object")
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_115, "the signature does not verify or the ciphertext does not decrypt")
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_116, "the hash session is not known to the key; start the digest again")
};

#undef SKFTOOL_SAR

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 64 characters of Base64 carry 48 bytes. As a multiple of 4, the length never splits a group
// across lines.
constexpr size_t kPemLineLength = 64;
constexpr size_t kDumpBytesPerLine = 16;

// The value of one digit in either case, or -1 for any other character: 'b' gives 1 + 10 = 11.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The characters ParseHex skips between bytes, so that forms such as "a1:b2", "a1-b2" and text
// spread over several lines can be read.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-'; }

// Plain ASCII from space to tilde, whatever the locale. Taking an unsigned char matters: bytes
// from 0x80 up arrive as large values and are refused.
bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Packs three bytes into 24 bits and reads them out as four 6-bit indexes. The single byte 0x4d
// gives 19 and 16, so "TQ", and two "=" fill the group. No bytes give an empty text.
std::string Base64(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; i += 3) {
        uint32_t group = uint32_t{data[i]} << 16;
        if (i + 1 < size) group |= uint32_t{data[i + 1]} << 8;
        if (i + 2 < size) group |= data[i + 2];
        text += kBase64Alphabet[(group >> 18) & 63];
        text += kBase64Alphabet[(group >> 12) & 63];
        // The last two characters exist only if the second and third byte do. Missing bytes count
        // as zero bits in the group, and the "=" signs tell a reader how many to drop.
        text += i + 1 < size ? kBase64Alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < size ? kBase64Alphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace

// Two lower-case digits per byte, high half first and without separators, which ParseHex can read
// back.
std::string ToHex(const uint8_t* data, size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += kHexDigits[data[i] >> 4];
        text += kHexDigits[data[i] & 15];
    }
    return text;
}

// Writes 16 bytes per line: offset, hex, then the characters, with a dot for each unprintable one.
// Eighteen bytes give a second line at offset 00000010 with two bytes on it; no bytes give no
// output.
void HexDump(std::ostream& out, const uint8_t* data, size_t size) {
    for (size_t line = 0; line < size; line += kDumpBytesPerLine) {
        // Eight digits is only the minimum for the offset. A 64-bit one can take 16, which with
        // two spaces and the terminator makes 19 of the 24 characters.
        char offset[24];
        std::snprintf(offset, sizeof offset, "%08zx  ", line);
        std::string hex, characters;
        for (size_t i = line; i < line + kDumpBytesPerLine; ++i) {
            if (i < size) {
                hex += ToHex(data + i, 1) + ' ';
                characters += IsPrintable(data[i]) ? static_cast<char>(data[i]) : '.';
            } else {
                // As wide as two digits and a space, so the character column of a short last line
                // stays in place.
                hex += "   ";
            }
            // Adds a wider gap after the eighth byte. It is outside the branch above so that
            // padded lines get it as well.
            if (i == line + kDumpBytesPerLine / 2 - 1) hex += ' ';
        }
        out << offset << hex << " |" << characters << "|\n";
    }
}

// Separators may stand between bytes but not inside one: "a1:b2" gives two bytes, while "a:1" is
// an error. Empty text, or separators alone, gives an empty vector, so a caller that needs a
// certain length has to check it.
std::vector<uint8_t> ParseHex(std::string_view text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size();) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        int high = HexValue(text[i]);
        // At the end of the text the missing digit counts as -1, so an odd number of digits ends
        // in the error below instead of a read past the end.
        int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        // The text may be a key typed at a prompt: the message names only the position.
        if (high < 0 || low < 0)
            throw UsageError("not hexadecimal: character " + std::to_string(i + 1) +
                             " is no hexadecimal digit, or a byte lacks its second digit (two digits per byte)");
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    return bytes;
}

// `label` goes between the dashes of both marker lines, so it is passed without them. A body of
// 100 bytes encodes to 136 characters and is written as lines of 64, 64 and 8. Empty data leaves
// just the two markers.
void WritePem(std::ostream& out, const char* label, const uint8_t* data, size_t size) {
    std::string body = Base64(data, size);
    out << "-----BEGIN " << label << "-----\n";
    for (size_t start = 0; start < body.size(); start += kPemLineLength)
        out << body.substr(start, kPemLineLength) << '\n';
    out << "-----END " << label << "-----\n";
}

// Null for a code that is not in the table, so the result has to be checked before it is printed.
const char* SarName(ULONG code) {
    for (const SarEntry& entry : kSarNames)
        if (entry.code == code) return entry.name;
    return nullptr;
}

std::string DescribeSar(ULONG code) {
    char value[16];
    // The cast makes the argument match %X, as ULONG may be wider than unsigned on some platforms.
    // The text takes 10 characters and a terminator.
    std::snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(code));
    for (const SarEntry& entry : kSarNames)
        if (entry.code == code) return std::string(value) + " " + entry.name + " (" + entry.meaning + ")";
    // The number is still shown for an unknown code, so that it can be looked up elsewhere.
    return std::string(value) + " (a code this tool does not know)";
}

// Reads a field that may fill its whole width without a terminator, stopping at the first zero
// byte or at `width`, whichever comes first. Unprintable bytes become escapes, which keeps control
// characters in a name from reaching the terminal.
std::string FieldText(const char* field, size_t width) {
    std::string text;
    for (size_t i = 0; i < width && field[i] != '\0'; ++i) {
        // Without this cast a byte such as 0xe9 could be negative as a char and would print as a
        // long run of f digits instead of "\xe9".
        unsigned char c = static_cast<unsigned char>(field[i]);
        // The backslash is escaped too, as "\x5c", so that an escape in the output cannot be
        // confused with the same characters in the field.
        if (IsPrintable(c) && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

}  // namespace skftool
