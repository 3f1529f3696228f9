// Containers, certificates and container provisioning on the virtual bus: the
// frames on the wire, the SAR codes, and certificates made here with OpenSSL.
#include <openssl/err.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "bytes.h"

using namespace testsupport;
using testbytes::Bytes;
using testbytes::Concat;

namespace {

// The first byte of a request frame is its operation. The tests compare these values with the
// frames the virtual key received.
constexpr uint8_t kOpDeleteKey = 172;
constexpr uint8_t kOpIsKeyExist = 174;
constexpr uint8_t kOpGenerateSm2 = 184;
constexpr uint8_t kOpGenerateSm2Encryption = 197;
constexpr uint8_t kOpWriteCertificate = 198;
constexpr uint8_t kOpReadCertificate = 199;
constexpr uint8_t kOpSelectApplication = 216;
// The certificate kind as the interface takes it. In the request it is the third byte, 1 for the
// signature certificate and 0 for the encryption certificate.
constexpr BOOL kSign = TRUE;
constexpr BOOL kEncrypt = FALSE;

Bytes Status(int16_t status) { return StatusAnswer(status); }

// The text without a terminating NUL, so the stored length is the length of the text.
Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A DER SEQUENCE whose content is `content` bytes of a filler, with the shortest header.
Bytes DerSequence(size_t content) {
    Bytes bytes = {0x30};
    // Up to 127 bytes the length is a single byte; above that, 81 or 82 announces one or two
    // length bytes. So 3 gives 30 03, 200 gives 30 81 C8 and 996 gives 30 82 03 E4, which makes
    // totals of 5, 203 and 1000 bytes.
    if (content < 0x80) {
        bytes.push_back(static_cast<uint8_t>(content));
    } else if (content < 0x100) {
        bytes.insert(bytes.end(), {0x81, static_cast<uint8_t>(content)});
    } else {
        bytes.insert(bytes.end(), {0x82, static_cast<uint8_t>(content >> 8), static_cast<uint8_t>(content)});
    }
    // The filler repeats only after 256 bytes, so a chunk shifted by less than that shows up when
    // the contents are compared.
    for (size_t i = 0; i < content; ++i) bytes.push_back(static_cast<uint8_t>(i * 7 + 1));
    return bytes;
}

// ---- certificates made with OpenSSL ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// curveOrBits is the curve's NID for "EC" and the modulus size for "RSA"; for other algorithms it
// is ignored and callers pass 0.
PkeyPtr GenerateKey(const char* algorithm, int curveOrBits) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    // Each later step runs only while ok holds, so after a failure the key stays null and the
    // expectation names the algorithm.
    bool ok = context && EVP_PKEY_keygen_init(context.get()) == 1;
    if (ok && std::strcmp(algorithm, "EC") == 0) ok = EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), curveOrBits) == 1;
    if (ok && std::strcmp(algorithm, "RSA") == 0) ok = EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), curveOrBits) == 1;
    if (ok) ok = EVP_PKEY_generate(context.get(), &key) == 1;
    EXPECT_TRUE(ok) << algorithm;
    return PkeyPtr(key, EVP_PKEY_free);
}

// A self-signed certificate for the key, signed with the digest that suits it.
X509Ptr SelfSigned(EVP_PKEY* key, const EVP_MD* digest) {
    X509Ptr certificate(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("container test"), -1,
                               -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key);
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's length, hence the comparison with 0. Ed25519 takes a null digest, since the
    // algorithm does its own hashing.
    EXPECT_GT(X509_sign(certificate.get(), key, digest), 0);
    return certificate;
}

// OpenSSL allocates the buffer when given a null pointer; an error length is cut to 0 and gives an
// empty vector.
Bytes Der(X509* certificate) {
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    Bytes bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return bytes;
}

Bytes Pem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    // The pointer refers to memory inside the BIO, so the bytes are copied into the result before
    // bio is destroyed.
    long length = BIO_get_mem_data(bio.get(), &data);
    return Bytes(data, data + length);
}

// One certificate in both encodings, with the value SKF_GetContainerType must give for it: 1 for
// RSA, 2 for both elliptic-curve kinds.
struct TestCertificate {
    const char* name;
    Bytes der;
    Bytes pem;
    ULONG containerType;
};

// An RSA, an SM2 and an ECDSA P-256 certificate, made once for the whole run.
const std::vector<TestCertificate>& Certificates() {
    static const std::vector<TestCertificate> certificates = [] {
        std::vector<TestCertificate> list;
        // The key is passed by value and freed when the lambda returns; the list keeps only the
        // encoded certificates.
        auto add = [&](const char* name, PkeyPtr key, const EVP_MD* digest, ULONG type) {
            X509Ptr certificate = SelfSigned(key.get(), digest);
            list.push_back({name, Der(certificate.get()), Pem(certificate.get()), type});
        };
        add("RSA", GenerateKey("RSA", 2048), EVP_sha256(), 1);
        add("SM2", GenerateKey("SM2", 0), EVP_sm3(), 2);
        add("P-256", GenerateKey("EC", NID_X9_62_prime256v1), EVP_sha256(), 2);
        return list;
    }();
    return certificates;
}

// Returns a reference into the static list, so it stays valid for the rest of the run. An unknown
// name throws, since there is no entry to refer to.
const TestCertificate& CertificateNamed(const std::string& name) {
    for (const TestCertificate& certificate : Certificates())
        if (name == certificate.name) return certificate;
    throw std::runtime_error("no test certificate " + name);
}

// The public key d·G computed by OpenSSL on the SM2 curve, x then y.
Bytes Sm2PublicKeyOf(const Bytes& privateKey) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> d(BN_bin2bn(privateKey.data(), static_cast<int>(privateKey.size()), nullptr),
                                                  BN_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
    // The scalar in this position multiplies the generator and the null point and scalar add
    // nothing, so the result is d·G.
    EXPECT_EQ(EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr), 1);
    Bytes encoded(65);
    EXPECT_EQ(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                                 nullptr),
              65u);
    // Drops the leading 04 of the uncompressed encoding and leaves 64 bytes, the form in which the
    // library returns a public key.
    return Bytes(encoded.begin() + 1, encoded.end());
}

