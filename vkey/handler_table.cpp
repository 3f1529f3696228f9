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

}  // namespace vkey
