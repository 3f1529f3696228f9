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

// Creates, lists, reads, writes and deletes files inside one application on the key. Each command
// opens the device, then the application, and makes its SKF call on the application handle;
// arguments that can be judged without the key are mostly parsed before that. FileInfo serves
// three commands: it shows a file's attributes, gives put the size it checks against, and gives
// get its default length. One table translates access rights in both directions. No state is kept
// between commands on this side.
constexpr ULONG kLargestFileSize = 1024;
constexpr size_t kLargestFileName = 31;

// GM/T 0016 access rights by name, or as a number.
struct RightsName {
    const char* name;
    ULONG value;
};
// Used by ParseRights for input and by RightsText for output, so a name added here works both
// ways. The help text in RightsOption lists the names separately.
constexpr RightsName kRightsNames[] = {
    {"never", SECURE_NEVER_ACCOUNT},
    {"admin", SECURE_ADM_ACCOUNT},
    {"user", SECURE_USER_ACCOUNT},
    {"anyone", SECURE_ANYONE_ACCOUNT},
};

// Names have to match exactly, case included. Other text is parsed as a number of up to 32 bits,
// which is how a combination of rights without a name of its own can be given.
ULONG ParseRights(const char* command, const char* what, const std::string& text) {
    for (const RightsName& rights : kRightsNames)
        if (text == rights.name) return rights.value;
    return ParseUnsigned(command, what, text, 0, 0xFFFFFFFF);
}

// Compares whole values, not single bits. Admin and user rights combined, 1 and 16, match no entry
// and are shown as 0x00000011.
std::string RightsText(ULONG value) {
    for (const RightsName& rights : kRightsNames)
        if (value == rights.value) return rights.name;
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(value));
    return number;
}

// The name is taken by value, because the library wants writable characters and the caller's
// string should stay as it is.
FILEATTRIBUTE FileInfo(HAPPLICATION application, std::string name) {
    FILEATTRIBUTE info{};
    Must(SKF(SKF_GetFileInfo), application, name.data(), &info);
    return info;
}

int RunFileList(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    // Declared after the device it is opened on, so it is destroyed before the device. The other
    // commands here keep the same order.
    OpenedApplication application(device, parsed.Value("app"));
    PrintNames(SplitNameList(FetchSized<char>(SKF(SKF_EnumFiles), application.handle())), "files",
               parsed.Has("json"));
    return kExitOk;
}

int RunFileCreate(Session& session, const ParsedArguments& parsed) {
    std::string name = parsed.Value("name");
    ULONG size = parsed.Number("size");
    // Both rights are parsed before the device is opened, so a misspelled one is refused without
    // creating anything.
    ULONG readRights = ParseRights("file create", "--read", parsed.Value("read"));
    ULONG writeRights = ParseRights("file create", "--write", parsed.Value("write"));
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    Must(SKF(SKF_CreateFile), application.handle(), name.data(), size, readRights, writeRights);
    Say() << "file " << name << " created (" << size << " bytes)\n";
    return kExitOk;
}

int RunFilePut(Session& session, const ParsedArguments& parsed) {
    std::string name = parsed.Value("name");
    ULONG offset = parsed.Number("offset");
    // The input is read in full before connecting; its size is needed for the check against the
    // file.
    std::vector<uint8_t> data = ReadInput(parsed);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    // The key writes in pieces: data that does not fit would be refused only after
    // the first pieces had overwritten the file, so the size is checked first.
    ULONG fileSize = FileInfo(application.handle(), name).FileSize;
    // The first test protects the subtraction in the second, which is unsigned: offset 101 in a
    // 100-byte file would wrap to a huge remainder. At offset 90 of that file, 10 bytes fit and 11
    // are refused.
    if (offset > fileSize || data.size() > fileSize - offset)
        throw UsageError("file put: " + std::to_string(data.size()) + " bytes at offset " + std::to_string(offset) +
                         " do not fit " + name + ", a file of " + std::to_string(fileSize) +
                         " bytes; nothing was written");
    // The check above holds the data to the file's size, so the cast to ULONG loses nothing.
    Must(SKF(SKF_WriteFile), application.handle(), name.data(), offset, data.data(), static_cast<ULONG>(data.size()));
    Say() << data.size() << " bytes written to " << name << " at offset " << offset << '\n';
    return kExitOk;
}

