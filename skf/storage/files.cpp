// The files of an application: a directory of 8 slots on the key. Every call
// selects the application first; the key stores the data and enforces the
// rights, the library only moves the bytes, in chunks of one exchange each.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "skf/core/boundary.h"
#include "skf/core/applications.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"
#include "skf/core/size_protocol.h"
#include "skf/core/status.h"

using namespace tolvex::skf;

namespace {

constexpr uint8_t kOpCreateFile = 201;
constexpr uint8_t kOpDeleteFile = 202;
constexpr uint8_t kOpReadFileSlot = 203;
constexpr uint8_t kOpGetFileInfo = 204;
constexpr uint8_t kOpReadFileChunk = 205;
constexpr uint8_t kOpWriteFileChunk = 206;

constexpr uint8_t kFileSlots = 8;
constexpr ULONG kMaxFileSize = 1024;
constexpr ULONG kReadChunk = 128;
// With the longest name a write request comes to 1 + 1 + 31 + 4 + 1 + 192 = 230 bytes: opcode,
// name length, name, offset, chunk length, data. Both chunk limits must also stay below 256, since
// the chunk length is sent as one byte.
constexpr ULONG kWriteChunk = 192;
constexpr int kReadSlotResponseLength = 35;  // status, occupied flag, 32-byte name field
// Tied to the size of the caller's struct because the answer is copied straight into one.
constexpr int kFileInfoResponseLength = 2 + sizeof(FILEATTRIBUTE);

// A file name argument: non-null, 1 to 31 bytes.
bool FileNameValid(const char* name, size_t* length) {
    if (!name) return false;
    *length = BoundedLength(name, kMaxNameLength);
    return LengthWithin(*length, kMaxNameLength);
}

// Every file command but the slot read starts with the counted name.
CommandFrame NamedCommand(uint8_t opcode, const char* name, size_t length) {
    CommandFrame frame(opcode);
    // The length is narrowed to one byte, so callers pass the name through FileNameValid first.
    frame.Byte(static_cast<uint8_t>(length)).Bytes(name, length);
    return frame;
}

// For commands whose answer carries no data: create, delete and write chunk.
ULONG SendStatusOnly(ApplicationContext* application, CommandFrame& frame) {
    uint8_t response[2];
    return Transfer(DeviceOf(application), frame, response, sizeof response);
}

// Moves `size` bytes as chunks of at most `chunkLimit`, one exchange each, in
// order; the first failure ends the transfer with its code.
template <typename MoveChunk>
ULONG InChunks(ULONG size, ULONG chunkLimit, MoveChunk moveChunk) {
    // A size of 0 makes no exchange and counts as success. With 300 bytes and a limit of 128 the
    // chunks are 128, 128 and 44, at 0, 128 and 256.
    for (ULONG done = 0; done < size;) {
        ULONG chunk = std::min(size - done, chunkLimit);
        ULONG result = moveChunk(done, chunk);
        if (result != SAR_OK) return result;
        done += chunk;
    }
    return SAR_OK;
}

}  // namespace

extern "C" {

// Selection comes before the argument checks, so its failure is reported even when the name or
// size is bad too. The rights are passed on unchecked.
ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = nullptr;
        ULONG selected = SelectApplicationOf(hApplication, &application);
        if (selected != SAR_OK) return selected;
        size_t nameLength = 0;
        if (!FileNameValid(szFileName, &nameLength) || ulFileSize < 1 || ulFileSize > kMaxFileSize)
            return SAR_INVALIDPARAMERR;
        CommandFrame frame = NamedCommand(kOpCreateFile, szFileName, nameLength);
        // The order is fixed by the command: size, read rights, write rights, each as four
        // little-endian bytes.
        frame.Le32(ulFileSize).Le32(ulReadRights).Le32(ulWriteRights);
        return SendStatusOnly(application, frame);
    });
}

// The name is all the command needs; no lookup is made first, and a refusal comes back as the code
// of this one exchange.
ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = nullptr;
        ULONG selected = SelectApplicationOf(hApplication, &application);
        if (selected != SAR_OK) return selected;
        size_t nameLength = 0;
        if (!FileNameValid(szFileName, &nameLength)) return SAR_INVALIDPARAMERR;
        CommandFrame frame = NamedCommand(kOpDeleteFile, szFileName, nameLength);
        return SendStatusOnly(application, frame);
    });
}

