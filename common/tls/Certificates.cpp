#include "common/tls/Certificates.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "common/tls/TlsLoader.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

void X509Free::operator()(x509_st* certificate) const { X509_free(certificate); }
void PKeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

namespace
{

constexpr int kSubjectNids[kSubjectFieldCount] = {NID_commonName,       NID_countryName,      NID_localityName,
                                                  NID_stateOrProvinceName, NID_organizationName, NID_organizationalUnitName};
constexpr std::u16string_view kSubjectLabels[kSubjectFieldCount] = {
    u"(CN) Common Name",
    u"(C) Country Name",
    u"(L) Locality Name",
    u"(ST) State Or Province Name",
    u"(O) Organization Name",
    u"(OU) Organizational Unit Name",
};
constexpr int kPkcs12Iterations = 2048;

struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct NameFree
{
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

void Wipe(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

std::string BioBytes(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 && data ? std::string(data, static_cast<size_t>(length)) : std::string();
}

BioPtr ReadOnlyBio(const std::string& bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

X509Ptr CertificateFromPem(const std::string& bytes)
{
    BioPtr bio = ReadOnlyBio(bytes);
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return certificate;
}

PKeyPtr PrivateKeyFromPem(const std::string& bytes, const std::u16string& password)
{
    BioPtr bio = ReadOnlyBio(bytes);
    std::u16string phrase = password;
    PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, TlsKeyPasswordCallback, &phrase) : nullptr);
    std::fill(phrase.begin(), phrase.end(), u'\0');
    ERR_clear_error();
    return key;
}

// Adds the non-empty fields (the common name always) in their order; the first refused field
// or -1.
int AddSubject(X509_NAME* name, const CertificateSubject& subject)
{
    for (int field = 0; field < kSubjectFieldCount; ++field) {
        const std::u16string& text = SubjectField(subject, field);
        if (field != 0 && text.empty())
            continue;
        std::string utf8 = StringToUtf8(text);
        if (X509_NAME_add_entry_by_NID(name, kSubjectNids[field], MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(utf8.data()),
                                       static_cast<int>(utf8.size()), -1, 0) != 1) {
            ERR_clear_error();
            return field;
        }
    }
    return -1;
}

bool AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value)
{
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (!extension)
        return false;
    bool ok = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

// 20 octets from the generator with the top bit clear (159 random bits, positive), never zero.
bool SetRandomSerial(X509* certificate)
{
    unsigned char bytes[20];
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            return false;
        bytes[0] &= 0x7F;
        if (std::any_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b != 0; })) {
            BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
            bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
            BN_free(number);
            return ok;
        }
    }
    return false;
}

GeneratorResult Failure(std::u16string message) { return {false, std::move(message)}; }

} // namespace

std::u16string_view SubjectFieldLabel(int field)
{
    return field >= 0 && field < kSubjectFieldCount ? kSubjectLabels[field] : std::u16string_view();
}

const std::u16string& SubjectField(const CertificateSubject& subject, int field)
{
    switch (field) {
    case 1:
        return subject.CountryName;
    case 2:
        return subject.LocalityName;
    case 3:
        return subject.StateOrProvinceName;
    case 4:
        return subject.OrganizationName;
    case 5:
        return subject.OrganizationalUnitName;
    default:
        return subject.CommonName;
    }
}

std::u16string& SubjectField(CertificateSubject& subject, int field)
{
    return const_cast<std::u16string&>(SubjectField(static_cast<const CertificateSubject&>(subject), field));
}

