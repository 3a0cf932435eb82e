// A loopback TCP peer that plays a script on every connection it accepts (in its own thread),
// counting the connections. Stopped and joined in its destructor.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tess::test
{

class ScriptedPeer
{
  public:
    // script(fd, stop) runs for every accepted connection; the peer closes fd afterwards.
    using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

    explicit ScriptedPeer(Script script) : m_script(std::move(script))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listener, 16);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~ScriptedPeer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int Port() const { return m_port; }
    int Accepted() const { return m_accepted; }

    // Sleeps up to ms, in small steps; false when the peer is being stopped.
    static bool Nap(int ms, const std::atomic<bool>& stop)
    {
        for (int slept = 0; slept < ms; slept += 10)
        {
            if (stop)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !stop;
    }

  private:
    void Run()
    {
        while (!m_stop)
        {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++m_accepted;
            m_script(fd, m_stop);
            ::close(fd);
        }
    }

    Script m_script;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace tess::test
