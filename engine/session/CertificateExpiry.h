// The expiry warning of a connection's TLS certificate, worked out with OpenSSL's own time
// functions so that any end date (up to 9999) is handled.
#pragma once

#include <string>
#include <string_view>

struct x509_st;
struct ssl_ctx_st;

namespace tess
{

// "WARNING: TLS Certificate has expired!" when the end date (YYYYMMDD of notAfter) is not after
// `today` (YYYYMMDD); "WARNING: TLS Certificate will expire in N days!" for 1 to 15 days; empty
// otherwise, and when the certificate or its date cannot be read.
std::u16string CertificateExpiryWarning(const x509_st* certificate, std::u16string_view today);
// The same for the certificate of a TLS context (empty without one).
std::u16string CertificateExpiryWarning(ssl_ctx_st* context, std::u16string_view today);

} // namespace tess