std::u16string GetNameEntryText(const X509_name_st* name, int nid)
{
    if (!name)
        return {};
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    unsigned char* utf8 = nullptr;
    int length = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (length < 0) {
        ERR_clear_error();
        return {};
    }
    std::u16string text = Utf8ToString(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

CertificateSubject ReadSubject(const x509_st* certificate)
{
    CertificateSubject subject;
    const X509_NAME* name = certificate ? X509_get_subject_name(certificate) : nullptr;
    for (int field = 0; field < kSubjectFieldCount; ++field)
        SubjectField(subject, field) = GetNameEntryText(name, kSubjectNids[field]);
    return subject;
}

int FindRefusedSubjectField(const CertificateSubject& subject)
{
    NamePtr name(X509_NAME_new());
    return name ? AddSubject(name.get(), subject) : 0;
}

std::u16string FingerprintText(const unsigned char* digest, size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    std::u16string text;
    for (size_t i = 0; i < length; ++i) {
        if (i)
            text += u':';
        text += static_cast<char16_t>(kHex[digest[i] >> 4]);
        text += static_cast<char16_t>(kHex[digest[i] & 15]);
    }
    return text;
}

std::u16string ExpirationText(const asn1_string_st* time)
{
    tm parts{};
    if (!time || ASN1_TIME_check(time) != 1 || ASN1_TIME_to_tm(time, &parts) != 1) {
        ERR_clear_error();
        return {};
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d  %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return Widen(text);
}

bool ReadBoundedRegularFile(const std::string& path, std::string& bytes)
{
    bytes.clear();
    // Non-blocking: opening a FIFO must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<unsigned long long>(st.st_size) <= kMaxCertificateFileBytes;
    if (ok) {
        bytes.resize(kMaxCertificateFileBytes + 1);
        size_t done = 0;
        for (;;) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
            if (done > kMaxCertificateFileBytes) {
                ok = false; // grew while read
                break;
            }
        }
        bytes.resize(ok ? done : 0);
    }
    ::close(fd);
    return ok;
}

X509Ptr ReadCertificateFile(const std::string& path)
{
    std::string bytes;
    if (!ReadBoundedRegularFile(path, bytes))
        return nullptr;
    return CertificateFromPem(bytes);
}

CertificateDetails DescribeCertificate(const x509_st* certificate)
{
    CertificateDetails details;
    if (!certificate)
        return details;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) == 1)
        details.CertificateFingerprint = FingerprintText(digest, length);
    if (X509_pubkey_digest(certificate, EVP_sha256(), digest, &length) == 1)
        details.PublicKeyFingerprint = FingerprintText(digest, length);
    details.Expiration = ExpirationText(X509_get0_notAfter(certificate));
    ERR_clear_error();
    return details;
}

PKeyPtr ReadPrivateKeyFile(const std::string& path, const std::u16string& password)
{
    std::string bytes;
    if (!ReadBoundedRegularFile(path, bytes))
        return nullptr;
    PKeyPtr key = PrivateKeyFromPem(bytes, password);
    Wipe(bytes);
    return key;
}

PKeyPtr GenerateRsaKey()
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* exponent = BN_new();
    EVP_PKEY* key = nullptr;
    bool ok = context && exponent && BN_set_word(exponent, RSA_F4) == 1 && EVP_PKEY_keygen_init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(context, 4096) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent) == 1 && EVP_PKEY_keygen(context, &key) == 1;
    BN_free(exponent);
    EVP_PKEY_CTX_free(context);
    ERR_clear_error();
    return PKeyPtr(ok ? key : (EVP_PKEY_free(key), nullptr));
}

