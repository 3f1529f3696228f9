// The two halves of one exchange as the key sees them: a bounds-checked reader over
// the command report and a builder for the answer report.
#ifndef TOLVEX_VKEY_FRAME_H
#define TOLVEX_VKEY_FRAME_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace vkey {

using Bytes = std::vector<uint8_t>;

// Device statuses, the key's whole vocabulary (vkey/README.md has the table with
// the SKF codes the library turns them into).
enum Status : int16_t {
    kOk = 0,
    kInternalError = -1,        // a fault inside the key itself (crypto library failure)
    kUnsupported = -25,         // unknown or unsupported command
    kMalformed = -912,          // malformed request, length out of range
    kBadParameter = -913,       // bad slot, type or other parameter value
    kWrongPin = -98,
    kPinLocked = -97,
    kNotLoggedIn = -99,         // no verified PIN, or the rights are not satisfied
    kNotFound = -110,
    kAlreadyExists = -111,
    kNoRoom = -112,
    kNotAuthenticated = -113,   // device authentication required
    kOutOfRange = -114,         // offset or length beyond the object
    kVerifyFailed = -115,       // signature verification or decryption failed
    kUnknownSession = -116,
};

// Thrown anywhere inside a handler to end the command with that status; the
// dispatcher turns it into a status-only answer.
struct Failure : std::exception {
    explicit Failure(int16_t s) : status(s) {}
    const char* what() const noexcept override { return "vkey command failed"; }
    int16_t status;
};

// Size of the answer report the key keeps ready for GET_REPORT: the leading report
// byte's worth plus 256, so that no report length the host asks for comes back short.
constexpr size_t kAnswerSize = 257;

// Reads a command report. Positions count from the opcode (position 0), the way the
// command tables count them; every read past the report throws Failure(kMalformed).
class Request {
public:
    Request(const uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}

    size_t Length() const { return length_; }
    uint8_t Opcode() const { return U8(0); }
    uint8_t U8(size_t pos) const;
    uint16_t U16le(size_t pos) const;
    uint32_t U32le(size_t pos) const;
    Bytes BytesAt(size_t pos, size_t count) const;
    // A view of count bytes at pos, valid while the request lives.
    const uint8_t* Span(size_t pos, size_t count) const;

private:
    void Need(size_t pos, size_t count) const;

    const uint8_t* bytes_;
    size_t length_;
};

// Builds an answer report. A status answer starts with the device status (signed
// 16-bit little-endian, 0 until Fail is called); a raw answer (identity reads) has none.
class Response {
public:
    Response() : bytes_(2, 0) {}

    // Drops the status word: the identity reads answer data only.
    void MakeRaw();
    // Ends the answer with a status and no data.
    void Fail(int16_t status);

    void Put8(uint8_t v);
    void Put16le(uint16_t v);
    void Put32le(uint32_t v);
    void Put32be(uint32_t v);
    void PutBytes(const uint8_t* data, size_t count);
    void PutBytes(const Bytes& data) { PutBytes(data.data(), data.size()); }

    bool IsRaw() const { return raw_; }
    int16_t StatusValue() const;
    const Bytes& Data() const { return bytes_; }
    // The whole answer report, zero-filled to kAnswerSize.
    Bytes Report() const;

private:
    void Reserve(size_t count) const;

    Bytes bytes_;
    bool raw_ = false;
};

}  // namespace vkey

#endif
