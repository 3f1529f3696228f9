// Random numbers. The answer also becomes the device-authentication challenge.
#include "vkey/key.h"

namespace vkey {

namespace {

constexpr size_t kMaxRandomLength = 128;
constexpr size_t kChallengeLength = 8;

// 182 n: n random bytes, 1 to 128. A host that authenticates draws 8 bytes and
// encrypts them; a longer draw leaves its first 8 bytes as the challenge.
void GenRandom(Key& key, const Request& request, Response& response) {
    uint8_t length = request.U8(1);
    if (length == 0 || length > kMaxRandomLength) throw Failure(kMalformed);
    Bytes random = RandomBytes(length);
    key.State().lastRandom.assign(random.begin(), random.begin() + std::min(random.size(), kChallengeLength));
    response.PutBytes(random.data(), random.size());
}

}  // namespace

void RegisterRandomHandlers(HandlerTable& table) { table[182] = GenRandom; }

}  // namespace vkey
