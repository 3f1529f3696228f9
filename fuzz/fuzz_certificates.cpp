// Certificate framing end to end: any bytes are imported into a container of the
// virtual key through the library, then exported (size query, a buffer one byte
// short, an exact buffer) and asked for the container's type. The library must hand
// back exactly the bytes it stored when they are one DER structure or one PEM
// certificate block, refuse them otherwise, keep to the size protocol, and derive
// the type OpenSSL derives from the same bytes. A DER certificate that skftool
// writes as PEM must read back through OpenSSL's PEM reader as the same bytes.
//
// Input: one flag byte (bit 0: import as the signature certificate, else the
// encryption certificate), then the certificate bytes.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "TolvexSKF.h"
#include "key_fixture.h"
#include "output.h"
#include "vbus/vbus.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kLargestCertificate = 2048;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_certificates: %s\n", what);
    std::abort();
}

// The framing a stored certificate must have to be handed out, written here from
// the rules rather than taken from the library.
bool FramedAsDer(const Bytes& bytes) {
    size_t size = bytes.size();
    if (size < 2) return false;
    size_t header = 2;
    unsigned long long content = bytes[1];
    if (bytes[1] >= 0x80) {
        size_t count = bytes[1] - 0x80;
        if (count < 1 || count > 8 || size < 2 + count) return false;
        header += count;
        content = 0;
        for (size_t i = 0; i < count; ++i) content = content << 8 | bytes[2 + i];
    }
    return content <= size - header && header + content == size;
}

bool FramedAsPem(const Bytes& bytes) {
    static const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    std::string text(bytes.begin(), bytes.end());
    if (text.compare(0, begin.size(), begin) != 0 || text.size() < begin.size()) return false;
    size_t at = text.find(end);
    if (at == std::string::npos) return false;
    size_t e = at + end.size();
    if (e < text.size() && text[e] == '\r') ++e;
    if (e < text.size() && text[e] == '\n') ++e;
    return e == text.size();
}

bool Framed(const Bytes& bytes) { return !bytes.empty() && (bytes[0] == 0x30 ? FramedAsDer(bytes) : FramedAsPem(bytes)); }

// The container type OpenSSL's own reading of the bytes gives, as the library reports it.
ULONG ExpectedType(const Bytes& bytes, ULONG* type) {
    *type = 0;
    X509* certificate = nullptr;
    if (bytes[0] == 0x30) {
        const unsigned char* cursor = bytes.data();
        certificate = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
    } else {
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    EVP_PKEY* key = certificate ? X509_get_pubkey(certificate) : nullptr;
    X509_free(certificate);
    ERR_clear_error();
    if (!key) return SAR_FAIL;
    ULONG result = SAR_OK;
    if (EVP_PKEY_is_a(key, "RSA"))
        *type = 1;
    else if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2"))
        *type = 2;
    else
        result = SAR_NOTSUPPORTYETERR;
    EVP_PKEY_free(key);
    return result;
}

// skftool's `cert export --pem` of a DER certificate, read back by OpenSSL.
void CheckPemWriting(const Bytes& der) {
    std::ostringstream out;
    skftool::WritePem(out, "CERTIFICATE", der.data(), der.size());
    std::string pem = out.str();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long length = 0;
    Require(PEM_read_bio(bio, &name, &header, &body, &length) == 1, "OpenSSL cannot read skftool's PEM");
    Require(std::strcmp(name, "CERTIFICATE") == 0 && *header == '\0', "skftool's PEM has another label or headers");
    Require(Bytes(body, body + length) == der, "skftool's PEM holds other bytes");
    Require(FramedAsPem(Bytes(pem.begin(), pem.end())), "skftool's PEM is not one PEM certificate block");
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
    BIO_free(bio);
}

struct Opened {
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    HCONTAINER container = nullptr;

    Opened() {
        vbus::Reset();
        int id = vbus::PlugKey();
        vbus::KeyOf(id) = fuzzfixture::FixtureKey();
        char name[64];
        std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03u 3689-8762", vbus::BusNumber(id), vbus::Address(id));
        char app[] = "APP", containerName[] = "Container0";
        Require(SKF_ConnectDev(name, &device) == SAR_OK, "cannot connect to the fixture key");
        Require(SKF_OpenApplication(device, app, &application) == SAR_OK, "cannot open the fixture's application");
        Require(SKF_OpenContainer(application, containerName, &container) == SAR_OK, "cannot open Container0");
    }
    ~Opened() {
        SKF_CloseContainer(container);
        SKF_CloseApplication(application);
        SKF_DisConnectDev(device);
    }
};

void CheckExport(HCONTAINER container, BOOL sign, const Bytes& stored) {
    bool framed = Framed(stored);
    ULONG size = 0x5A5A;
    ULONG result = SKF_ExportCertificate(container, sign, nullptr, &size);
    if (!framed) {
        Require(result == SAR_FAIL && size == 0x5A5A, "a badly framed certificate was handed out or the size touched");
        return;
    }
    Require(result == SAR_OK && size == stored.size(), "the size query of a framed certificate failed or is wrong");
    if (stored.size() > 1) {
        Bytes shortBuffer(stored.size() - 1, 0xEE);
        size = static_cast<ULONG>(shortBuffer.size());
        result = SKF_ExportCertificate(container, sign, shortBuffer.data(), &size);
        Require(result == SAR_BUFFER_TOO_SMALL && size == stored.size(), "a short buffer was not refused with the size");
        Require(shortBuffer == Bytes(stored.size() - 1, 0xEE), "a short buffer was written to");
    }
    Bytes exact(stored.size());
    size = static_cast<ULONG>(exact.size());
    result = SKF_ExportCertificate(container, sign, exact.data(), &size);
    Require(result == SAR_OK && size == stored.size() && exact == stored, "the export differs from what was stored");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    BOOL sign = data[0] & 1;
    Bytes certificate(data + 1, data + size);
    Opened key;
    // Bytes of their own, so that a read past the certificate is a heap overflow.
    ULONG result = SKF_ImportCertificate(key.container, sign, certificate.empty() ? nullptr : certificate.data(),
                                         static_cast<ULONG>(certificate.size()));
    if (certificate.empty() || certificate.size() > kLargestCertificate) {
        Require(result == SAR_INVALIDPARAMERR, "a certificate of 0 or more than 2048 bytes was not refused");
        return 0;
    }
    Require(result == SAR_OK, "the import of a certificate failed");
    CheckExport(key.container, sign, certificate);

    // The type comes from the signature certificate when that one is framed, else from
    // the encryption certificate. The fixture holds a signature certificate (a bare
    // SEQUENCE, framed but no certificate) and no encryption certificate.
    const vkey::KeySlot& slot = fuzzfixture::FixtureKey().State().keySlots[0];
    const Bytes& signBytes = sign ? certificate : slot.signCertificate;
    const Bytes& encryptBytes = sign ? slot.encryptCertificate : certificate;
    ULONG type = 0x5A5A;
    result = SKF_GetContainerType(key.container, &type);
    ERR_clear_error();
    if (!Framed(signBytes) && !Framed(encryptBytes)) {
        Require(result != SAR_OK && type == 0, "a type came from no readable certificate");
    } else {
        ULONG expectedType = 0;
        ULONG expected = ExpectedType(Framed(signBytes) ? signBytes : encryptBytes, &expectedType);
        Require(result == expected && type == expectedType, "the container type differs from OpenSSL's reading");
    }

    if (certificate[0] == 0x30) CheckPemWriting(certificate);
    return 0;
}
