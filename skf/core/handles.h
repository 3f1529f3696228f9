// Handle objects of the SKF layer. Each starts with its tag, so a handle of one
// kind never passes the test of another; a handle points to its parent without
// owning it.
#ifndef TOLVEX_SKF_CORE_HANDLES_H
#define TOLVEX_SKF_CORE_HANDLES_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "TolvexSKF.h"
#include "channel/frame.h"

namespace tolvex::skf {

// Tags read "DFDS", "DFAS", ... as they lie in memory.
constexpr uint32_t kDeviceTag = 0x53444644;
constexpr uint32_t kApplicationTag = 0x53414644;
constexpr uint32_t kContainerTag = 0x53434644;
constexpr uint32_t kSessionKeyTag = 0x534B4644;
constexpr uint32_t kHashTag = 0x53484644;
constexpr uint32_t kMacTag = 0x534D4644;
constexpr uint32_t kHmacTag = 0x5348464D;
constexpr uint32_t kAgreementTag = 0x5341464D;

struct DeviceContext {
    static constexpr uint32_t kTag = kDeviceTag;
    uint32_t tag = kTag;
    // The name the caller connected with. It has already matched an attached
    // key when the context is made, so it always fits a device-name buffer.
    char name[channel::kNameBufferSize] = {};
};

struct ApplicationContext {
    static constexpr uint32_t kTag = kApplicationTag;
    uint32_t tag = kTag;
    DeviceContext* device = nullptr;
    uint8_t slot = 0;
    char name[32] = {};
};

struct ContainerContext {
    static constexpr uint32_t kTag = kContainerTag;
    uint32_t tag = kTag;
    ApplicationContext* application = nullptr;
    uint8_t slot = 0;
};

struct SessionKeyContext {
    static constexpr uint32_t kTag = kSessionKeyTag;
    uint32_t tag = kTag;
    DeviceContext* device = nullptr;
    uint8_t key[32] = {};
    uint32_t keyLength = 0;
    uint32_t algId = 0;
    uint8_t iv[16] = {};
    bool cbc = false;
    bool initialized = false;
    bool encrypting = false;
};

struct HashContext {
    static constexpr uint32_t kTag = kHashTag;
    uint32_t tag = kTag;
    DeviceContext* device = nullptr;
    uint8_t session = 0;
    bool active = false;
};

struct MacContext {
    static constexpr uint32_t kTag = kMacTag;
    uint32_t tag = kTag;
    DeviceContext* device = nullptr;
    uint8_t key[16] = {};
    uint8_t iv[16] = {};
    std::vector<uint8_t> data;
    bool active = false;
};

struct HmacContext {
    static constexpr uint32_t kTag = kHmacTag;
    uint32_t tag = kTag;
    DeviceContext* device = nullptr;
    uint8_t key[32] = {};
    uint32_t keyLength = 0;
    std::vector<uint8_t> data;
    bool active = false;
};

struct AgreementContext {
    static constexpr uint32_t kTag = kAgreementTag;
    uint32_t tag = kTag;
    DeviceContext* device = nullptr;
    uint32_t algId = 0;
};

// The handle test: non-null and carrying the tag of the expected kind.
template <typename Context>
Context* AsContext(HANDLE handle) noexcept {
    if (!handle) return nullptr;
    uint32_t tag;
    std::memcpy(&tag, handle, sizeof tag);
    return tag == Context::kTag ? static_cast<Context*>(handle) : nullptr;
}

// The device every command of a handle goes to.
inline DeviceContext* DeviceOf(ApplicationContext* application) { return application->device; }
inline DeviceContext* DeviceOf(ContainerContext* container) { return container->application->device; }

}  // namespace tolvex::skf

#endif
