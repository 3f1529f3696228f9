/*
 * Gives the commands their shared steps: finding and connecting the key, opening containers,
 * asking for PINs, reading input and writing results. Handles to the key are held by objects whose
 * destructors close them, so an exception does not leave them open. AsUser ties the PIN steps
 * together around an operation that needs a login. A regular result file is built under a
 * temporary name and takes its final name last. The verbosity and the saved terminal settings are
 * process-wide state.
 */
#include "commands.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "api.h"
#include "output.h"

namespace skftool {

std::vector<std::string> ListDeviceNames() {
    return SplitNameList(FetchSized<char>(SKF(SKF_EnumDev), BOOL{TRUE}));
}

// A name in the session is used as it is, without looking whether that key is attached; otherwise
// the first listed key is taken. The verbose note goes to standard error, apart from the results
// on standard output.
std::string ChooseDevice(const Session& session) {
    if (!session.deviceName.empty()) return session.deviceName;
    std::vector<std::string> names = ListDeviceNames();
    if (names.empty()) throw ToolError(kExitSkfFailed, "no key attached");
    if (CurrentVerbosity() == Verbosity::kVerbose) std::cerr << "skftool: key " << names.front() << '\n';
    return names.front();
}

ConnectedDevice::ConnectedDevice(const std::string& name) : name_(name) {
    Must(SKF(SKF_ConnectDev), name_.data(), &handle_);
}

ConnectedDevice::~ConnectedDevice() {
    // Nothing to report from here: the command's own result is what counts.
    auto disconnect = SKF(SKF_DisConnectDev);
    if (handle_ && disconnect.available()) disconnect(handle_);
}

namespace {
Verbosity gVerbosity = Verbosity::kNormal;
std::ostream gNowhere(nullptr);
}  // namespace

void PrintNames(const std::vector<std::string>& names, const char* key, bool json) {
    if (json) {
        std::cout << nlohmann::json{{key, names}}.dump(2) << '\n';
        return;
    }
    for (const std::string& name : names) std::cout << name << '\n';
}

namespace {
constexpr auto kProgressDelay = std::chrono::seconds(1);
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr int kProgressWidth = 30;
}  // namespace

// A total of 0 turns the bar off, which also keeps Draw from dividing by zero.
Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)),
      total_(total),
      enabled_(total > 0 && isatty(STDERR_FILENO) && CurrentVerbosity() != Verbosity::kQuiet),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() {
    // The finished bar gives way to what the command prints next.
    if (drawn_) std::cerr << '\r' << std::string(label_.size() + kProgressWidth + 24, ' ') << '\r' << std::flush;
}

void Progress::Advance(uint64_t amount) {
    // The clamp keeps Draw's `filled` at or below kProgressWidth; beyond it the count of spaces
    // would be negative and turn into a huge size_t.
    done_ = std::min(total_, done_ + amount);
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // -v asks to see what is being done: the bar then shows from the start.
    auto delay = CurrentVerbosity() == Verbosity::kVerbose ? std::chrono::seconds(0) : kProgressDelay;
    // Normally nothing is drawn in the first second, so a short job shows no bar. Later redraws
    // keep 100 ms apart, except when done_ reaches total_, so that the bar does not stop short of
    // 100%.
    if (now - start_ < delay || (drawn_ && now - lastDraw_ < kProgressInterval && done_ < total_)) return;
    lastDraw_ = now;
    Draw();
}

void Progress::Draw() {
    // Both divisions round down: 512 KiB of 2048 KiB gives 30 * 512 / 2048 = 7 marks, 23 spaces
    // and 25%.
    int filled = static_cast<int>(done_ * kProgressWidth / total_);
    unsigned percent = static_cast<unsigned>(done_ * 100 / total_);
    std::cerr << '\r' << label_ << " [" << std::string(static_cast<size_t>(filled), '#')
              << std::string(static_cast<size_t>(kProgressWidth - filled), ' ') << "] " << percent << "% "
              << done_ / 1024 << "/" << total_ / 1024 << " KiB" << std::flush;
    drawn_ = true;
}

void SetVerbosity(Verbosity verbosity) { gVerbosity = verbosity; }
Verbosity CurrentVerbosity() { return gVerbosity; }
std::ostream& Say() { return gVerbosity == Verbosity::kQuiet ? gNowhere : std::cout; }

// ---- secrets ----

void Secret::Wipe() noexcept {
    // A plain memset just before the memory is freed may be dropped by the compiler as having no
    // effect; OPENSSL_cleanse is not.
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
}

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
struct termios gSavedTerminal;
volatile sig_atomic_t gEchoOff = 0;

