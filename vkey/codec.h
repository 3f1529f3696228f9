// Text forms of byte strings for the key's JSON state.
#ifndef TOLVEX_VKEY_CODEC_H
#define TOLVEX_VKEY_CODEC_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vkey {

std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const std::vector<uint8_t>& data) { return ToHex(data.data(), data.size()); }
// Throws std::invalid_argument on an odd length or a non-hex character.
std::vector<uint8_t> FromHex(const std::string& text);

// Names, labels and texts come off the wire as arbitrary bytes; printable ASCII is
// kept readable in the state file, anything else goes in as {"hex": "..."}.
nlohmann::json TextToJson(const std::string& text);
std::string TextFromJson(const nlohmann::json& j);

}  // namespace vkey

#endif
