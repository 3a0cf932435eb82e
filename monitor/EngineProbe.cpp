#include "monitor/EngineProbe.h"

#include "monitor/ProtocolClient.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tess
{

namespace
{

const std::string kHello = "HELLO";

// OpenSSL writes to the socket with write(): a peer that is already gone would raise SIGPIPE and
// end the whole process. The thread blocks it while it talks TLS and drops one that came meanwhile.
class CBlockSigpipe
{
  public:
    CBlockSigpipe()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~CBlockSigpipe()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!m_wasPending && sigismember(&pending, SIGPIPE) == 1)
        {
            timespec none{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &none) < 0 && errno == EINTR)
            {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    CBlockSigpipe(const CBlockSigpipe&) = delete;
    CBlockSigpipe& operator=(const CBlockSigpipe&) = delete;

  private:
    sigset_t m_pipe;
    sigset_t m_old;
    bool m_wasPending = false;
};

// What the engine showed of itself during the handshake.
struct TlsPeerSigns
{
    bool CertificateSeen = false;
    bool CertificateRequested = false;
};

int ClientCertificateCallback(SSL* ssl, X509**, EVP_PKEY**)
{
    // The monitor has no client certificate: note the request and send none.
    static_cast<TlsPeerSigns*>(SSL_get_app_data(ssl))->CertificateRequested = true;
    return 0;
}

int CertificateVerifyCallback(X509_STORE_CTX* store, void* argument)
{
    // A liveness probe to our own host sends no secret: any certificate the engine shows will do.
    if (X509_STORE_CTX_get0_cert(store) != nullptr)
        static_cast<TlsPeerSigns*>(argument)->CertificateSeen = true;
    return 1;
}

class CTlsStream : public CProbeStream
{
  public:
    CTlsStream(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}

    // Runs one TLS call until it is done, waiting for the socket as the library asks.
    template <typename Call> long Drive(Call call, const ProbeDeadline& deadline)
    {
        for (;;)
        {
            ERR_clear_error();
            int r = call();
            if (r > 0)
                return r;
            int error = SSL_get_error(m_ssl, r);
            if (error == SSL_ERROR_ZERO_RETURN)
                return 0;
            short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (events == 0 || !WaitForSocket(m_fd, events, deadline))
                return -1;
        }
    }

    long ReadSome(char* buffer, size_t size, const ProbeDeadline& deadline) override
    {
        int n = static_cast<int>(std::min<size_t>(size, 1 << 20));
        return Drive([&] { return SSL_read(m_ssl, buffer, n); }, deadline);
    }

    bool WriteAll(std::string_view bytes, const ProbeDeadline& deadline) override
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            int n = static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20));
            long r = Drive([&] { return SSL_write(m_ssl, bytes.data() + done, n); }, deadline);
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }

  private:
    int m_fd;
    SSL* m_ssl;
};

bool AskHello(CProbeStream& stream, const ProbeDeadline& deadline, std::u16string& error)
{
    if (!SendFrame(stream, "30", kHello, deadline))
    {
        error = kErrorSending;
        return false;
    }
    std::string code;
    char payload[kProbePayloadCapacity];
    int32_t length = 0;
    if (!ReceiveFrame(stream, deadline, code, payload, sizeof payload, length))
    {
        error = kErrorReceiving;
        return false;
    }
    return true;
}

ProbeResult ProbeTls(int fd, const ProbeDeadline& deadline)
{
    CBlockSigpipe blockSigpipe;
    ProbeResult result;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = context != nullptr ? SSL_new(context) : nullptr;
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)
    {
        SSL_free(ssl);
        SSL_CTX_free(context);
        result.Error = kErrorTlsHandshake;
        return result;
    }
    TlsPeerSigns signs;
    SSL_CTX_set_cert_verify_callback(context, CertificateVerifyCallback, &signs);
    SSL_CTX_set_client_cert_cb(context, ClientCertificateCallback);
    SSL_set_app_data(ssl, &signs);
    SSL_set_connect_state(ssl);

    CTlsStream stream(fd, ssl);
    const bool connected = stream.Drive([&] { return SSL_connect(ssl); }, deadline) == 1;
    if (connected)
        result.Alive = AskHello(stream, deadline, result.Error);
    else
        result.Error = kErrorTlsHandshake;
    // An engine that asks for a client certificate ends the session when none comes: its own
    // part of the handshake, its certificate and its request, is its answer.
    if (!result.Alive && !deadline.Stopped() && signs.CertificateSeen && signs.CertificateRequested)
    {
        result.Alive = true;
        result.Error.clear();
    }
    if (connected)
    {
        ERR_clear_error();
        SSL_shutdown(ssl); // one try, never waited for
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    ERR_clear_error();
    return result;
}

} // namespace

ProbeResult ProbeEngine(const ProbeSettings& settings, const std::atomic<bool>* stop)
{
    const int seconds = std::clamp(settings.TimeoutSeconds, kMinProbeSeconds, kMaxProbeSeconds);
    ProbeDeadline deadline{SteadyClock::now() + std::chrono::seconds(seconds), stop};
    ProbeResult result;
    int fd = -1;
    result.Error = ConnectToHost(settings.Host, settings.Port, fd, deadline);
    if (!result.Error.empty())
        return result;
    if (settings.Tls)
        result = ProbeTls(fd, deadline);
    else
    {
        CSocketStream stream(fd);
        result.Alive = AskHello(stream, deadline, result.Error);
    }
    ::shutdown(fd, SHUT_WR);
    ::shutdown(fd, SHUT_RD);
    ::close(fd);
    if (deadline.Stopped() && !result.Alive)
        result.Error.clear();
    return result;
}

} // namespace tess
