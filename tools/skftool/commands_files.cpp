// File commands: the files of an application. The key checks the rights of
// every read and write against the application's login, which `skftool pin
// verify` makes and the key keeps between commands.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "commands.h"
#include "output.h"

namespace skftool {

namespace {

constexpr ULONG kLargestFileSize = 1024;
constexpr size_t kLargestFileName = 31;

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
    return ParseUnsigned(command, what, text, 0, 0xFFFFFFFF);
}

std::string RightsText(ULONG value) {
    for (const RightsName& rights : kRightsNames)
        if (value == rights.value) return rights.name;
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(value));
    return number;
}

std::string RequiredApplication(const char* command, const ParsedArguments& parsed) {
    if (!parsed.Has("app"))
        throw UsageError(std::string(command) + ": --app NAME is required (see skftool " + command + " --help)");
    return parsed.Value("app");
}

// The command's options and its positional arguments, from `least` to `most` of them.
ParsedArguments FileArguments(const char* command, const Arguments& arguments, std::vector<std::string> names,
                              size_t least, size_t most, const std::vector<std::string>& flags = {}) {
    names.push_back("app");
    ParsedArguments parsed = ParseOptions(command, arguments, names, flags);
    ExpectArgumentRange(command, parsed.positional, least, most);
    RequiredApplication(command, parsed);
    return parsed;
}

FILEATTRIBUTE FileInfo(HAPPLICATION application, std::string name) {
    FILEATTRIBUTE info{};
    Must(SKF(SKF_GetFileInfo), application, name.data(), &info);
    return info;
}

int RunFileList(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = FileArguments("file ls", arguments, {}, 0, 0, {"json"});
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    PrintNames(SplitNameList(FetchSized<char>(SKF(SKF_EnumFiles), application.handle())), "files",
               parsed.Has("json"));
    return kExitOk;
}

int RunFileCreate(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = FileArguments("file create", arguments, {"read", "write"}, 2, 2);
    std::string name = parsed.positional[0];
    ExpectLength("file create", "the file name", name, 1, kLargestFileName);
    ULONG size = ParseUnsigned("file create", "SIZE", parsed.positional[1], 1, kLargestFileSize);
    ULONG readRights = ParseRights("file create", "--read", parsed.Value("read", "user"));
    ULONG writeRights = ParseRights("file create", "--write", parsed.Value("write", "user"));
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    Must(SKF(SKF_CreateFile), application.handle(), name.data(), size, readRights, writeRights);
    Say() << "file " << name << " created (" << size << " bytes)\n";
    return kExitOk;
}

int RunFilePut(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = FileArguments("file put", arguments, {"offset"}, 1, 2);
    std::string name = parsed.positional[0];
    ULONG offset = ParseUnsigned("file put", "--offset", parsed.Value("offset", "0"), 0, kLargestFileSize);
    std::vector<uint8_t> data = ReadFileBytes("file put", parsed.positional.size() == 2 ? parsed.positional[1] : "-");
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    // The key writes in pieces: data that does not fit would be refused only after
    // the first pieces had overwritten the file, so the size is checked first.
    ULONG fileSize = FileInfo(application.handle(), name).FileSize;
    if (offset > fileSize || data.size() > fileSize - offset)
        throw UsageError("file put: " + std::to_string(data.size()) + " bytes at offset " + std::to_string(offset) +
                         " do not fit " + name + ", a file of " + std::to_string(fileSize) +
                         " bytes; nothing was written");
    Must(SKF(SKF_WriteFile), application.handle(), name.data(), offset, data.data(), static_cast<ULONG>(data.size()));
    Say() << data.size() << " bytes written to " << name << " at offset " << offset << '\n';
    return kExitOk;
}

int RunFileGet(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = FileArguments("file get", arguments, {"offset", "size"}, 1, 2);
    std::string name = parsed.positional[0];
    ULONG offset = ParseUnsigned("file get", "--offset", parsed.Value("offset", "0"), 0, kLargestFileSize);
    std::optional<Output> output;
    if (parsed.positional.size() == 2) output.emplace("file get", parsed.positional[1]);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    ULONG size = 0;
    if (parsed.Has("size")) {
        size = ParseUnsigned("file get", "--size", parsed.Value("size"), 1, kLargestFileSize);
    } else {
        ULONG fileSize = FileInfo(application.handle(), name).FileSize;
        size = offset < fileSize ? fileSize - offset : 0;
    }
    std::vector<uint8_t> data(size);
    ULONG length = size;
    Must(SKF(SKF_ReadFile), application.handle(), name.data(), offset, size, data.data(), &length);
    data.resize(length);
    if (output)
        output->Write(data);
    else
        HexDump(std::cout, data.data(), data.size());
    return kExitOk;
}

int RunFileInfo(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = FileArguments("file info", arguments, {}, 1, 1);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    FILEATTRIBUTE info = FileInfo(application.handle(), parsed.positional[0]);
    std::cout << "Name:         " << FieldText(info.FileName, sizeof info.FileName) << '\n'
              << "Size:         " << info.FileSize << '\n'
              << "Read rights:  " << RightsText(info.ReadRights) << '\n'
              << "Write rights: " << RightsText(info.WriteRights) << '\n';
    return kExitOk;
}

int RunFileDelete(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = FileArguments("file rm", arguments, {}, 1, 1);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    std::string name = parsed.positional[0];
    Must(SKF(SKF_DeleteFile), application.handle(), name.data());
    Say() << "file " << name << " deleted\n";
    return kExitOk;
}

}  // namespace

const CommandGroup& FileCommands() {
    static const CommandGroup group{
        "File",
        {
            {"file", "ls|create|put|get|info|rm --app APP ...",
             "Work with the files of an application.\n"
             "  file ls --app APP [--json]           the file names (SKF_EnumFiles)\n"
             "  file create --app APP NAME SIZE [--read RIGHTS] [--write RIGHTS]\n"
             "                                       a file of SIZE bytes, 1 to 1024, NAME 1 to 31\n"
             "                                       characters (SKF_CreateFile); RIGHTS: never,\n"
             "                                       admin, user (default), anyone, or a number\n"
             "  file put --app APP NAME [FILE] [--offset N]\n"
             "                                       writes FILE, or standard input (SKF_WriteFile);\n"
             "                                       data that does not fit the file is refused\n"
             "                                       before anything is written\n"
             "  file get --app APP NAME [FILE] [--offset N] [--size N]\n"
             "                                       reads the file (SKF_ReadFile; by default from\n"
             "                                       the offset to its end) into FILE (\"-\": standard\n"
             "                                       output), or shows a hex dump\n"
             "  file info --app APP NAME             name, size and rights (SKF_GetFileInfo)\n"
             "  file rm --app APP NAME               deletes the file (SKF_DeleteFile)\n"
             "The key checks the file's rights against the application's login: verify a\n"
             "PIN first with skftool pin verify.",
             nullptr,
             {{"ls", RunFileList},
              {"create", RunFileCreate},
              {"put", RunFilePut},
              {"get", RunFileGet},
              {"info", RunFileInfo},
              {"rm", RunFileDelete}}},
        },
    };
    return group;
}

}  // namespace skftool
