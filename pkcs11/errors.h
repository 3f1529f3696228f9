// The one table from SKF codes to PKCS#11 codes.
#ifndef TOLVEX_PKCS11_ERRORS_H
#define TOLVEX_PKCS11_ERRORS_H

#include <p11-kit/pkcs11.h>

#include "TolvexSKF.h"

namespace tolvex {

// Some key statuses mean different things by what was asked: a failed
// verification on the key is a wrong PIN during login and bad data during
// decryption.
enum class ErrorContext { General, Pin, Decrypt };

CK_RV CkrOfSar(ULONG sar, ErrorContext context = ErrorContext::General);

}  // namespace tolvex

#endif
