// Channel results to SKF error codes.
#ifndef TOLVEX_SKF_CORE_STATUS_H
#define TOLVEX_SKF_CORE_STATUS_H

#include "TolvexSKF.h"

namespace tolvex::skf {

ULONG MapError(int result) noexcept;

}  // namespace tolvex::skf

#endif
