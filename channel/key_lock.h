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

namespace tolvex::channel {

// How long a caller waits for a key another caller holds before it gives up
// with kKeyBusy. Long enough for the slowest single command (key generation on
// the chip) and a long chunked transfer of another caller.
constexpr int kKeyWaitMilliseconds = 20000;

// Marks one exported call on this thread. Calls nest (an exported function may
// call another); the key taken during the calls is given back when the outermost
// one ends.
class ExclusiveCall {
public:
    ExclusiveCall() noexcept;
    ~ExclusiveCall();
    ExclusiveCall(const ExclusiveCall&) = delete;
    ExclusiveCall& operator=(const ExclusiveCall&) = delete;
};

// Takes the key with this canonical identity (the back-end's own spelling of
// the key's physical identity, never the caller's name) for the running call.
// A call that holds it already goes on at once; a call that holds another key
// gives that one back first, so no call ever waits while holding a key.
// Returns 0, or kKeyBusy when another caller kept the key past the wait bound.
// Must run inside an ExclusiveCall.
int HoldKey(const char* identity) noexcept;

}  // namespace tolvex::channel

#endif
