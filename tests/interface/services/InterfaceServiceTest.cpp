// The operator's view of the engine's service, through the stand-in systemctl that really starts
// and stops a copy of the built engine: the state 0/1/2/-1 and the start and stop answers the
// main window shows.
#include "interface/SharedState.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tess;
using namespace tess::test;
using tess::ui::CDadosCarregados;

namespace
{

bool StartsWith(const std::u16string& text, std::u16string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::u16string& text, std::u16string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class InterfaceServiceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        port_ = FreePort();
        folder_.Write("Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port_) +
                                             "\r\nTimeout=30\r\nTries=0\r\n");
        // A name with a blank: the key name has "_" in its place.
        folder_.Write("Configurations.ini", "[Service]\r\nName=Tessaline Test\r\n");
        SetServiceControlBounds(ServiceControlBounds{kUntestedTimeOutMs, kUntestedTimeOutMs, 50});
        shared_.SetErrorReporter([this](const std::u16string& text) { reports_.push_back(text); });
    }
    void TearDown() override { SetServiceControlBounds(ServiceControlBounds{}); }

    StandInSystemd systemd_;
    EngineFolder folder_;
    CDadosCarregados shared_{FromUtf8(folder_.Path())};
    std::vector<std::u16string> reports_;
    int port_ = 0;
};

// Not installed, installed and stopped, running the real engine, start of a running unit, stop,
// stop of a stopped unit.
TEST_F(InterfaceServiceTest, StatesAndAnswersAcrossTheRealEngine)
{
    const std::u16string key = shared_.EngineServiceKeyName();
    ASSERT_EQ(key, u"Tessaline_Test");
    uint32_t code = 99;
    std::u16string text;

    EXPECT_EQ(shared_.GetServiceState(), 0);
    EXPECT_FALSE(StartServiceByName(key, code, text));
    EXPECT_EQ(code, kErrorServiceDoesNotExist);
    EXPECT_TRUE(StartsWith(text, u"Error accessing service!\r\n")) << ToUtf8(text);
    EXPECT_TRUE(EndsWith(text, u"\r\n(1060)")) << ToUtf8(text);

    systemd_.InstallEngine("Tessaline_Test", folder_.Path(), true);
    EXPECT_EQ(shared_.GetServiceState(), 1);

    ASSERT_TRUE(StartServiceByName(key, code, text)) << ToUtf8(text);
    EXPECT_EQ(shared_.GetServiceState(), 2);
    const pid_t engine = systemd_.MainPid("Tessaline_Test.service");
    ASSERT_GT(engine, 0);
    EXPECT_EQ(ProcessExePath(engine), folder_.Path() + "/TessalineEngine");
    EXPECT_TRUE(WaitFor([&] { return AnswersHello(port_); }, kHangCeilingMs));

    code = 99;
    EXPECT_FALSE(StartServiceByName(key, code, text));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(StartsWith(text, u"Error starting the service!\r\n")) << ToUtf8(text);
    EXPECT_TRUE(EndsWith(text, u"(1056)")) << ToUtf8(text);

    EXPECT_TRUE(StopServiceByName(key, code, text)) << ToUtf8(text);
    EXPECT_EQ(shared_.GetServiceState(), 1);
    EXPECT_TRUE(WaitFor([&] { return ProcessExePath(engine).empty(); }, kHangCeilingMs));
    EXPECT_FALSE(AnswersHello(port_));

    code = 99;
    EXPECT_FALSE(StopServiceByName(key, code, text));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(StartsWith(text, u"Error stopping the service!\r\n")) << ToUtf8(text);
    EXPECT_TRUE(EndsWith(text, u"(1062)")) << ToUtf8(text);
    EXPECT_TRUE(reports_.empty());
}

// A unit of that name the install step did not write (another program's, or a link), or another
// installation's monitor, is not shown as installed, whatever its state: the window offers no removal of it.
TEST_F(InterfaceServiceTest, OnlyOurOwnUnitsAreInstalled)
{
    folder_.Write("Configurations.ini", "[Service]\r\nName=dbus-org.freedesktop.login1\r\n");
    systemd_.InstallEngine("dbus-org.freedesktop.login1", folder_.Path());
    EXPECT_EQ(shared_.GetServiceState(), 0);
    uint32_t code = 0;
    std::u16string text;
    ASSERT_TRUE(StartServiceByName(u"dbus-org.freedesktop.login1", code, text)) << ToUtf8(text);
    EXPECT_EQ(shared_.GetServiceState(), 0);
    EXPECT_TRUE(StopServiceByName(u"dbus-org.freedesktop.login1", code, text)) << ToUtf8(text);

    folder_.Write("Configurations.ini", "[Service]\r\nName=Linked\r\n");
    systemd_.InstallEngine("Tessaline_Test", folder_.Path(), true);
    std::filesystem::create_symlink(systemd_.Units() + "/Tessaline_Test.service", systemd_.Units() + "/Linked.service");
    EXPECT_EQ(shared_.GetServiceState(), 0);
    // Another installation's monitor, whose unit carries our marker for this very key name.
    folder_.Write("Configurations.ini", "[Service]\r\nName=Tessaline Test Monitor\r\n");
    systemd_.InstallEngine("Tessaline_Test_Monitor", folder_.Path(), true);
    EXPECT_EQ(shared_.GetServiceState(), 0);
    folder_.Write("Configurations.ini", "[Service]\r\nName=Tessaline Test\r\n");
    EXPECT_EQ(shared_.GetServiceState(), 1);
    EXPECT_TRUE(reports_.empty());
}

// No systemctl at all: not installed, and no message.
TEST_F(InterfaceServiceTest, NoServiceManagerIsZeroSilently)
{
    TempFolder empty;
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", empty.Path().c_str(), 1);
    const int state = shared_.GetServiceState();
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(state, 0);
    EXPECT_TRUE(reports_.empty());
}

// A state that cannot be read, and a name that cannot be a unit: -1 and the text for the window.
TEST_F(InterfaceServiceTest, UnreadableStateAndRefusedNameAreReported)
{
    TempFolder fake;
    WriteFile(fake.Path() + "/systemctl", "#!/bin/sh\necho 'something else entirely'\nexit 0\n");
    std::filesystem::permissions(fake.Path() + "/systemctl", std::filesystem::perms::owner_all);
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (fake.Path() + ":" + oldPath).c_str(), 1);
    const int unreadable = shared_.GetServiceState();
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(unreadable, -1);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_TRUE(StartsWith(reports_[0], u"Error accessing service!\r\n")) << ToUtf8(reports_[0]);

    folder_.Write("Configurations.ini", "[Service]\r\nName=../etc/passwd\r\n");
    EXPECT_EQ(shared_.GetServiceState(), -1);
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_TRUE(EndsWith(reports_[1], u"(123)")) << ToUtf8(reports_[1]);
    EXPECT_EQ(systemd_.Calls().find("passwd"), std::string::npos);
}

} // namespace