X509Ptr MakeCertificate(CertificateKind kind, evp_pkey_st* key, const CertificateSubject& subject, int days,
                        const x509_st* issuer, evp_pkey_st* issuerKey, std::u16string& message)
{
    if (days < 1) {
        message = u"Expiration days must be a positive value!";
        return nullptr;
    }
    if (days > kMaxExpirationDays) {
        message = u"Expiration days can not be more than 36500!";
        return nullptr;
    }
    bool client = kind == CertificateKind::Client;
    if (!key || (client && (!issuer || !issuerKey))) {
        message = u"Error initializing private key!";
        return nullptr;
    }
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
        message = u"Error initializing certificate!";
        return nullptr;
    }
    if (!SetRandomSerial(certificate.get())) {
        // Never a fixed serial: two certificates of one issuer must not share one.
        message = u"Error generating serial number!";
        return nullptr;
    }
    time_t now = std::time(nullptr);
    // Both ends from one clock reading; the library picks GeneralizedTime from 2050 on.
    if (!X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, 0, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), days, 0, &now)) {
        message = u"Error initializing certificate!";
        return nullptr;
    }
    if (X509_set_pubkey(certificate.get(), key) != 1) {
        message = u"Error assigning public key to certificate!";
        return nullptr;
    }
    NamePtr name(X509_NAME_new());
    int refused = name ? AddSubject(name.get(), subject) : 0;
    if (refused >= 0) {
        message = std::u16string(SubjectFieldLabel(refused)) + u" is not valid!";
        return nullptr;
    }
    if (X509_set_subject_name(certificate.get(), name.get()) != 1 ||
        X509_set_issuer_name(certificate.get(), client ? X509_get_subject_name(issuer) : name.get()) != 1) {
        message = u"Error initializing certificate!";
        return nullptr;
    }
    X509V3_CTX context;
    X509V3_set_ctx(&context, client ? const_cast<X509*>(issuer) : certificate.get(), certificate.get(), nullptr,
                   nullptr, 0);
    bool extensions =
        client ? AddExtension(certificate.get(), &context, NID_basic_constraints, "CA:FALSE") &&
                     AddExtension(certificate.get(), &context, NID_key_usage, "digitalSignature,keyEncipherment") &&
                     AddExtension(certificate.get(), &context, NID_ext_key_usage, "clientAuth") &&
                     AddExtension(certificate.get(), &context, NID_authority_key_identifier, "keyid")
               : AddExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExtension(certificate.get(), &context, NID_key_usage,
                                  "digitalSignature,keyEncipherment,keyCertSign") &&
                     AddExtension(certificate.get(), &context, NID_subject_key_identifier, "hash");
    if (!extensions) {
        ERR_clear_error();
        message = u"Error initializing certificate!";
        return nullptr;
    }
    if (X509_sign(certificate.get(), client ? issuerKey : key, EVP_sha256()) <= 0) {
        ERR_clear_error();
        message = u"Error signing certificate!";
        return nullptr;
    }
    return certificate;
}

std::string ServerPemBytes(x509_st* certificate, evp_pkey_st* key, const std::u16string& password,
                           std::u16string& message)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        ERR_clear_error();
        message = u"Error writing certificate to file!";
        return {};
    }
    std::string phrase = StringToUtf8(password);
    bool written = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), phrase.data(),
                                                 static_cast<int>(phrase.size()), nullptr, nullptr) == 1;
    Wipe(phrase);
    ERR_clear_error();
    if (!written) {
        message = u"Error writing private key to file!";
        return {};
    }
    return BioBytes(bio.get());
}

