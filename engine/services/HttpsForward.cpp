#include "engine/services/HttpsForward.h"

#include "common/FileHelpers.h"

#include "common/TextHelpers.h"
#include "platform/Deadline.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace tess
{
namespace
{

constexpr size_t kMaxCertificateFileSize = 1024 * 1024;
constexpr size_t kReadChunk = 16000;

// The library context for PKCS#12 files that need the legacy provider; made on first use.
class LegacyContext
{
public:
    static OSSL_LIB_CTX* Get()
    {
        static LegacyContext instance;
        return instance.ctx_;
    }
    ~LegacyContext()
    {
        if (legacy_)
            OSSL_PROVIDER_unload(legacy_);
        if (default_)
            OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(ctx_);
    }

private:
    LegacyContext()
    {
        ctx_ = OSSL_LIB_CTX_new();
        if (!ctx_)
            return;
        default_ = OSSL_PROVIDER_load(ctx_, "default");
        legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        if (!default_ || !legacy_) {
            if (legacy_)
                OSSL_PROVIDER_unload(legacy_);
            if (default_)
                OSSL_PROVIDER_unload(default_);
            OSSL_LIB_CTX_free(ctx_);
            ctx_ = nullptr;
            legacy_ = default_ = nullptr;
        }
    }
    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
};

struct Pkcs12Deleter { void operator()(PKCS12* p) const { PKCS12_free(p); } };
struct KeyDeleter { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertDeleter { void operator()(X509* c) const { X509_free(c); } };
struct CtxDeleter { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
struct SslDeleter { void operator()(SSL* s) const { SSL_free(s); } };
struct AddrDeleter { void operator()(addrinfo* a) const { freeaddrinfo(a); } };

class Socket
{
public:
    Socket() = default;
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    void Reset(int fd) { Close(); fd_ = fd; }
    int Release() { const int fd = fd_; fd_ = -1; return fd; }
    int Get() const { return fd_; }
    void Close()
    {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::u16string OpenSslReason()
{
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (error == 0)
        return {};
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return Widen(text);
}

bool ReadWholeFile(const std::string& path, std::string& bytes, std::u16string& reason)
{
    const int fd = OpenRegularFileForReading(path, O_NOFOLLOW);
    if (fd < 0) {
        reason = FromUtf8(std::strerror(errno));
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxCertificateFileSize) {
        reason = u"Not a regular file of at most 1 MiB!";
        ::close(fd);
        return false;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return true;
}

// Waits until the socket is ready for `events`; false at the deadline, at engine stop or when
// the terminal's link is lost.
bool WaitReady(int fd, short events, SteadyClock::time_point deadline, CForwardPacer& pacer, std::u16string& reason)
{
    // Rounded up: a wait that gets nothing ends at the deadline, not just before it.
    const auto left = std::chrono::ceil<CSessionWait::Ms>(deadline - SteadyClock::now());
    if (left <= CSessionWait::Ms::zero()) {
        reason = u"No answer from the server in time!";
        return false;
    }
    int error = 0;
    const SessionWaitEnd end = pacer.Until(
        [&](CSessionWait::Ms slice) {
            pollfd p{fd, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(slice.count()));
            if (r < 0 && errno != EINTR) {
                error = errno;
                return true;
            }
            return r > 0;
        },
        left);
    switch (end) {
    case SessionWaitEnd::Done:
        if (error == 0)
            return true;
        reason = FromUtf8(std::strerror(error));
        return false;
    case SessionWaitEnd::TimedOut:
        reason = u"No answer from the server in time!";
        return false;
    case SessionWaitEnd::Stopped:
        reason = u"The engine is stopping!";
        return false;
    case SessionWaitEnd::LinkLost:
        break;
    }
    reason = u"The terminal's link was lost!";
    return false;
}

// Waits for what a non-blocking TLS call asked for; false on a real error.
bool WaitForTls(SSL* ssl, int fd, int result, SteadyClock::time_point deadline, CForwardPacer& pacer,
                std::u16string& reason)
{
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ)
        return WaitReady(fd, POLLIN, deadline, pacer, reason);
    if (error == SSL_ERROR_WANT_WRITE)
        return WaitReady(fd, POLLOUT, deadline, pacer, reason);
    reason = OpenSslReason();
    if (reason.empty())
        reason = error == SSL_ERROR_SYSCALL ? FromUtf8(std::strerror(errno)) : u"TLS error " + IntToString(error);
    return false;
}

bool IsIpAddress(const std::string& host)
{
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

} // namespace

std::u16string HttpsRequestPrefix(std::u16string_view url)
{
    return ReplaceAll(ReplaceAll(url, u"http://", u""), u"https://", u"");
}

bool SplitHttpsTarget(std::u16string_view url, std::string& host, int32_t& port)
{
    const std::u16string rest = HttpsRequestPrefix(url);
    std::u16string authority = rest.substr(0, rest.find(u'/'));
    std::u16string portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == u'[') {
        const size_t close = authority.find(u']');
        if (close == std::u16string::npos)
            return false;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != u':')
                return false;
            portText = authority.substr(close + 2);
            hasPort = true;
        }
        authority = authority.substr(1, close - 1);
    } else {
        const size_t colon = authority.find(u':');
        if (colon != std::u16string::npos) {
            portText = authority.substr(colon + 1);
            hasPort = true;
            authority.resize(colon);
        }
    }
    port = hasPort ? StringToInt(portText) : 443;
    host = ToUtf8(authority);
    return !host.empty() && port >= 1 && port <= 65535 &&
           host.find_first_of(std::string("\0 \t\r\n", 5)) == std::string::npos;
}

bool HttpsRequestTargets(const HttpsForwardRequest& request, std::vector<HttpTarget>& targets,
                         std::u16string& refusedLine)
{
    targets.clear();
    HttpTarget server;
    server.Scheme = u"https";
    server.Prefix = HttpsRequestPrefix(request.Url);
    server.PathKnown = false;
    std::string host;
    int32_t port = 443;
    if (SplitHttpsTarget(request.Url, host, port))
    {
        in6_addr v6{};
        server.Host = FromUtf8(inet_pton(AF_INET6, host.c_str(), &v6) == 1 ? "[" + host + "]" : host);
        server.Port = port;
    }
    const std::string_view bytes = request.Request;
    std::string_view line;
    auto refuse = [&]
    {
        refusedLine = FromUtf8(line);
        return false;
    };
    auto names = [&](std::string_view authority) { return HostNamesTarget(FromUtf8(authority), server); };
    // Reads the line at `at` (without its CR LF) and moves past it.
    auto next = [&](size_t& at)
    {
        const size_t end = bytes.find('\n', at);
        line = bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? bytes.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return end != std::string_view::npos;
    };
    // Every request the bytes hold, one after the other as a server reads them.
    size_t at = 0;
    while (at < bytes.size())
    {
        if (bytes[at] == '\r' || bytes[at] == '\n')
        {
            ++at; // blank lines before a request line are skipped
            continue;
        }
        HttpTarget target = server;
        std::string_view length;
        bool chunked = false;
        bool ended = false;
        for (size_t index = 0; at < bytes.size(); ++index)
        {
            ended = next(at);
            if (line.empty())
                break;
            std::string_view value;
            if (index > 0)
            {
                const std::u16string name = FromUtf8(line.substr(0, line.find(':')));
                if (IsHostHeaderLine(line, value) && !names(value))
                    return refuse();
                // A blank beside the name of a body's length makes it another header to some
                // servers: they would read the body as a request of its own.
                if ((EqualsNoCase(Trim(name), u"content-length") ||
                     EqualsNoCase(Trim(name), u"transfer-encoding")) &&
                    Trim(name).size() != name.size())
                    return refuse();
                if (EqualsNoCase(Trim(name), u"content-length"))
                {
                    value = line.substr(line.find(':') + 1);
                    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                        value.remove_prefix(1);
                    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                        value.remove_suffix(1);
                    // One length only: two readings of the body could hide a request.
                    if (value.empty() || value.size() > 18 ||
                        value.find_first_not_of("0123456789") != value.npos ||
                        (!length.empty() && length != value))
                        return refuse();
                    length = value;
                }
                else if (EqualsNoCase(Trim(name), u"transfer-encoding"))
                {
                    chunked = true;
                }
                continue;
            }
            // "GET /path HTTP/1.1", "GET https://host/path HTTP/1.1", "CONNECT host:port HTTP/1.1".
            const size_t first = line.find(' ');
            if (first == std::string_view::npos)
                continue;
            std::string_view text = line.substr(first + 1);
            text = text.substr(0, text.find(' '));
            if (text.starts_with('/'))
            {
                target.Path = FromUtf8(text);
                target.PathKnown = true;
            }
            else if (const size_t scheme = text.find("://"); scheme != std::string_view::npos)
            {
                const std::string_view rest = text.substr(scheme + 3);
                const size_t pathStart = rest.find_first_of("/?");
                if (!names(rest.substr(0, pathStart)))
                    return refuse();
                target.Path = pathStart == std::string_view::npos ? u"/" : FromUtf8(rest.substr(pathStart));
                if (!target.Path.starts_with(u'/'))
                    target.Path.insert(0, u"/");
                target.PathKnown = true;
            }
            else if (text != "*" && !names(text))
            {
                return refuse();
            }
        }
        targets.push_back(std::move(target));
        if (!ended)
            break;
        // The body, to find where the next request begins.
        if (chunked)
        {
            if (!length.empty())
                return refuse();
            for (;;)
            {
                if (at >= bytes.size() || !next(at))
                    return true;
                const std::string_view size = line.substr(0, line.find(';'));
                if (size.empty() || size.size() > 15 ||
                    size.find_first_not_of("0123456789abcdefABCDEF") != size.npos)
                    return refuse();
                const uint64_t n = std::stoull(std::string(size), nullptr, 16);
                if (n == 0)
                {
                    while (at < bytes.size() && next(at) && !line.empty())
                    {
                    }
                    break;
                }
                if (n + 2 > bytes.size() - at)
                    return true;
                at += static_cast<size_t>(n) + 2;
            }
        }
        else if (!length.empty())
        {
            const uint64_t n = std::stoull(std::string(length));
            if (n >= bytes.size() - at)
                return true;
            at += static_cast<size_t>(n);
        }
    }
    if (targets.empty())
        targets.push_back(server);
    return true;
}

int32_t ForwardHttpsRequest(const HttpsForwardRequest& request, const HttpServiceSettings& settings,
                            const ForwardWaits& waits, HttpsForwardOutcome& outcome, CSharedHold* memory)
{
    CForwardPacer pacer(waits);
    const auto exchangeEnd = SteadyClock::now() + std::chrono::seconds(settings.ExchangeSeconds);
    HttpCounting counting(memory);
    outcome = HttpsForwardOutcome{};
    ERR_clear_error();
    auto fail = [&](int32_t code, std::u16string text, std::u16string reason = {}) {
        outcome.Response.clear();
        outcome.ErrorText = std::move(text);
        outcome.Reason = std::move(reason);
        return code;
    };
    const std::u16string& name = request.CertificateName;

    // Steps 1 to 3: the client certificate and its key.
    std::string fileBytes;
    std::u16string reason;
    if (request.CertificatePath.empty())
        return fail(-31, u"Error in SSL step 1!\r\nError reading certificate file: " + name,
                    u"The file does not lie in the certificate folder ([General] HttpsCertificateFolder)!");
    if (!ReadWholeFile(ToUtf8(request.CertificatePath), fileBytes, reason))
        return fail(-31, u"Error in SSL step 1!\r\nError reading certificate file: " + name, reason);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(fileBytes.data());
    std::unique_ptr<PKCS12, Pkcs12Deleter> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(fileBytes.size())));
    if (!p12)
        return fail(-32, u"Error in SSL step 2!\r\nError loading certificate file: " + name, OpenSslReason());

    OSSL_LIB_CTX* library = nullptr; // the default context
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    if (PKCS12_parse(p12.get(), request.Password.c_str(), &rawKey, &rawCert, nullptr) != 1) {
        const unsigned long error = ERR_peek_last_error();
        ERR_clear_error();
        // An algorithm only the legacy provider has (RC2, say): parse again in its context.
        if (ERR_GET_REASON(error) == ERR_R_UNSUPPORTED && LegacyContext::Get() != nullptr) {
            library = LegacyContext::Get();
            OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(library);
            const int parsed = PKCS12_parse(p12.get(), request.Password.c_str(), &rawKey, &rawCert, nullptr);
            OSSL_LIB_CTX_set0_default(previous);
            if (parsed != 1)
                return fail(-33, u"Error in SSL step 3!\r\nError parsing certificate file: " + name, OpenSslReason());
        } else {
            return fail(-33, u"Error in SSL step 3!\r\nError parsing certificate file: " + name,
                        Widen(ERR_reason_error_string(error) ? ERR_reason_error_string(error) : ""));
        }
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(rawKey);
    std::unique_ptr<X509, CertDeleter> cert(rawCert);
    p12.reset();
    if (!key || !cert)
        return fail(-33, u"Error in SSL step 3!\r\nError parsing certificate file: " + name,
                    u"The file holds no certificate with its key!");

    if (OPENSSL_init_ssl(0, nullptr) != 1)
        return fail(-34, u"Error in SSL step 4!\r\nError initializing library.", OpenSslReason());
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new_ex(library, nullptr, TLS_client_method()));
    if (!ctx)
        return fail(-35, u"Error in SSL step 5!\r\nError creating context.", OpenSslReason());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1 ||
        (!settings.TrustedCaFile.empty() &&
         SSL_CTX_load_verify_locations(ctx.get(), ToUtf8(settings.TrustedCaFile).c_str(), nullptr) != 1))
        return fail(-35, u"Error in SSL step 5!\r\nError creating context.", OpenSslReason());
    // Servers that close without a TLS close alert are common; their response ends there.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1)
        return fail(-36, u"Error in SSL step 6!\r\nError adding certificate to context.", OpenSslReason());
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        return fail(-37, u"Error in SSL step 6!\r\nError adding certificate key to context.", OpenSslReason());

    // Steps 7 to 9: the server's address and the TCP connection.
    std::string host;
    int32_t port = 443;
    if (!SplitHttpsTarget(request.Url, host, port))
        return fail(-38, u"Error in SSL step 6!\r\nError finding server by address.", u"Invalid server address!");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* rawList = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &rawList);
    std::unique_ptr<addrinfo, AddrDeleter> addresses(rawList);
    if (resolved == EAI_NODATA || (resolved == 0 && rawList == nullptr))
        return fail(-43, u"Error in SSL step 11!\r\nError finding server by address.", Widen(gai_strerror(resolved)));
    if (resolved != 0)
        return fail(-38, u"Error in SSL step 6!\r\nError finding server by address.", Widen(gai_strerror(resolved)));

    const auto deadline = [&] {
        return std::min(SteadyClock::now() + std::chrono::seconds(settings.TimeoutSeconds), exchangeEnd);
    };
    // A wait that ended with the whole exchange says so.
    const auto late = [&](std::u16string why) {
        return SteadyClock::now() >= exchangeEnd ? HttpExchangeOverText(settings.ExchangeSeconds) : std::move(why);
    };
    Socket socket;
    std::u16string connectReason = u"No address to connect to!";
    for (addrinfo* a = rawList; a != nullptr && socket.Get() < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            connectReason = FromUtf8(std::strerror(errno));
            continue;
        }
        Socket attempt;
        attempt.Reset(fd);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                connectReason = FromUtf8(std::strerror(errno));
                continue;
            }
            if (!WaitReady(fd, POLLOUT, deadline(), pacer, connectReason))
                continue;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                connectReason = FromUtf8(std::strerror(error != 0 ? error : errno));
                continue;
            }
        }
        socket.Reset(attempt.Release());
    }
    if (socket.Get() < 0)
        return fail(-39, u"Error in SSL step 7!\r\nError connecting to server.", late(connectReason));

    // Steps 10 and 11: the TLS connection, verified.
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.Get()) != 1)
        return fail(-40, u"Error in SSL step 8!\r\nError creating ssl socket.", OpenSslReason());
    SSL_set_mode(ssl.get(), SSL_MODE_AUTO_RETRY);
    bool named = true;
    if (IsIpAddress(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
    } else {
        named = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1;
    }
    if (!named)
        return fail(-40, u"Error in SSL step 8!\r\nError creating ssl socket.", OpenSslReason());
    const auto handshakeDeadline = deadline();
    for (;;) {
        const int r = SSL_connect(ssl.get());
        if (r == 1)
            break;
        std::u16string why;
        if (!WaitForTls(ssl.get(), socket.Get(), r, handshakeDeadline, pacer, why)) {
            const long verify = SSL_get_verify_result(ssl.get());
            if (verify != X509_V_OK)
                why = Widen(X509_verify_cert_error_string(verify));
            return fail(-41, u"Error in SSL step 9!\r\nError connecting ssl socket.", late(why));
        }
    }

    // Step 12: the request as the terminal wrote it.
    size_t written = 0;
    auto writeDeadline = deadline();
    while (written < request.Request.size()) {
        size_t n = 0;
        const int r = SSL_write_ex(ssl.get(), request.Request.data() + written, request.Request.size() - written, &n);
        if (r == 1) {
            written += n;
            writeDeadline = deadline();
            continue;
        }
        std::u16string why;
        if (!WaitForTls(ssl.get(), socket.Get(), r, writeDeadline, pacer, why))
            return fail(-42, u"Error in SSL step 10!\r\nError sending request to server.", late(why));
    }

    // Step 13: everything up to the server's close, within the bound and the time-out.
    std::string response;
    std::string chunk(kReadChunk, '\0');
    auto readDeadline = deadline();
    for (;;) {
        size_t n = 0;
        const int r = SSL_read_ex(ssl.get(), chunk.data(), chunk.size(), &n);
        if (r == 1) {
            const int64_t size = static_cast<int64_t>(response.size() + n);
            if (size > settings.MaxResponseLength)
                return fail(-44, u"Error in SSL step 12!\r\nResponse too large.",
                            u"The response is larger than " + FromUtf8(std::to_string(settings.MaxResponseLength)) +
                                u" bytes!");
            // A server that keeps sending a little at a time ends here.
            if (SteadyClock::now() >= exchangeEnd)
                return fail(-44, u"Error in SSL step 12!\r\nError reading response from server.",
                            HttpExchangeOverText(settings.ExchangeSeconds));
            if (memory && size > counting.Bytes) {
                // Counted a step ahead, before the bytes are kept.
                int64_t step = std::min(std::max(size - counting.Bytes, kHttpMemoryStep),
                                        settings.MaxResponseLength - counting.Bytes);
                HttpHoldEnd end = TakeHttpMemory(*memory, step, pacer, waits.Waits, exchangeEnd);
                if (end == HttpHoldEnd::BeyondShare && step > size - counting.Bytes)
                    end = TakeHttpMemory(*memory, step = size - counting.Bytes, pacer, waits.Waits, exchangeEnd);
                if (end != HttpHoldEnd::Taken)
                    return fail(-44, u"Error in SSL step 12!\r\nError reading response from server.",
                                end == HttpHoldEnd::OutOfTime ? HttpExchangeOverText(settings.ExchangeSeconds)
                                                              : HttpHoldText(end, step, waits.Waits));
                counting.Bytes += step;
            }
            response.append(chunk.data(), n);
            readDeadline = deadline();
            continue;
        }
        const int error = SSL_get_error(ssl.get(), r);
        if (error == SSL_ERROR_ZERO_RETURN)
            break; // the server closed the connection
        std::u16string why;
        if (!WaitForTls(ssl.get(), socket.Get(), r, readDeadline, pacer, why))
            return fail(-44, u"Error in SSL step 12!\r\nError reading response from server.", late(why));
    }

    // Step 15: a polite end; the server has closed already.
    SSL_shutdown(ssl.get());
    outcome.Response = std::move(response);
    counting.Kept = static_cast<int64_t>(outcome.Response.size());
    return 0;
}

} // namespace tess
