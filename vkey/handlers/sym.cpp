// Symmetric commands: SM4 over whatever the host sends with its key and IV
// (the key keeps nothing of it), and SM3 hash sessions, several at once.
#include <openssl/evp.h>

#include <memory>

#include "vkey/key.h"

namespace vkey {

namespace {

constexpr size_t kSm4BlockSize = 16;
constexpr size_t kSm4KeySize = 16;
constexpr size_t kMaxSm4Data = 128;
constexpr uint8_t kEncrypt = 0;
constexpr uint8_t kDecrypt = 1;
constexpr uint8_t kEcb = 0;
constexpr uint8_t kCbc = 1;

constexpr size_t kMaxHashChunk = 192;
// Hash sessions are RAM on a real key. The host never says when it gives a
// session up (a handle closed before its final, a failed preprocessing), so a
// key that refused new sessions once full would stop hashing for good; this
// one drops the session opened longest ago instead.
// Numbers go round 1..255; 0 is never handed out, so a host that sends a
// zeroed session byte is caught.
constexpr uint8_t kFirstSession = 1;
constexpr uint8_t kLastSession = 255;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Bytes RunSm4(bool encrypt, bool cbc, const uint8_t* key, const uint8_t* iv, const uint8_t* data, size_t length) {
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(length + kSm4BlockSize);
    int produced = 0, last = 0;
    bool ok = context &&
              EVP_CipherInit_ex(context.get(), cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key, cbc ? iv : nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
              EVP_CipherUpdate(context.get(), out.data(), &produced, data, static_cast<int>(length)) == 1 &&
              EVP_CipherFinal_ex(context.get(), out.data() + produced, &last) == 1 &&
              static_cast<size_t>(produced + last) == length;
    if (!ok) throw Failure(kInternalError);
    out.resize(length);
    return out;
}

// 186 direction mode n key(16) iv(16) data(n): n bytes back. The IV is read in
// ECB mode too (the host sends zeros there) and is not used.
void Sm4(Key&, const Request& request, Response& response) {
    uint8_t direction = request.U8(1);
    uint8_t mode = request.U8(2);
    uint8_t length = request.U8(3);
    if (length < kSm4BlockSize || length > kMaxSm4Data || length % kSm4BlockSize != 0) throw Failure(kMalformed);
    const uint8_t* key = request.Span(4, kSm4KeySize);
    const uint8_t* iv = request.Span(20, kSm4BlockSize);
    const uint8_t* data = request.Span(36, length);
    if ((direction != kEncrypt && direction != kDecrypt) || (mode != kEcb && mode != kCbc))
        throw Failure(kBadParameter);
    response.PutBytes(RunSm4(direction == kEncrypt, mode == kCbc, key, iv, data, length));
}

uint8_t NextSessionNumber(uint8_t number) { return number >= kLastSession ? kFirstSession : number + 1; }

// Numbers are handed out strictly in turn, so going round from the number due
// next meets the open sessions from the oldest to the newest.
uint8_t OldestSession(const KeyState& state, uint8_t from) {
    uint8_t number = from;
    while (state.hashSessions.count(number) == 0) number = NextSessionNumber(number);
    return number;
}

// 193: opens a hash session and answers its number. A session still holding
// the number that is due was opened 255 opens ago and is given up.
void HashOpen(Key& key, const Request&, Response& response) {
    KeyState& state = key.State();
    uint8_t number = state.nextHashSession < kFirstSession ? kFirstSession : state.nextHashSession;
    state.hashSessions.erase(number);
    if (state.hashSessions.size() >= kMaxHashSessions) state.hashSessions.erase(OldestSession(state, number));
    state.hashSessions[number] = Sm3();
    state.nextHashSession = NextSessionNumber(number);
    response.Put8(number);
}

Sm3& SessionOf(Key& key, uint8_t number) {
    auto session = key.State().hashSessions.find(number);
    if (session == key.State().hashSessions.end()) throw Failure(kUnknownSession);
    return session->second;
}

// 194 session n(16-bit) data(n), 1 to 192 bytes.
void HashUpdate(Key& key, const Request& request, Response&) {
    uint8_t number = request.U8(1);
    uint16_t length = request.U16le(2);
    if (length == 0 || length > kMaxHashChunk) throw Failure(kMalformed);
    const uint8_t* data = request.Span(4, length);
    SessionOf(key, number).Update(data, length);
}

// 195 session: the 32-byte digest; the session is over.
void HashFinal(Key& key, const Request& request, Response& response) {
    uint8_t number = request.U8(1);
    auto digest = SessionOf(key, number).Final();
    key.State().hashSessions.erase(number);
    response.PutBytes(digest.data(), digest.size());
}

}  // namespace

void RegisterSymHandlers(HandlerTable& table) {
    table[186] = Sm4;
    table[193] = HashOpen;
    table[194] = HashUpdate;
    table[195] = HashFinal;
}

}  // namespace vkey
