// The key's complete state as JSON, for the state file of the virtual bus.
// Byte strings are hexadecimal; names and texts are readable where they are ASCII.
#include <stdexcept>

#include "codec.h"
#include "vkey/key.h"

namespace vkey {

namespace {

json HexField(const Bytes& bytes) { return ToHex(bytes); }
Bytes HexFrom(const json& j, const char* field) { return FromHex(j.at(field).get<std::string>()); }

json PinToJson(const Pin& pin) {
    return {{"salt", HexField(pin.salt)},           {"digest", HexField(pin.digest)},
            {"maxRetries", pin.maxRetries},         {"remainingRetries", pin.remainingRetries},
            {"isDefault", pin.isDefault}};
}

Pin PinFromJson(const json& j) {
    Pin pin;
    pin.salt = HexFrom(j, "salt");
    pin.digest = HexFrom(j, "digest");
    pin.maxRetries = j.at("maxRetries").get<uint8_t>();
    pin.remainingRetries = j.at("remainingRetries").get<uint8_t>();
    pin.isDefault = j.at("isDefault").get<bool>();
    return pin;
}

json FileToJson(const FileSlot& file) {
    return {{"used", file.used},
            {"name", TextToJson(file.name)},
            {"readRights", file.readRights},
            {"writeRights", file.writeRights},
            {"data", HexField(file.data)}};
}

FileSlot FileFromJson(const json& j) {
    FileSlot file;
    file.used = j.at("used").get<bool>();
    file.name = TextFromJson(j.at("name"));
    file.readRights = j.at("readRights").get<uint32_t>();
    file.writeRights = j.at("writeRights").get<uint32_t>();
    file.data = HexFrom(j, "data");
    return file;
}

json ApplicationToJson(const Application& application) {
    json files = json::array();
    for (const FileSlot& file : application.files) files.push_back(FileToJson(file));
    json verified = application.verifiedPin ? json(static_cast<int>(*application.verifiedPin)) : json(nullptr);
    return {{"used", application.used},
            {"name", TextToJson(application.name)},
            {"adminPin", PinToJson(application.adminPin)},
            {"userPin", PinToJson(application.userPin)},
            {"fileCreateRights", application.fileCreateRights},
            {"verifiedPin", verified},
            {"files", files}};
}

Application ApplicationFromJson(const json& j) {
    Application application;
    application.used = j.at("used").get<bool>();
    application.name = TextFromJson(j.at("name"));
    application.adminPin = PinFromJson(j.at("adminPin"));
    application.userPin = PinFromJson(j.at("userPin"));
    application.fileCreateRights = j.at("fileCreateRights").get<uint32_t>();
    const json& verified = j.at("verifiedPin");
    if (!verified.is_null()) {
        int type = verified.get<int>();
        if (type != 0 && type != 1) throw std::invalid_argument("bad verifiedPin");
        application.verifiedPin = static_cast<PinType>(type);
    }
    const json& files = j.at("files");
    if (files.size() != kFileSlots) throw std::invalid_argument("an application has 8 file slots");
    for (size_t i = 0; i < kFileSlots; ++i) application.files[i] = FileFromJson(files[i]);
    return application;
}

json Sm2ToJson(const Sm2KeyPair& pair) {
    return {{"privateKey", HexField(pair.privateKey)}, {"x", HexField(pair.x)}, {"y", HexField(pair.y)}};
}

Sm2KeyPair Sm2FromJson(const json& j) {
    Sm2KeyPair pair;
    pair.privateKey = HexFrom(j, "privateKey");
    pair.x = HexFrom(j, "x");
    pair.y = HexFrom(j, "y");
    return pair;
}

// The RSA fields in one place, so that writing and reading cannot drift apart.
template <typename Pair, typename Visit>
void ForEachRsaField(Pair& pair, Visit visit) {
    visit("n", pair.n);
    visit("e", pair.e);
    visit("d", pair.d);
    visit("p", pair.p);
    visit("q", pair.q);
    visit("dp", pair.dp);
    visit("dq", pair.dq);
    visit("qinv", pair.qinv);
}

json RsaToJson(const RsaKeyPair& pair) {
    json j = json::object();
    ForEachRsaField(pair, [&](const char* name, const Bytes& value) { j[name] = HexField(value); });
    return j;
}

RsaKeyPair RsaFromJson(const json& j) {
    RsaKeyPair pair;
    ForEachRsaField(pair, [&](const char* name, Bytes& value) { value = HexFrom(j, name); });
    return pair;
}

json SlotToJson(const KeySlot& slot) {
    return {{"occupied", slot.occupied},
            {"signKey", Sm2ToJson(slot.signKey)},
            {"encryptKey", Sm2ToJson(slot.encryptKey)},
            {"rsaKey", RsaToJson(slot.rsaKey)},
            {"signCertificate", HexField(slot.signCertificate)},
            {"encryptCertificate", HexField(slot.encryptCertificate)},
            {"lastOutput", HexField(slot.lastOutput)},
            {"rsaBlockInput", HexField(slot.rsaBlockInput)},
            {"rsaImportInput", HexField(slot.rsaImportInput)}};
}

KeySlot SlotFromJson(const json& j) {
    KeySlot slot;
    slot.occupied = j.at("occupied").get<bool>();
    slot.signKey = Sm2FromJson(j.at("signKey"));
    slot.encryptKey = Sm2FromJson(j.at("encryptKey"));
    slot.rsaKey = RsaFromJson(j.at("rsaKey"));
    slot.signCertificate = HexFrom(j, "signCertificate");
    slot.encryptCertificate = HexFrom(j, "encryptCertificate");
    slot.lastOutput = HexFrom(j, "lastOutput");
    slot.rsaBlockInput = HexFrom(j, "rsaBlockInput");
    slot.rsaImportInput = HexFrom(j, "rsaImportInput");
    if (slot.signCertificate.size() > kMaxCertificateSize || slot.encryptCertificate.size() > kMaxCertificateSize)
        throw std::invalid_argument("certificate larger than 2048 bytes");
    return slot;
}

json IdentityToJson(const Identity& identity) {
    return {{"idWord1", identity.idWord1},
            {"idWord2", identity.idWord2},
            {"idVersion", identity.idVersion},
            {"macStatusByte", identity.macStatusByte},
            {"chipId", ToHex(identity.chipId.data(), identity.chipId.size())}};
}

Identity IdentityFromJson(const json& j) {
    Identity identity;
    identity.idWord1 = j.at("idWord1").get<uint32_t>();
    identity.idWord2 = j.at("idWord2").get<uint32_t>();
    identity.idVersion = j.at("idVersion").get<uint8_t>();
    identity.macStatusByte = j.at("macStatusByte").get<uint8_t>();
    Bytes chipId = HexFrom(j, "chipId");
    if (chipId.size() != kChipIdSize) throw std::invalid_argument("the chip ID is 16 bytes");
    std::copy(chipId.begin(), chipId.end(), identity.chipId.begin());
    return identity;
}

json PersonalizationToJson(const Personalization& record) {
    json texts = json::array();
    for (const std::string& text : record.texts) texts.push_back(TextToJson(text));
    return {{"personalized", record.personalized},
            {"block", HexField(record.block)},
            {"texts", texts},
            {"word", record.word},
            {"byte", record.byte}};
}

Personalization PersonalizationFromJson(const json& j) {
    Personalization record;
    record.personalized = j.at("personalized").get<bool>();
    record.block = HexFrom(j, "block");
    const json& texts = j.at("texts");
    if (texts.size() != record.texts.size()) throw std::invalid_argument("the personalization has 6 texts");
    for (size_t i = 0; i < record.texts.size(); ++i) record.texts[i] = TextFromJson(texts[i]);
    record.word = j.at("word").get<uint32_t>();
    record.byte = j.at("byte").get<uint8_t>();
    return record;
}

json HashSessionsToJson(const std::map<uint8_t, Sm3>& sessions) {
    json list = json::array();
    for (const auto& [session, sm3] : sessions) list.push_back({{"session", session}, {"sm3", sm3.ToJson()}});
    return list;
}

std::map<uint8_t, Sm3> HashSessionsFromJson(const json& j) {
    std::map<uint8_t, Sm3> sessions;
    for (const json& entry : j) sessions.emplace(entry.at("session").get<uint8_t>(), Sm3::FromJson(entry.at("sm3")));
    return sessions;
}

json AgreementToJson(const AgreementState& agreement) {
    return {{"active", agreement.active},
            {"slot", agreement.slot},
            {"id", HexField(agreement.id)},
            {"tempKey", Sm2ToJson(agreement.tempKey)}};
}

AgreementState AgreementFromJson(const json& j) {
    AgreementState agreement;
    agreement.active = j.at("active").get<bool>();
    agreement.slot = j.at("slot").get<uint8_t>();
    agreement.id = HexFrom(j, "id");
    agreement.tempKey = Sm2FromJson(j.at("tempKey"));
    return agreement;
}

template <typename Item, size_t N, typename Convert>
json ArrayToJson(const std::array<Item, N>& items, Convert convert) {
    json list = json::array();
    for (const Item& item : items) list.push_back(convert(item));
    return list;
}

template <typename Item, size_t N, typename Convert>
void ArrayFromJson(const json& list, std::array<Item, N>& items, Convert convert) {
    if (list.size() != N) throw std::invalid_argument("wrong number of slots in the key state");
    for (size_t i = 0; i < N; ++i) items[i] = convert(list[i]);
}

}  // namespace

json Key::ToJson() const {
    const KeyState& s = state_;
    return {{"identity", IdentityToJson(s.identity)},
            {"label", TextToJson(s.label)},
            {"personalization", PersonalizationToJson(s.personalization)},
            {"deviceAuthKey", HexField(s.deviceAuthKey)},
            {"deviceAuthenticated", s.deviceAuthenticated},
            {"lastRandom", HexField(s.lastRandom)},
            {"applications", ArrayToJson(s.applications, ApplicationToJson)},
            {"selectedApplication", s.selectedApplication},
            {"keySlots", ArrayToJson(s.keySlots, SlotToJson)},
            {"hashSessions", HashSessionsToJson(s.hashSessions)},
            {"nextHashSession", s.nextHashSession},
            {"agreement", AgreementToJson(s.agreement)}};
}

Key Key::FromJson(const json& j) {
    Key key;
    KeyState& s = key.state_;
    s.identity = IdentityFromJson(j.at("identity"));
    s.label = TextFromJson(j.at("label"));
    s.personalization = PersonalizationFromJson(j.at("personalization"));
    s.deviceAuthKey = HexFrom(j, "deviceAuthKey");
    if (s.deviceAuthKey.size() != kAuthKeySize) throw std::invalid_argument("the device-authentication key is 16 bytes");
    s.deviceAuthenticated = j.at("deviceAuthenticated").get<bool>();
    s.lastRandom = HexFrom(j, "lastRandom");
    ArrayFromJson(j.at("applications"), s.applications, ApplicationFromJson);
    s.selectedApplication = j.at("selectedApplication").get<int>();
    ArrayFromJson(j.at("keySlots"), s.keySlots, SlotFromJson);
    s.hashSessions = HashSessionsFromJson(j.at("hashSessions"));
    s.nextHashSession = j.at("nextHashSession").get<uint8_t>();
    s.agreement = AgreementFromJson(j.at("agreement"));
    return key;
}

}  // namespace vkey
