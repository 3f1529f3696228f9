// File commands: the files of an application. The key checks the rights of
// every read and write against the application's login, which `skftool pin
// verify` makes and the key keeps between commands.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "api.h"
#include "commands.h"
#include "output.h"

namespace skftool {

namespace {

constexpr ULONG kLargestFileSize = 1024;

// GM/T 0016 access rights by name, or as a number.
struct RightsName {
    const char* name;
    ULONG value;
};
constexpr RightsName kRightsNames[] = {
    {"never", SECURE_NEVER_ACCOUNT},
    {"admin", SECURE_ADM_ACCOUNT},
    {"user", SECURE_USER_ACCOUNT},
    {"anyone", SECURE_ANYONE_ACCOUNT},
};

ULONG ParseRights(const char* command, const char* what, const std::string& text) {
    for (const RightsName& rights : kRightsNames)
        if (text == rights.name) return rights.value;
    return ParseUnsigned(command, what, text, 0xFFFFFFFF);
}

std::string RightsText(ULONG value) {
    for (const RightsName& rights : kRightsNames)
        if (value == rights.value) return rights.name;
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(value));
    return number;
}

std::vector<uint8_t> ReadInput(const std::string& path) {
    if (path.empty() || path == "-")
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError(kExitSkfFailed, "cannot read " + path + ": " + std::strerror(errno));
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteOutput(const std::string& path, const std::vector<uint8_t>& data) {
    if (path == "-") {
        std::cout.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw ToolError(kExitSkfFailed, "cannot write " + path + ": " + std::strerror(errno));
}

FILEATTRIBUTE FileInfo(HAPPLICATION application, std::string name) {
    FILEATTRIBUTE info{};
    Must(SKF(SKF_GetFileInfo), application, name.data(), &info);
    return info;
}

int RunFileList(Session& session, const Arguments& arguments) {
    ExpectArgumentCount("file ls", arguments, 1);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, arguments[0]);
    for (const std::string& name : SplitNameList(FetchSized<char>(SKF(SKF_EnumFiles), application.handle())))
        std::cout << name << '\n';
    return kExitOk;
}

int RunFileCreate(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("file create", arguments, {"read", "write"});
    ExpectArgumentCount("file create", parsed.positional, 3);
    std::string name = parsed.positional[1];
    ULONG size = ParseUnsigned("file create", "SIZE", parsed.positional[2], kLargestFileSize);
    ULONG readRights = ParseRights("file create", "--read", parsed.Value("read", "user"));
    ULONG writeRights = ParseRights("file create", "--write", parsed.Value("write", "user"));
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.positional[0]);
    Must(SKF(SKF_CreateFile), application.handle(), name.data(), size, readRights, writeRights);
    std::cout << "file " << name << " created (" << size << " bytes)\n";
    return kExitOk;
}

int RunFilePut(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("file put", arguments, {"offset"});
    ExpectArgumentRange("file put", parsed.positional, 2, 3);
    std::string name = parsed.positional[1];
    ULONG offset = ParseUnsigned("file put", "--offset", parsed.Value("offset", "0"), 0xFFFFFFFF);
    std::vector<uint8_t> data = ReadInput(parsed.positional.size() == 3 ? parsed.positional[2] : "-");
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.positional[0]);
    Must(SKF(SKF_WriteFile), application.handle(), name.data(), offset, data.data(), static_cast<ULONG>(data.size()));
    std::cout << data.size() << " bytes written to " << name << " at offset " << offset << '\n';
    return kExitOk;
}

int RunFileGet(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("file get", arguments, {"offset", "size"});
    ExpectArgumentRange("file get", parsed.positional, 2, 3);
    std::string name = parsed.positional[1];
    ULONG offset = ParseUnsigned("file get", "--offset", parsed.Value("offset", "0"), 0xFFFFFFFF);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.positional[0]);
    ULONG size = 0;
    if (parsed.Has("size")) {
        size = ParseUnsigned("file get", "--size", parsed.Value("size"), kLargestFileSize);
    } else {
        ULONG fileSize = FileInfo(application.handle(), name).FileSize;
        size = offset < fileSize ? fileSize - offset : 0;
    }
    std::vector<uint8_t> data(size);
    ULONG length = size;
    Must(SKF(SKF_ReadFile), application.handle(), name.data(), offset, size, data.data(), &length);
    data.resize(length);
    if (parsed.positional.size() == 3)
        WriteOutput(parsed.positional[2], data);
    else
        HexDump(std::cout, data.data(), data.size());
    return kExitOk;
}

int RunFileInfo(Session& session, const Arguments& arguments) {
    ExpectArgumentCount("file info", arguments, 2);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, arguments[0]);
    FILEATTRIBUTE info = FileInfo(application.handle(), arguments[1]);
    std::cout << "Name:         " << FieldText(info.FileName, sizeof info.FileName) << '\n'
              << "Size:         " << info.FileSize << '\n'
              << "Read rights:  " << RightsText(info.ReadRights) << '\n'
              << "Write rights: " << RightsText(info.WriteRights) << '\n';
    return kExitOk;
}

int RunFileDelete(Session& session, const Arguments& arguments) {
    ExpectArgumentCount("file rm", arguments, 2);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, arguments[0]);
    std::string name = arguments[1];
    Must(SKF(SKF_DeleteFile), application.handle(), name.data());
    std::cout << "file " << name << " deleted\n";
    return kExitOk;
}

int RunFile(Session& session, const Arguments& arguments) {
    return RunSubcommand("file",
                         {{"ls", RunFileList},
                          {"create", RunFileCreate},
                          {"put", RunFilePut},
                          {"get", RunFileGet},
                          {"info", RunFileInfo},
                          {"rm", RunFileDelete}},
                         session, arguments);
}

}  // namespace

const CommandGroup& FileCommands() {
    static const CommandGroup group{
        "File",
        {
            {"file", "ls|create|put|get|info|rm ...",
             "Work with the files of an application.\n"
             "  file ls APP                          the file names (SKF_EnumFiles)\n"
             "  file create APP NAME SIZE [--read RIGHTS] [--write RIGHTS]\n"
             "                                       a file of SIZE bytes, 1 to 1024 (SKF_CreateFile);\n"
             "                                       RIGHTS: never, admin, user (default), anyone,\n"
             "                                       or a number\n"
             "  file put APP NAME [FILE] [--offset N]\n"
             "                                       writes FILE, or standard input (SKF_WriteFile)\n"
             "  file get APP NAME [FILE] [--offset N] [--size N]\n"
             "                                       reads the file (SKF_ReadFile; by default from\n"
             "                                       the offset to its end) into FILE (\"-\": standard\n"
             "                                       output), or shows a hex dump\n"
             "  file info APP NAME                   name, size and rights (SKF_GetFileInfo)\n"
             "  file rm APP NAME                     deletes the file (SKF_DeleteFile)\n"
             "The key checks the file's rights against the application's login: verify a\n"
             "PIN first with skftool pin verify.",
             RunFile},
        },
    };
    return group;
}

}  // namespace skftool
