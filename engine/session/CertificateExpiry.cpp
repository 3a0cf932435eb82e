#include "engine/session/CertificateExpiry.h"

#include "common/TextHelpers.h"

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

namespace tess
{
namespace
{

// Midnight UTC of a YYYYMMDD date as an ASN.1 time; null when the text is not such a date.
ASN1_TIME* DateAtMidnight(const std::string& date)
{
    if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
    ASN1_TIME* t = ASN1_TIME_new();
    if (!t)
        return nullptr;
    const std::string text = date + "000000Z";
    if (ASN1_GENERALIZEDTIME_set_string(t, text.c_str()) != 1 || ASN1_TIME_check(t) != 1) {
        ASN1_TIME_free(t);
        return nullptr;
    }
    return t;
}

} // namespace

std::u16string CertificateExpiryWarning(const x509_st* certificate, std::u16string_view today)
{
    if (!certificate)
        return {};
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    std::tm end{};
    if (!notAfter || ASN1_TIME_to_tm(notAfter, &end) != 1)
        return {};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", end.tm_year + 1900, end.tm_mon + 1, end.tm_mday);
    const std::string endDate(buffer);
    const std::string todayText = ToUtf8(today);
    if (endDate <= todayText)
        return u"WARNING: TLS Certificate has expired!";

    ASN1_TIME* from = DateAtMidnight(todayText);
    ASN1_TIME* to = DateAtMidnight(endDate);
    int days = 0;
    int seconds = 0;
    const bool ok = from && to && ASN1_TIME_diff(&days, &seconds, from, to) == 1;
    ASN1_TIME_free(from);
    ASN1_TIME_free(to);
    if (!ok || days > 15)
        return {};
    return u"WARNING: TLS Certificate will expire in " + IntToString(days) + u" days!";
}

std::u16string CertificateExpiryWarning(ssl_ctx_st* context, std::u16string_view today)
{
    if (!context)
        return {};
    return CertificateExpiryWarning(SSL_CTX_get0_certificate(context), today);
}

} // namespace tess
