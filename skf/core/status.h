// Channel results to SKF error codes, and the exported functions' no-throw guard.
#ifndef TOLVEX_SKF_CORE_STATUS_H
#define TOLVEX_SKF_CORE_STATUS_H

#include <new>

#include "TolvexSKF.h"
#include "channel/key_lock.h"

namespace tolvex::skf {

ULONG MapError(int result) noexcept;

// Nothing may escape an exported function: a failed allocation inside becomes
// SAR_MEMORYERR, anything else SAR_FAIL. The call also has the key it talks to
// for itself until it returns (channel/key_lock.h).
template <typename Body>
ULONG NoThrow(Body body) noexcept {
    channel::ExclusiveCall call;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return SAR_MEMORYERR;
    } catch (...) {
        return SAR_FAIL;
    }
}

// Overwrites secrets in a way the optimiser may not drop.
void Wipe(void* data, size_t size) noexcept;

}  // namespace tolvex::skf

#endif
