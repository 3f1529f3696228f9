// One operation at a time per key.
//
// Every command is its own exchange, and an operation is often several: an
// application selection and the command that relies on it, the chunks of a long
// read, the exchanges of a digest. Two callers that interleave their exchanges on
// one key redirect each other's commands, so every exported call takes the key it
// talks to for itself, from its first exchange until the outermost exported call
// returns. The key is taken in this process (a mutex per key) and against other
// processes using this library (a lock the system drops when its holder dies).
#ifndef TOLVEX_CHANNEL_KEY_LOCK_H
#define TOLVEX_CHANNEL_KEY_LOCK_H

#include <cstdint>

namespace tolvex::channel {

// How long a caller waits for a key another caller holds before it gives up
// with kKeyBusy. Long enough for the slowest single command (key generation on
// the chip) and a long chunked transfer of another caller.
constexpr int kKeyWaitMilliseconds = 20000;

// What the running exported call of this thread holds (channel/key_lock.cpp).
// Plain data, zero at a thread's start, so reading it needs no initialisation
// check; initial-exec because every exported call reads it, and the general
// model costs a call into the dynamic loader each time (its few bytes come from
// the static TLS reserve, which also serves a library loaded with dlopen).
struct KeyLock;
struct CallState {
    int depth;
    KeyLock* held;
    KeyLock* last;  // the lock this thread used last
};
extern thread_local CallState tCallState __attribute__((tls_model("initial-exec"), visibility("hidden")));

void ReleaseHeldKey(CallState& call) noexcept;

// Marks one exported call on this thread. Calls nest (an exported function may
// call another); the key taken during the calls is given back when the outermost
// one ends. Inline: every exported call makes one.
class ExclusiveCall {
public:
    ExclusiveCall() noexcept : state_(&tCallState) { ++state_->depth; }
    ~ExclusiveCall() {
        if (--state_->depth == 0 && state_->held) ReleaseHeldKey(*state_);
    }
    ExclusiveCall(const ExclusiveCall&) = delete;
    ExclusiveCall& operator=(const ExclusiveCall&) = delete;

private:
    CallState* state_;
};

// Takes the key with this identity for the running call: a number the
// back-end makes from the key's physical identity, never from the caller's
// spelling of its name (KeyLockName in channel/backend.h names it for the
// lock's files).
// A call that holds it already goes on at once; a call that holds another key
// gives that one back first, so no call ever waits while holding a key.
// Returns 0, or kKeyBusy when another caller kept the key past the wait bound.
// Must run inside an ExclusiveCall.
int HoldKey(uint64_t identity) noexcept;

}  // namespace tolvex::channel

#endif
