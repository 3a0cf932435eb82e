// The HTTP forwarding of request "51" over libcurl, and the settings it shares with the HTTPS
// forwarding of "53" (HttpsForward.h).
//
//     HttpServiceSettings settings = ReadHttpServiceSettings(configurationsIni, drives);
//     HttpForwardControl control{allowIgnore, permitRedirect, {CSessionWait(info), sendKeepAlive}};
//     HttpForwardOutcome outcome;
//     if (ForwardHttpRequest(request, settings, control, outcome) == 0) send(outcome.Response);
//
// What a web server sees: HTTP/1.0, the agent "Vendrel", "Accept: */*", the terminal's header
// lines, no Content-Type unless the terminal sent one, the body in its encoding (HttpText.h),
// Basic authentication when a user is given. Proxies come from the environment (http_proxy,
// https_proxy, no_proxy), as libcurl reads them. Host names are resolved with getaddrinfo
// (libcurl's threaded resolver).
//
// The URL is put together with libcurl's URL API from the server, port and object fields, so
// no field can change the scheme, host or port of another; CR, LF or other control characters
// in the verb, the object or a header line refuse the request. HTTPS verifies the server's
// certificate and host name against the system's trust store (plus HttpsTrustedCAFile); the
// terminal's "ignore certificate errors" counts only where the connection allows it. Redirects
// (301, 302, 303, 307, 308) are followed up to five times; each new location must pass the
// same permission check as the first (HttpGrantCovers on its target), and credentials go only to
// the first origin. A Host header line of the terminal's must name the request's own server and
// port, else the request is refused as the policy refuses it; it is never sent, so every hop
// carries libcurl's Host for the place it goes.
#pragma once

#include "common/PathMapper.h"
#include "engine/services/ForwardWait.h"
#include "engine/services/HttpMemory.h"
#include "engine/session/HttpGrant.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tess
{

// Section [General] of Configurations.ini, read at each request.
struct HttpServiceSettings
{
    // HttpMaxResponseLength: the largest response (headers and body) kept in memory.
    int64_t MaxResponseLength = kDefaultMaxResponseLength;
    // HttpTimeout (seconds, 1..3600): the longest silence of a web server when the terminal
    // gives no time-out ("51" field 10 is 0), and always for "53".
    int32_t TimeoutSeconds = kDefaultTimeoutSeconds;
    // HttpsCertificateFolder: the one folder (with what lies below it) from which "53" may
    // read client certificates; POSIX, links resolved; empty: none may be read.
    std::u16string CertificateFolder;
    // HttpsTrustedCAFile: PEM certificates trusted besides the system's store; POSIX or empty.
    std::u16string TrustedCaFile;
    // HttpExchangeTimeout (seconds, 1..86400): the longest whole exchange of one request, from
    // its connect to the answer's last byte, redirects and waits for memory included.
    int32_t ExchangeSeconds = kDefaultExchangeSeconds;
    // HttpAnswerMemory and HttpTerminalMemory (MiB, positive): what the requests of all terminals,
    // and of one terminal, may hold together (HttpMemory.h).
    int64_t AnswerMemory = kDefaultHttpAnswerMemoryMiB * 1024 * 1024;
    int64_t TerminalMemory = kDefaultHttpTerminalMemoryMiB * 1024 * 1024;

    static constexpr int64_t kDefaultMaxResponseLength = 128LL * 1024 * 1024;
    static constexpr int32_t kDefaultTimeoutSeconds = 120;
    static constexpr int32_t kDefaultExchangeSeconds = 600;
};

HttpServiceSettings ReadHttpServiceSettings(const std::u16string& configurationsIniPath, const PathMapper& drives);

struct HttpForwardRequest
{
    std::u16string Server;
    std::u16string Object;   // path and query, with or without a leading "/"
    int32_t Port = 0;        // 0: 80 or 443
    std::u16string User;
    std::u16string Password; // descrambled
    std::u16string Verb;     // empty: GET
    std::u16string Headers;  // header lines separated by CR LF or LF
    std::u16string Body;
    // The body already in its encoding (EncodeHttpBody), in place of Body: the engine lets the
    // text go before the exchange.
    std::optional<std::string> EncodedBody;
    int32_t EncodingType = 1;
    bool Secure = false;
    int32_t TimeoutMs = 0;   // 0: HttpServiceSettings::TimeoutSeconds
    bool IgnoreCertificateErrors = false;
};

struct HttpForwardControl
{
    // The connection's AllowIgnoreCertificateErrors.
    bool AllowIgnoreCertificateErrors = false;
    // Permission type 16 for a redirect's location.
    std::function<bool(const HttpTarget& target)> PermitRedirect;
    // The session's waits: keep-alives at its pace, the end at engine stop.
    ForwardWaits Waits;
    // Where the answer's bytes (and the encoded body) are counted as they are kept; what is
    // taken for the answer stays taken when it is returned. None: not counted.
    CSharedHold* Memory = nullptr;
};

// The result code for a redirect the security policy refuses, or a Host of another server.
inline constexpr int32_t kHttpRefusedByPolicy = -100000;

struct HttpForwardOutcome
{
    std::string Response;      // as returned to the terminal (after the encoding's conversion)
    std::u16string RawHeaders; // status line and header lines of the last response, CR LF each
    int32_t StatusCode = 200;
    std::u16string StatusText;
    std::u16string ErrorText;     // on failure: the answer's text
    std::u16string RefusedPrefix; // kHttpRefusedByPolicy: the location's request prefix
    std::u16string RefusedLine;   // kHttpRefusedByPolicy for a Host of another server: its line
};

// 0, -1 to -5 or kHttpRefusedByPolicy.
int32_t ForwardHttpRequest(const HttpForwardRequest& request, const HttpServiceSettings& settings,
                           const HttpForwardControl& control, HttpForwardOutcome& outcome);

// The permission detail of "51": the server, then "/" and the object when there is one.
std::u16string HttpRequestPrefix(std::u16string_view server, std::u16string_view object);

// Where "51" goes first, as ForwardHttpRequest puts the URL together; Prefix is HttpRequestPrefix.
HttpTarget HttpRequestTarget(const HttpForwardRequest& request);

} // namespace tess
