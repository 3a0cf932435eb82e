// Certificate details and generation for TLS connections: the server certificate file (the
// certificate and its encrypted key in one PEM file), renewal on the same key, and PKCS#12
// client certificates issued by the server certificate. No Qt; the TLS dialog drives it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

struct x509_st;
struct evp_pkey_st;
struct X509_name_st;
struct asn1_string_st;

namespace tess
{

struct X509Free
{
    void operator()(x509_st* certificate) const;
};
struct PKeyFree
{
    void operator()(evp_pkey_st* key) const;
};
using X509Ptr = std::unique_ptr<x509_st, X509Free>;
using PKeyPtr = std::unique_ptr<evp_pkey_st, PKeyFree>;

// The subject fields of a request, in the order they enter a name.
struct CertificateSubject
{
    std::u16string CommonName;
    std::u16string CountryName;
    std::u16string LocalityName;
    std::u16string StateOrProvinceName;
    std::u16string OrganizationName;
    std::u16string OrganizationalUnitName;
};
constexpr int kSubjectFieldCount = 6;
// "(CN) Common Name" ... "(OU) Organizational Unit Name" for field 0..5.
std::u16string_view SubjectFieldLabel(int field);
const std::u16string& SubjectField(const CertificateSubject& subject, int field);
std::u16string& SubjectField(CertificateSubject& subject, int field);

// The text of the first entry with `nid` (UTF-8 from the library); empty when none.
std::u16string GetNameEntryText(const X509_name_st* name, int nid);
CertificateSubject ReadSubject(const x509_st* certificate);
// The first field (0..5) whose value the library refuses (country not 2 printable characters, a
// value over its RFC 5280 length); -1 when all fit. Empty fields other than the common name are
// left out of the name and never refused.
int FindRefusedSubjectField(const CertificateSubject& subject);

constexpr int kMaxExpirationDays = 36500;
constexpr size_t kMaxCertificateFileBytes = 1024 * 1024;

// "ab:cd:..." lower case.
std::u16string FingerprintText(const unsigned char* digest, size_t length);
// "YYYY/MM/DD  HH:MM:SS" of a time as stored (UTC); UTCTime years 50-99 are 19xx. Empty when
// the value is not a time.
std::u16string ExpirationText(const asn1_string_st* time);

// Reads a regular file of at most kMaxCertificateFileBytes without blocking on FIFOs or
// devices. False for anything else.
bool ReadBoundedRegularFile(const std::string& path, std::string& bytes);

struct CertificateDetails
{
    std::u16string CertificateFingerprint; // SHA-256 of the certificate
    std::u16string PublicKeyFingerprint;   // SHA-256 of the public key bits
    std::u16string Expiration;
};
// The first certificate of a PEM file (bounded read); null when there is none.
X509Ptr ReadCertificateFile(const std::string& path);
CertificateDetails DescribeCertificate(const x509_st* certificate);
// The private key of a PEM file under `password` (the bounded pass-phrase callback); null when
// it cannot be read or opened.
PKeyPtr ReadPrivateKeyFile(const std::string& path, const std::u16string& password);

// A new RSA key, 4096 bits, exponent 65537.
PKeyPtr GenerateRsaKey();

enum class CertificateKind
{
    Server, // self-signed authority of its client certificates ("Create", "Renew")
    Client, // a terminal's certificate, issued by the server certificate
};

struct CertificateRequest
{
    CertificateSubject Subject;
    int ExpirationDays = 365;
    std::u16string Password;
};

// A certificate for `key`: version 3, 159-bit random serial, valid from now for `days` x 86400 s,
// the request's subject, SHA-256. Server: issuer = subject, signed by `key`. Client: issued and
// signed by `issuer`/`issuerKey`. Null with the step's message.
X509Ptr MakeCertificate(CertificateKind kind, evp_pkey_st* key, const CertificateSubject& subject, int days,
                        const x509_st* issuer, evp_pkey_st* issuerKey, std::u16string& message);

// The server certificate file: the certificate, then the key as PKCS#8 (PBES2, AES-256-CBC)
// under `password`. Empty with the step's message on failure.
std::string ServerPemBytes(x509_st* certificate, evp_pkey_st* key, const std::u16string& password,
                           std::u16string& message);
// The terminal's PKCS#12: 3DES-SHA1 for key and certificate bags, SHA-1 MAC, 2048 iterations,
// friendly name = `friendlyName`. Empty with the message on failure.
std::string Pkcs12Bytes(x509_st* certificate, evp_pkey_st* key, const std::u16string& password,
                        const std::u16string& friendlyName, std::u16string& message);

// Writes an output through a temporary file beside it (O_EXCL, fsync, rename): 0640 and the
// group of the folder where `groupFolder`'s Connections.ini really lies (after a link) for a new file; a replaced one keeps owner, group and mode within 0640.
// On failure the previous file is untouched and `message` is "Error opening file!" or
// "Error writing certificate to file!" with the reason.
bool WriteCertificateOutput(const std::string& path, std::string_view bytes, const std::string& groupFolder,
                            std::u16string& message);

// The three generators. Each gives "Certificate generated." or the message of the failed step;
// nothing is written unless every step before the write succeeded.
struct GeneratorResult
{
    bool Ok = false;
    std::u16string Message;
};
GeneratorResult CreateServerCertificate(const std::string& path, const CertificateRequest& request,
                                        const std::string& groupFolder);
// `serverPath`/`serverPassword`: the dialog's server certificate file and pass phrase.
GeneratorResult CreateClientCertificate(const std::string& serverPath, const std::u16string& serverPassword,
                                        const std::string& outputPath, const CertificateRequest& request,
                                        const std::string& groupFolder);
// A new self-signed certificate for `key` (read from `path` before the request was made).
GeneratorResult RenewServerCertificate(const std::string& path, evp_pkey_st* key, const CertificateRequest& request,
                                       const std::string& groupFolder);

} // namespace tess
