// The HTTPS forwarding of request "53": our own TLS client over OpenSSL 3 that presents the
// client certificate of a PKCS#12 file, writes the terminal's request bytes unchanged and reads
// everything the server sends until it closes the connection.
//
// The server's certificate and host name are verified (system trust store plus
// [General] HttpsTrustedCAFile) and the name is sent (SNI). A PKCS#12 file made with old
// algorithms (RC2, as `openssl pkcs12 -legacy` writes) is read in a library context of its
// own that holds OpenSSL's legacy provider; the process's default context never loads it.
// Host names are resolved with getaddrinfo; every wait is bounded by HttpTimeout, sends
// keep-alives at the session's pace and ends when the engine stops (ForwardWait.h), and the whole
// exchange by HttpExchangeTimeout. The response is bounded by HttpMaxResponseLength; a connection
// that fails or falls silent before the server closes it is an error, never a short "OK".
#pragma once

#include "engine/services/HttpForward.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

struct HttpsForwardRequest
{
    std::u16string Url;             // field 0 of "53"
    std::u16string CertificateName; // field 1 as the terminal wrote it (for the answer's texts)
    // The file to read: a POSIX path that the caller checked lies in the certificate folder
    // (links resolved). Empty: refused, answered like a file that cannot be read.
    std::u16string CertificatePath;
    std::string Password; // field 2, one byte per character
    std::string Request;  // the "54" payload
};

struct HttpsForwardOutcome
{
    std::string Response;
    std::u16string ErrorText; // the answer's text on failure
    std::u16string Reason;    // what went wrong underneath, for the log (never a secret)
};

// 0 or -31 to -44 (-44: "Error in SSL step 12!", the response could not be read whole).
// `memory`: where the response's bytes are counted as they arrive (HttpMemory.h); what is
// taken for the response stays taken when it is returned. None: not counted.
int32_t ForwardHttpsRequest(const HttpsForwardRequest& request, const HttpServiceSettings& settings,
                            const ForwardWaits& waits, HttpsForwardOutcome& outcome, CSharedHold* memory = nullptr);

// The permission detail of "53": the URL with every "http://" and "https://" removed (exact case).
std::u16string HttpsRequestPrefix(std::u16string_view url);

// Host and port of the URL: the scheme texts removed, the text before the first "/", a port
// after ":" (443 without one). "[v6]:port" is understood. False when the port is not 1..65535
// or the host is empty.
bool SplitHttpsTarget(std::u16string_view url, std::string& host, int32_t& port);

// Where "53" goes: the URL's host and port over https with the path of each request the "54"
// bytes hold, one after the other as a server reads them (a body by its Content-Length or its
// chunks); a path is not known where a request line has none. False, with that line in
// `refusedLine`, when a Host header or the authority in a request line names another server
// than the URL's, or a body's length can be read two ways (two lengths, a length and chunks).
bool HttpsRequestTargets(const HttpsForwardRequest& request, std::vector<HttpTarget>& targets,
                         std::u16string& refusedLine);

} // namespace tess
