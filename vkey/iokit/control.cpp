// The stand-in's own control API for tests (vbus/iokit.h), beside the bus's.
#include "standin.h"

using namespace vbus::iokit::detail;

namespace vbus::iokit {

uint64_t EntryId(int id) {
    auto lock = Lock();
    return vbus::detail::DeviceLocked(TheBus(), id)->registryEntryId;
}

void SetNextEntryId(uint64_t entryId) {
    auto lock = Lock();
    TheBus().nextRegistryEntryId = entryId;
}

void Present(int id, const Presentation& presentation) {
    auto lock = Lock();
    Registry& registry = Synced();
    vbus::detail::DeviceLocked(TheBus(), id);   // an unknown id throws, as everywhere in the control API
    registry.presentations[id] = presentation;
}

void FailNextManagerOpen(int skip) {
    auto lock = Lock();
    Synced().managerOpenFailSkip = skip;
}

void ReportGetLength(GetLength mode) {
    auto lock = Lock();
    Synced().getLength = mode;
}

int OpenCalls(int id) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto it = registry.openCalls.find(id);
    return it != registry.openCalls.end() ? it->second : 0;
}

Objects GetObjects() {
    auto lock = Lock();
    return Synced().objects;
}

}  // namespace vbus::iokit
