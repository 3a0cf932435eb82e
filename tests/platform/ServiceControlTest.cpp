// Service control against the stand-in systemctl, which really starts and stops the built engine
// from a temporary program folder, and against machines without any service manager.
#include "platform/ServiceControl.h"

#include "platform/Process.h"

#include "tests/support/ServiceTestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace tess;
using namespace tess::test;

namespace
{

bool ProcessAlive(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

class ServiceControlTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        port_ = FreePort();
        folder_.Write("Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port_) +
                                             "\r\nTimeout=30\r\nTries=0\r\n");
        systemd_.InstallEngine("Tessaline_Test", folder_.Path());
        SetServiceControlBounds(ServiceControlBounds{kUntestedTimeOutMs, kUntestedTimeOutMs, 50});
    }
    void TearDown() override { SetServiceControlBounds(ServiceControlBounds{}); }

    // A unit around a small program of the test's own.
    void InstallScript(const std::string& unit, const std::string& script, const std::string& type = "exec")
    {
        folder_.Write(unit + ".sh", "#!/bin/sh\n" + script + "\n");
        std::filesystem::permissions(folder_.Path() + "/" + unit + ".sh", std::filesystem::perms::owner_all);
        systemd_.Install(unit + ".service", "[Service]\nType=" + type + "\nExecStart=" + folder_.Path() + "/" + unit +
                                                ".sh\nTimeoutStopSec=30\n");
    }

    // A TERM before the script's trap is set would end it at once: the script says when it is set.
    static inline const std::string kTrapSet = "touch \"$0.trap\"";
    bool TrapSet(const std::string& unit) const
    {
        return std::filesystem::exists(folder_.Path() + "/" + unit + ".sh.trap");
    }

    StandInSystemd systemd_;
    EngineFolder folder_;
    int port_ = 0;
};

TEST(ServiceNames, KeyNamesAndUnits)
{
    EXPECT_EQ(ServiceKeyName(u"Tessaline"), u"Tessaline");
    EXPECT_EQ(ServiceKeyName(u"Tessaline Server  2"), u"Tessaline_Server__2");
    EXPECT_EQ(MonitorServiceKeyName(ServiceKeyName(u"Two Words")), u"Two_Words_Monitor");
    EXPECT_EQ(ServiceUnitName(u"Tessaline_Monitor"), u"Tessaline_Monitor.service");
    EXPECT_EQ(ServiceUnitName(u"a-b.c:d_E9"), u"a-b.c:d_E9.service");
    for (std::u16string bad : {u"", u"a b", u"a/b", u"x;reboot", u"$(id)", u"a\nb", u"caf\u00e9", u"a*"})
    {
        EXPECT_EQ(ServiceUnitName(bad), u"") << ToUtf8(bad);
        EXPECT_EQ(GetServiceState(bad), -1) << ToUtf8(bad);
    }
    EXPECT_EQ(GetLastErrorTextWithCode(1060), u"The specified service does not exist as an installed service.\r\n(1060)");
}

TEST_F(ServiceControlTest, UnknownUnitIs1060)
{
    uint32_t code = 7;
    std::u16string text;
    EXPECT_FALSE(StartServiceByName(u"No_Such_Engine", code, text));
    EXPECT_EQ(code, kErrorServiceDoesNotExist);
    EXPECT_EQ(text, u"Error accessing service!\r\nThe specified service does not exist as an installed service.\r\n(1060)");
    EXPECT_FALSE(StopServiceByName(u"No_Such_Engine", code, text));
    EXPECT_EQ(code, kErrorServiceDoesNotExist);
    EXPECT_EQ(GetServiceState(u"No_Such_Engine"), 0);
}