// Lists the occupied slots in slot order. A size query costs the same eight exchanges as a full
// call, because the size is known only once the names have been read.
ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = nullptr;
        ULONG selected = SelectApplicationOf(hApplication, &application);
        if (selected != SAR_OK) return selected;
        if (!pulSize) return SAR_INVALIDPARAMERR;
        // The name list allocates memory, so it is built inside NoThrow.
        return NoThrow([&]() -> ULONG {
            std::vector<std::string> names;
            for (uint8_t slot = 0; slot < kFileSlots; ++slot) {
                CommandFrame frame(kOpReadFileSlot);
                frame.Byte(slot);
                uint8_t response[kReadSlotResponseLength];
                ULONG result = Transfer(DeviceOf(application), frame, response, sizeof response);
                if (result != SAR_OK) return result;
                // The first byte after the status is the occupied flag; free slots are skipped and
                // leave no gap in the list.
                if (response[2] == 0) continue;
                std::string name;
                // One unreadable name field fails the whole listing instead of returning it with a
                // name missing.
                if (!NameFromField(response + 3, &name)) return SAR_FAIL;
                names.push_back(std::move(name));
            }
            // With no files the list is a single NUL and the size 1.
            return CopyNames(names, szFileList, pulSize);
        });
    });
}

// The caller's struct is written only after a successful exchange, so on failure it keeps its old
// contents.
ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = nullptr;
        ULONG selected = SelectApplicationOf(hApplication, &application);
        if (selected != SAR_OK) return selected;
        size_t nameLength = 0;
        if (!FileNameValid(szFileName, &nameLength) || !pFileInfo) return SAR_INVALIDPARAMERR;
        CommandFrame frame = NamedCommand(kOpGetFileInfo, szFileName, nameLength);
        uint8_t response[kFileInfoResponseLength];
        ULONG result = Transfer(DeviceOf(application), frame, response, sizeof response);
        if (result != SAR_OK) return result;
        // Byte for byte: the record's integers are little-endian like the key's.
        std::memcpy(pFileInfo, response + 2, sizeof *pFileInfo);
        return SAR_OK;
    });
}

// On entry *pulOutLen is the room in the buffer, on success the bytes read. Unlike the listing
// there is no size query: a null buffer is accepted only together with a size of 0, which reads
// nothing and returns a length of 0.
ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                   ULONG* pulOutLen) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = nullptr;
        ULONG selected = SelectApplicationOf(hApplication, &application);
        if (selected != SAR_OK) return selected;
        size_t nameLength = 0;
        if (!FileNameValid(szFileName, &nameLength) || !pulOutLen || (!pbOutData && ulSize != 0))
            return SAR_INVALIDPARAMERR;
        // Tested before the first chunk is requested, so a short buffer is left untouched.
        if (pbOutData && *pulOutLen < ulSize) {
            *pulOutLen = ulSize;
            return SAR_BUFFER_TOO_SMALL;
        }
        ULONG result = InChunks(ulSize, kReadChunk, [&](ULONG done, ULONG chunk) {
            CommandFrame frame = NamedCommand(kOpReadFileChunk, szFileName, nameLength);
            // The file offset moves with the chunks: 300 bytes from offset 100 are asked for at
            // 100, 228 and 356.
            frame.Le32(ulOffset + done).Byte(static_cast<uint8_t>(chunk));
            uint8_t response[2 + kReadChunk];
            // The expected length follows the chunk, so a last chunk of 44 bytes expects 46, not
            // the full buffer.
            ULONG read = Transfer(DeviceOf(application), frame, response, static_cast<int>(2 + chunk));
            if (read == SAR_OK) std::memcpy(pbOutData + done, response + 2, chunk);
            return read;
        });
        // If a later chunk fails, the earlier ones are already in the caller's buffer, but
        // *pulOutLen is not updated.
        if (result != SAR_OK) return result;
        *pulOutLen = ulSize;
        return SAR_OK;
    });
}

// The write is not atomic. When a chunk fails, those before it have already been accepted by the
// key, and the caller gets the error code without a count of them.
ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = nullptr;
        ULONG selected = SelectApplicationOf(hApplication, &application);
        if (selected != SAR_OK) return selected;
        size_t nameLength = 0;
        if (!FileNameValid(szFileName, &nameLength) || (!pbData && ulSize != 0)) return SAR_INVALIDPARAMERR;
        // 500 bytes go out as 192, 192 and 116. A size of 0 sends no write command and succeeds
        // once the application is selected and the name is valid.
        return InChunks(ulSize, kWriteChunk, [&](ULONG done, ULONG chunk) {
            CommandFrame frame = NamedCommand(kOpWriteFileChunk, szFileName, nameLength);
            frame.Le32(ulOffset + done).Byte(static_cast<uint8_t>(chunk)).Bytes(pbData + done, chunk);
            return SendStatusOnly(application, frame);
        });
    });
}

}  // extern "C"
