#include "engine/link/TlsTransport.h"

#include "platform/Deadline.h"

#include "common/PathMapper.h"
#include "common/TextHelpers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <mutex>
#include <cstring>
#include <poll.h>
#include <vector>

namespace tess
{

namespace
{

// Waits for the direction the library asked for; false on time-out, error or hang-up alone.
bool WaitSocket(int fd, int sslError, int timeoutMs)
{
    if (fd < 0)
        return false;
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, timeoutMs);
    return r > 0;
}

} // namespace

bool PrepareTlsContext(CConnectionSettings& settings, std::u16string& statusText, const PathMapper& paths,
                       std::u16string_view baseFolder)
{
    ReleaseTlsContext(settings);
    TlsServerSettings tls;
    tls.ServerCertificateFile = settings.ServerCertificateFile;
    tls.ServerCertificatePassword = settings.ServerCertificatePassword;
    tls.RequireClientCertificate = settings.RequireClientCertificate;
    tls.ClientCertificateCAListFile = settings.ClientCertificateCAListFile;
    tls.MinimumTLSVersion = settings.MinimumTLSVersion;
    SSL_CTX* ctx = nullptr;
    TlsLoadStep step = LoadTlsServerContext(tls, paths, baseFolder, &ctx);
    std::fill(tls.ServerCertificatePassword.begin(), tls.ServerCertificatePassword.end(), u'\0');
    switch (step) {
    case TlsLoadStep::Loaded:
        break;
    case TlsLoadStep::Certificate:
        statusText = u"Unable to load TLS certificate!";
        return false;
    case TlsLoadStep::PrivateKey:
        statusText = u"Unable to load TLS private key!";
        return false;
    case TlsLoadStep::VerifyLocations:
        statusText = u"Unable to load client certificate verification locations from CA List!";
        return false;
    case TlsLoadStep::ClientCaList:
        statusText = u"Unable to load client certificate verification CA List!";
        return false;
    case TlsLoadStep::Context:
    default:
        statusText = u"Unable to create SSL context!";
        return false;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    settings.TlsContext = ctx;
    return true;
}

void ReleaseTlsContext(CConnectionSettings& settings)
{
    if (settings.TlsContext) {
        SSL_CTX_free(settings.TlsContext);
        settings.TlsContext = nullptr;
    }
}

int TlsHandshakeTimeoutMs(const CConnectionSettings& settings)
{
    return std::clamp(settings.Timeout, kMinTimeoutSeconds, kMaxTimeoutSeconds) * 1000;
}

std::unique_ptr<ILink> SecureTlsLink(std::unique_ptr<ILink> plain, const CConnectionSettings& settings,
                                     const std::atomic<bool>& stop)
{
    // The library's socket writes do not ask for MSG_NOSIGNAL: a peer gone must not kill us.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    auto* tcpRaw = dynamic_cast<CTcpLink*>(plain.get());
    if (!tcpRaw || !settings.TlsContext)
        return nullptr;
    std::unique_ptr<CTcpLink> tcp(static_cast<CTcpLink*>(plain.release()));
    int fd = tcp->Handle();
    SSL* ssl = SSL_new(settings.TlsContext);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        if (ssl)
            SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(TlsHandshakeTimeoutMs(settings));
    for (;;) {
        ERR_clear_error();
        int r = SSL_accept(ssl);
        if (r == 1)
            break;
        int error = SSL_get_error(ssl, r);
        bool again = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        // Short waits so that a stopping engine is not held by a client that says nothing.
        while (again && !stop.load()) {
            int left = RemainingMs(deadline);
            if (left <= 0) {
                again = false;
                break;
            }
            if (WaitSocket(fd, error, std::min(left, 100)))
                break;
        }
        if (!again || stop.load()) {
            SSL_free(ssl);
            ERR_clear_error();
            return nullptr; // the TCP link closes with `tcp`
        }
    }
    return std::make_unique<CTlsLink>(std::move(tcp), ssl);
}

CTlsLink::CTlsLink(std::unique_ptr<CTcpLink> tcp, ssl_st* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}

CTlsLink::~CTlsLink() { Close(); }

size_t CTlsLink::Receive(void* buffer, size_t size, int timeoutMs)
{
    if (size == 0)
        return 0;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
        int error;
        int fd;
        {
            std::lock_guard<std::mutex> lock(sslLock_);
            if (!ssl_ || shut_.load())
                return 0;
            ERR_clear_error();
            int r = SSL_read(ssl_, buffer, chunk);
            if (r > 0)
                return static_cast<size_t>(r);
            error = SSL_get_error(ssl_, r);
            fd = tcp_->Handle();
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return 0; // closed or failed
        }
        // The lock is not held while waiting, so a sender is never blocked by a silent peer.
        if (shut_.load() || !WaitSocket(fd, error, RemainingMs(deadline)))
            return 0;
    }
}

bool CTlsLink::WriteAll(const char* data, size_t size, int timeoutMs)
{
    const int blockedBound = timeoutMs < 10 ? 10 : timeoutMs;
    size_t done = 0;
    while (done < size) {
        int error;
        int fd;
        {
            std::lock_guard<std::mutex> lock(sslLock_);
            if (!ssl_ || shut_.load())
                return false;
            ERR_clear_error();
            int r = SSL_write(ssl_, data + done, static_cast<int>(std::min<size_t>(size - done, INT_MAX)));
            if (r > 0) {
                done += static_cast<size_t>(r);
                continue;
            }
            error = SSL_get_error(ssl_, r);
            fd = tcp_->Handle();
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return false;
        }
        if (shut_.load() || !WaitSocket(fd, error, blockedBound))
            return false;
    }
    return true;
}

bool CTlsLink::Send(std::span<const ConstBuffer> parts, int timeoutMs)
{
    size_t total = 0;
    for (const ConstBuffer& part : parts)
        total += part.Size;
    if (total <= 16 * 1024) {
        // A small frame leaves as one record rather than one per part.
        std::vector<char> joined;
        joined.reserve(total);
        for (const ConstBuffer& part : parts)
            if (part.Size > 0)
                joined.insert(joined.end(), static_cast<const char*>(part.Data),
                              static_cast<const char*>(part.Data) + part.Size);
        return WriteAll(joined.data(), joined.size(), timeoutMs);
    }
    for (const ConstBuffer& part : parts)
        if (part.Size > 0 && !WriteAll(static_cast<const char*>(part.Data), part.Size, timeoutMs))
            return false;
    return true;
}

void CTlsLink::Shutdown()
{
    shut_.store(true);
    tcp_->Shutdown(); // wakes a waiting poll; the library is not touched from here
}

void CTlsLink::Close()
{
    std::lock_guard<std::mutex> lock(sslLock_);
    if (ssl_) {
        if (!shut_.load()) {
            ERR_clear_error();
            SSL_shutdown(ssl_); // one try: a close-notify when the socket takes it at once
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
    }
    tcp_->Close();
}

bool CTlsLink::IsOpen() const
{
    std::lock_guard<std::mutex> lock(sslLock_);
    return ssl_ && !shut_.load() && tcp_->IsOpen();
}

} // namespace tess
