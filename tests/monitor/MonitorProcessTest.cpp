// The built TessalineMonitor watching the built TessalineEngine, both run from a temporary program
// folder, the engine as a unit of the stand-in service manager: a healthy engine (one plain and one
// TLS connection) is left alone, a frozen or killed one is restarted, SIGTERM ends the monitor.
#include "monitor/EngineProbe.h"
#include "platform/ServiceControl.h"
#include "tests/monitor/ScriptedPeer.h"
#include "tests/support/ServiceTestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

using namespace tess;
using namespace tess::test;

namespace
{

using Clock = std::chrono::steady_clock;
const char kUnit[] = "Tessaline_Test.service";
const char kPassPhrase[] = "monitor pass";

class MonitorProcessTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        folder_.AddProgram("TessalineMonitor");
        folder_.MakeCertificates(kPassPhrase);
        plainPort_ = FreePort();
        tlsPort_ = FreePort();
        clientCertificatePort_ = FreePort();
        const std::string tls = "Encrypted=2\r\nServerCertificateFile=" + folder_.Path() +
                                "/server.pem\r\nServerCertificatePassword=" +
                                EngineFolder::ScrambledPassword(kPassPhrase) + "\r\n";
        // Connection 3 is inactive: the engine does not listen there, a peer of the test does.
        const auto connections = [&](int timeout) {
            const std::string t = "Timeout=" + std::to_string(timeout) + "\r\n";
            return "[Connection_1]\r\nActive=1\r\nType=3\r\n" + t + "Tries=0\r\nPort=" + std::to_string(plainPort_) +
                   "\r\n[Connection_2]\r\nActive=1\r\nType=3\r\n" + t + "Tries=0\r\nPort=" +
                   std::to_string(tlsPort_) + "\r\n" + tls + "[Connection_3]\r\nActive=0\r\nType=3\r\nTimeout=1\r\nPort=" +
                   std::to_string(inactive_.Port()) + "\r\n[Connection_4]\r\nActive=1\r\nType=3\r\n" + t +
                   "Tries=0\r\nPort=" + std::to_string(clientCertificatePort_) + "\r\n" + tls +
                   "RequireClientCertificate=1\r\nClientCertificateCAListFile=" + folder_.Path() + "/cert.pem\r\n";
        };
        folder_.Write("Connections.ini", connections(kHangCeilingMs / 1000));
        folder_.Write("Configurations.ini", "[Service]\r\nName=Tessaline Test\r\nMonitorInterval=1\r\n");
        systemd_.InstallEngine("Tessaline_Test", folder_.Path(), true);
        SetServiceControlBounds(ServiceControlBounds{kUntestedTimeOutMs, kUntestedTimeOutMs, 50});
        uint32_t code = 0;
        std::u16string text;
        ASSERT_TRUE(StartServiceByName(u"Tessaline_Test", code, text)) << ToUtf8(text);
        // The engine opens each listener in its own thread, after READY=1: all three are waited
        // for, or the monitor (and TlsProbesOfTheRealEngine) could meet a port not open yet.
        ASSERT_TRUE(WaitFor([&] { return AnswersHello(plainPort_); }, kHangCeilingMs));
        ASSERT_TRUE(WaitFor([&] { return TlsAnswers(tlsPort_) && TlsAnswers(clientCertificatePort_); }, kHangCeilingMs));
        // The monitor, started later, gives each probe the connection's Timeout: three times what
        // the probes take on this machine, at least 3 s, so that a slow machine is not taken
        // for a frozen engine and a frozen one is still found soon.
        const auto before = Clock::now();
        ASSERT_TRUE(AnswersHello(plainPort_) && TlsAnswers(tlsPort_) && TlsAnswers(clientCertificatePort_));
        const auto thrice = std::chrono::ceil<std::chrono::seconds>(3 * (Clock::now() - before)).count();
        monitorTimeout_ = static_cast<int>(std::max<int64_t>(3, thrice));
        folder_.Write("Connections.ini", connections(monitorTimeout_));
    }

    static bool TlsAnswers(int port)
    {
        ProbeSettings tls;
        tls.Port = port;
        tls.Tls = true;
        tls.TimeoutSeconds = kUntestedTimeOutSeconds;
        return ProbeEngine(tls, nullptr).Alive;
    }

    void TearDown() override
    {
        if (monitor_ > 0)
        {
            ::kill(monitor_, SIGKILL);
            ::waitpid(monitor_, nullptr, 0);
        }
        SetServiceControlBounds(ServiceControlBounds{});
        // Sanitizer builds: the monitor's own reports land here.
        EXPECT_EQ(folder_.Read("monitor.stderr").find("Sanitizer"), std::string::npos) << folder_.Read("monitor.stderr");
    }

    void StartMonitor()
    {
        const std::string program = folder_.Path() + "/TessalineMonitor";
        const std::string errors = folder_.Path() + "/monitor.stderr";
        monitor_ = ::fork();
        if (monitor_ == 0)
        {
            // Another working folder: the monitor finds its files through its own path.
            if (::chdir("/") != 0)
                ::_exit(120);
            int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, STDERR_FILENO);
            ::execl(program.c_str(), program.c_str(), "Service", static_cast<char*>(nullptr));
            ::_exit(121);
        }
        ASSERT_GT(monitor_, 0);
    }

    // SIGTERM: the exit status, or -1 when the monitor has not ended within `ms`.
    int StopMonitor(int ms)
    {
        ::kill(monitor_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline)
        {
            int status = 0;
            if (::waitpid(monitor_, &status, WNOHANG) == monitor_)
            {
                monitor_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string Log() { return folder_.Read("TessalineMonitor_Log.txt"); }
    bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

    // After a restart: a new engine process answers on the plain and the TLS connection.
    void ExpectRestartedFrom(pid_t old)
    {
        // Its probe's time-out, the stop, the 5 s pause and the start.
        ASSERT_TRUE(WaitFor([&] { return LogHas("Tessaline service started!"); },
                            kHangCeilingMs + (monitorTimeout_ + 5) * 1000))
            << Log();
        const pid_t now = systemd_.MainPid(kUnit);
        EXPECT_GT(now, 0);
        EXPECT_NE(now, old);
        EXPECT_TRUE(WaitFor([&] { return AnswersHello(plainPort_); }, kHangCeilingMs));
        // Its TLS listener opens a moment after the plain one.
        EXPECT_TRUE(WaitFor([&] { return TlsAnswers(tlsPort_); }, kHangCeilingMs));
    }

    StandInSystemd systemd_;
    EngineFolder folder_;
    ScriptedPeer inactive_{[](int, const std::atomic<bool>&) {}};
    int plainPort_ = 0;
    int tlsPort_ = 0;
    int clientCertificatePort_ = 0;
    pid_t monitor_ = -1;
    int monitorTimeout_ = 3;
};

TEST_F(MonitorProcessTest, HealthyEngineIsLeftAloneAndSigtermEndsTheMonitor)
{
    const pid_t engine = systemd_.MainPid(kUnit);
    StartMonitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(systemd_.MainPid(kUnit), engine);
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(inactive_.Accepted(), 0);
    EXPECT_EQ(systemd_.Calls().find(" stop "), std::string::npos);
    auto start = Clock::now();
    // "At once": only a hang reaches the ceiling.
    EXPECT_EQ(StopMonitor(kHangCeilingMs), 0);
    EXPECT_LT(Clock::now() - start, tess::test::kHangCeiling);
    EXPECT_EQ(folder_.Read("monitor.stderr"), "");
}

TEST_F(MonitorProcessTest, FrozenEngineIsRestarted)
{
    const pid_t engine = systemd_.MainPid(kUnit);
    StartMonitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(engine, SIGSTOP);
    ExpectRestartedFrom(engine);
    EXPECT_TRUE(LogHas("\r\nError receiving answer from Tessaline!\r\n\r\n") ||
                LogHas("\r\nError in the TLS handshake with Tessaline!\r\n\r\n"))
        << Log();
    EXPECT_TRUE(LogHas("\r\nTessaline service stopped!\r\n\r\n")) << Log();
    // Inside the pause after the restart: SIGTERM still ends the monitor at once.
    auto start = Clock::now();
    // "At once": only a hang reaches the ceiling.
    EXPECT_EQ(StopMonitor(kHangCeilingMs), 0);
    EXPECT_LT(Clock::now() - start, tess::test::kHangCeiling);
}

TEST_F(MonitorProcessTest, KilledEngineIsRestarted)
{
    const pid_t engine = systemd_.MainPid(kUnit);
    StartMonitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(engine, SIGKILL);
    ExpectRestartedFrom(engine);
    // A probe under way at the kill ends in the handshake, its send or the receive; the next ones
    // cannot connect.
    EXPECT_TRUE(LogHas("\r\nUnable to connect to host!\r\n\r\n") || LogHas("\r\nError receiving answer from Tessaline!\r\n\r\n") ||
                LogHas("\r\nError sending data to Tessaline!\r\n\r\n") ||
                LogHas("\r\nError in the TLS handshake with Tessaline!\r\n\r\n"))
        << Log();
    // The unit had failed already: the stop is refused, the start goes ahead.
    EXPECT_TRUE(LogHas("Error stopping Tessaline service!\r\nError stopping the service!\r\nThe service has not been "
                       "started.\r\n(1062)"))
        << Log();
    EXPECT_EQ(StopMonitor(kHangCeilingMs), 0);
}

TEST_F(MonitorProcessTest, TlsProbesOfTheRealEngine)
{
    ProbeSettings settings;
    // An answer that must come gets a time-out no loaded machine reaches; one that must not, 3 s.
    settings.TimeoutSeconds = kUntestedTimeOutSeconds;
    settings.Port = tlsPort_;
    settings.Tls = true;
    EXPECT_TRUE(ProbeEngine(settings, nullptr).Alive);
    // Plain frames to a TLS port are never answered: a watchdog that sent them would restart a
    // healthy engine forever.
    settings.TimeoutSeconds = 3;
    settings.Tls = false;
    ProbeResult plain = ProbeEngine(settings, nullptr);
    EXPECT_FALSE(plain.Alive);
    // Client certificates required: the engine's certificate and its request are its answer.
    settings.Port = clientCertificatePort_;
    settings.Tls = true;
    settings.TimeoutSeconds = kUntestedTimeOutSeconds;
    EXPECT_TRUE(ProbeEngine(settings, nullptr).Alive);
    settings.TimeoutSeconds = 3;
    // A TLS probe of a plain port fails.
    settings.Port = plainPort_;
    ProbeResult wrong = ProbeEngine(settings, nullptr);
    EXPECT_FALSE(wrong.Alive);
    // A peer that closes at once showed no certificate: nothing counts as an answer.
    settings.Port = inactive_.Port();
    EXPECT_FALSE(ProbeEngine(settings, nullptr).Alive);
}

} // namespace
