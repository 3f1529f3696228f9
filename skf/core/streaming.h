// The shape the MAC and the HMAC share: a handle that buffers the message until
// Final. Update appends; Final answers the size protocol, computes the result and
// ends the handle's operation; the one-shot call appends, then finishes. Each
// checks the handle, then its state, then the arguments, in that order.
#ifndef TOLVEX_SKF_CORE_STREAMING_H
#define TOLVEX_SKF_CORE_STREAMING_H

#include "TolvexSKF.h"
#include "skf/core/boundary.h"
#include "skf/core/handles.h"
#include "skf/core/size_protocol.h"

namespace tolvex::skf {

template <typename Context>
ULONG StreamUpdate(HANDLE handle, const BYTE* data, ULONG length) noexcept {
    Context* context = AsContext<Context>(handle);
    if (!context) return SAR_INVALIDHANDLEERR;
    if (!context->active) return SAR_NOTINITIALIZEERR;
    if (!data && length != 0) return SAR_INVALIDPARAMERR;
    return NoThrow([&]() -> ULONG {
        if (length) context->data.insert(context->data.end(), data, data + length);
        return SAR_OK;
    });
}

// compute(context, out) writes resultSize bytes to out, or leaves it unwritten
// and returns the failure; the handle then stays active.
template <typename Context, typename Compute>
ULONG StreamFinal(HANDLE handle, BYTE* out, ULONG* outLength, ULONG resultSize, Compute compute) noexcept {
    Context* context = AsContext<Context>(handle);
    if (!context) return SAR_INVALIDHANDLEERR;
    if (!context->active) return SAR_NOTINITIALIZEERR;
    if (!outLength) return SAR_INVALIDPARAMERR;
    if (ULONG answer = SAR_OK; !HasRoom(resultSize, out, outLength, answer)) return answer;
    ULONG code = compute(*context, out);
    if (code != SAR_OK) return code;
    *outLength = resultSize;
    context->active = false;
    return SAR_OK;
}

// A size query (null out) appends nothing.
template <typename Context, typename Compute>
ULONG StreamOneShot(HANDLE handle, const BYTE* data, ULONG length, BYTE* out, ULONG* outLength, ULONG resultSize,
                    Compute compute) noexcept {
    Context* context = AsContext<Context>(handle);
    if (!context) return SAR_INVALIDHANDLEERR;
    if (!context->active) return SAR_NOTINITIALIZEERR;
    if (!data && length != 0) return SAR_INVALIDPARAMERR;
    if (!outLength) return SAR_INVALIDPARAMERR;
    if (!out) {
        *outLength = resultSize;
        return SAR_OK;
    }
    ULONG code = StreamUpdate<Context>(handle, data, length);
    if (code != SAR_OK) return code;
    return StreamFinal<Context>(handle, out, outLength, resultSize, compute);
}

}  // namespace tolvex::skf

#endif
