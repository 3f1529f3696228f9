// Secrets in the library's own buffers (command frames with PINs or key bytes,
// answers with decrypted data, pads, chaining values, the SM2 Z value) are wiped
// however the function leaves.
#ifndef TOLVEX_SKF_CORE_SECRETS_H
#define TOLVEX_SKF_CORE_SECRETS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "channel/backend.h"
#include "channel/cleanse.h"
#include "skf/core/command.h"

namespace tolvex::skf {

// Overwrites secrets in a way the optimiser may not drop.
inline void Wipe(void* data, size_t size) noexcept { channel::Cleanse(data, size); }

// A command frame that carries a secret (a PIN, an authentication value, key
// bytes or data derived from them).
class SecretFrame : public CommandFrame {
public:
    using CommandFrame::CommandFrame;
    ~SecretFrame() { Wipe(data(), 1 + channel::kMaxRequestLength); }
    SecretFrame(const SecretFrame&) = delete;
    SecretFrame& operator=(const SecretFrame&) = delete;
};

// Wipes a buffer of the caller's when the scope ends.
class WipeOnExit {
public:
    WipeOnExit(void* data, size_t size) : data_(data), size_(size) {}
    ~WipeOnExit() { Wipe(data_, size_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* data_;
    size_t size_;
};

// A heap buffer for secret bytes, wiped before it is released.
struct SecretBuffer {
    explicit SecretBuffer(size_t size) : bytes(size) {}
    ~SecretBuffer() { Wipe(bytes.data(), bytes.size()); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    std::vector<uint8_t> bytes;
};

}  // namespace tolvex::skf

#endif
