// What the storage functions share about containers.
#ifndef TOLVEX_SKF_STORAGE_CONTAINERS_H
#define TOLVEX_SKF_STORAGE_CONTAINERS_H

#include <cstdint>

namespace tolvex::skf {

// The key has three key slots, 0 to 2; the container in slot N is ContainerN, and
// N is also the container index of the functions that take an application handle.
constexpr uint8_t kKeySlots = 3;

}  // namespace tolvex::skf

#endif
