// Handing variable-length results back through a buffer and an in/out size.
#ifndef TOLVEX_SKF_CORE_SIZE_PROTOCOL_H
#define TOLVEX_SKF_CORE_SIZE_PROTOCOL_H

#include <string>
#include <vector>

#include "TolvexSKF.h"

namespace tolvex::skf {

// Null buffer: only the size, SAR_OK. Too small: the size, buffer untouched,
// SAR_BUFFER_TOO_SMALL. Otherwise the bytes and their count.
ULONG HandOut(const void* data, ULONG needed, void* buffer, ULONG* size) noexcept;

// The same rule for a name list: each name and its NUL, then one more NUL.
ULONG CopyNames(const std::vector<std::string>& names, char* buffer, ULONG* size) noexcept;

}  // namespace tolvex::skf

#endif
