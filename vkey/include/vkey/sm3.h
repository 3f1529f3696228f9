// SM3 with a state that can be saved and restored, so that a hash session opened on
// the key survives the key being written to its state file between two commands
// (OpenSSL's digest contexts cannot be exported). Checked against OpenSSL's SM3.
#ifndef TOLVEX_VKEY_SM3_H
#define TOLVEX_VKEY_SM3_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vkey {

class Sm3 {
public:
    static constexpr size_t kDigestSize = 32;
    static constexpr size_t kBlockSize = 64;

    Sm3();
    void Update(const uint8_t* data, size_t length);
    // The digest of everything absorbed so far; the state itself is left as it was.
    std::array<uint8_t, kDigestSize> Final() const;

    nlohmann::json ToJson() const;
    std::string ToJsonText() const;   // the same as ToJson().dump(), without building the tree
    static Sm3 FromJson(const nlohmann::json& j);

private:
    void Compress(const uint8_t* block);

    std::array<uint32_t, 8> v_;
    std::vector<uint8_t> pending_;   // fewer than kBlockSize bytes not yet compressed
    uint64_t length_ = 0;            // bytes absorbed
};

}  // namespace vkey

#endif
