// How skftool shows and reads data: hexadecimal, PEM, SKF error codes and the
// fixed-width text fields of the library's records.
#ifndef SKFTOOL_OUTPUT_H
#define SKFTOOL_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "TolvexSKF.h"

namespace skftool {

// "0a1bff": two lower-case digits per byte, nothing between.
std::string ToHex(const uint8_t* data, size_t size);
inline std::string ToHex(const std::vector<uint8_t>& data) { return ToHex(data.data(), data.size()); }

// Offset, 16 bytes in hexadecimal and their printable characters per line.
void HexDump(std::ostream& out, const uint8_t* data, size_t size);

// Hexadecimal digits of either case; blanks, ':' and '-' between byte pairs are
// ignored, so pasted dumps work. Throws a usage error for anything else.
std::vector<uint8_t> ParseHex(std::string_view text);

// An RFC 7468 block: BEGIN line, base64 in lines of 64 characters, END line.
void WritePem(std::ostream& out, const char* label, const uint8_t* data, size_t size);

// "SAR_DEVICE_REMOVED" for a known code, nullptr otherwise.
const char* SarName(ULONG code);

// "0x0A000023 SAR_DEVICE_REMOVED (the key is not attached; ...)": the value, the name and
// what it means with the next step.
std::string DescribeSar(ULONG code);

// The text of a fixed-width record field: up to its first NUL or its full
// width, with bytes a terminal should not interpret shown as \xNN.
std::string FieldText(const char* field, size_t width);

}  // namespace skftool

#endif
