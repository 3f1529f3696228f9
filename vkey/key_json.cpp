// The key's state as JSON, for the state file of the virtual bus. Byte strings are
// hexadecimal; names and texts are readable where they are ASCII. Reading checks every
// field against what a key can hold, and names the field that is wrong: a state file
// is edited by hand, and a key that loaded 99 tries out of 6 would not be a key.
#include <set>
#include <stdexcept>

#include "codec.h"
#include "vkey/key.h"

namespace vkey {

namespace {

// One value of the state being read, with its path for messages ("keySlots[2].signKey.x").
class Field {
public:
    Field(const json& value, std::string path) : value_(value), path_(std::move(path)) {}

    // The root has an empty path and is reported as "key". Because this never returns, functions
    // such as Hex and AnyHex can end in a call to it without a return value.
    [[noreturn]] void Fail(const std::string& problem) const {
        throw std::invalid_argument((path_.empty() ? std::string("key") : path_) + ": " + problem);
    }

    // Unlike operator[], this does not throw: a value that is not an object simply has no fields.
    bool Has(const char* name) const { return value_.is_object() && value_.contains(name); }

    Field operator[](const char* name) const {
        if (!value_.is_object()) Fail("not an object");
        auto it = value_.find(name);
        // Field "signKey" of "keySlots[2]" becomes "keySlots[2].signKey"; at the root the name
        // stands alone, without a dot.
        std::string path = path_.empty() ? name : path_ + "." + name;
        // There is no child value to refer to, so the parent's value stands in for it, just to
        // report the error under the missing field's own path.
        if (it == value_.end()) Field(value_, path).Fail("missing");
        return Field(*it, path);
    }

    // The items of an array of exactly `count` (or at most `count` when !exact) entries.
    std::vector<Field> Items(size_t count, bool exact = true) const {
        // Type and size are settled before an item is touched, so after an exact call the caller
        // can index the result up to `count` without checks of its own.
        if (!value_.is_array()) Fail("not an array");
        if (exact ? value_.size() != count : value_.size() > count)
            Fail((exact ? "has " : "has more than ") + std::to_string(value_.size()) + " entries, not " +
                 std::to_string(count));
        std::vector<Field> items;
        for (size_t i = 0; i < value_.size(); ++i) items.emplace_back(value_[i], path_ + "[" + std::to_string(i) + "]");
        return items;
    }

    bool Bool() const {
        if (!value_.is_boolean()) Fail("not true or false");
        return value_.get<bool>();
    }

    int64_t Int(int64_t min, int64_t max) const {
        if (!value_.is_number_integer()) Fail("not an integer");
        // Unsigned numbers are compared before the conversion to int64_t, where
        // 18446744073709551615 would turn into -1 and could pass a range that starts at -1. The
        // cast of `max` requires it to be zero or more.
        if (value_.is_number_unsigned() && value_.get<uint64_t>() > static_cast<uint64_t>(max))
            Fail(std::to_string(value_.get<uint64_t>()) + " is outside " + std::to_string(min) + ".." +
                 std::to_string(max));
        int64_t number = value_.get<int64_t>();
        if (number < min || number > max)
            Fail(std::to_string(number) + " is outside " + std::to_string(min) + ".." + std::to_string(max));
        return number;
    }
    uint32_t U32() const { return static_cast<uint32_t>(Int(0, UINT32_MAX)); }
    // The range check comes before the cast, so 256 is refused instead of being cut down to 0.
    uint8_t U8(uint8_t max = UINT8_MAX) const { return static_cast<uint8_t>(Int(0, max)); }

    // Hexadecimal bytes of one of the allowed lengths (none given: any length up to maxLength).
    Bytes Hex(std::initializer_list<size_t> allowed) const {
        // Lengths count decoded bytes, not digits: 32 bytes are 64 digits. With {0, 32} allowed, a
        // value of 31 bytes fails with "31 bytes, not 0 or 32".
        Bytes bytes = AnyHex();
        for (size_t length : allowed)
            if (bytes.size() == length) return bytes;
        std::string list;
        for (size_t length : allowed) list += (list.empty() ? "" : " or ") + std::to_string(length);
        Fail(std::to_string(bytes.size()) + " bytes, not " + list);
    }
    Bytes HexUpTo(size_t maxLength) const {
        Bytes bytes = AnyHex();
        if (bytes.size() > maxLength)
            Fail(std::to_string(bytes.size()) + " bytes, more than " + std::to_string(maxLength));
        return bytes;
    }

