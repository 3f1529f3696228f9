/*
 * Returns variable-length results through a caller's buffer and its in/out size, as one block of
 * bytes or as a packed name list measured before it is written.
 */
#include "skf/core/size_protocol.h"

#include <cstring>

namespace tolvex::skf {

ULONG HandOut(const void* data, ULONG needed, void* buffer, ULONG* size) noexcept {
    if (buffer && *size >= needed && needed) std::memcpy(buffer, data, needed);
    // Judged before the next line overwrites the capacity in *size.
    ULONG result = !buffer || *size >= needed ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    *size = needed;
    return result;
}

ULONG CopyNames(const std::vector<std::string>& names, char* buffer, ULONG* size) noexcept {
    // Starts at 1 for the closing NUL: "AB" and "C" need 1 + 3 + 2 = 6 bytes, an empty list 1.
    ULONG needed = 1;
    for (const std::string& name : names) needed += static_cast<ULONG>(name.size()) + 1;
    if (ULONG answer = SAR_OK; !HasRoom(needed, buffer, size, answer)) return answer;
    char* out = buffer;
    for (const std::string& name : names) {
        std::memcpy(out, name.c_str(), name.size() + 1);
        out += name.size() + 1;
    }
    *out = '\0';
    *size = needed;
    return SAR_OK;
}

}  // namespace tolvex::skf