std::string Pkcs12Bytes(x509_st* certificate, evp_pkey_st* key, const std::u16string& password,
                        const std::u16string& friendlyName, std::u16string& message)
{
    const int nid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    std::string phrase = StringToUtf8(password);
    std::string name = StringToUtf8(friendlyName);
    unsigned char keyId[EVP_MAX_MD_SIZE];
    unsigned int keyIdLength = 0;
    STACK_OF(PKCS12_SAFEBAG)* certificateBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    PKCS12* p12 = nullptr;
    std::string bytes;

    bool ok = X509_digest(certificate, EVP_sha1(), keyId, &keyIdLength) == 1;
    PKCS12_SAFEBAG* bag = ok ? PKCS12_add_cert(&certificateBags, certificate) : nullptr;
    ok = bag && PKCS12_add_friendlyname_utf8(bag, name.c_str(), -1) == 1 &&
         PKCS12_add_localkeyid(bag, keyId, static_cast<int>(keyIdLength)) == 1;
    bag = ok ? PKCS12_add_key(&keyBags, key, 0, kPkcs12Iterations, nid, phrase.c_str()) : nullptr;
    ok = bag && PKCS12_add_friendlyname_utf8(bag, name.c_str(), -1) == 1 &&
         PKCS12_add_localkeyid(bag, keyId, static_cast<int>(keyIdLength)) == 1;
    ok = ok && PKCS12_add_safe(&safes, certificateBags, nid, kPkcs12Iterations, phrase.c_str()) == 1 &&
         PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1;
    p12 = ok ? PKCS12_add_safes(safes, 0) : nullptr;
    ok = p12 && PKCS12_set_mac(p12, phrase.c_str(), -1, nullptr, 0, kPkcs12Iterations, EVP_sha1()) == 1;
    if (!ok) {
        message = u"Error initializing PKCS12 structure!";
    } else {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (bio && i2d_PKCS12_bio(bio.get(), p12) == 1)
            bytes = BioBytes(bio.get());
        else
            message = u"Error writing certificate to file!";
    }
    PKCS12_free(p12);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(certificateBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    Wipe(phrase);
    ERR_clear_error();
    return bytes;
}

bool WriteCertificateOutput(const std::string& path, std::string_view bytes, const std::string& groupFolder,
                            std::u16string& message)
{
    if (path.empty()) {
        message = u"Error opening file!";
        return false;
    }
    // The service reads a new file through the group of the folder where the program folder's
    // Connections.ini really lies (in the installed layout, the data folder behind a link).
    std::string group;
    if (!groupFolder.empty()) {
        const std::string connections = FollowFinalLinks(groupFolder + "/Connections.ini");
        group = connections.substr(0, std::max<size_t>(connections.rfind('/'), 1));
    }
    std::u16string error;
    if (!ReplaceFileKeepingAccess(path, bytes, 0640, error, u"certificate file", group)) {
        bool opening = error.rfind(u"Error creating", 0) == 0 || error.rfind(u"Error reading", 0) == 0;
        message = std::u16string(opening ? u"Error opening file!" : u"Error writing certificate to file!") + u"\n" + error;
        return false;
    }
    return true;
}

GeneratorResult CreateServerCertificate(const std::string& path, const CertificateRequest& request,
                                        const std::string& groupFolder)
{
    PKeyPtr key = GenerateRsaKey();
    if (!key)
        return Failure(u"Error initializing generating rsa key!");
    return RenewServerCertificate(path, key.get(), request, groupFolder);
}

GeneratorResult CreateClientCertificate(const std::string& serverPath, const std::u16string& serverPassword,
                                        const std::string& outputPath, const CertificateRequest& request,
                                        const std::string& groupFolder)
{
    std::string server;
    if (!ReadBoundedRegularFile(serverPath, server))
        return Failure(u"Error opening server certificate file for reading the private key!");
    PKeyPtr serverKey = PrivateKeyFromPem(server, serverPassword);
    X509Ptr serverCertificate = CertificateFromPem(server);
    Wipe(server);
    if (!serverKey)
        return Failure(u"Error reading private key from server certificate file!");
    if (!serverCertificate)
        return Failure(u"Error reading certificate server certificate file!");
    if (X509_check_private_key(serverCertificate.get(), serverKey.get()) != 1) {
        // A client certificate signed by another key would never verify.
        ERR_clear_error();
        return Failure(u"Error reading private key from server certificate file!");
    }
    PKeyPtr key = GenerateRsaKey();
    if (!key)
        return Failure(u"Error initializing generating rsa key!");
    std::u16string message;
    X509Ptr certificate = MakeCertificate(CertificateKind::Client, key.get(), request.Subject, request.ExpirationDays,
                                          serverCertificate.get(), serverKey.get(), message);
    if (!certificate)
        return Failure(message);
    std::string bytes = Pkcs12Bytes(certificate.get(), key.get(), request.Password, request.Subject.CommonName, message);
    if (bytes.empty())
        return Failure(message);
    bool written = WriteCertificateOutput(outputPath, bytes, groupFolder, message);
    Wipe(bytes);
    return written ? GeneratorResult{true, u"Certificate generated."} : Failure(message);
}

GeneratorResult RenewServerCertificate(const std::string& path, evp_pkey_st* key, const CertificateRequest& request,
                                       const std::string& groupFolder)
{
    std::u16string message;
    X509Ptr certificate =
        MakeCertificate(CertificateKind::Server, key, request.Subject, request.ExpirationDays, nullptr, nullptr, message);
    if (!certificate)
        return Failure(message);
    std::string bytes = ServerPemBytes(certificate.get(), key, request.Password, message);
    if (bytes.empty())
        return Failure(message);
    bool written = WriteCertificateOutput(path, bytes, groupFolder, message);
    Wipe(bytes);
    return written ? GeneratorResult{true, u"Certificate generated."} : Failure(message);
}

} // namespace tess
