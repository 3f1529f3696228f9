// Certificates of a container: written to the key in chunks as they are given,
// read back in chunks and handed out only when they are framed as one DER
// structure or one PEM certificate block; and the container type, taken from a
// stored certificate's public key.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "TolvexSKF.h"
#include "channel/frame.h"
#include "skf/core/boundary.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"
#include "skf/core/openssl_errors.h"
#include "skf/core/size_protocol.h"
#include "skf/core/status.h"
#include "skf/storage/containers.h"

using namespace tolvex::skf;

namespace {

constexpr uint8_t kOpWriteCertificateChunk = 198;
constexpr uint8_t kOpReadCertificateChunk = 199;
constexpr ULONG kMaxCertificateSize = 2048;
constexpr size_t kWriteHeaderSize = 8;  // opcode, slot, kind, total size, offset, chunk length
// A chunk of 248 bytes fills the largest request of the libusb back-end (256 bytes
// after the leading byte). The IOKit back-end takes one byte less, so there a
// chunk carries 247 bytes; the key takes any chunk length from 1 to 248.
constexpr size_t kWriteChunk = std::min<size_t>(248, tolvex::channel::kMaxRequestLength - kWriteHeaderSize);
constexpr size_t kReadChunk = 128;
constexpr int kReadHeaderSize = 4;  // status and the stored total size

constexpr ULONG kContainerTypeRsa = 1;
constexpr ULONG kContainerTypeEcc = 2;

constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerLongForm = 0x80;
constexpr size_t kDerMaxLengthBytes = 8;
constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kPemEnd[] = "-----END CERTIFICATE-----";

// The kind byte the key knows: 1 for the signature certificate, 0 for the encryption one.
uint8_t CertificateKind(BOOL signFlag) { return signFlag ? 1 : 0; }

// One chunk read; length 0 asks for the stored size only.
ULONG ReadCertificateChunk(ContainerContext* container, uint8_t kind, uint16_t offset, uint8_t length,
                           uint8_t* response, uint16_t* storedSize) {
    CommandFrame frame(kOpReadCertificateChunk);
    frame.Byte(container->slot).Byte(kind).Le16(offset).Byte(length);
    ULONG result = Transfer(DeviceOf(container), frame, response, length + kReadHeaderSize);
    if (result == SAR_OK) *storedSize = Le16At(response + 2);
    return result;
}

// Header and content length of a DER SEQUENCE must cover the bytes exactly.
bool IsOneDerStructure(const std::vector<uint8_t>& data) {
    size_t size = data.size();
    if (size < 2) return false;
    uint8_t lengthByte = data[1];
    size_t header = 2;
    uint64_t content = lengthByte;
    if (lengthByte >= kDerLongForm) {
        size_t lengthBytes = lengthByte - kDerLongForm;
        if (lengthBytes == 0 || lengthBytes > kDerMaxLengthBytes) return false;
        header += lengthBytes;
        if (size < header) return false;
        content = 0;
        for (size_t i = 2; i < header; ++i) content = content << 8 | data[i];
    }
    if (content > size - header) return false;
    return header + content == size;
}

// A PEM certificate block from the first byte to its END line, followed by at most
// one line break (CR, LF or CR LF).
bool IsOnePemBlock(const std::vector<uint8_t>& data) {
    constexpr size_t kBeginLength = sizeof kPemBegin - 1;
    constexpr size_t kEndLength = sizeof kPemEnd - 1;
    size_t size = data.size();
    if (size < kBeginLength || std::memcmp(data.data(), kPemBegin, kBeginLength) != 0) return false;
    auto end = std::search(data.begin(), data.end(), kPemEnd, kPemEnd + kEndLength);
    if (end == data.end()) return false;
    size_t position = static_cast<size_t>(end - data.begin()) + kEndLength;
    if (position < size && data[position] == '\r') ++position;
    if (position < size && data[position] == '\n') ++position;
    return position == size;
}

bool IsOneCertificate(const std::vector<uint8_t>& data) {
    if (!data.empty() && data[0] == kDerSequence) return IsOneDerStructure(data);
    return IsOnePemBlock(data);
}

// The stored certificate of one kind, whole, checked for its framing. On every
// failure the output is left empty.
ULONG ReadCertificate(ContainerContext* container, BOOL signFlag, std::vector<uint8_t>& certificate) {
    certificate.clear();
    uint8_t kind = CertificateKind(signFlag);
    uint8_t response[kReadChunk + kReadHeaderSize];
    uint16_t total = 0;
    if (ULONG result = ReadCertificateChunk(container, kind, 0, 0, response, &total); result != SAR_OK) return result;
    if (total == 0 || total > kMaxCertificateSize) return SAR_FAIL;
    certificate.reserve(total);
    for (size_t offset = 0; offset < total;) {
        uint8_t chunk = static_cast<uint8_t>(std::min(total - offset, kReadChunk));
        uint16_t stored = 0;
        ULONG result = ReadCertificateChunk(container, kind, static_cast<uint16_t>(offset), chunk, response, &stored);
        if (result == SAR_OK && stored != total) result = SAR_FAIL;  // changed under us
        if (result != SAR_OK) {
            certificate.clear();
            return result;
        }
        certificate.insert(certificate.end(), response + kReadHeaderSize, response + kReadHeaderSize + chunk);
        offset += chunk;
    }
    if (IsOneCertificate(certificate)) return SAR_OK;
    certificate.clear();
    return SAR_FAIL;
}

// A certificate object from DER or PEM bytes; null when OpenSSL cannot read it.
X509* ParseCertificate(const std::vector<uint8_t>& data) {
    if (data[0] == kDerSequence) {
        const unsigned char* cursor = data.data();
        return d2i_X509(nullptr, &cursor, static_cast<long>(data.size()));
    }
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (!bio) return nullptr;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

// RSA keys make an RSA container; EC and SM2 keys an ECC one. OpenSSL 3 hands out
// the key of an SM2 certificate as a provider key whose base id is 0, so SM2 is
// also recognised by name.
ULONG ContainerTypeOf(EVP_PKEY* key, ULONG* type) {
    int id = EVP_PKEY_base_id(key);
    if (id == EVP_PKEY_RSA) {
        *type = kContainerTypeRsa;
    } else if (id == EVP_PKEY_EC || id == EVP_PKEY_SM2 || EVP_PKEY_is_a(key, "SM2")) {
        *type = kContainerTypeEcc;
    } else {
        return SAR_NOTSUPPORTYETERR;
    }
    return SAR_OK;
}

}  // namespace

extern "C" {

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!pbCert || ulCertLen == 0 || ulCertLen > kMaxCertificateSize) return SAR_INVALIDPARAMERR;
        uint8_t kind = CertificateKind(bSignFlag);
        for (size_t offset = 0; offset < ulCertLen;) {
            size_t chunk = std::min<size_t>(ulCertLen - offset, kWriteChunk);
            CommandFrame frame(kOpWriteCertificateChunk);
            frame.Byte(container->slot).Byte(kind).Le16(static_cast<uint16_t>(ulCertLen));
            frame.Le16(static_cast<uint16_t>(offset)).Byte(static_cast<uint8_t>(chunk)).Bytes(pbCert + offset, chunk);
            uint8_t response[2];
            if (ULONG result = Transfer(DeviceOf(container), frame, response, sizeof response); result != SAR_OK)
                return result;
            offset += chunk;
        }
        return SAR_OK;
    });
}

