// The channel's operations, written once above the back-end's raw exchange. They
// are the library's own (hidden) functions: the SKF layer calls them directly, and
// the exported Tolvex members only wrap them, so a program that defines those
// names cannot redirect the library's own exchanges.
#ifndef TOLVEX_CHANNEL_CHANNEL_H
#define TOLVEX_CHANNEL_CHANNEL_H

#include <cstdint>

namespace tolvex::channel {

// A command exchange: the frame's bounds are checked (kBadTransferArgument), the
// raw exchange runs, and the answer's first two bytes give the result: 0, the
// key's negative status, or the transport's kNotReachable / kSetReportFailed /
// kGetReportFailed.
int Transfer(const char* name, const unsigned char* request, int requestLength, unsigned char* response,
             int responseLength) noexcept;

// The key's two identity words (a presence probe as well).
int GetId(unsigned int* word1, unsigned int* word2, const char* name) noexcept;
int GetIdVersion(int* version, const char* name) noexcept;
// 32 upper-case hex characters and a NUL; kNotSupported where the back-end offers none.
int GetChipId(char* chipId, const char* name) noexcept;
int IsKeyExist(const char* name, uint8_t slot, uint8_t* occupied) noexcept;
int DeleteKey(const char* name, uint8_t slot) noexcept;

}  // namespace tolvex::channel

#endif
