// The C boundary. Every exported function's body runs inside Boundary (the SKF
// and vendor functions) or ChannelBoundary (the Tolvex members): nothing thrown
// inside may cross into a C caller, and a failed allocation becomes a memory
// error code instead of a terminate. This is the one place every exported call
// passes, entering and leaving, including calls one exported function makes to
// another.
#ifndef TOLVEX_SKF_CORE_BOUNDARY_H
#define TOLVEX_SKF_CORE_BOUNDARY_H

#include <new>

#include "TolvexSKF.h"
#include "channel/key_lock.h"

namespace tolvex::skf {

// For a step inside a function: a failed allocation becomes SAR_MEMORYERR,
// anything else SAR_FAIL.
template <typename Body>
ULONG NoThrow(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return SAR_MEMORYERR;
    } catch (...) {
        return SAR_FAIL;
    }
}

// The call also has the key it talks to for itself, from its first exchange
// until the outermost exported call returns (channel/key_lock.h).
template <typename Body>
ULONG Boundary(Body&& body) noexcept {
    channel::ExclusiveCall call;
    return NoThrow(body);
}

// The channel's codes: -914 (mapped to SAR_MEMORYERR) for a failed allocation,
// -93 (a failed exchange, SAR_FAIL) for anything else.
template <typename Body>
int ChannelBoundary(Body&& body) noexcept {
    channel::ExclusiveCall call;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return -914;
    } catch (...) {
        return -93;
    }
}

}  // namespace tolvex::skf

#endif