TEST_F(ServiceControlTest, EngineUnitStartsStopsAndReportsItsState)
{
    uint32_t code = 0;
    std::u16string text;
    EXPECT_EQ(GetServiceState(u"Tessaline_Test"), 1);
    ASSERT_TRUE(StartServiceByName(u"Tessaline_Test", code, text)) << ToUtf8(text);
    EXPECT_EQ(GetServiceState(u"Tessaline_Test"), 2);

    ServiceStatus status;
    ASSERT_TRUE(QueryServiceStatus(u"Tessaline_Test", status, code, text));
    EXPECT_EQ(status.LoadState, "loaded");
    EXPECT_EQ(status.ActiveState, "active");
    ASSERT_GT(status.MainPid, 0);
    EXPECT_EQ(ProcessExePath(status.MainPid), folder_.Path() + "/TessalineEngine");
    EXPECT_TRUE(WaitFor([&] { return AnswersHello(port_); }, kHangCeilingMs));

    // A second start: refused with 1056, the error code itself stays 0.
    code = 99;
    EXPECT_FALSE(StartServiceByName(u"Tessaline_Test", code, text));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text, u"Error starting the service!\r\nAn instance of the service is already running.\r\n(1056)");

    const pid_t pid = status.MainPid;
    ASSERT_TRUE(StopServiceByName(u"Tessaline_Test", code, text)) << ToUtf8(text);
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_EQ(GetServiceState(u"Tessaline_Test"), 1);
    EXPECT_FALSE(AnswersHello(port_));

    code = 99;
    EXPECT_FALSE(StopServiceByName(u"Tessaline_Test", code, text));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text, u"Error stopping the service!\r\nThe service has not been started.\r\n(1062)");

    // systemctl ran without a shell: options first, the unit as one argument.
    EXPECT_NE(systemd_.Calls().find("--no-ask-password start Tessaline_Test.service\n"), std::string::npos);
}

TEST_F(ServiceControlTest, KilledEngineIsFailedAndCanStartAgain)
{
    uint32_t code = 0;
    std::u16string text;
    ASSERT_TRUE(StartServiceByName(u"Tessaline_Test", code, text)) << ToUtf8(text);
    const pid_t first = systemd_.MainPid("Tessaline_Test.service");
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !ProcessAlive(first); }, kHangCeilingMs));
    ServiceStatus status;
    ASSERT_TRUE(QueryServiceStatus(u"Tessaline_Test", status, code, text));
    EXPECT_EQ(status.ActiveState, "failed");
    EXPECT_EQ(GetServiceState(u"Tessaline_Test"), 1);
    EXPECT_FALSE(StopServiceByName(u"Tessaline_Test", code, text));
    EXPECT_NE(text.find(u"(1062)"), std::u16string::npos);
    ASSERT_TRUE(StartServiceByName(u"Tessaline_Test", code, text)) << ToUtf8(text);
    const pid_t second = systemd_.MainPid("Tessaline_Test.service");
    EXPECT_NE(second, first);
    EXPECT_TRUE(WaitFor([&] { return AnswersHello(port_); }, kHangCeilingMs));
    EXPECT_TRUE(StopServiceByName(u"Tessaline_Test", code, text)) << ToUtf8(text);
}

