#include "api.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "output.h"

// The build defines where the build tree keeps the library and the virtual bus,
// and where the installed ones lie relative to the installed skftool.
#ifndef SKFTOOL_BUILD_LIBRARY
#define SKFTOOL_BUILD_LIBRARY ""
#endif
#ifndef SKFTOOL_BUILD_VBUS
#define SKFTOOL_BUILD_VBUS ""
#endif
#ifndef SKFTOOL_INSTALLED_LIBRARY_FROM_BINDIR
#define SKFTOOL_INSTALLED_LIBRARY_FROM_BINDIR ""
#endif
#ifndef SKFTOOL_INSTALLED_VBUS_FROM_BINDIR
#define SKFTOOL_INSTALLED_VBUS_FROM_BINDIR ""
#endif

namespace skftool {

namespace {

// Left to the dynamic loader's search path when neither tree has the library.
constexpr const char* kLibrarySoname = "libTolvexSKF.so.1";
constexpr const char* kStateVariable = "TOLVEX_VKEY_STATE";
constexpr const char* kBusVariable = "TOLVEX_VBUS";
constexpr const char* kDefaultStateName = ".tolvex-vkey.json";

FunctionTable gFunctions;
std::string gLoaded;

bool FileExists(const std::string& path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

std::string ExecutableDirectory() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    std::string executable(path, static_cast<size_t>(length));
    return executable.substr(0, executable.rfind('/'));
}

std::string HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    throw ToolError(kExitEnvironment, "no home directory for the virtual key's state file; use --virtual=STATEFILE");
}

// --virtual=STATEFILE wins; otherwise a state file the caller already chose is kept.
void ChooseStateFile(const std::string& stateFile) {
    std::string chosen = stateFile;
    if (chosen.empty()) {
        if (const char* current = std::getenv(kStateVariable); current && *current) return;
        chosen = HomeDirectory() + "/" + kDefaultStateName;
    }
    setenv(kStateVariable, chosen.c_str(), 1);
}

// An installed file beside this skftool, wherever the tree was installed. Found
// here rather than through a run path: a sanitizer's dlopen interceptor makes
// its own runtime the caller, whose run path is not ours.
std::string InstalledPath(const char* fromBinDir) { return ExecutableDirectory() + "/" + fromBinDir; }

std::string VirtualBusPath() {
    if (const char* fromEnvironment = std::getenv(kBusVariable); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    if (FileExists(SKFTOOL_BUILD_VBUS)) return SKFTOOL_BUILD_VBUS;
    return InstalledPath(SKFTOOL_INSTALLED_VBUS_FROM_BINDIR);
}

std::string LibraryPath(const std::string& requested) {
    if (!requested.empty()) return requested;
    if (FileExists(SKFTOOL_BUILD_LIBRARY)) return SKFTOOL_BUILD_LIBRARY;
    if (std::string installed = InstalledPath(SKFTOOL_INSTALLED_LIBRARY_FROM_BINDIR); FileExists(installed))
        return installed;
    return kLibrarySoname;
}

void* Open(const std::string& path, int flags, const char* what) {
    void* handle = dlopen(path.c_str(), flags);
    if (!handle) {
        const char* reason = dlerror();
        throw ToolError(kExitEnvironment, std::string("cannot load the ") + what + " " + path + ": " +
                                            (reason ? reason : "unknown error"));
    }
    return handle;
}

// The library must reach the virtual keys, never real hardware: its libusb
// dependency has to have bound to the bus loaded first.
void ExpectBoundToBus(void* library, void* bus, const std::string& busPath) {
    void* used = dlsym(library, "libusb_init");
    if (used && used != dlsym(bus, "libusb_init"))
        throw ToolError(kExitEnvironment, "the library did not bind to the virtual bus " + busPath);
}

// A state file the bus cannot use (unreadable, broken, a field out of range) is the
// user's to mend: say what is wrong with it, instead of "no key attached" later.
void ExpectUsableState(void* bus) {
    using Check = const char* (*)();
    auto check = reinterpret_cast<Check>(dlsym(bus, "tolvex_vbus_state_problem"));
    if (const char* problem = check ? check() : nullptr) throw ToolError(kExitEnvironment, problem);
}

void ResolveFunctions(void* library) {
#define SKFTOOL_RESOLVE(name) gFunctions.name = reinterpret_cast<decltype(gFunctions.name)>(dlsym(library, #name));
    SKFTOOL_FUNCTIONS(SKFTOOL_RESOLVE)
#undef SKFTOOL_RESOLVE
}

}  // namespace

ToolError UsageError(const std::string& message) { return ToolError(kExitUsage, message); }

namespace {

// What a "not found" or "exists" status of the key is about, from the function that got it.
const char* ObjectOf(const std::string& function) {
    if (function.find("File") != std::string::npos) return "file";
    if (function.find("Application") != std::string::npos) return "application";
    if (function.find("Certificate") != std::string::npos) return "certificate";
    if (function.find("Container") != std::string::npos) return "container";
    return nullptr;
}

}  // namespace

ToolError SkfFailure(const char* function, ULONG code) {
    std::string message = std::string(function) + " failed: " + DescribeSar(code);
    if (const char* object = ObjectOf(function)) {
        if (code == TOLVEX_SAR_KEY_STATUS_110) message += "; here: no such " + std::string(object);
        if (code == TOLVEX_SAR_KEY_STATUS_111) message += "; here: the " + std::string(object) + " exists already";
    }
    return ToolError(kExitSkfFailed, message);
}

void Check(const char* function, ULONG code) {
    if (code != SAR_OK) throw SkfFailure(function, code);
}

void LoadLibrary(const LoadOptions& options) {
    void* bus = nullptr;
    std::string busPath;
    if (options.virtualKey) {
        ChooseStateFile(options.stateFile);
        busPath = VirtualBusPath();
        // Global, so that the library's own libusb-1.0.so.0 dependency resolves to it.
        bus = Open(busPath, RTLD_NOW | RTLD_GLOBAL, "virtual bus");
        ExpectUsableState(bus);
    }
    std::string libraryPath = LibraryPath(options.libraryPath);
    void* library = Open(libraryPath, RTLD_NOW | RTLD_LOCAL, "library");
    if (bus) ExpectBoundToBus(library, bus, busPath);
    ResolveFunctions(library);
    gLoaded = "library " + libraryPath;
    const char* stateFile = std::getenv(kStateVariable);
    if (bus) gLoaded += ", virtual bus " + busPath + ", state file " + (stateFile ? stateFile : "");
}

std::string LoadedDescription() { return gLoaded; }

const FunctionTable& Functions() { return gFunctions; }

std::vector<std::string> SplitNameList(const std::vector<char>& list) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < list.size() && list[start] != '\0') {
        size_t end = start;
        while (end < list.size() && list[end] != '\0') ++end;
        names.emplace_back(list.data() + start, end - start);
        start = end + 1;
    }
    return names;
}

}  // namespace skftool
