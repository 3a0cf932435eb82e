// The TLS certificate expiry warning, from certificates whose end dates OpenSSL writes.
#include "engine/session/CertificateExpiry.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

using namespace tess;

namespace
{

std::u16string WarningFor(const char* notAfter, std::u16string_view today)
{
    X509* certificate = X509_new();
    EXPECT_NE(certificate, nullptr);
    EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate), notAfter), 1) << notAfter;
    std::u16string warning = CertificateExpiryWarning(certificate, today);
    X509_free(certificate);
    return warning;
}

} // namespace

TEST(CertificateExpiry, Warnings)
{
    struct Case
    {
        const char* notAfter; // UTC time (YY) or generalised time (YYYY)
        const char16_t* warning;
    };
    const Case cases[] = {
        {"20240610120000Z", u"WARNING: TLS Certificate has expired!"},            // today
        {"240101000000Z", u"WARNING: TLS Certificate has expired!"},             // UTC-time form
        {"20240611000000Z", u"WARNING: TLS Certificate will expire in 1 days!"},
        {"240625235959Z", u"WARNING: TLS Certificate will expire in 15 days!"},
        {"20240626000000Z", u""},                                                  // 16 days
        {"99991231235959Z", u""},                                                  // far beyond 3000
    };
    for (const Case& c : cases)
        EXPECT_EQ(WarningFor(c.notAfter, u"20240610"), c.warning) << c.notAfter;
}

TEST(CertificateExpiry, NothingWithoutCertificate)
{
    EXPECT_EQ(CertificateExpiryWarning(static_cast<const x509_st*>(nullptr), u"20240610"), u"");
    EXPECT_EQ(CertificateExpiryWarning(static_cast<ssl_ctx_st*>(nullptr), u"20240610"), u"");
}