    std::string Text(size_t maxLength) const {
        std::string text;
        try {
            // The shape is checked first, so that TextFromJson is given either a string or an
            // object whose "hex" is a string.
            if (!value_.is_string() && !(value_.is_object() && value_.contains("hex") && value_["hex"].is_string()))
                Fail("not a string or {\"hex\": ...}");
            text = TextFromJson(value_);
        } catch (const std::invalid_argument& e) {
            // The Fail inside the try lands here as well. Its message already begins with the path
            // and is passed on unchanged; a message from TextFromJson does not, and gets the path
            // put in front.
            if (std::string(e.what()).rfind(path_, 0) == 0) throw;
            Fail(e.what());
        }
        // Measured after decoding, so the limit applies to the bytes of the text and not to its
        // hexadecimal or escaped form.
        if (text.size() > maxLength) Fail(std::to_string(text.size()) + " bytes, more than " + std::to_string(maxLength));
        return text;
    }

    const json& Value() const { return value_; }
    const std::string& Path() const { return path_; }

private:
    Bytes AnyHex() const {
        if (!value_.is_string()) Fail("not a hexadecimal string");
        try {
            return FromHex(value_.get<std::string>());
        } catch (const std::invalid_argument& e) {
            // Gives the decoder's complaint the path of the field, which the decoder does not
            // know.
            Fail(e.what());
        }
    }