void RestoreTerminalAndDie(int signal) {
    if (gEchoOff) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    ::signal(signal, SIG_DFL);
    // The signal is blocked while its handler runs, so this one is delivered on return, with the
    // default action: the process ends by the signal itself, and its parent sees that.
    raise(signal);
}

// Echo off for one line read from the terminal, on every way out, Ctrl-C included.
class NoEcho {
public:
    // The settings are saved and the handlers installed before echo goes off, since the handler
    // puts back what was saved. That state is global, so only one NoEcho may exist at a time.
    NoEcho() {
        if (tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0) return;
        struct termios quiet = gSavedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        struct sigaction action {};
        action.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInterrupt_);
        sigaction(SIGTERM, &action, &previousTerminate_);
        gEchoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (gEchoOff) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
        gEchoOff = 0;
        sigaction(SIGINT, &previousInterrupt_, nullptr);
        sigaction(SIGTERM, &previousTerminate_, nullptr);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    struct sigaction previousInterrupt_ {};
    struct sigaction previousTerminate_ {};
};

// End of input before any character is an error, but an empty line is returned as an empty secret.
// The '\r' of a CRLF line is removed, or it would count as part of the PIN.
Secret ReadLine(const char* command, const std::string& what) {
    std::string line;
    if (!std::getline(std::cin, line)) throw UsageError(std::string(command) + ": no " + what + " given");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Secret(std::move(line));
}

}  // namespace

// Without a terminal there is no prompt, and each call takes the next line of standard input, so a
// script supplies its secrets in the order they are asked for.
Secret AskSecret(const char* command, const std::string& what) {
    if (!isatty(STDIN_FILENO)) return ReadLine(command, what);
    std::cerr << what << ": " << std::flush;
    NoEcho quiet;
    Secret answer = ReadLine(command, what);
    std::cerr << '\n';
    return answer;
}

// Piped input is read once, with no second line to confirm it.
Secret AskNewSecret(const char* command, const std::string& what) {
    Secret first = AskSecret(command, what);
    if (isatty(STDIN_FILENO)) {
        Secret again = AskSecret(command, what + " (again)");
        if (again.text() != first.text()) throw UsageError(std::string(command) + ": the two entries differ");
    }
    return first;
}

Secret SecretOption(const char* command, const ParsedArguments& parsed, const std::string& option,
                    const std::string& prompt, bool isNew) {
    if (parsed.Has(option)) return Secret(parsed.Value(option));
    Secret answer = isNew ? AskNewSecret(command, prompt) : AskSecret(command, prompt);
    // A value given as an option had its length tested during parsing; a typed one is tested here,
    // with `secret` true so that the message omits it. `option` must be among the command's
    // declarations, or Declaration() throws.
    const Arg& declared = parsed.Declaration(option);
    if (declared.lengthChecked)
        ExpectLength(command, declared.Subject(), answer.text(), declared.least, declared.most, true);
    return answer;
}

void CheckPinResult(const char* function, ULONG code, ULONG retryCount) {
    if (code == SAR_OK) return;
    std::string message = std::string(function) + " failed: " + DescribeSar(code);
    if (code == SAR_PIN_INCORRECT || code == SAR_PIN_LOCKED) {
        message += "; " + std::to_string(retryCount) + (retryCount == 1 ? " try" : " tries") + " left";
        if (retryCount == 0) message += ": the PIN is locked now (a user PIN is unblocked with skftool pin unblock)";
    }
    throw ToolError(kExitSkfFailed, message);
}

OpenedContainer::OpenedContainer(HAPPLICATION application, const std::string& name) : name_(name) {
    Must(SKF(SKF_OpenContainer), application, name_.data(), &handle_);
}

OpenedContainer::~OpenedContainer() {
    auto close = SKF(SKF_CloseContainer);
    if (handle_ && close.available()) close(handle_);
}

ClosedHandle::~ClosedHandle() {
    auto close = SKF(SKF_CloseHandle);
    if (handle_ && close.available()) close(handle_);
}

namespace {

void VerifyUserPin(HAPPLICATION application, Secret pin) {
    // The retry count is filled by the call, so it is read only after the call returns.
    ULONG retry = 0;
    ULONG code = SKF(SKF_VerifyPIN)(application, ULONG{USER_TYPE}, pin.data(), &retry);
    CheckPinResult("SKF_VerifyPIN", code, retry);
}

}  // namespace

