// The files of the selected application: 8 slots, each with a name, a fixed size
// and the GM/T 0016 read and write rights, which the key enforces against the
// application's login (0x00 never, 0x01 administrator, 0x10 user, 0xFF anyone;
// rights with both 0x01 and 0x10 let either in).
#include <algorithm>
#include <string>

#include "vkey/key.h"

namespace vkey {

namespace {

constexpr uint32_t kRightAdmin = 0x01;
constexpr uint32_t kRightUser = 0x10;
constexpr uint32_t kRightAnyone = 0xFF;
constexpr size_t kMaxReadChunk = 128;
constexpr size_t kMaxWriteChunk = 192;
constexpr size_t kNameFieldSize = 32;

// A name NUL-filled to 32 bytes; a longer one (only a hand-edited state file has
// one) is cut rather than written past the field.
Bytes NameField(const std::string& name) {
    Bytes field(kNameFieldSize, 0);
    std::copy_n(name.begin(), std::min(name.size(), field.size()), field.begin());
    return field;
}

bool RightsSatisfied(const Application& application, uint32_t rights) {
    if (rights == kRightAnyone) return true;
    if ((rights & kRightAdmin) && application.verifiedPin == PinType::Admin) return true;
    return (rights & kRightUser) && application.verifiedPin == PinType::User;
}

void Require(bool granted) {
    if (!granted) throw Failure(kNotLoggedIn);
}

// The counted name at position 1 of every named file command; `next` is the
// position after it.
std::string NameAt(const Request& request, size_t* next) {
    uint8_t length = request.U8(1);
    if (length == 0 || length > kMaxNameLength) throw Failure(kMalformed);
    const uint8_t* name = request.Span(2, length);
    *next = 2 + length;
    return std::string(name, name + length);
}

FileSlot* FindFile(Application& application, const std::string& name) {
    for (FileSlot& file : application.files)
        if (file.used && file.name == name) return &file;
    return nullptr;
}

FileSlot& ExistingFile(Application& application, const std::string& name) {
    FileSlot* file = FindFile(application, name);
    if (!file) throw Failure(kNotFound);
    return *file;
}

void RequireWithin(const FileSlot& file, uint32_t offset, size_t length) {
    if (offset > file.data.size() || length > file.data.size() - offset) throw Failure(kOutOfRange);
}

// 201 n name size readRights writeRights. Creating a file needs a verified PIN of
// the application, either one: the command that would say whose right it is to
// create files never reaches the key.
void CreateFile(Key& key, const Request& request, Response&) {
    size_t next = 0;
    std::string name = NameAt(request, &next);
    uint32_t size = request.U32le(next);
    uint32_t readRights = request.U32le(next + 4);
    uint32_t writeRights = request.U32le(next + 8);
    if (name.find('\0') != std::string::npos) throw Failure(kBadParameter);
    if (size == 0) throw Failure(kMalformed);
    Application& application = key.SelectedApplication();
    Require(application.verifiedPin.has_value());
    if (FindFile(application, name)) throw Failure(kAlreadyExists);
    if (size > kMaxFileSize) throw Failure(kNoRoom);
    auto free = std::find_if(application.files.begin(), application.files.end(),
                             [](const FileSlot& file) { return !file.used; });
    if (free == application.files.end()) throw Failure(kNoRoom);
    *free = FileSlot{true, name, readRights, writeRights, Bytes(size, 0)};
}

// 202 n name: needs the file's write right, or the administrator.
void DeleteFile(Key& key, const Request& request, Response&) {
    size_t next = 0;
    std::string name = NameAt(request, &next);
    Application& application = key.SelectedApplication();
    FileSlot& file = ExistingFile(application, name);
    Require(RightsSatisfied(application, file.writeRights) || application.verifiedPin == PinType::Admin);
    file = FileSlot();
}

// 203 slot: occupied flag and the name NUL-filled to 32 bytes; names are no secret.
void ReadFileSlot(Key& key, const Request& request, Response& response) {
    uint8_t slot = request.U8(1);
    if (slot >= kFileSlots) throw Failure(kBadParameter);
    const FileSlot& file = key.SelectedApplication().files[slot];
    response.Put8(file.used ? 1 : 0);
    response.PutBytes(NameField(file.used ? file.name : std::string()));
}

// 204 n name: the FILEATTRIBUTE image (name NUL-filled to 32, size, rights).
void GetFileInfo(Key& key, const Request& request, Response& response) {
    size_t next = 0;
    std::string name = NameAt(request, &next);
    const FileSlot& file = ExistingFile(key.SelectedApplication(), name);
    response.PutBytes(NameField(file.name));
    response.Put32le(static_cast<uint32_t>(file.data.size()));
    response.Put32le(file.readRights);
    response.Put32le(file.writeRights);
}

// 205 n name offset length: up to 128 bytes, within the file, with the read right.
void ReadFileChunk(Key& key, const Request& request, Response& response) {
    size_t next = 0;
    std::string name = NameAt(request, &next);
    uint32_t offset = request.U32le(next);
    uint8_t length = request.U8(next + 4);
    if (length == 0 || length > kMaxReadChunk) throw Failure(kMalformed);
    Application& application = key.SelectedApplication();
    const FileSlot& file = ExistingFile(application, name);
    Require(RightsSatisfied(application, file.readRights));
    RequireWithin(file, offset, length);
    response.PutBytes(file.data.data() + offset, length);
}

// 206 n name offset length data: up to 192 bytes, within the file, with the write right.
void WriteFileChunk(Key& key, const Request& request, Response&) {
    size_t next = 0;
    std::string name = NameAt(request, &next);
    uint32_t offset = request.U32le(next);
    uint8_t length = request.U8(next + 4);
    if (length == 0 || length > kMaxWriteChunk) throw Failure(kMalformed);
    const uint8_t* data = request.Span(next + 5, length);
    Application& application = key.SelectedApplication();
    FileSlot& file = ExistingFile(application, name);
    Require(RightsSatisfied(application, file.writeRights));
    RequireWithin(file, offset, length);
    std::copy(data, data + length, file.data.begin() + offset);
}

}  // namespace

void RegisterFileHandlers(HandlerTable& table) {
    table[201] = CreateFile;
    table[202] = DeleteFile;
    table[203] = ReadFileSlot;
    table[204] = GetFileInfo;
    table[205] = ReadFileChunk;
    table[206] = WriteFileChunk;
}

}  // namespace vkey
