// The one loader of a TLS connection's server context: the engine's listener and the operator's
// TLS dialog (its check on Save) run the same steps, so the dialog accepts exactly what the
// engine loads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace tess
{

class PathMapper;

// The TLS keys of a connection as the engine reads them (the pass phrase descrambled).
struct TlsServerSettings
{
    std::u16string ServerCertificateFile;
    std::u16string ServerCertificatePassword;
    bool RequireClientCertificate = false;
    std::u16string ClientCertificateCAListFile;
    std::u16string MinimumTLSVersion;
};

// The library hands the callback 1024 bytes: the pass phrase and its NUL must fit.
constexpr size_t kMaxPassPhraseBytes = 1023;

// True when the UTF-8 form of `phrase` fits the pass-phrase callback.
bool PassPhraseFits(std::u16string_view phrase);

// The pass-phrase callback: copies the password (UTF-8, NUL-terminated) when it fits the
// library's buffer and returns its length; -1 when it does not fit, so a cut pass phrase is
// never tried. userData points to the std::u16string pass phrase.
extern "C" int TlsKeyPasswordCallback(char* buffer, int size, int rwflag, void* userData);

// Minimum protocol version for a MinimumTLSVersion text: "1.0", "1.1", "1.2", "1.3"; anything
// else (empty included) is TLS 1.2.
int TlsMinimumVersion(std::u16string_view text);

// A certificate or CA list path as the engine opens it (UTF-8 POSIX path): drive letters through
// [Drives], a leading separator from the root, relative names below `baseFolder`. False for an
// empty or refused path.
bool MapTlsFile(const PathMapper& paths, std::u16string_view baseFolder, std::u16string_view name, std::string& out);

// The step at which loading stopped.
enum class TlsLoadStep
{
    Loaded,
    Context,         // SSL_CTX_new or the protocol bound failed
    Certificate,     // no certificate in the server certificate file
    PrivateKey,      // no key, a wrong pass phrase or a key of another certificate
    VerifyLocations, // the CA list does not load as verification locations
    ClientCaList,    // the CA list gives no list of client authorities
};

// Builds a server context: certificate, then the key through TlsKeyPasswordCallback (checked
// against the certificate), peer verification and the CA list when client certificates are
// required, the minimum version ("1.0"/"1.1" at security level 0). On Loaded the caller owns
// *context (when `context` is not null; otherwise it is freed). Nothing is left on the library's
// error queue.
// `reason` (when not null) gets why a step failed: the library's reason ("bad decrypt", "no start
// line", "No such file or directory") or that the name gives no path.
TlsLoadStep LoadTlsServerContext(const TlsServerSettings& settings, const PathMapper& paths,
                                 std::u16string_view baseFolder, ssl_ctx_st** context, std::string* reason = nullptr);

} // namespace tess
