// What every application-level function builds on: reading an application slot,
// finding an application by name, making it the key's current one, and the
// bounds of the names and PINs callers hand in.
#ifndef TOLVEX_SKF_CORE_APPLICATIONS_H
#define TOLVEX_SKF_CORE_APPLICATIONS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "TolvexSKF.h"
#include "skf/core/handles.h"

namespace tolvex::skf {

constexpr size_t kMaxNameLength = 31;  // application, file and container names
constexpr size_t kMaxPinLength = 15;
constexpr size_t kNameFieldSize = 32;  // a name as the key reports it, NUL-terminated within
constexpr uint8_t kApplicationSlots = 2;

// Length of a caller's string, looking no further than one byte past the limit;
// so an over-long string is recognised without walking all of it.
inline size_t BoundedLength(const char* text, size_t limit) { return strnlen(text, limit + 1); }
inline bool LengthWithin(size_t length, size_t limit) { return length >= 1 && length <= limit; }

// A name field of a key's answer: the bytes before the first NUL of its 32.
// False when the field holds no NUL; the key's answer is then not trusted.
bool NameFromField(const uint8_t* field, std::string* name);

// Asks the key what an application slot holds. The name is written only for
// an occupied slot; a name without its NUL gives SAR_FAIL.
ULONG ReadApplicationSlot(DeviceContext* device, uint8_t slot, bool* occupied, std::string* name);

// Finds an application by name, slot 0 first: the same bytes, the same length.
ULONG FindApplication(DeviceContext* device, const char* name, uint8_t* slot);

// Makes the handle's application the key's current one. The key keeps the
// selection and the library keeps none, so every application-level command
// is preceded by this.
ULONG SelectApplication(ApplicationContext* application) noexcept;

// The handle test, then the selection: how every function that works inside an
// application starts. On SAR_OK *application is the handle's context.
ULONG SelectApplicationOf(HAPPLICATION handle, ApplicationContext** application) noexcept;

}  // namespace tolvex::skf

#endif