// systemctl may return while the unit is still going down; the stop waits for the real end.
TEST_F(ServiceControlTest, StopWaitsUntilTheUnitIsReallyInactive)
{
    InstallScript("Slow_Stop", "trap 'sleep 1; exit 0' TERM\n" + kTrapSet + "\nwhile :; do sleep 0.05; done");
    uint32_t code = 0;
    std::u16string text;
    ASSERT_TRUE(StartServiceByName(u"Slow_Stop", code, text)) << ToUtf8(text);
    const pid_t pid = systemd_.MainPid("Slow_Stop.service");
    ASSERT_TRUE(WaitFor([&] { return TrapSet("Slow_Stop"); }, kHangCeilingMs));
    ASSERT_TRUE(ProcessAlive(pid));
    ::setenv("TESS_SYSTEMD_STOP_NOBLOCK", "1", 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(StopServiceByName(u"Slow_Stop", code, text)) << ToUtf8(text);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_EQ(GetServiceState(u"Slow_Stop"), 1);
}

TEST_F(ServiceControlTest, StopThatNeverEndsIsBounded)
{
    InstallScript("Stubborn", "trap '' TERM\n" + kTrapSet + "\nwhile :; do sleep 0.05; done");
    uint32_t code = 0;
    std::u16string text;
    ASSERT_TRUE(StartServiceByName(u"Stubborn", code, text)) << ToUtf8(text);
    ASSERT_TRUE(WaitFor([&] { return TrapSet("Stubborn"); }, kHangCeilingMs));
    ::setenv("TESS_SYSTEMD_STOP_NOBLOCK", "1", 1);
    SetServiceControlBounds(ServiceControlBounds{kUntestedTimeOutMs, 600, 50});
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(StopServiceByName(u"Stubborn", code, text));
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    EXPECT_EQ(text, u"Error stopping the service!\r\nThe service did not respond to the start or control request in a "
                    u"timely fashion.\r\n(1053)");
    EXPECT_EQ(GetServiceState(u"Stubborn"), 1); // deactivating
}

TEST_F(ServiceControlTest, FailedStartCarriesSystemctlsReason)
{
    InstallScript("Broken", "exit 3", "notify");
    uint32_t code = 99;
    std::u16string text;
    EXPECT_FALSE(StartServiceByName(u"Broken", code, text));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text.rfind(u"Error starting the service!\r\nJob for Broken.service failed", 0), 0u) << ToUtf8(text);
    EXPECT_EQ(text.substr(text.size() - 8), u"\r\n(1066)");
    EXPECT_EQ(GetServiceState(u"Broken"), 1);
}

TEST_F(ServiceControlTest, AccessDeniedIs5)
{
    ::setenv("TESS_SYSTEMD_DENY", "1", 1);
    uint32_t code = 0;
    std::u16string text;
    EXPECT_FALSE(StartServiceByName(u"Tessaline_Test", code, text));
    EXPECT_EQ(code, kErrorAccessDenied);
    EXPECT_EQ(text, u"Error accessing service!\r\nAccess is denied.\r\n(5)");
    EXPECT_FALSE(EnableServiceByName(u"Tessaline_Test", true, code, text));
    EXPECT_EQ(code, kErrorAccessDenied);
    ::unsetenv("TESS_SYSTEMD_DENY");
    EXPECT_TRUE(EnableServiceByName(u"Tessaline_Test", true, code, text)) << ToUtf8(text);
    EXPECT_TRUE(ReloadServiceManager(code, text)) << ToUtf8(text);
}

TEST_F(ServiceControlTest, RefusedNameNeverReachesSystemctl)
{
    const std::string before = systemd_.Calls();
    uint32_t code = 0;
    std::u16string text;
    EXPECT_FALSE(StartServiceByName(u"x;touch pwned", code, text));
    EXPECT_EQ(code, kErrorInvalidName);
    EXPECT_FALSE(StopServiceByName(u"../etc/x", code, text));
    EXPECT_EQ(systemd_.Calls(), before);
}

// No systemctl at all, and the real systemctl of a machine where systemd does not run.
TEST(ServiceControlWithoutManager, StateIsZeroAndStartSays1722)
{
    TempFolder empty;
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", empty.Path().c_str(), 1);
    uint32_t code = 0;
    std::u16string text;
    EXPECT_EQ(GetServiceState(u"Tessaline"), 0);
    EXPECT_FALSE(StartServiceByName(u"Tessaline", code, text));
    EXPECT_EQ(code, kErrorServiceManagerUnavailable);
    EXPECT_EQ(text, u"Error accessing windows service manager!\r\nThe RPC server is unavailable.\r\n(1722)");

    // /usr/bin/systemctl here answers "System has not been booted with systemd"; on a machine
    // where systemd runs, the unit does not exist: 0 either way.
    ::setenv("PATH", "/usr/bin:/bin", 1);
    EXPECT_EQ(GetServiceState(u"Tessaline_Unit_That_Does_Not_Exist"), 0);
    ::setenv("PATH", oldPath.c_str(), 1);
}

} // namespace