int RunFileGet(Session& session, const ParsedArguments& parsed) {
    std::string name = parsed.Value("name");
    ULONG offset = parsed.Number("offset");
    std::optional<Output> output;
    // Set up before the key is contacted, so trouble with the destination shows before any data is
    // read. Without it the optional stays empty, which later selects the hex dump.
    if (parsed.Has("out")) output.emplace("file get", parsed.Value("out"));
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    ULONG size = 0;
    // A size given by the user goes to the library unchanged and saves the attribute query; it is
    // not compared with the file's size here.
    if (parsed.Has("size")) {
        size = parsed.Number("size");
    } else {
        ULONG fileSize = FileInfo(application.handle(), name).FileSize;
        // From offset 40 a 100-byte file leaves 60 bytes. At or past the end the result is 0,
        // where a plain subtraction would wrap around.
        size = offset < fileSize ? fileSize - offset : 0;
    }
    std::vector<uint8_t> data(size);
    // Goes in as the room in the buffer and comes back as the number of bytes read. Trimming to it
    // keeps a short read from showing the zeros the buffer was filled with.
    ULONG length = size;
    Must(SKF(SKF_ReadFile), application.handle(), name.data(), offset, size, data.data(), &length);
    data.resize(length);
    if (output)
        output->Write(data);
    else
        HexDump(std::cout, data.data(), data.size());
    return kExitOk;
}

int RunFileInfo(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    // A failed query ends the command here, before the first line is printed.
    FILEATTRIBUTE info = FileInfo(application.handle(), parsed.Value("name"));
    std::cout << "Name:         " << FieldText(info.FileName, sizeof info.FileName) << '\n'
              << "Size:         " << info.FileSize << '\n'
              << "Read rights:  " << RightsText(info.ReadRights) << '\n'
              << "Write rights: " << RightsText(info.WriteRights) << '\n';
    return kExitOk;
}

int RunFileDelete(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    // SKF_DeleteFile gets this local copy, which the closing message then uses as well. Nothing
    // here asks for confirmation.
    std::string name = parsed.Value("name");
    Must(SKF(SKF_DeleteFile), application.handle(), name.data());
    Say() << "file " << name << " deleted\n";
    return kExitOk;
}

}  // namespace

// For files that already exist, so no length limit is set. The create command declares its own
// name argument, limited to 1 to 31 characters.
static Arg FileName() { return Value("name", "FILENAME", "the file on the key").Positional().Required(); }

// The default is the word "user", which passes through ParseRights like typed text and so has to
// remain a name in the rights table.
static Arg RightsOption(const char* name, const char* help) {
    return Value(name, "RIGHTS", std::string(help) + ": never, admin, user, anyone, or a number").Default("user");
}

const CommandGroup& FileCommands() {
    // The "file" entry has no handler of its own, only subcommands. The size option of get has no
    // default on purpose: RunFileGet takes its absence to mean "up to the end of the file".
    // Offsets may equal the largest file size, which for get means an empty read.
    static const CommandGroup group{
        "File",
        {
            {"file",
             "Work with the files of an application.\n"
             "The key checks the file's rights against the application's login: verify a\n"
             "PIN first with skftool pin verify.",
             {},
             nullptr,
             {{"ls", "The file names (SKF_EnumFiles).", {AppOption(), JsonFlag()}, RunFileList},
              {"create", "Create a file (SKF_CreateFile).",
               {AppOption(),
                Value("name", "FILENAME", "the new file's name").Length(1, kLargestFileName).What("the file name")
                    .Positional().Required(),
                Number("size", "SIZE", 1, kLargestFileSize, "its size in bytes").Positional().Required(),
                RightsOption("read", "who may read it"), RightsOption("write", "who may write it")},
               RunFileCreate},
              {"put",
               "Write data into a file (SKF_WriteFile).\n"
               "Data that does not fit the file is refused before anything is written.",
               {AppOption(), FileName(), InputFile("FILE", "the data"),
                Number("offset", "N", 0, kLargestFileSize, "where in the file to write").Default("0")},
               RunFilePut},
              {"get",
               "Read a file (SKF_ReadFile), by default from the offset to its end.\n"
               "Without FILE the data is shown as a hex dump.",
               {AppOption(), FileName(),
                File("out", "FILE", "where the data goes (\"-\": standard output)").PositionalOrOption(),
                Number("offset", "N", 0, kLargestFileSize, "where in the file to start").Default("0"),
                Number("size", "N", 1, kLargestFileSize, "how many bytes to read")},
               RunFileGet},
              {"info", "Name, size and rights of a file (SKF_GetFileInfo).", {AppOption(), FileName()},
               RunFileInfo},
              {"rm", "Delete a file (SKF_DeleteFile).", {AppOption(), FileName()}, RunFileDelete}}},
        },
    };
    return group;
}

}  // namespace skftool