// ---- the fixture: a key with one application, the user logged in ----

class ContainerTest : public BusTest {
protected:
    // Writes the application straight into the virtual key's state, opens it through the library,
    // then marks the user as logged in. Tests start with an open application and an empty log.
    void SetUp() override {
        BusTest::SetUp();
        device_ = ConnectNewKey(&id_);
        vkey::Application& application = Key().State().applications[0];
        application.used = true;
        application.name = "APP";
        application.adminPin.Set("12345678");
        application.userPin.Set("87654321");
        application.adminPin.maxRetries = application.adminPin.remainingRetries = 6;
        application.userPin.maxRetries = application.userPin.remainingRetries = 6;
        char name[] = "APP";
        ASSERT_EQ(SKF_OpenApplication(device_, name, &application_), SAR_OK);
        // The login is set in the key's state instead of going through a PIN exchange. Tests that
        // need a logged-out user reset this same field.
        application.verifiedPin = vkey::PinType::User;
        // Connecting and opening have produced traffic of their own; clearing it lets each test
        // count its exchanges from zero.
        vbus::ClearLog();
    }

    // Closes the application before the device it belongs to. The application is still null when
    // SetUp stopped early, so it is checked first.
    void TearDown() override {
        if (application_) {
            EXPECT_EQ(SKF_CloseApplication(application_), SAR_OK);
        }
        EXPECT_EQ(SKF_DisConnectDev(device_), SAR_OK);
        ExpectBalanced();
    }

    // A reference to the live virtual key: a change made through it takes effect at the key's next
    // answer, without any traffic.
    vkey::Key& Key() { return vbus::KeyOf(id_); }
    vkey::KeySlot& Slot(int slot) { return Key().State().keySlots[slot]; }

    // A slot holding a key, as the key reports it; only the flag matters here.
    void Occupy(int slot) { Slot(slot).occupied = true; }

    // Marks the slot occupied first, because the library refuses to open an empty one. The log is
    // cleared afterwards, so the selection and slot query of the opening do not count in the test.
    // The caller closes the handle.
    HCONTAINER Open(int slot) {
        Occupy(slot);
        std::string name = "Container" + std::to_string(slot);
        HCONTAINER container = nullptr;
        EXPECT_EQ(SKF_OpenContainer(application_, name.data(), &container), SAR_OK);
        vbus::ClearLog();
        return container;
    }

    // Puts bytes on the key as a certificate through the library's import.
    void Store(HCONTAINER container, BOOL kind, Bytes bytes) {
        // A failed assertion leaves only this helper; the test that called it carries on.
        ASSERT_EQ(SKF_ImportCertificate(container, kind, bytes.data(), static_cast<ULONG>(bytes.size())), SAR_OK);
        vbus::ClearLog();
    }

    // The stored certificate through the library's export, with the code.
    ULONG Export(HCONTAINER container, BOOL kind, Bytes& out) {
        // The usual two steps: ask for the size with a null buffer, then read into a buffer of
        // that size. If the size query fails, its code is returned and out is left as it was.
        ULONG size = 0;
        ULONG code = SKF_ExportCertificate(container, kind, nullptr, &size);
        if (code != SAR_OK) return code;
        out.assign(size, 0);
        code = SKF_ExportCertificate(container, kind, out.data(), &size);
        out.resize(size);
        return code;
    }

    int id_ = 0;
    DEVHANDLE device_ = nullptr;
    HAPPLICATION application_ = nullptr;
};

// ---- containers ----