// The certificate is read in full on every call, a size query included.
ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!pulCertLen) return SAR_INVALIDPARAMERR;
        return NoThrow([&]() -> ULONG {
            std::vector<uint8_t> certificate;
            if (ULONG result = ReadCertificate(container, bSignFlag, certificate); result != SAR_OK) return result;
            return HandOut(certificate.data(), static_cast<ULONG>(certificate.size()), pbCert, pulCertLen);
        });
    });
}

// The type comes from a certificate alone: the signature certificate, else the
// encryption certificate. A container with keys but no certificate has no type.
ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!pulContainerType) return SAR_INVALIDPARAMERR;
        *pulContainerType = 0;
        return NoThrow([&]() -> ULONG {
            std::vector<uint8_t> certificate;
            if (ReadCertificate(container, TRUE, certificate) != SAR_OK)
                if (ULONG result = ReadCertificate(container, FALSE, certificate); result != SAR_OK) return result;
            OpensslErrorScope errors;  // a certificate that does not parse leaves no trace
            X509* parsed = ParseCertificate(certificate);
            if (!parsed) return SAR_FAIL;
            EVP_PKEY* key = X509_get_pubkey(parsed);
            X509_free(parsed);
            if (!key) return SAR_FAIL;
            ULONG result = ContainerTypeOf(key, pulContainerType);
            EVP_PKEY_free(key);
            return result;
        });
    });
}

// Importing certificate files is not supported; only the arguments are judged,
// and nothing is read through the pointer.
ULONG TolvexSKF_ImportCertificateFile(HAPPLICATION hApplication, BYTE bContainerIndex,
                                      const void* pCertificateFile) noexcept {
    return Boundary([&]() -> ULONG {
        if (!AsContext<ApplicationContext>(hApplication)) return SAR_INVALIDHANDLEERR;
        if (pCertificateFile && bContainerIndex < kKeySlots) return SAR_NOTSUPPORTYETERR;
        return SAR_INVALIDPARAMERR;
    });
}

}  // extern "C"
