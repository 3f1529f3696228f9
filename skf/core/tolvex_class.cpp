// The exported members of class Tolvex: the channel's operations for callers
// that drive the key below the SKF functions. Each only wraps the library's own
// channel function, which is what the SKF layer calls too.
#include "TolvexSKF.h"
#include "channel/backend.h"
#include "channel/channel.h"
#include "channel/frame.h"
#include "skf/core/boundary.h"

using namespace tolvex;
using tolvex::skf::ChannelBoundary;

int Tolvex::FindPort(int index, char* name) noexcept {
    return ChannelBoundary([&] {
        if (!name || index < 0) return channel::kBadArgument;
        return channel::NameOfKey(index, name);
    });
}

int Tolvex::SkfTransfer(unsigned char* request, int requestLength, unsigned char* response, int responseLength,
                        char* name) noexcept {
    return ChannelBoundary([&] { return channel::Transfer(name, request, requestLength, response, responseLength); });
}

int Tolvex::GetID(unsigned int* word1, unsigned int* word2, char* name) noexcept {
    return ChannelBoundary([&] { return channel::GetId(word1, word2, name); });
}

int Tolvex::NT_GetIDVersion(int* version, char* name) noexcept {
    return ChannelBoundary([&] { return channel::GetIdVersion(version, name); });
}

int Tolvex::GetChipID(char* chipId, char* name) noexcept {
    return ChannelBoundary([&] { return channel::GetChipId(chipId, name); });
}

int Tolvex::IsKeyExist(const char* name, unsigned char slot, unsigned char* occupied) noexcept {
    return ChannelBoundary([&] { return channel::IsKeyExist(name, slot, occupied); });
}

int Tolvex::DelKey(const char* name, unsigned char slot) noexcept {
    return ChannelBoundary([&] { return channel::DeleteKey(name, slot); });
}
