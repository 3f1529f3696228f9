// Overwriting secrets with zeros in a way the optimiser may not drop: the
// barrier after the memset tells the compiler the zeros are read, so a buffer
// that dies right after is still cleared. It costs what a memset costs, which
// matters on every exchange.
#ifndef TOLVEX_CHANNEL_CLEANSE_H
#define TOLVEX_CHANNEL_CLEANSE_H

#include <cstddef>
#include <cstring>

namespace tolvex::channel {

inline void Cleanse(void* data, size_t size) noexcept {
    if (!data || !size) return;
    std::memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

// A buffer of secret bytes that is cleansed however its scope ends.
template <size_t Size>
struct CleansedBuffer {
    CleansedBuffer() = default;
    CleansedBuffer(const CleansedBuffer&) = delete;
    CleansedBuffer& operator=(const CleansedBuffer&) = delete;
    ~CleansedBuffer() { Cleanse(bytes, sizeof bytes); }

    unsigned char bytes[Size] = {};
};

}  // namespace tolvex::channel

#endif