// With the PIN option given, logs in first and runs the operation once. Without it, the operation
// is tried on the existing login, and only SAR_USER_NOT_LOGGED_IN leads to the prompt and a second
// run. The operation must therefore bear being called twice.
void AsUser(const char* command, const ParsedArguments& parsed, HAPPLICATION application, const char* function,
            const std::function<ULONG()>& operation, const std::string& pinOption, const std::string& what) {
    if (parsed.Has(pinOption)) VerifyUserPin(application, Secret(parsed.Value(pinOption)));
    ULONG code = operation();
    if (code == SAR_USER_NOT_LOGGED_IN && !parsed.Has(pinOption)) {
        VerifyUserPin(application, AskSecret(command, what));
        code = operation();
    }
    Check(function, code);
}

std::vector<uint8_t> ReadFileBytes(const char* command, const std::string& path) {
    if (path == "-") return std::vector<uint8_t>(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    auto refuse = [&](const std::string& reason) {
        return UsageError(std::string(command) + ": cannot read " + path + ": " + reason);
    };
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw refuse(std::strerror(errno));
    std::vector<uint8_t> bytes;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        throw refuse(std::strerror(EISDIR));
    }
    uint8_t buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved because close() may change errno.
            int error = errno;
            close(fd);
            throw refuse(std::strerror(error));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    close(fd);
    return bytes;
}

std::vector<uint8_t> ReadInput(const ParsedArguments& parsed) {
    return ReadFileBytes(parsed.command().c_str(), parsed.Has("in") ? parsed.Value("in") : "-");
}

std::string InputName(const ParsedArguments& parsed) {
    return parsed.Has("in") && parsed.Value("in") != "-" ? parsed.Value("in") : "standard input";
}

Output::Output(const char* command, const std::string& path) : command_(command), path_(path == "-" ? "" : path) {
    if (path_.empty()) return;
    auto refuse = [&](int error) { return UsageError(command_ + ": cannot write " + path_ + ": " + std::strerror(error)); };
    // A link is followed: the file it names is the one replaced.
    if (char* resolved = realpath(path_.c_str(), nullptr)) {
        path_ = resolved;
        std::free(resolved);
    }
    struct stat info {};
    bool exists = stat(path_.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) throw refuse(EISDIR);
    if (exists && !S_ISREG(info.st_mode)) {
        // A device or a pipe (/dev/null, a FIFO) is written as it is, never replaced.
        fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw refuse(errno);
        return;
    }
    // The temporary file stands in the same directory as the target, because rename() cannot cross
    // file systems.
    temporary_ = path_ + ".XXXXXX";
    fd_ = mkstemp(temporary_.data());
    if (fd_ < 0) {
        int error = errno;
        temporary_.clear();
        throw refuse(error);
    }
    // A file that exists keeps its permissions; a new one gets what the umask allows.
    mode_t mode = 0666;
    if (exists) {
        mode = info.st_mode & 07777;
    } else {
        // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
        // umask of 022 a new file gets 0666 & ~022 = 0644.
        mode_t mask = umask(0);
        umask(mask);
        mode &= ~mask;
    }
    // mkstemp creates the file with mode 0600, so the wanted mode has to be set explicitly.
    fchmod(fd_, mode);
}

// After a completed Write to a file there is nothing left to do. Otherwise the temporary file is
// removed, and an existing regular file keeps its old content.
Output::~Output() {
    if (fd_ >= 0) close(fd_);
    if (!temporary_.empty()) unlink(temporary_.c_str());
}

void Output::RefuseBinaryOnTerminal(bool binary, bool asked) const {
    if (binary && !asked && path_.empty() && isatty(STDOUT_FILENO))
        throw UsageError(command_ + ": the result is binary; give --out FILE, redirect standard output, or choose "
                                    "a --format (hex shows it here)");
}

// Takes the whole result in one call: for a file, the descriptor is closed at the end, so a second
// call with more bytes would fail.
void Output::Write(const std::string& bytes) {
    if (path_.empty()) {
        std::cout << bytes << std::flush;
        if (!std::cout) throw ToolError(kExitSkfFailed, command_ + ": cannot write to standard output");
        return;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = write(fd_, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw UsageError(command_ + ": cannot write " + path_ + ": " + std::strerror(errno));
        done += static_cast<size_t>(written);
    }
    int fd = fd_;
    // Cleared before close() so that the destructor does not close the same number again if this
    // throws.
    fd_ = -1;
    // close() can report a write error that write() did not, so the rename happens only after it
    // succeeds; readers of the path find the old content or the complete new one.
    if (close(fd) != 0 || (!temporary_.empty() && rename(temporary_.c_str(), path_.c_str()) != 0))
        throw UsageError(command_ + ": cannot write " + path_ + ": " + std::strerror(errno));
    temporary_.clear();
}

void WriteOutput(const std::string& path, const std::string& bytes) {
    Output output("skftool", path);
    output.Write(bytes);
}

}  // namespace skftool
