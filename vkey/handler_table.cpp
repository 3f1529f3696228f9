// The opcode table. Each area of the key registers its handlers from its own file
// under handlers/; adding an area is two lines here: its declaration and its call.
#include "vkey/key.h"

namespace vkey {

void RegisterDeviceHandlers(HandlerTable& table);
void RegisterRandomHandlers(HandlerTable& table);
void RegisterApplicationHandlers(HandlerTable& table);
void RegisterContainerHandlers(HandlerTable& table);
void RegisterAccessHandlers(HandlerTable& table);
void RegisterRsaHandlers(HandlerTable& table);
void RegisterSm2Handlers(HandlerTable& table);
void RegisterPersonalizationHandlers(HandlerTable& table);
void RegisterFileHandlers(HandlerTable& table);
void RegisterSymHandlers(HandlerTable& table);

const HandlerTable& Handlers() {
    static const HandlerTable table = [] {
        HandlerTable t{};
        RegisterDeviceHandlers(t);
        RegisterRandomHandlers(t);
        RegisterApplicationHandlers(t);
        RegisterContainerHandlers(t);
        RegisterAccessHandlers(t);
        RegisterRsaHandlers(t);
        RegisterSm2Handlers(t);
        RegisterPersonalizationHandlers(t);
        RegisterFileHandlers(t);
        RegisterSymHandlers(t);
        return t;
    }();
    return table;
}

bool ChangesOnlyRam(uint8_t opcode) {
    // Reads, cryptography on given data, hash sessions, the challenge, login and
    // selection. PIN verification is not here: a wrong PIN costs a stored try.
    static const std::array<bool, 256> ramOnly = [] {
        std::array<bool, 256> r{};
        for (int op : {1, 2, 83, 140, 174, 179, 182, 183, 186, 187, 193, 194, 195, 199, 203, 204, 205, 208, 210,
                       212, 213, 216, 217})
            r[op] = true;
        return r;
    }();
    return ramOnly[opcode];
}

}  // namespace vkey
