#include "codec.h"

#include <stdexcept>

namespace vkey {

std::string ToHex(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0x0F]);
    }
    return text;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hexadecimal digit");
}

std::vector<uint8_t> FromHex(const std::string& text) {
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hexadecimal length");
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
    return bytes;
}

static bool IsPrintableAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

nlohmann::json TextToJson(const std::string& text) {
    if (IsPrintableAscii(text)) return text;
    return {{"hex", ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size())}};
}

std::string TextFromJson(const nlohmann::json& j) {
    if (j.is_string()) return j.get<std::string>();
    std::vector<uint8_t> bytes = FromHex(j.at("hex").get<std::string>());
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace vkey