TEST_F(ContainerTest, ContainerNamesParseAsUnsignedSlotNumbers) {
    // All three slots are occupied, so the result depends on how the name is parsed and not on
    // what a slot holds.
    for (int slot = 0; slot < 3; ++slot) Occupy(slot);
    // The accepted names show the rule: after the exact prefix, blanks, a sign and leading zeros
    // may precede the digits, but nothing may follow them. "Container-0" passes because minus zero
    // is still 0, while "Container1 " fails on its trailing blank.
    struct Row {
        const char* name;
        int slot;  // -1: refused as SAR_OBJERR
    } rows[] = {
        {"Container0", 0}, {"Container1", 1}, {"Container2", 2}, {"Container01", 1}, {"Container 2", 2},
        {"Container+1", 1}, {"Container\t002", 2}, {"Container-0", 0},
        {"Container3", -1}, {"Container1x", -1}, {"container1", -1}, {"Container", -1}, {"", -1},
        {"Container-1", -1}, {"Container1 ", -1}, {"Container ", -1}, {"Container-", -1}, {"Container 1 2", -1},
        {"Container10", -1}, {"XContainer1", -1},
        // Numbers that a cut to 32 bits would turn into 0 and 1 are still out of range.
        {"Container4294967296", -1}, {"Container-4294967295", -1}, {"Container18446744073709551617", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string name = row.name;
        vbus::ClearLog();
        // Starts with a value that is not null, so the check below proves that a refusal sets the
        // handle to null.
        HCONTAINER container = reinterpret_cast<HCONTAINER>(1);
        ULONG code = SKF_OpenContainer(application_, name.data(), &container);
        auto frames = SentFrames();
        ASSERT_GE(frames.size(), 1u);
        EXPECT_EQ(Prefix(frames[0], 2), (Bytes{kOpSelectApplication, 0}));
        if (row.slot < 0) {
            EXPECT_EQ(code, SAR_OBJERR);
            EXPECT_EQ(container, nullptr);
            // A bad name is refused after the application has been selected but before any slot
            // query, so one frame is all that was sent.
            EXPECT_EQ(frames.size(), 1u);
            continue;
        }
        ASSERT_EQ(code, SAR_OK);
        ASSERT_EQ(frames.size(), 2u);
        // The parsed number travels as the second byte of the slot query, which ties the name to
        // the slot the key is asked about.
        EXPECT_EQ(Prefix(frames[1], 4), (Bytes{kOpIsKeyExist, static_cast<uint8_t>(row.slot), 0, 0}));
        EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
    }
}

// The missing argument is noticed only after the application has been selected, so each refused
// call still sends one frame.
TEST_F(ContainerTest, NullNameOrOutPointerIsRefusedAfterTheSelection) {
    char name[] = "Container0";
    HCONTAINER container = nullptr;
    // Both functions have the same signature, so one loop covers them. Two refused calls in each
    // round make the two frames expected below.
    for (auto call : {SKF_OpenContainer, SKF_CreateContainer}) {
        vbus::ClearLog();
        EXPECT_EQ(call(application_, nullptr, &container), SAR_INVALIDPARAMERR);
        EXPECT_EQ(call(application_, name, nullptr), SAR_INVALIDPARAMERR);
        auto frames = SentFrames();
        ASSERT_EQ(frames.size(), 2u);
        for (const Bytes& frame : frames) EXPECT_EQ(Prefix(frame, 2), (Bytes{kOpSelectApplication, 0}));
    }
}

// Create and open ask the key the same question and want opposite answers: create fails on an
// occupied slot, open on a free one, each with its own code and a null handle.
TEST_F(ContainerTest, CreateNeedsAFreeSlotAndOpenAnOccupiedOne) {
    Occupy(1);
    char occupied[] = "Container1";
    char free[] = "Container2";
    HCONTAINER container = reinterpret_cast<HCONTAINER>(1);
    EXPECT_EQ(SKF_CreateContainer(application_, occupied, &container), SAR_OBJERR);
    EXPECT_EQ(container, nullptr);
    container = reinterpret_cast<HCONTAINER>(1);
    EXPECT_EQ(SKF_OpenContainer(application_, free, &container), SAR_KEYNOTFOUNTERR);
    EXPECT_EQ(container, nullptr);

    // A created container writes nothing to the key: closed unused, it is not there.
    vbus::ClearLog();
    ASSERT_EQ(SKF_CreateContainer(application_, free, &container), SAR_OK);
    // The selection and the slot query; creating sends nothing beyond these.
    EXPECT_EQ(Exchanges(), 2);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
    EXPECT_EQ(SKF_OpenContainer(application_, free, &container), SAR_KEYNOTFOUNTERR);

    ASSERT_EQ(SKF_OpenContainer(application_, occupied, &container), SAR_OK);
    HCONTAINER second = nullptr;  // two handles for one slot are independent
    ASSERT_EQ(SKF_OpenContainer(application_, occupied, &second), SAR_OK);
    EXPECT_NE(container, second);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(second), SAR_OK);
}

