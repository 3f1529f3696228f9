// Handing variable-length results back through a buffer and an in/out size.
#ifndef TOLVEX_SKF_CORE_SIZE_PROTOCOL_H
#define TOLVEX_SKF_CORE_SIZE_PROTOCOL_H

#include <string>
#include <vector>

#include "TolvexSKF.h"

namespace tolvex::skf {

// The size protocol where the size is known before the work is done: false ends
// the call with `answer` (SAR_OK for a size query, SAR_BUFFER_TOO_SMALL) and the
// size written; true lets the call go on to fill the buffer.
inline bool HasRoom(ULONG needed, const void* buffer, ULONG* size, ULONG& answer) noexcept {
    if (buffer && *size >= needed) return true;
    answer = buffer ? SAR_BUFFER_TOO_SMALL : SAR_OK;
    *size = needed;
    return false;
}

// Null buffer: only the size, SAR_OK. Too small: the size, buffer untouched,
// SAR_BUFFER_TOO_SMALL. Otherwise the bytes and their count.
ULONG HandOut(const void* data, ULONG needed, void* buffer, ULONG* size) noexcept;

// The same rule for a name list: each name and its NUL, then one more NUL.
ULONG CopyNames(const std::vector<std::string>& names, char* buffer, ULONG* size) noexcept;

}  // namespace tolvex::skf

#endif
