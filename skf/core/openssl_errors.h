// libcrypto reports failures on its thread-local error queue. A caller that uses
// libcrypto itself must find the queue as it left it: every function that calls
// into libcrypto holds one of these while it does.
#ifndef TOLVEX_SKF_CORE_OPENSSL_ERRORS_H
#define TOLVEX_SKF_CORE_OPENSSL_ERRORS_H

#include <openssl/err.h>

namespace tolvex::skf {

class OpensslErrorScope {
public:
    OpensslErrorScope() { ERR_set_mark(); }
    ~OpensslErrorScope() { ERR_pop_to_mark(); }
    OpensslErrorScope(const OpensslErrorScope&) = delete;
    OpensslErrorScope& operator=(const OpensslErrorScope&) = delete;
};

}  // namespace tolvex::skf

#endif