// The handle is judged before anything else, so each call returns the same code and nothing
// reaches the key, even where the other arguments would do.
TEST_F(ContainerTest, HandlesOfTheWrongKindAreRefusedWithoutTraffic) {
    char name[] = "Container0";
    HCONTAINER container = nullptr;
    Bytes cert = DerSequence(3);
    ULONG size = 0, type = 0;
    ECCPUBLICKEYBLOB blob;
    BYTE publicKey[64];
    // Null, and a live handle of another kind. All handles share one C type, so the compiler
    // accepts the device handle and the library has to tell the kinds apart itself.
    for (HANDLE wrong : {static_cast<HANDLE>(nullptr), static_cast<HANDLE>(device_)}) {
        EXPECT_EQ(SKF_CreateContainer(wrong, name, &container), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_OpenContainer(wrong, name, &container), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_EnumContainer(wrong, nullptr, &size), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_DeleteContainer(wrong), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_CloseContainer(wrong), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_ImportCertificate(wrong, kSign, cert.data(), 5), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_ExportCertificate(wrong, kSign, nullptr, &size), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_GetContainerType(wrong, &type), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(TolvexSKF_ImportCertificateFile(wrong, 0, &size), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(TolvexSKF_GenerateSm2Container(wrong, 0, publicKey), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(TolvexSKF_GenerateSm2EncryptionKeyPair(wrong, &blob), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(TolvexSKF_ImportEccContainerFiles(wrong, 0, &size, &size), SAR_INVALIDHANDLEERR);
    }
    EXPECT_EQ(Exchanges(), 0);
    // An application handle is no container handle, and the other way round.
    HCONTAINER opened = Open(0);
    // With an application and a container both open, each live handle is offered to functions that
    // want the other kind.
    EXPECT_EQ(SKF_CloseContainer(application_), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ImportCertificate(application_, kSign, cert.data(), 5), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EnumContainer(opened, nullptr, &size), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(TolvexSKF_GenerateSm2Container(opened, 0, publicKey), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
    EXPECT_EQ(SKF_CloseContainer(opened), SAR_OK);
}

TEST_F(ContainerTest, EnumListsTheOccupiedSlots) {
    Occupy(0);
    Occupy(2);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumContainer(application_, nullptr, &size), SAR_OK);
    // Each name takes 10 characters and a NUL, and one more NUL ends the list: 2 × 11 + 1 = 23.
    EXPECT_EQ(size, 23u);
    auto frames = SentFrames();
    // One selection and one query for each of the three slots, occupied or not.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(Prefix(frames[0], 2), (Bytes{kOpSelectApplication, 0}));
    for (uint8_t slot = 0; slot < 3; ++slot) EXPECT_EQ(Prefix(frames[1 + slot], 3), (Bytes{kOpIsKeyExist, slot, 0}));

    char list[32];
    std::memset(list, '#', sizeof list);
    // One byte too few: the call reports the size it needs and writes nothing, which the '#'
    // shows.
    size = 22;
    EXPECT_EQ(SKF_EnumContainer(application_, list, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 23u);
    EXPECT_EQ(list[0], '#');
    size = sizeof list;
    ASSERT_EQ(SKF_EnumContainer(application_, list, &size), SAR_OK);
    EXPECT_EQ(size, 23u);
    // The string is built with an explicit length because the list contains NULs; without it the
    // comparison would stop after the first name.
    EXPECT_EQ(std::string(list, 23), std::string("Container0\0Container2\0\0", 23));

    Slot(0).occupied = Slot(2).occupied = false;
    size = sizeof list;
    ASSERT_EQ(SKF_EnumContainer(application_, list, &size), SAR_OK);
    // With no occupied slot only the final NUL is left, so the size is 1, not 0.
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(list[0], '\0');
}

// The size pointer is checked late: the selection and all three slot queries have gone out before
// the call is refused.
TEST_F(ContainerTest, EnumWithoutSizePointerAsksTheKeyFirst) {
    EXPECT_EQ(SKF_EnumContainer(application_, nullptr, nullptr), SAR_INVALIDPARAMERR);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0][0], kOpSelectApplication);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(frames[i][0], kOpIsKeyExist);
}

TEST_F(ContainerTest, KeyErrorsOfTheSlotQueryAreMapped) {
    char name[] = "Container1";
    HCONTAINER container = reinterpret_cast<HCONTAINER>(1);
    vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO, 1);  // the slot query after the selection
    EXPECT_EQ(SKF_OpenContainer(application_, name, &container), SAR_FAIL);
    // A transport failure during the slot query also clears the handle, as a refused name does.
    EXPECT_EQ(container, nullptr);

    // The values 99 and '#' are markers: a listing that fails halfway must leave both outputs
    // untouched, although the first slot has already been answered.
    ULONG size = 99;
    char list[8] = "#";
    vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO, 2);  // the second slot query
    EXPECT_EQ(SKF_EnumContainer(application_, list, &size), SAR_FAIL);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(list[0], '#');
    ExpectBalanced();
}

// Deleting needs the container's own handle and sends a single request. On success the handle is
// gone, so the test does not close it and reuses the variable for the next opening.
TEST_F(ContainerTest, DeleteEmptiesTheSlotWithoutASelectionAndFreesTheHandle) {
    HCONTAINER container = Open(1);
    // Puts a certificate in the slot so that the test can see the deletion clear it together with
    // the key.
    Slot(1).signCertificate = DerSequence(3);
    ASSERT_EQ(SKF_DeleteContainer(container), SAR_OK);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Prefix(frames[0], 4), (Bytes{kOpDeleteKey, 1, 0, 0}));
    EXPECT_FALSE(Slot(1).occupied);
    EXPECT_TRUE(Slot(1).signCertificate.empty());
    char name[] = "Container1";
    EXPECT_EQ(SKF_OpenContainer(application_, name, &container), SAR_KEYNOTFOUNTERR);
}

// The handle must survive a failed deletion, so that the caller can try again or close it. Two
// kinds of refusal are tried, and the close at the end proves that the handle still works.
TEST_F(ContainerTest, FailedDeleteKeepsTheHandle) {
    HCONTAINER container = Open(0);
    Key().State().applications[0].verifiedPin.reset();  // deleting a key is the user's act
    EXPECT_EQ(SKF_DeleteContainer(container), SAR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(Slot(0).occupied);
    // Replaces the key's next answer with another status, which must reach the caller as its own
    // code and not as a general failure.
    vbus::OverrideNextResponse(Status(-110));
    EXPECT_EQ(SKF_DeleteContainer(container), TOLVEX_SAR_KEY_STATUS_110);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

// ---- certificates ----

TEST_F(ContainerTest, CertificatesRoundTripAndGiveTheContainerType) {
    // A single container is used for all certificates, so each import also has to replace what the
    // previous one stored.
    HCONTAINER container = Open(0);
    for (const TestCertificate& certificate : Certificates()) {
        for (const Bytes* encoded : {&certificate.der, &certificate.pem}) {
            SCOPED_TRACE(std::string(certificate.name) + (encoded == &certificate.der ? " DER" : " PEM"));
            // 2048 bytes is the most an import accepts, so a longer test certificate would fail
            // for a reason this test is not about.
            ASSERT_LE(encoded->size(), 2048u);
            Bytes input = *encoded;
            for (BOOL kind : {kSign, kEncrypt}) {
                ASSERT_EQ(SKF_ImportCertificate(container, kind, input.data(), static_cast<ULONG>(input.size())),
                          SAR_OK);
                Bytes exported;
                ASSERT_EQ(Export(container, kind, exported), SAR_OK);
                EXPECT_EQ(exported, *encoded);
            }
            // The slot holds the bytes exactly as given: PEM is stored as PEM and not converted to
            // DER.
            EXPECT_EQ(Slot(0).signCertificate, *encoded);
            EXPECT_EQ(Slot(0).encryptCertificate, *encoded);
            ULONG type = 99;
            EXPECT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
            // The type must come out the same from DER and from PEM, because both encodings of a
            // certificate share one expected value.
            EXPECT_EQ(type, certificate.containerType);
        }
    }
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

// Checks each write frame in full: operation, slot, kind, total size, offset and chunk length,
// then the data. Size and offset are little-endian, so 2048 appears as 00 08. The flag 7 passed in
// arrives as 1.
TEST_F(ContainerTest, ImportSendsChunksOf248Bytes) {
    HCONTAINER container = Open(2);
    Bytes certificate = DerSequence(2044);  // 2048 bytes with its 4-byte header
    ASSERT_EQ(certificate.size(), 2048u);
    ASSERT_EQ(SKF_ImportCertificate(container, 7, certificate.data(), 2048), SAR_OK);  // any non-zero flag: signature
    auto frames = SentFrames();
    // Eight full chunks and a rest: 8 × 248 = 1984 leaves 64 bytes, and with chunks of 247 it is
    // 1976 and 72. Both sizes need nine frames.
    ASSERT_EQ(frames.size(), 9u);
    // The macOS channel takes a request one byte shorter: chunks of 247 there.
    const size_t fullChunk = static_cast<size_t>(kBuild.maxRequestLength) - 8;
    for (size_t i = 0; i < frames.size(); ++i) {
        size_t offset = i * fullChunk, chunk = i < 8 ? fullChunk : 2048 - 8 * fullChunk;
        Bytes expected = {kOpWriteCertificate, 2, 1, 0x00, 0x08, static_cast<uint8_t>(offset),
                          static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(chunk)};
        expected.insert(expected.end(), certificate.begin() + offset, certificate.begin() + offset + chunk);
        EXPECT_EQ(Prefix(frames[i], expected.size()), expected) << "chunk " << i;
        // Nothing follows the chunk: the request is chunk length + 8 bytes long.
        EXPECT_EQ(frames[i].size() > expected.size() ? frames[i][expected.size()] : 0, 0) << "chunk " << i;
    }
    EXPECT_EQ(Slot(2).signCertificate, certificate);
    EXPECT_TRUE(Slot(2).encryptCertificate.empty());

    vbus::ClearLog();
    // A single byte is accepted: the import checks the length of its data, not whether it is a
    // certificate. That check comes at export.
    ASSERT_EQ(SKF_ImportCertificate(container, kEncrypt, certificate.data(), 1), SAR_OK);
    ASSERT_EQ(Exchanges(), 1);
    EXPECT_EQ(Prefix(SentFrames()[0], 9), (Bytes{kOpWriteCertificate, 2, 0, 1, 0, 0, 0, 1, 0x30}));
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

// The accepted range is 1 to 2048 bytes. The values just outside it and a null pointer are refused
// before any traffic.
TEST_F(ContainerTest, ImportRefusesEmptyOversizedAndMissingData) {
    HCONTAINER container = Open(0);
    Bytes certificate(2049, 0x30);
    EXPECT_EQ(SKF_ImportCertificate(container, kSign, certificate.data(), 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportCertificate(container, kSign, certificate.data(), 2049), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportCertificate(container, kSign, nullptr, 10), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Exchanges(), 0);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

TEST_F(ContainerTest, ImportStopsAtTheFirstRefusedChunk) {
    HCONTAINER container = Open(0);
    Bytes certificate = DerSequence(596);
    // The 600 bytes need three chunks; skipping one call makes the second chunk fail.
    vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO, 1);
    EXPECT_EQ(SKF_ImportCertificate(container, kSign, certificate.data(), 600), SAR_FAIL);
    EXPECT_EQ(Exchanges(), 1);  // the failed SET_REPORT never reached the key; nothing after it was sent
    const size_t fullChunk = static_cast<size_t>(kBuild.maxRequestLength) - 8;  // 248, or 247 on macOS
    // What was written before the failure stays on the key: the import does not undo its first
    // chunk.
    EXPECT_EQ(Bytes(Slot(0).signCertificate.begin(), Slot(0).signCertificate.begin() + fullChunk),
              Bytes(certificate.begin(), certificate.begin() + fullChunk));

    vbus::ClearLog();
    Key().State().applications[0].verifiedPin.reset();
    // Here the key itself refuses the first chunk because no user is logged in, and its answer
    // ends the import after one exchange.
    EXPECT_EQ(SKF_ImportCertificate(container, kSign, certificate.data(), 600), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Exchanges(), 1);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

TEST_F(ContainerTest, ExportReadsTheSizeThenChunksOf128Bytes) {
    HCONTAINER container = Open(1);
    Bytes certificate = DerSequence(996);
    ASSERT_EQ(certificate.size(), 1000u);
    Store(container, kEncrypt, certificate);

    ULONG size = 0;
    ASSERT_EQ(SKF_ExportCertificate(container, kEncrypt, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1000u);
    auto frames = SentFrames();
    // One size query and eight reads: 7 × 128 = 896 bytes, and a last chunk of 104 makes 1000.
    ASSERT_EQ(frames.size(), 9u);  // the whole certificate is read for a size query too
    // The size query is a read with offset 0 and length 0. Slot and kind come first; offset and
    // length are two little-endian bytes each.
    EXPECT_EQ(Prefix(frames[0], 7), (Bytes{kOpReadCertificate, 1, 0, 0, 0, 0, 0}));
    for (size_t i = 1; i < frames.size(); ++i) {
        size_t offset = (i - 1) * 128;
        uint8_t chunk = i < 8 ? 128 : 104;
        EXPECT_EQ(Prefix(frames[i], 7),
                  (Bytes{kOpReadCertificate, 1, 0, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                         chunk, 0}))
            << "read " << i;
    }

    // One byte too small: the call reports the size needed and leaves the buffer as it was.
    Bytes small(999, 0xEE);
    size = 999;
    EXPECT_EQ(SKF_ExportCertificate(container, kEncrypt, small.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(small, Bytes(999, 0xEE));
    Bytes exported(1200, 0xEE);
    size = 1200;
    ASSERT_EQ(SKF_ExportCertificate(container, kEncrypt, exported.data(), &size), SAR_OK);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(Bytes(exported.begin(), exported.begin() + 1000), certificate);
    // The buffer is larger than the certificate, and the byte right behind the copied data must
    // keep its filler.
    EXPECT_EQ(exported[1000], 0xEE);

    EXPECT_EQ(SKF_ExportCertificate(container, kEncrypt, exported.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

// The bytes on the key are handed out only when they are one DER structure or
// one PEM certificate block, exactly.
TEST_F(ContainerTest, ExportAcceptsOnlyOneFramedCertificate) {
    HCONTAINER container = Open(0);
    // The export judges the framing only, so the body does not have to be a real certificate. The
    // constant has no final line break, so the rows can add different endings.
    const std::string pem = "-----BEGIN CERTIFICATE-----\nTUlJQg==\n-----END CERTIFICATE-----";
    // A 4-byte header and 256 content bytes: the length 01 00 needs both of its bytes.
    Bytes der260 = Concat({0x30, 0x82, 0x01, 0x00}, Bytes(256, 0x04));
    // Each row that passes stands beside near misses that must not. The DER rows try the length
    // forms, with a byte too many or too few. In the row with eight FF bytes the length plus its
    // header would wrap a 64-bit sum. The PEM rows allow one LF, CR or CR LF after the END line
    // and nothing else.
    struct Row {
        const char* what;
        Bytes bytes;
        bool passes;
    } rows[] = {
        {"short form", {0x30, 0x03, 0x01, 0x02, 0x03}, true},
        {"short form, trailing byte", {0x30, 0x03, 0x01, 0x02, 0x03, 0x00}, false},
        {"short form, content missing", {0x30, 0x05, 0x01, 0x02, 0x03}, false},
        {"empty sequence", {0x30, 0x00}, true},
        {"one byte", {0x30}, false},
        {"long form, 2 length bytes", der260, true},
        {"long form, trailing byte", Concat({der260, {0x00}}), false},
        {"long form, 1 length byte", Concat({0x30, 0x81, 0x80}, Bytes(128, 1)), true},
        {"long form, 8 length bytes", Concat({0x30, 0x88, 0, 0, 0, 0, 0, 0, 0, 2}, {5, 6}), true},
        {"long form, 8 length bytes, huge", Concat({0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {5}),
         false},
        {"long form cut inside its length", {0x30, 0x82, 0x01}, false},
        {"indefinite length 0x80", {0x30, 0x80, 0x01, 0x00, 0x00}, false},
        {"nine length bytes", Concat({0x30, 0x89}, Bytes(10, 0)), false},
        {"not a sequence", {0x31, 0x03, 0x01, 0x02, 0x03}, false},
        {"PEM", TextBytes(pem), true},
        {"PEM and LF", TextBytes(pem + "\n"), true},
        {"PEM and CR", TextBytes(pem + "\r"), true},
        {"PEM and CR LF", TextBytes(pem + "\r\n"), true},
        {"PEM and LF LF", TextBytes(pem + "\n\n"), false},
        {"PEM and LF CR", TextBytes(pem + "\n\r"), false},
        {"PEM after a blank line", TextBytes("\n" + pem), false},
        {"PEM and text", TextBytes(pem + "\nx"), false},
        {"PEM without its END line", TextBytes("-----BEGIN CERTIFICATE-----\nTUlJQg==\n"), false},
        {"BEGIN line alone", TextBytes("-----BEGIN CERTIFICATE-----"), false},
        {"another PEM label", TextBytes("-----BEGIN PUBLIC KEY-----\n-----END CERTIFICATE-----"), false},
        {"two PEM blocks", TextBytes(pem + "\n" + pem + "\n"), false},
        {"short text", TextBytes("-----BEGIN"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes input = row.bytes;
        // The import takes the bad rows as well, so what is being tested is the decision at
        // export.
        ASSERT_EQ(SKF_ImportCertificate(container, kSign, input.data(), static_cast<ULONG>(input.size())), SAR_OK);
        ULONG size = 12345;
        Bytes exported(input.size() + 8, 0xEE);
        ULONG code = SKF_ExportCertificate(container, kSign, nullptr, &size);
        if (!row.passes) {
            // A refused export leaves the size at its marker value, so a caller cannot mistake it
            // for a usable length.
            EXPECT_EQ(code, SAR_FAIL);
            EXPECT_EQ(size, 12345u);
            continue;
        }
        ASSERT_EQ(code, SAR_OK);
        EXPECT_EQ(size, input.size());
        size = static_cast<ULONG>(exported.size());
        ASSERT_EQ(SKF_ExportCertificate(container, kSign, exported.data(), &size), SAR_OK);
        exported.resize(size);
        EXPECT_EQ(exported, input);
    }
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

// The size query and the chunk reads must agree with each other and with the 2048-byte limit.
// Overridden answers make the key contradict itself, and the number of exchanges shows how early
// the export gives up.
TEST_F(ContainerTest, ExportRefusesSizesTheKeyCannotHoldOrThatChange) {
    HCONTAINER container = Open(0);
    Bytes exported(4096);
    ULONG size = static_cast<ULONG>(exported.size());

    // No certificate: the key reports a stored size of 0.
    EXPECT_EQ(SKF_ExportCertificate(container, kSign, exported.data(), &size), SAR_FAIL);
    // A stored size of 0 ends the export after the size query; no chunk is read.
    EXPECT_EQ(Exchanges(), 1);
    EXPECT_EQ(size, exported.size());

    Store(container, kSign, DerSequence(200));
    vbus::OverrideNextResponse({0, 0, 0x01, 0x08});  // a size query claiming 2049 bytes
    EXPECT_EQ(SKF_ExportCertificate(container, kSign, exported.data(), &size), SAR_FAIL);
    // The claimed size is over the limit, so the library stops without asking for any data.
    EXPECT_EQ(Exchanges(), 1);

    vbus::ClearLog();
    vbus::OverrideNextResponse({0, 0, 100, 0});  // 100 bytes, but the chunks report the real 203
    EXPECT_EQ(SKF_ExportCertificate(container, kSign, exported.data(), &size), SAR_FAIL);
    // The size query and the first chunk read: its answer gives another total, which is enough to
    // stop.
    EXPECT_EQ(Exchanges(), 2);
    EXPECT_EQ(size, exported.size());

    // The first 5 of 7 stored bytes would pass as a certificate on their own.
    Store(container, kSign, {0x30, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00});
    // The key claims 5 bytes. Only the total reported with the chunk reveals that 7 are stored, so
    // a check of the framing alone would let this through.
    vbus::OverrideNextResponse({0, 0, 5, 0});
    EXPECT_EQ(SKF_ExportCertificate(container, kSign, exported.data(), &size), SAR_FAIL);
    EXPECT_EQ(Exchanges(), 2);
    EXPECT_EQ(size, exported.size());

    vbus::ClearLog();
    vbus::OverrideNextResponse(Status(-114));  // the key's own error is passed on
    EXPECT_EQ(SKF_ExportCertificate(container, kSign, exported.data(), &size), TOLVEX_SAR_KEY_STATUS_114);
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO, 1);  // the first chunk read
    EXPECT_EQ(SKF_ExportCertificate(container, kSign, exported.data(), &size), SAR_FAIL);
    // A transport failure in the middle of the read also leaves the caller's size as it was.
    EXPECT_EQ(size, exported.size());
    ExpectBalanced();
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

// The type is taken from the signature certificate, and the encryption certificate is read only
// when the first one cannot be used. The third byte of the read frames, 1 or 0, shows which of
// them was asked for.
TEST_F(ContainerTest, ContainerTypeFallsBackToTheEncryptionCertificate) {
    HCONTAINER container = Open(0);
    const TestCertificate& rsa = CertificateNamed("RSA");
    Store(container, kSign, Concat({rsa.der, {0x00}}));  // trailing byte: unreadable
    Store(container, kEncrypt, rsa.der);
    ULONG type = 99;
    ASSERT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
    EXPECT_EQ(type, 1u);
    auto frames = SentFrames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(Prefix(frames[0], 7), (Bytes{kOpReadCertificate, 0, 1, 0, 0, 0, 0}));
    // The last frame asks for kind 0, so the fallback did take place and the type came from the
    // encryption certificate.
    EXPECT_EQ(Prefix(frames.back(), 3), (Bytes{kOpReadCertificate, 0, 0}));

    // A readable signature certificate is the one that counts.
    Store(container, kSign, CertificateNamed("SM2").pem);
    ASSERT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
    EXPECT_EQ(type, 2u);
    // Store cleared the log, so these frames belong to the last type query alone.
    for (const Bytes& frame : SentFrames()) EXPECT_EQ(frame[2], 1) << "only signature reads";
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

TEST_F(ContainerTest, ContainerTypeNeedsAParsableCertificateOfAKnownKind) {
    HCONTAINER container = Open(0);
    ULONG type = 99;
    // No certificate at all: the code of the second read, output 0.
    EXPECT_EQ(SKF_GetContainerType(container, &type), SAR_FAIL);
    // On failure this function sets its output to 0, unlike the export, which leaves its output
    // alone. The marker 99 makes the difference visible.
    EXPECT_EQ(type, 0u);
    // One size query for each kind of certificate; both report nothing stored, so no chunk is
    // read.
    EXPECT_EQ(Exchanges(), 2);
    EXPECT_EQ(SKF_GetContainerType(container, nullptr), SAR_INVALIDPARAMERR);

    // Framed well, but no certificate OpenSSL can read. The caller's own error
    // queue is left as it was: its one error, none of OpenSSL's parse errors.
    for (const Bytes& unreadable : {Bytes{0x30, 0x03, 0x01, 0x02, 0x03},
                                    TextBytes("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n")}) {
        type = 99;
        // The encryption certificate is still missing, so the fallback finds nothing and the
        // unreadable signature certificate decides the result.
        Store(container, kSign, unreadable);
        ERR_clear_error();
        // Puts one recognisable error on the queue. Clearing the queue first ensures that what is
        // found afterwards is either this error or one the library left.
        ERR_raise(ERR_LIB_USER, 42);
        EXPECT_EQ(SKF_GetContainerType(container, &type), SAR_FAIL);
        EXPECT_EQ(type, 0u);
        unsigned long error = ERR_get_error();
        EXPECT_EQ(ERR_GET_LIB(error), ERR_LIB_USER);
        EXPECT_EQ(ERR_GET_REASON(error), 42);
        EXPECT_EQ(ERR_get_error(), 0u) << "an error of the library's was left on the caller's queue";
    }

    // A key of another kind has no container type here.
    PkeyPtr ed25519 = GenerateKey("ED25519", 0);
    // Ed25519 signs without a separate digest, hence the null.
    X509Ptr certificate = SelfSigned(ed25519.get(), nullptr);
    Store(container, kSign, Der(certificate.get()));
    type = 99;
    // The certificate parses, so the code differs from the one for unreadable data: the key's
    // algorithm is what is not supported.
    EXPECT_EQ(SKF_GetContainerType(container, &type), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

// With valid arguments the function reports that it is not supported and sends nothing. The checks
// run in order: the handle first, as the last call with everything wrong shows, then the slot, 0
// to 2, and the file pointer. The int only provides a non-null address.
TEST_F(ContainerTest, ImportCertificateFileOnlyJudgesItsArguments) {
    int file = 0;
    EXPECT_EQ(TolvexSKF_ImportCertificateFile(application_, 2, &file), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(TolvexSKF_ImportCertificateFile(application_, 0, &file), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(TolvexSKF_ImportCertificateFile(application_, 3, &file), SAR_INVALIDPARAMERR);
    EXPECT_EQ(TolvexSKF_ImportCertificateFile(application_, 2, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(TolvexSKF_ImportCertificateFile(nullptr, 3, nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
}

// ---- provisioning ----

TEST_F(ContainerTest, GenerateSm2ContainerMakesTheKeyGenerateTheSlotsPair) {
    // The public key is checked twice: against the pair stored in the virtual key, and against d·G
    // computed by OpenSSL from the stored private value, so a consistent but wrong pair would
    // still be caught.
    BYTE publicKey[64];
    ASSERT_EQ(TolvexSKF_GenerateSm2Container(application_, 0, publicKey), SAR_OK);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Prefix(frames[0], 3), (Bytes{kOpSelectApplication, 0, 0}));
    EXPECT_EQ(Prefix(frames[1], 3), (Bytes{kOpGenerateSm2, 0, 0}));

    const vkey::Sm2KeyPair& pair = Slot(0).signKey;
    ASSERT_TRUE(pair.Present());
    EXPECT_EQ(Bytes(publicKey, publicKey + 64), Concat({pair.x, pair.y}));
    EXPECT_EQ(Bytes(publicKey, publicKey + 64), Sm2PublicKeyOf(pair.privateKey));

    // The slot now holds a key: the container is there.
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumContainer(application_, nullptr, &size), SAR_OK);
    // One name of 10 characters, its NUL and the final NUL of the list.
    EXPECT_EQ(size, 12u);
    HCONTAINER container = nullptr;
    char name[] = "Container0";
    ASSERT_EQ(SKF_OpenContainer(application_, name, &container), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);

    // Generating again for an occupied slot is allowed and gives a different pair.
    BYTE second[64];
    ASSERT_EQ(TolvexSKF_GenerateSm2Container(application_, 0, second), SAR_OK);
    EXPECT_NE(Bytes(publicKey, publicKey + 64), Bytes(second, second + 64));
}

// Slot and output pointer are checked before anything is sent. The login is the key's to check, so
// that refusal comes after traffic, and it must leave both the caller's buffer and the slot
// unchanged.
TEST_F(ContainerTest, GenerateSm2ContainerChecksItsArgumentsBeforeAnyTraffic) {
    BYTE publicKey[64];
    // The filler lets the test see whether a refused call wrote to the output.
    std::memset(publicKey, 0xAA, sizeof publicKey);
    EXPECT_EQ(TolvexSKF_GenerateSm2Container(application_, 3, publicKey), SAR_INVALIDPARAMERR);
    EXPECT_EQ(TolvexSKF_GenerateSm2Container(application_, 255, publicKey), SAR_INVALIDPARAMERR);
    EXPECT_EQ(TolvexSKF_GenerateSm2Container(application_, 0, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Exchanges(), 0);

    Key().State().applications[0].verifiedPin.reset();
    EXPECT_EQ(TolvexSKF_GenerateSm2Container(application_, 1, publicKey), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Bytes(publicKey, publicKey + 64), Bytes(64, 0xAA));
    EXPECT_FALSE(Slot(1).occupied);
}

TEST_F(ContainerTest, EncryptionKeyPairComesAsABlobWithoutSelection) {
    BYTE publicKey[64];
    // The slot needs its signature pair first; the key refuses to make an encryption pair without
    // one.
    ASSERT_EQ(TolvexSKF_GenerateSm2Container(application_, 2, publicKey), SAR_OK);
    HCONTAINER container = Open(2);
    ECCPUBLICKEYBLOB blob;
    // Filled with AA so that the zero bytes expected below must have been written by the library.
    std::memset(&blob, 0xAA, sizeof blob);
    ASSERT_EQ(TolvexSKF_GenerateSm2EncryptionKeyPair(container, &blob), SAR_OK);
    auto frames = SentFrames();
    // Only the generation request: the container's handle already names the slot, and no
    // application is selected again.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Prefix(frames[0], 3), (Bytes{kOpGenerateSm2Encryption, 2, 0}));

    const vkey::Sm2KeyPair& pair = Slot(2).encryptKey;
    ASSERT_TRUE(pair.Present());
    const auto* bytes = reinterpret_cast<const uint8_t*>(&blob);
    // Checked by byte offset: BitLen takes bytes 0 to 3, then each coordinate has 64 bytes with 32
    // zeros ahead of the value. So x lies at 36 to 67 and y at 100 to 131, 132 bytes in all.
    EXPECT_EQ(blob.BitLen, 256u);
    EXPECT_EQ(Bytes(bytes + 4, bytes + 36), Bytes(32, 0));
    EXPECT_EQ(Bytes(bytes + 68, bytes + 100), Bytes(32, 0));
    EXPECT_EQ(Bytes(bytes + 36, bytes + 68), pair.x);
    EXPECT_EQ(Bytes(bytes + 100, bytes + 132), pair.y);
    EXPECT_EQ(Concat({pair.x, pair.y}), Sm2PublicKeyOf(pair.privateKey));
    // The encryption pair is a new one, not a copy of the signature pair in the same slot.
    EXPECT_NE(pair.x, Slot(2).signKey.x);

    EXPECT_EQ(TolvexSKF_GenerateSm2EncryptionKeyPair(container, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

// Creating a container puts no key in the slot, so the handle is valid while the slot is still
// empty. The key's refusal must come through with its own status code and leave the blob and the
// slot unchanged.
TEST_F(ContainerTest, EncryptionKeyPairNeedsTheSignaturePairFirst) {
    char name[] = "Container1";
    HCONTAINER container = nullptr;
    ASSERT_EQ(SKF_CreateContainer(application_, name, &container), SAR_OK);
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xAA, sizeof blob);
    EXPECT_EQ(TolvexSKF_GenerateSm2EncryptionKeyPair(container, &blob), TOLVEX_SAR_KEY_STATUS_110);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&blob);
    EXPECT_EQ(Bytes(bytes, bytes + sizeof blob), Bytes(sizeof blob, 0xAA));
    EXPECT_FALSE(Slot(1).encryptKey.Present());
    EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
}

// Like the single-file import, this call reports that it is not supported for valid arguments and
// sends nothing. Both file pointers are required, the slot must be 0 to 2, and a null handle has
// its own code.
TEST_F(ContainerTest, ImportEccContainerFilesOnlyJudgesItsArguments) {
    int sign = 0, encrypt = 0;
    for (BYTE index : {0, 1, 2}) EXPECT_EQ(TolvexSKF_ImportEccContainerFiles(application_, index, &sign, &encrypt),
                                           SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(TolvexSKF_ImportEccContainerFiles(application_, 3, &sign, &encrypt), SAR_INVALIDPARAMERR);
    EXPECT_EQ(TolvexSKF_ImportEccContainerFiles(application_, 0, nullptr, &encrypt), SAR_INVALIDPARAMERR);
    EXPECT_EQ(TolvexSKF_ImportEccContainerFiles(application_, 0, &sign, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(TolvexSKF_ImportEccContainerFiles(nullptr, 0, &sign, &encrypt), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
}

}  // namespace
