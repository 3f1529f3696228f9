// Personalization: the record a provisioning tool writes once, and its status.
// Writing it needs the device authenticated, and a key takes it only once: the
// record says who the key was issued to, which nobody should change afterwards.
#include <algorithm>

#include "vkey/key.h"

namespace vkey {

namespace {

constexpr size_t kBlockSize = 16;
constexpr size_t kTextLimits[] = {31, 31, 15, 31, 15, 15};
constexpr size_t kTextsAt = 28;   // position of text 1, after the lengths, byte, block and word
// The 80 status data bytes: texts 1, 2 and 3 NUL-filled to 32, 32 and 16 bytes.
// The block is never handed out: it may be a secret.
constexpr size_t kStatusFields[] = {32, 32, 16};

// 218 l1..l6 byte block word text1..text6
void Personalize(Key& key, const Request& request, Response&) {
    Personalization record;
    size_t lengths[6];
    for (size_t i = 0; i < 6; ++i) {
        lengths[i] = request.U8(1 + i);
        if (lengths[i] == 0 || lengths[i] > kTextLimits[i]) throw Failure(kMalformed);
    }
    record.byte = request.U8(7);
    record.block = request.BytesAt(8, kBlockSize);
    record.word = request.U32le(24);
    size_t position = kTextsAt;
    for (size_t i = 0; i < 6; ++i) {
        const uint8_t* text = request.Span(position, lengths[i]);
        record.texts[i].assign(text, text + lengths[i]);
        position += lengths[i];
    }
    key.RequireDeviceAuthenticated();
    if (key.GetPersonalization().personalized) throw Failure(kAlreadyExists);
    record.personalized = true;
    key.SetPersonalization(record);
}

// 217: status byte (1 once personalized), 80 data bytes, the word, the byte.
void PersonalizationStatus(Key& key, const Request&, Response& response) {
    const Personalization& record = key.GetPersonalization();
    response.Put8(record.personalized ? 1 : 0);
    for (size_t i = 0; i < 3; ++i) {
        Bytes field(kStatusFields[i], 0);
        const std::string& text = record.texts[i];
        if (record.personalized) std::copy_n(text.begin(), std::min(text.size(), field.size() - 1), field.begin());
        response.PutBytes(field);
    }
    response.Put32le(record.personalized ? record.word : 0);
    response.Put8(record.personalized ? record.byte : 0);
}

}  // namespace

void RegisterPersonalizationHandlers(HandlerTable& table) {
    table[217] = PersonalizationStatus;
    table[218] = Personalize;
}

}  // namespace vkey
