// Byte strings in tests: the frames they build and the data they send through
// the key.
#ifndef TOLVEX_TESTS_BYTES_H
#define TOLVEX_TESTS_BYTES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testbytes {

using Bytes = std::vector<uint8_t>;

// The parts one after the other.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
inline Bytes Concat(const Bytes& first, const Bytes& second) { return Concat({first, second}); }

// Bytes written as pairs of hex digits ("0a1b..."); a last odd digit is ignored.
inline Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// `size` bytes that look random and depend on the seed: every block differs
// from the others, so a misplaced or repeated block shows, and two seeds'
// patterns share no run, so a secret's bytes found in memory are its own (a
// linear sequence would repeat itself shifted).
inline Bytes Pattern(size_t size, uint32_t seed = 0) {
    Bytes bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

}  // namespace testbytes

#endif
