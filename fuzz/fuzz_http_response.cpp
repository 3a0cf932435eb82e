// The HTTP response reader of "51": a web server on loopback (a thread of this process) answers
// every request with the input's bytes and closes; the forwarding reads it through libcurl with
// the response bound, redirects (allowed only back to loopback) and the body conversion the
// first byte picks. The result is one of the documented codes, never above the bound, and a
// failure carries a text. The UTF-7 reader gives back what the UTF-7 writer wrote, and reads the
// same up to a NUL whether it is told the length or not.
#include "engine/link/SessionInfo.h"
#include "engine/services/HttpForward.h"
#include "engine/services/HttpText.h"
#include "fuzz/FuzzSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

using namespace tess;

namespace
{

constexpr int64_t kLimit = 16 * 1024;

class LoopbackServer
{
  public:
    LoopbackServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            fuzz::Fail("cannot open the loopback server");
        }
        m_port = ntohs(address.sin_port);
        std::thread([this] { Serve(); }).detach();
    }

    int Port() const { return m_port; }

    void SetResponse(std::string bytes)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_response = std::move(bytes);
    }

  private:
    void Serve()
    {
        for (;;)
        {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
            {
                continue;
            }
            // The request first (closing on unread bytes would reset the connection).
            std::string request;
            char buffer[4096];
            pollfd p{fd, POLLIN, 0};
            while (request.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 2000) == 1)
            {
                ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                {
                    break;
                }
                request.append(buffer, static_cast<size_t>(n));
            }
            std::string response;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                response = m_response;
            }
            size_t sent = 0;
            while (sent < response.size())
            {
                ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                {
                    break;
                }
                sent += static_cast<size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            while (::poll(&p, 1, 200) == 1 && ::recv(fd, buffer, sizeof(buffer), 0) > 0)
            {
            }
            ::close(fd);
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::mutex m_lock;
    std::string m_response;
};

LoopbackServer& Server()
{
    static LoopbackServer* server = new LoopbackServer();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const int32_t encoding = data[0] % 6;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    // The body readers on their own.
    const std::u16string units = fuzz::BytesToUnits(body);
    const std::string utf7 = EncodeUtf7(units);
    fuzz::Check(ReadHttpResponseText(utf7.data(), static_cast<int64_t>(utf7.size())) == units,
                "UTF-7 does not read back what was written");
    const size_t untilNul = ::strnlen(body.c_str(), body.size());
    fuzz::Check(ReadHttpResponseText(body.c_str(), -1) ==
                    ReadHttpResponseText(body.data(), static_cast<int64_t>(untilNul)),
                "UTF-7 up to NUL and by length differ");
    (void)DecodeHttpResponse(body, encoding);

    LoopbackServer& server = Server();
    server.SetResponse(body);
    std::atomic<bool> stop{false};
    CSessionInfo session;
    session.EngineStop = &stop;
    HttpForwardRequest request;
    request.Server = u"127.0.0.1";
    request.Port = server.Port();
    request.Object = u"/fuzz?x=1";
    request.EncodingType = encoding;
    request.TimeoutMs = 2000;
    HttpServiceSettings settings;
    settings.MaxResponseLength = kLimit;
    HttpForwardControl control;
    control.PermitRedirect = [](const HttpTarget& target) { return target.Host == u"127.0.0.1"; };
    control.Waits = ForwardWaits{CSessionWait(session), {}};
    HttpForwardOutcome outcome;
    const int32_t rc = ForwardHttpRequest(request, settings, control, outcome);

    fuzz::Check((rc >= -5 && rc <= 0) || rc == kHttpRefusedByPolicy, "result outside the documented codes");
    if (rc == 0)
    {
        fuzz::Check(outcome.StatusCode >= 0 && outcome.StatusCode <= 999, "status code out of range");
        fuzz::Check(static_cast<int64_t>(outcome.RawHeaders.size()) <= kLimit, "headers above the bound");
        if (encoding == 4 || encoding == 1 || encoding == 5)
        {
            fuzz::Check(static_cast<int64_t>(outcome.Response.size()) <= kLimit, "response above the bound");
        }
    }
    else
    {
        fuzz::Check(!outcome.ErrorText.empty() || rc == kHttpRefusedByPolicy, "failure without a text");
        fuzz::Check(outcome.Response.empty(), "failure with a response");
    }
    return 0;
}
