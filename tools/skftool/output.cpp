#include "output.h"

#include <cctype>
#include <cstdio>

#include "api.h"

namespace skftool {

namespace {

struct SarEntry {
    ULONG code;
    const char* name;
};

#define SKFTOOL_SAR(code) {code, #code},

// Every error code of TolvexSKF.h, the vendor codes for key statuses included.
constexpr SarEntry kSarNames[] = {
    SKFTOOL_SAR(SAR_OK) SKFTOOL_SAR(SAR_FAIL) SKFTOOL_SAR(SAR_UNKNOWNERR) SKFTOOL_SAR(SAR_NOTSUPPORTYETERR)
    SKFTOOL_SAR(SAR_FILEERR) SKFTOOL_SAR(SAR_INVALIDHANDLEERR) SKFTOOL_SAR(SAR_INVALIDPARAMERR)
    SKFTOOL_SAR(SAR_READFILEERR) SKFTOOL_SAR(SAR_WRITEFILEERR) SKFTOOL_SAR(SAR_NAMELENERR)
    SKFTOOL_SAR(SAR_KEYUSAGEERR) SKFTOOL_SAR(SAR_MODULUSLENERR) SKFTOOL_SAR(SAR_NOTINITIALIZEERR)
    SKFTOOL_SAR(SAR_OBJERR) SKFTOOL_SAR(SAR_MEMORYERR) SKFTOOL_SAR(SAR_TIMEOUTERR) SKFTOOL_SAR(SAR_INDATALENERR)
    SKFTOOL_SAR(SAR_INDATAERR) SKFTOOL_SAR(SAR_GENRANDERR) SKFTOOL_SAR(SAR_HASHOBJERR) SKFTOOL_SAR(SAR_HASHERR)
    SKFTOOL_SAR(SAR_GENRSAKEYERR) SKFTOOL_SAR(SAR_RSAMODULUSLENERR) SKFTOOL_SAR(SAR_CSPIMPRTPUBKEYERR)
    SKFTOOL_SAR(SAR_RSAENCERR) SKFTOOL_SAR(SAR_RSADECERR) SKFTOOL_SAR(SAR_HASHNOTEQUALERR)
    SKFTOOL_SAR(SAR_KEYNOTFOUNTERR) SKFTOOL_SAR(SAR_CERTNOTFOUNTERR) SKFTOOL_SAR(SAR_NOTEXPORTERR)
    SKFTOOL_SAR(SAR_DECRYPTPADERR) SKFTOOL_SAR(SAR_MACLENERR) SKFTOOL_SAR(SAR_BUFFER_TOO_SMALL)
    SKFTOOL_SAR(SAR_KEYINFOTYPEERR) SKFTOOL_SAR(SAR_NOT_EVENTERR) SKFTOOL_SAR(SAR_DEVICE_REMOVED)
    SKFTOOL_SAR(SAR_PIN_INCORRECT) SKFTOOL_SAR(SAR_PIN_LOCKED) SKFTOOL_SAR(SAR_PIN_INVALID)
    SKFTOOL_SAR(SAR_PIN_LEN_RANGE) SKFTOOL_SAR(SAR_USER_ALREADY_LOGGED_IN) SKFTOOL_SAR(SAR_USER_PIN_NOT_INITIALIZED)
    SKFTOOL_SAR(SAR_USER_TYPE_INVALID) SKFTOOL_SAR(SAR_APPLICATION_NAME_INVALID) SKFTOOL_SAR(SAR_APPLICATION_EXISTS)
    SKFTOOL_SAR(SAR_USER_NOT_LOGGED_IN) SKFTOOL_SAR(SAR_APPLICATION_NOT_EXISTS) SKFTOOL_SAR(SAR_FILE_ALREADY_EXIST)
    SKFTOOL_SAR(SAR_NO_ROOM) SKFTOOL_SAR(SAR_FILE_NOT_EXIST) SKFTOOL_SAR(SAR_REACH_MAX_CONTAINER_COUNT)
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_110) SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_111)
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_112) SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_113)
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_114) SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_115)
    SKFTOOL_SAR(TOLVEX_SAR_KEY_STATUS_116)
};

#undef SKFTOOL_SAR

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kPemLineLength = 64;
constexpr size_t kDumpBytesPerLine = 16;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-'; }

bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

std::string Base64(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; i += 3) {
        uint32_t group = uint32_t{data[i]} << 16;
        if (i + 1 < size) group |= uint32_t{data[i + 1]} << 8;
        if (i + 2 < size) group |= data[i + 2];
        text += kBase64Alphabet[(group >> 18) & 63];
        text += kBase64Alphabet[(group >> 12) & 63];
        text += i + 1 < size ? kBase64Alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < size ? kBase64Alphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace

std::string ToHex(const uint8_t* data, size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += kHexDigits[data[i] >> 4];
        text += kHexDigits[data[i] & 15];
    }
    return text;
}

void HexDump(std::ostream& out, const uint8_t* data, size_t size) {
    for (size_t line = 0; line < size; line += kDumpBytesPerLine) {
        char offset[24];
        std::snprintf(offset, sizeof offset, "%08zx  ", line);
        std::string hex, characters;
        for (size_t i = line; i < line + kDumpBytesPerLine; ++i) {
            if (i < size) {
                hex += ToHex(data + i, 1) + ' ';
                characters += IsPrintable(data[i]) ? static_cast<char>(data[i]) : '.';
            } else {
                hex += "   ";
            }
            if (i == line + kDumpBytesPerLine / 2 - 1) hex += ' ';
        }
        out << offset << hex << " |" << characters << "|\n";
    }
}

std::vector<uint8_t> ParseHex(std::string_view text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size();) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        int high = HexValue(text[i]);
        int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        if (high < 0 || low < 0)
            throw UsageError("not hexadecimal bytes: \"" + std::string(text) + "\" (two digits per byte)");
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    return bytes;
}

void WritePem(std::ostream& out, const char* label, const uint8_t* data, size_t size) {
    std::string body = Base64(data, size);
    out << "-----BEGIN " << label << "-----\n";
    for (size_t start = 0; start < body.size(); start += kPemLineLength)
        out << body.substr(start, kPemLineLength) << '\n';
    out << "-----END " << label << "-----\n";
}

const char* SarName(ULONG code) {
    for (const SarEntry& entry : kSarNames)
        if (entry.code == code) return entry.name;
    return nullptr;
}

std::string DescribeSar(ULONG code) {
    char value[16];
    std::snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(code));
    const char* name = SarName(code);
    return name ? std::string(value) + " " + name : std::string(value);
}

std::string FieldText(const char* field, size_t width) {
    std::string text;
    for (size_t i = 0; i < width && field[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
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