    // A reference, not a copy: the JSON tree must outlive every Field made from it, including
    // those returned by operator[] and Items.
    const json& value_;
    std::string path_;
};

json HexField(const Bytes& bytes) { return ToHex(bytes); }

json PinToJson(const Pin& pin) {
    // A braced list whose entries are all pairs starting with a string becomes a JSON object; one
    // entry of another shape would turn the whole list into an array.
    return {{"salt", HexField(pin.salt)},           {"digest", HexField(pin.digest)},
            {"maxRetries", pin.maxRetries},         {"remainingRetries", pin.remainingRetries},
            {"isDefault", pin.isDefault}};
}

// At most 15 tries, and no more left than that. A PIN without a digest (never set, as
// in a free slot) matches nothing.
Pin PinFromJson(const Field& f) {
    Pin pin;
    pin.salt = f["salt"].Hex({0, kPinSaltSize});
    pin.digest = f["digest"].Hex({0, kPinDigestSize});
    pin.maxRetries = f["maxRetries"].U8(kMaxPinRetries);
    // Bounded by the maximum just read, so maxRetries has to be read first. With maxRetries 6, a
    // remainingRetries of 7 fails as outside 0..6.
    pin.remainingRetries = f["remainingRetries"].U8(pin.maxRetries);
    pin.isDefault = f["isDefault"].Bool();
    return pin;
}

json FileToJson(const FileSlot& file) {
    return {{"used", file.used},
            {"name", TextToJson(file.name)},
            {"readRights", file.readRights},
            {"writeRights", file.writeRights},
            {"data", HexField(file.data)}};
}

FileSlot FileFromJson(const Field& f) {
    FileSlot file;
    file.used = f["used"].Bool();
    file.name = f["name"].Text(kMaxNameLength);
    file.readRights = f["readRights"].U32();
    file.writeRights = f["writeRights"].U32();
    file.data = f["data"].HexUpTo(kMaxFileSize);
    // Applies to files in use only, as a free slot is written with whatever it holds, usually
    // nothing. The error names the file rather than a field, since either field can be the empty
    // one.
    if (file.used && (file.name.empty() || file.data.empty())) f.Fail("a file in use has a name and 1 or more bytes");
    return file;
}

json ApplicationToJson(const Application& application) {
    json files = json::array();
    for (const FileSlot& file : application.files) files.push_back(FileToJson(file));
    return {{"used", application.used},
            {"name", TextToJson(application.name)},
            {"adminPin", PinToJson(application.adminPin)},
            {"userPin", PinToJson(application.userPin)},
            {"fileCreateRights", application.fileCreateRights},
            {"files", files}};
}

Application ApplicationFromJson(const Field& f) {
    Application application;
    application.used = f["used"].Bool();
    application.name = f["name"].Text(kMaxNameLength);
    if (application.used && application.name.empty()) f["name"].Fail("an application in use has a name");
    application.adminPin = PinFromJson(f["adminPin"]);
    application.userPin = PinFromJson(f["userPin"]);
    application.fileCreateRights = f["fileCreateRights"].U32();
    std::vector<Field> files = f["files"].Items(kFileSlots);
    std::set<std::string> names;
    for (size_t i = 0; i < kFileSlots; ++i) {
        application.files[i] = FileFromJson(files[i]);
        // Names must differ among the files in use. Free slots are left out, or two of them with
        // empty names would already clash. insert reports false in `second` when the name is
        // there.
        if (application.files[i].used && !names.insert(application.files[i].name).second)
            files[i]["name"].Fail("a second file of this name");
    }
    return application;
}

json Sm2ToJson(const Sm2KeyPair& pair) {
    return {{"privateKey", HexField(pair.privateKey)}, {"x", HexField(pair.x)}, {"y", HexField(pair.y)}};
}

// All three values of 32 bytes, or none.
Sm2KeyPair Sm2FromJson(const Field& f) {
    Sm2KeyPair pair;
    pair.privateKey = f["privateKey"].Hex({0, 32});
    // The length of the private key decides the other two: after 32 bytes x and y must have 32 as
    // well, after none they must be empty. Reading the private key first is therefore required.
    pair.x = f["x"].Hex({pair.privateKey.size()});
    pair.y = f["y"].Hex({pair.privateKey.size()});
    return pair;
}

// The RSA fields and their lengths in one place, so that writing and reading cannot drift
// apart. An imported pair has n, e and d only.
template <typename Pair, typename Visit>
void ForEachRsaField(Pair& pair, Visit visit) {
    // Pair is deduced as const when writing and as plain RsaKeyPair when reading, so the visitor
    // gets either a const Bytes& or one it can assign to. The number is the largest length in
    // bytes, not an exact one.
    visit("n", pair.n, 256);
    visit("e", pair.e, 4);
    visit("d", pair.d, 256);
    visit("p", pair.p, 128);
    visit("q", pair.q, 128);
    visit("dp", pair.dp, 128);
    visit("dq", pair.dq, 128);
    visit("qinv", pair.qinv, 128);
}

json RsaToJson(const RsaKeyPair& pair) {
    json j = json::object();
    ForEachRsaField(pair, [&](const char* name, const Bytes& value, size_t) { j[name] = HexField(value); });
    return j;
}

RsaKeyPair RsaFromJson(const Field& f) {
    RsaKeyPair pair;
    // HexUpTo accepts an empty string, which lets the absent p, q, dp, dq and qinv of an imported
    // pair through. The names themselves must all be present.
    ForEachRsaField(pair, [&](const char* name, Bytes& value, size_t size) { value = f[name].HexUpTo(size); });
    return pair;
}

json SlotToJson(const KeySlot& slot) {
    return {{"occupied", slot.occupied},
            {"signKey", Sm2ToJson(slot.signKey)},
            {"encryptKey", Sm2ToJson(slot.encryptKey)},
            {"rsaKey", RsaToJson(slot.rsaKey)},
            {"signCertificate", HexField(slot.signCertificate)},
            {"encryptCertificate", HexField(slot.encryptCertificate)}};
}

// Reads the stored part of a slot only; lastOutput, rsaBlockInput and rsaImportInput keep their
// initial values until ReadVolatile fills them.
KeySlot SlotFromJson(const Field& f) {
    KeySlot slot;
    slot.occupied = f["occupied"].Bool();
    slot.signKey = Sm2FromJson(f["signKey"]);
    slot.encryptKey = Sm2FromJson(f["encryptKey"]);
    slot.rsaKey = RsaFromJson(f["rsaKey"]);
    slot.signCertificate = f["signCertificate"].HexUpTo(kMaxCertificateSize);
    slot.encryptCertificate = f["encryptCertificate"].HexUpTo(kMaxCertificateSize);
    return slot;
}

json IdentityToJson(const Identity& identity) {
    return {{"idWord1", identity.idWord1},
            {"idWord2", identity.idWord2},
            {"idVersion", identity.idVersion},
            {"macStatusByte", identity.macStatusByte},
            {"chipId", ToHex(identity.chipId.data(), identity.chipId.size())}};
}

Identity IdentityFromJson(const Field& f) {
    Identity identity;
    identity.idWord1 = f["idWord1"].U32();
    identity.idWord2 = f["idWord2"].U32();
    identity.idVersion = f["idVersion"].U8();
    identity.macStatusByte = f["macStatusByte"].U8();
    Bytes chipId = f["chipId"].Hex({kChipIdSize});
    // Hex has accepted exactly kChipIdSize bytes, so the copy fits the fixed array.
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

Personalization PersonalizationFromJson(const Field& f) {
    // One limit in bytes for each text, by position. The loop below runs to texts.size(), so the
    // table needs an entry for every text the record holds.
    constexpr size_t kTextLimits[] = {31, 31, 15, 31, 15, 15};
    Personalization record;
    record.personalized = f["personalized"].Bool();
    record.block = f["block"].Hex({0, 16});
    std::vector<Field> texts = f["texts"].Items(record.texts.size());
    for (size_t i = 0; i < record.texts.size(); ++i) record.texts[i] = texts[i].Text(kTextLimits[i]);
    record.word = f["word"].U32();
    record.byte = f["byte"].U8();
    return record;
}

AgreementState AgreementFromJson(const Field& f) {
    AgreementState agreement;
    agreement.active = f["active"].Bool();
    // The range is enforced even when `active` is false, so the number can always be used as a
    // slot index.
    agreement.slot = f["slot"].U8(kKeySlots - 1);
    agreement.id = f["id"].HexUpTo(32);
    agreement.tempKey = Sm2FromJson(f["tempKey"]);
    return agreement;
}

// Hexadecimal digits need no JSON escaping, so plain quotes are enough. Text that can hold other
// characters must not go through here.
std::string Quoted(const Bytes& bytes) { return "\"" + ToHex(bytes) + "\""; }

// The RAM part at the same places ToJson() has it (applications[i].verifiedPin,
// keySlots[i].lastOutput...), so that the whole state and the RAM part alone read the
// same way. Written by hand: the bus saves it after nearly every command, and building
// a JSON tree for it cost more than the command itself.
std::string VolatileText(const KeyState& s) {
    std::string t = "{\"deviceAuthenticated\":";
    t += s.deviceAuthenticated ? "true" : "false";
    t += ",\"lastRandom\":" + Quoted(s.lastRandom);
    t += ",\"selectedApplication\":" + std::to_string(s.selectedApplication);
    t += ",\"applications\":[";
    for (size_t i = 0; i < kApplicationSlots; ++i) {
        // Null stands for no verified PIN, otherwise the numeric value of the PinType is written.
        // The position in the array tells which application is meant, so every slot gets an entry.
        const auto& verified = s.applications[i].verifiedPin;
        t += i ? ",{" : "{";
        t += "\"verifiedPin\":" + (verified ? std::to_string(static_cast<int>(*verified)) : std::string("null")) + "}";
    }
    t += "],\"keySlots\":[";
    for (size_t i = 0; i < kKeySlots; ++i) {
        const KeySlot& slot = s.keySlots[i];
        t += i ? ",{" : "{";
        t += "\"lastOutput\":" + Quoted(slot.lastOutput) + ",\"rsaBlockInput\":" + Quoted(slot.rsaBlockInput) +
             ",\"rsaImportInput\":" + Quoted(slot.rsaImportInput) + "}";
    }
    t += "],\"hashSessions\":[";
    bool first = true;
    for (const auto& [session, sm3] : s.hashSessions) {
        t += first ? "{" : ",{";
        first = false;
        // The digest state goes in without quotes, so ToJsonText has to deliver a complete JSON
        // value. ReadVolatile hands that value to Sm3::FromJson.
        t += "\"session\":" + std::to_string(session) + ",\"sm3\":" + sm3.ToJsonText() + "}";
    }
    t += "],\"nextHashSession\":" + std::to_string(s.nextHashSession);
    const AgreementState& agreement = s.agreement;
    t += ",\"agreement\":{\"active\":";
    t += agreement.active ? "true" : "false";
    t += ",\"slot\":" + std::to_string(agreement.slot) + ",\"id\":" + Quoted(agreement.id) +
         ",\"tempKey\":{\"privateKey\":" + Quoted(agreement.tempKey.privateKey) +
         ",\"x\":" + Quoted(agreement.tempKey.x) + ",\"y\":" + Quoted(agreement.tempKey.y) + "}}}";
    return t;
}

void ReadVolatile(const Field& f, KeyState& s) {
    // All changes go to a copy that replaces the state in the last line. If any field is refused,
    // the exception leaves `s` as it was. The copy also carries over the stored part, which is not
    // read here.
    KeyState read = s;
    read.deviceAuthenticated = f["deviceAuthenticated"].Bool();
    read.lastRandom = f["lastRandom"].HexUpTo(8);
    // -1 is a legal value and means that no application is selected.
    read.selectedApplication = static_cast<int>(f["selectedApplication"].Int(-1, kApplicationSlots - 1));
    std::vector<Field> applications = f["applications"].Items(kApplicationSlots);
    for (size_t i = 0; i < kApplicationSlots; ++i) {
        Field verified = applications[i]["verifiedPin"];
        // The copy may bring along an earlier login, which a null in the JSON has to clear.
        read.applications[i].verifiedPin.reset();
        if (!verified.Value().is_null()) read.applications[i].verifiedPin = static_cast<PinType>(verified.Int(0, 1));
    }
    std::vector<Field> slots = f["keySlots"].Items(kKeySlots);
    for (size_t i = 0; i < kKeySlots; ++i) {
        KeySlot& slot = read.keySlots[i];
        slot.lastOutput = slots[i]["lastOutput"].HexUpTo(512);
        slot.rsaBlockInput = slots[i]["rsaBlockInput"].HexUpTo(256);
        slot.rsaImportInput = slots[i]["rsaImportInput"].HexUpTo(2 * 256 + 4);
    }
    read.hashSessions.clear();
    // Fewer entries than the maximum are fine, since only the running sessions are listed.
    for (const Field& entry : f["hashSessions"].Items(kMaxHashSessions, /*exact=*/false)) {
        uint8_t session = static_cast<uint8_t>(entry["session"].Int(1, 255));
        Field sm3 = entry["sm3"];
        try {
            // emplace does not replace an existing entry, so a repeated session number shows up as
            // false in `second`.
            if (!read.hashSessions.emplace(session, Sm3::FromJson(sm3.Value())).second)
                entry["session"].Fail("a second session of this number");
        } catch (const nlohmann::json::exception& e) {
            sm3.Fail(e.what());
        } catch (const std::invalid_argument& e) {
            // The duplicate error is thrown inside this try and already starts with the entry's
            // path, as in "hashSessions[1].session: ...", so it goes on unchanged. Other messages
            // get the path of the sm3 value.
            if (std::string(e.what()).rfind(entry.Path(), 0) == 0) throw;
            sm3.Fail(e.what());
        }
    }
    read.nextHashSession = static_cast<uint8_t>(f["nextHashSession"].Int(1, 255));
    read.agreement = AgreementFromJson(f["agreement"]);
    s = std::move(read);
}

template <typename Item, size_t N, typename Convert>
json ArrayToJson(const std::array<Item, N>& items, Convert convert) {
    json list = json::array();
    for (const Item& item : items) list.push_back(convert(item));
    return list;
}

template <typename Item, size_t N, typename Convert>
void ArrayFromJson(const Field& list, std::array<Item, N>& items, Convert convert) {
    // Items insists on exactly N entries, so a list that is too short or too long is refused
    // before the first element is converted.
    std::vector<Field> fields = list.Items(N);
    for (size_t i = 0; i < N; ++i) items[i] = convert(fields[i]);
}

// Runs `read`, turning a JSON library error the checks did not foresee into one that
// names the state, never into a crash or a half-read key.
template <typename Read>
void Checked(Read read) {
    try {
        read();
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("key: ") + e.what());
    }
}

}  // namespace

// Leaves out whatever PowerCycle clears. FromJson accepts this result on its own and gives the key
// as it is after power-up.
json Key::StoredJson() const {
    const KeyState& s = state_;
    return {{"identity", IdentityToJson(s.identity)},
            {"label", TextToJson(s.label)},
            {"personalization", PersonalizationToJson(s.personalization)},
            {"deviceAuthKey", HexField(s.deviceAuthKey)},
            {"applications", ArrayToJson(s.applications, ApplicationToJson)},
            {"keySlots", ArrayToJson(s.keySlots, SlotToJson)}};
}

std::string Key::VolatileJsonText() const { return VolatileText(state_); }

// Parses the handwritten text instead of building a second tree, so the RAM part has a single
// writer.
json Key::VolatileJson() const { return json::parse(VolatileText(state_)); }

json Key::ToJson() const {
    json j = StoredJson();
    json ram = VolatileJson();
    // Names that only the RAM part has are added whole. "applications" and "keySlots" occur in
    // both, so they are merged entry by entry: applications[0] keeps its name and PINs and gains
    // verifiedPin. No field name may occur on both sides of an entry, because update would
    // overwrite the stored value.
    for (auto& [name, value] : ram.items()) {
        if (!j.contains(name)) {
            j[name] = value;
            continue;
        }
        for (size_t i = 0; i < value.size(); ++i) j[name][i].update(value[i]);   // applications, keySlots
    }
    return j;
}

Key Key::FromJson(const json& j) {
    // A local key is filled and returned only at the end, so a refused field means an exception
    // and no partly read key.
    Key key;
    KeyState& s = key.state_;
    Checked([&] {
        Field f(j, "");
        s.identity = IdentityFromJson(f["identity"]);
        s.label = f["label"].Text(kMaxNameLength);
        s.personalization = PersonalizationFromJson(f["personalization"]);
        s.deviceAuthKey = f["deviceAuthKey"].Hex({kAuthKeySize});
        ArrayFromJson(f["applications"], s.applications, ApplicationFromJson);
        std::set<std::string> names;
        // Free slots are skipped, as with files. The check waits until all applications are
        // converted, and then fetches the items again just to name the second one.
        for (size_t i = 0; i < kApplicationSlots; ++i)
            if (s.applications[i].used && !names.insert(s.applications[i].name).second)
                f["applications"].Items(kApplicationSlots)[i]["name"].Fail("a second application of this name");
        ArrayFromJson(f["keySlots"], s.keySlots, SlotFromJson);
        // Puts the RAM part into its power-up state before any of it is read, which is the final
        // state when the JSON has only the stored part.
        key.PowerCycle();
        // This one name serves as the sign that the RAM part is present; once it is found,
        // ReadVolatile demands all the other RAM fields too.
        if (f.Has("selectedApplication")) ReadVolatile(f, s);
    });
    return key;
}

// Replaces the RAM part of an existing key and keeps its stored part. The JSON may be the RAM part
// alone or the whole state, since both have these fields at the same places and other fields are
// ignored. On an error the key stays unchanged.
void Key::LoadVolatile(const json& j) {
    Checked([&] { ReadVolatile(Field(j, ""), state_); });
}

}  // namespace vkey
