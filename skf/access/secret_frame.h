// A command frame that carries a secret (a PIN, an authentication value, a key):
// its bytes are wiped when it goes out of scope, on every path.
#ifndef TOLVEX_SKF_ACCESS_SECRET_FRAME_H
#define TOLVEX_SKF_ACCESS_SECRET_FRAME_H

#include "channel/frame.h"
#include "skf/core/command.h"
#include "skf/core/status.h"

namespace tolvex::skf {

class SecretFrame : public CommandFrame {
public:
    using CommandFrame::CommandFrame;
    SecretFrame(const SecretFrame&) = delete;
    SecretFrame& operator=(const SecretFrame&) = delete;
    ~SecretFrame() { Wipe(data(), 1 + channel::kMaxRequestLength); }
};

}  // namespace tolvex::skf

#endif
