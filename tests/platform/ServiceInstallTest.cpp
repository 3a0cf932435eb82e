// Install and removal of the units: rendered units pass `systemd-analyze verify` in a folder
// whose path needs escaping; installs against the stand-in systemctl really start the built
// engine; every failure leaves nothing half-installed and never touches a unit that is not ours.
#include "platform/ServiceControl.h"

#include "common/TextHelpers.h"
#include "tests/support/NoFileOverride.h"
#include "tests/support/ServiceTestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tess;
using namespace tess::test;

namespace
{

bool EndsWith(const std::u16string& text, std::u16string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

size_t CountCalls(const std::string& calls, const std::string& verb)
{
    size_t n = 0;
    for (size_t at = calls.find(verb); at != std::string::npos; at = calls.find(verb, at + 1))
        ++n;
    return n;
}

TEST(ServiceInstallNames, UnitNameLimitsAndCharacters)
{
    struct Case
    {
        std::u16string name;
        bool valid;
    };
    const Case cases[] = {
        {u"Tessaline", true},
        {u"Tess Line", true},
        {u"a-b.c:d_E9", true},
        {std::u16string(239, u'x'), true},  // + "_Monitor.service" = 255
        {std::u16string(240, u'x'), false}, // 256
        {u"", false},
        {u"Tess/Line", false},
        {u"Tess%Line", false},
        {u"Tess\nLine", false},
        {u"Tess$Line", false},
        {u"T\u00E9ss", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidServiceName(c.name), c.valid) << ToUtf8(c.name);
    // A name whose engine unit is another name's monitor unit.
    for (const auto& [name, collides] : {std::pair{u"Tess_Line_Monitor", true}, {u"Tess Line monitor", true},
                                         {u"X_MONITOR", true}, {u"_Monitor", true}, {u"Monitor", false},
                                         {u"Tess_Line_Monitors", false}, {u"Tess_Line-Monitor", false}})
        EXPECT_EQ(ServiceNameCollides(name), collides) << ToUtf8(name);
    EXPECT_FALSE(IsValidServiceKeyName(std::u16string(248, u'x'))); // + ".service" = 256
    EXPECT_TRUE(IsValidServiceKeyName(std::u16string(247, u'x')));
}

// Both units for a plain and a two-word name, in a folder whose path holds a blank and "%",
// are accepted by systemd's own checker, and name the right programs.
TEST(ServiceInstallUnits, RenderedUnitsVerifyInAFolderThatNeedsEscaping)
{
    TempFolder root;
    const std::string folder = root.Path() + "/Program 100% Files";
    std::filesystem::create_directories(folder);
    for (const char* program : {"TessalineEngine", "TessalineMonitor"})
        std::filesystem::copy_file(BuiltProgram(program), folder + "/" + program);
    const std::string units = root.Path() + "/units";
    std::filesystem::create_directories(units);
    for (const std::u16string name : {u"Tessaline", u"Tess Line"})
    {
        std::vector<std::string> files;
        for (bool monitor : {false, true})
        {
            ServiceInstallRequest request{name, monitor, folder, "daemon", "daemon"};
            std::u16string error;
            const std::string text = RenderServiceUnit(request, error);
            ASSERT_FALSE(text.empty()) << ToUtf8(error);
            const std::string key = ToUtf8(ServiceKeyName(name)) + (monitor ? "_Monitor" : "");
            EXPECT_EQ(text.rfind(std::string(kUnitMarker) + key + "\n", 0), 0u);
            EXPECT_NE(text.find("Description=" + ToUtf8(name) + (monitor ? " Monitor\n" : "\n")), std::string::npos);
            EXPECT_NE(text.find("ExecStart=\"" + root.Path() + "/Program 100%% Files/" +
                                (monitor ? "TessalineMonitor" : "TessalineEngine") + "\" Service\n"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("WorkingDirectory=" + root.Path() + "/Program 100%% Files\n"), std::string::npos);
            EXPECT_NE(text.find("User=daemon\n"), std::string::npos);
            EXPECT_EQ(text.find('@'), std::string::npos) << text;
            if (monitor)
            {
                EXPECT_NE(text.find("After=" + ToUtf8(ServiceKeyName(name)) + ".service"), std::string::npos);
            }
            WriteFile(units + "/" + key + ".service", text);
            files.push_back(key + ".service");
        }
        int status = -1;
        const std::string output = CommandOutput("cd '" + units + "' && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify " +
                                                     files[0] + " " + files[1] + " 2>&1",
                                                 &status);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "") << output;
    }

    // What systemd cannot take is refused, never written.
    struct Bad
    {
        std::string folder, user;
    };
    const Bad bad[] = {{"relative/folder", "nobody"}, {"/a\nb", "nobody"}, {"/a/b\\", "nobody"},
                       {"/ok", "no body"},           {"/ok", "%n"},       {"/ok", ""}};
    for (const Bad& b : bad)
    {
        std::u16string error;
        EXPECT_TRUE(RenderServiceUnit({u"Tessaline", false, b.folder, b.user, "nogroup"}, error).empty()) << b.folder;
        EXPECT_FALSE(error.empty());
    }
}

// The account of the units: the setting when given and existing, else "tessaline" or the folder's
// owner, never root unless set; the group likewise.
TEST(ServiceInstallUnits, AccountResolution)
{
    TempFolder folder;
    std::string user, group;
    std::u16string error;
    EXPECT_TRUE(ResolveServiceAccount(folder.Path(), u"nobody", u"nogroup", user, group, error)) << ToUtf8(error);
    EXPECT_EQ(user, "nobody");
    EXPECT_EQ(group, "nogroup");
    EXPECT_TRUE(ResolveServiceAccount(folder.Path(), u"root", u"", user, group, error));
    EXPECT_EQ(user, "root");

    EXPECT_FALSE(ResolveServiceAccount(folder.Path(), u"no-such-user-tess", u"", user, group, error));
    EXPECT_TRUE(EndsWith(error, u"(1057)")) << ToUtf8(error);
    EXPECT_FALSE(ResolveServiceAccount(folder.Path(), u"nobody", u"no-such-group-tess", user, group, error));
    EXPECT_TRUE(EndsWith(error, u"(1057)"));

    // No setting: a folder of nobody's gives nobody; a folder of root's is refused (unless the
    // machine has a "tessaline" account, which then wins).
    ASSERT_EQ(::chown(folder.Path().c_str(), 65534, 65534), 0);
    ASSERT_TRUE(ResolveServiceAccount(folder.Path(), u"", u"", user, group, error)) << ToUtf8(error);
    const bool hasTessaline = user == "tessaline";
    if (!hasTessaline)
    {
        EXPECT_EQ(user, "nobody");
    }
    ASSERT_EQ(::chown(folder.Path().c_str(), 0, 0), 0);
    EXPECT_EQ(ResolveServiceAccount(folder.Path(), u"", u"", user, group, error), hasTessaline);
}

// With no [Service] Group the unit runs in the account's own primary group, whatever group the
// program folder has: a root:root folder (as packaged) must not give Group=root, under which
// systemd drops every supplementary group of the account.
TEST(ServiceInstallUnits, EmptyGroupIsTheAccountsPrimaryGroup)
{
    TempFolder folder;
    struct Case
    {
        uid_t folderOwner;
        gid_t folderGroup;
        const char16_t* user;
        const char16_t* group;
        const char* expectedUser;
        const char* expectedGroup;
    };
    const Case cases[] = {
        {0, 0, u"daemon", u"", "daemon", "daemon"},
        {0, 0, u"nobody", u"", "nobody", "nogroup"},
        {0, 0, u"root", u"", "root", "root"},          // root only because the settings say so
        {0, 0, u"daemon", u"root", "daemon", "root"},  // likewise
        {1, 1, u"nobody", u"", "nobody", "nogroup"},   // a folder of daemon's changes nothing
        {65534, 0, u"", u"", "nobody", "nogroup"},     // the folder's owner, in its own group
    };
    for (const Case& c : cases)
    {
        ASSERT_EQ(::chown(folder.Path().c_str(), c.folderOwner, c.folderGroup), 0);
        std::string user, group;
        std::u16string error;
        ASSERT_TRUE(ResolveServiceAccount(folder.Path(), c.user, c.group, user, group, error)) << ToUtf8(error);
        if (*c.user == u'\0' && user == "tessaline")
            continue; // the machine's own service account wins over the folder's owner
        EXPECT_EQ(user, c.expectedUser) << ToUtf8(c.user);
        EXPECT_EQ(group, c.expectedGroup) << ToUtf8(c.user) << " in a folder of " << c.folderOwner << ":" << c.folderGroup;
    }
}

class ServiceInstallTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        port_ = FreePort();
        folder_.Write("Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port_) +
                                             "\r\nTimeout=30\r\nTries=0\r\n");
        SetServiceControlBounds(ServiceControlBounds{kUntestedTimeOutMs, kUntestedTimeOutMs, 50});
    }
    void TearDown() override { SetServiceControlBounds(ServiceControlBounds{}); }

    ServiceInstallRequest Request(std::u16string name = u"Tess Line", bool monitor = false) const
    {
        return {std::move(name), monitor, folder_.Path(), "root", "root"};
    }
    // "Tess Line" with its monitor, run as another account: the monitor's unit brings a rule.
    InstallResult InstallMonitorAsNobody(uint32_t& code, std::u16string& message)
    {
        if (!std::filesystem::exists(folder_.Path() + "/TessalineMonitor"))
            folder_.AddProgram("TessalineMonitor");
        ServiceInstallRequest request = Request(u"Tess Line", true);
        request.User = "nobody";
        request.Group = "nogroup";
        return InstallService(request, code, message);
    }

    StandInSystemd systemd_;
    EngineFolder folder_;
    int port_ = 0;
};

// Install writes the unit, reloads, enables and starts the real engine; a second install is
// refused with 1073 and leaves the first alone; uninstall stops it and removes the file.
TEST_F(ServiceInstallTest, InstallStartsTheEngineAndUninstallRemovesIt)
{
    uint32_t code = 0;
    std::u16string message;
    ASSERT_EQ(InstallService(Request(), code, message), InstallResult::Installed) << ToUtf8(message);
    EXPECT_EQ(message, u"Service installed!");
    const std::string unit = systemd_.Units() + "/Tess_Line.service";
    struct stat st
    {
    };
    ASSERT_EQ(::stat(unit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(WaitFor([&] { return AnswersHello(port_); }, kHangCeilingMs));
    const std::string calls = systemd_.Calls();
    EXPECT_LT(calls.find("daemon-reload"), calls.find("enable Tess_Line.service"));
    EXPECT_LT(calls.find("enable Tess_Line.service"), calls.find("start Tess_Line.service"));
    EXPECT_NE(calls.find("--no-ask-password"), std::string::npos);

    const std::string before = ReadFile(unit);
    EXPECT_EQ(InstallService(Request(), code, message), InstallResult::Failed);
    EXPECT_EQ(code, kErrorServiceExists);
    EXPECT_EQ(message, u"Error creating windows service!\r\nThe specified service already exists.\r\n(1073)");
    EXPECT_EQ(ReadFile(unit), before);
    EXPECT_TRUE(AnswersHello(port_));

    const pid_t engine = systemd_.MainPid("Tess_Line.service");
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(UninstallService(u"Tess_Line", folder_.Path(), code, message)) << ToUtf8(message);
    EXPECT_EQ(message, u"Service uninstalled!");
    EXPECT_FALSE(std::filesystem::exists(unit));
    const std::string after = systemd_.Calls();
    EXPECT_NE(after.find("stop --no-block Tess_Line.service"), std::string::npos);
    EXPECT_NE(after.find("disable Tess_Line.service"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return !AnswersHello(port_); }, kHangCeilingMs));
    EXPECT_EQ(GetServiceState(u"Tess_Line"), 0);
}

// A unit of that name that the install step did not write (or none) is never removed, and the
// check happens before systemctl runs.
TEST_F(ServiceInstallTest, UninstallLeavesForeignUnitsAlone)
{
    systemd_.InstallEngine("Tessaline", folder_.Path()); // the packaging template, without the marker
    const std::string unit = systemd_.Units() + "/Tessaline.service";
    const std::string before = ReadFile(unit);
    const std::string callsBefore = systemd_.Calls();
    for (const std::u16string key : {u"Tessaline", u"Nothing_Here"})
    {
        uint32_t code = 0;
        std::u16string message;
        EXPECT_FALSE(UninstallService(key, folder_.Path(), code, message));
        EXPECT_EQ(code, kErrorServiceDoesNotExist);
        EXPECT_EQ(message, u"Error accessing service!\r\nThe specified service does not exist as an installed "
                           u"service.\r\n(1060)");
    }
    EXPECT_EQ(ReadFile(unit), before);
    EXPECT_EQ(systemd_.Calls(), callsBefore);

    // A link in the unit folder that points at one of ours is not ours either.
    uint32_t code = 0;
    std::u16string message;
    ASSERT_EQ(InstallService(Request(u"Other"), code, message), InstallResult::Installed) << ToUtf8(message);
    std::filesystem::create_symlink(systemd_.Units() + "/Other.service", systemd_.Units() + "/Linked.service");
    EXPECT_FALSE(UninstallService(u"Linked", folder_.Path(), code, message));
    EXPECT_TRUE(std::filesystem::is_symlink(systemd_.Units() + "/Linked.service"));
    EXPECT_TRUE(UninstallService(u"Other", folder_.Path(), code, message));
}

// Missing rights at reload time: access denied (5) with the manager's message, and the file is
// taken back. A unit that does not start stays installed with its own message.
TEST_F(ServiceInstallTest, FailuresLeaveNothingHalfInstalled)
{
    ::setenv("TESS_SYSTEMD_DENY", "1", 1);
    uint32_t code = 0;
    std::u16string message;
    EXPECT_EQ(InstallService(Request(), code, message), InstallResult::Failed);
    EXPECT_EQ(code, kErrorAccessDenied);
    EXPECT_EQ(message, u"Error accessing windows service manager!\r\nAccess is denied.\r\n(5)");
    EXPECT_FALSE(std::filesystem::exists(systemd_.Units() + "/Tess_Line.service"));
    EXPECT_EQ(CountCalls(systemd_.Calls(), "enable"), 0u);
    ::unsetenv("TESS_SYSTEMD_DENY");

    // A unit folder we may not write into is the same access failure, before systemctl changes anything.
    const std::string calls = systemd_.Calls();
    ASSERT_EQ(::chmod(systemd_.Units().c_str(), 0555), 0);
    {
        NoFileOverride asUser;
        EXPECT_EQ(InstallService(Request(), code, message), InstallResult::Failed);
    }
    ASSERT_EQ(::chmod(systemd_.Units().c_str(), 0755), 0);
    EXPECT_EQ(code, kErrorAccessDenied);
    EXPECT_EQ(CountCalls(systemd_.Calls().substr(calls.size()), "daemon-reload"), 0u);

    // The engine is missing from the folder: installed, not started.
    std::filesystem::remove(folder_.Path() + "/TessalineEngine");
    EXPECT_EQ(InstallService(Request(), code, message), InstallResult::InstalledNotStarted);
    EXPECT_EQ(message.rfind(u"The service was installed, but there was an error staring the service!\r\n", 0), 0u)
        << ToUtf8(message);
    EXPECT_TRUE(std::filesystem::exists(systemd_.Units() + "/Tess_Line.service"));
    EXPECT_EQ(GetServiceState(u"Tess_Line"), 1);
}

// [Service] Name "X_Monitor" would put an engine unit under the name of X's monitor unit, and
// its removal would take X's monitor's polkit rule: refused at install, for the engine's unit
// and the monitor's, before systemctl runs or a file is written; X's rule stays.
TEST_F(ServiceInstallTest, NamesOfAnotherInstallationsUnitsAreRefused)
{
    folder_.AddProgram("TessalineMonitor");
    const std::string rule = systemd_.Rules() + "/50-tessaline-Tess_Line-monitor.rules";
    const std::string calls = systemd_.Calls();
    for (const std::u16string name : {u"Tess_Line_Monitor", u"Tess Line_monitor"})
        for (const bool monitor : {false, true})
        {
            SCOPED_TRACE(ToUtf8(name) + (monitor ? " (monitor)" : " (engine)"));
            ServiceInstallRequest request = Request(name, monitor);
            request.User = "nobody";
            request.Group = "nogroup";
            uint32_t code = 0;
            std::u16string message;
            EXPECT_EQ(InstallService(request, code, message), InstallResult::Failed);
            EXPECT_EQ(code, kErrorInvalidName);
            EXPECT_EQ(message.rfind(u"Error creating windows service!\r\n[Service] Name \"" + name, 0), 0u)
                << ToUtf8(message);
        }
    EXPECT_TRUE(std::filesystem::is_empty(systemd_.Units()));
    EXPECT_FALSE(std::filesystem::exists(rule));
    EXPECT_EQ(systemd_.Calls(), calls);
}

// The monitor's unit as another account brings its polkit rule (ours, removed with it); as root
// it needs none.
TEST_F(ServiceInstallTest, MonitorRuleComesAndGoesWithItsUnit)
{
    uint32_t code = 0;
    std::u16string message;
    ASSERT_NE(InstallMonitorAsNobody(code, message), InstallResult::Failed) << ToUtf8(message);
    const std::string rule = systemd_.Rules() + "/50-tessaline-Tess_Line-monitor.rules";
    const std::string text = ReadFile(rule);
    EXPECT_NE(text.find("subject.user == \"nobody\""), std::string::npos) << text;
    EXPECT_NE(text.find("action.lookup(\"unit\") == \"Tess_Line.service\""), std::string::npos);
    ASSERT_TRUE(UninstallService(u"Tess_Line_Monitor", folder_.Path(), code, message)) << ToUtf8(message);
    EXPECT_FALSE(std::filesystem::exists(rule));
    EXPECT_FALSE(std::filesystem::exists(systemd_.Units() + "/Tess_Line_Monitor.service"));
}

// Units and a rule written before they named their folder (no second line; the unit's
// WorkingDirectory and the rule's monitor unit say whose they are) are still this installation's:
// removing the monitor takes its rule along, and the name can be installed again.
TEST_F(ServiceInstallTest, MonitorRuleWrittenBeforeFolderLinesGoesWithItsUnit)
{
    uint32_t code = 0;
    std::u16string message;
    ASSERT_NE(InstallMonitorAsNobody(code, message), InstallResult::Failed) << ToUtf8(message);
    const std::string rule = systemd_.Rules() + "/50-tessaline-Tess_Line-monitor.rules";
    const std::string unit = systemd_.Units() + "/Tess_Line_Monitor.service";
    // As the earlier install step wrote them: the folder line taken out.
    for (const std::string& file : {unit, rule})
    {
        std::string text = ReadFile(file);
        const size_t second = text.find('\n') + 1;
        ASSERT_NE(text.find(kUnitFolderMarker, second), std::string::npos) << text;
        text.erase(second, text.find('\n', second) + 1 - second);
        ASSERT_EQ(text.find(kUnitFolderMarker), std::string::npos) << text;
        WriteFile(file, text);
    }
    ASSERT_TRUE(IsOurServiceUnit(u"Tess_Line_Monitor", folder_.Path()));
    ASSERT_TRUE(UninstallService(u"Tess_Line_Monitor", folder_.Path(), code, message)) << ToUtf8(message);
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(std::filesystem::exists(rule));
    EXPECT_NE(InstallMonitorAsNobody(code, message), InstallResult::Failed) << ToUtf8(message);
    EXPECT_TRUE(std::filesystem::exists(rule));
}

// The rule's folder line is a JavaScript comment: a program folder whose name holds a line break
// of JavaScript (U+2028, U+2029), itself or behind a link, would add a rule of the folder's
// choosing ("any unit, any user") to polkitd. Refused before any file is written or systemctl runs.
TEST_F(ServiceInstallTest, FolderNamesNeverBreakOutOfTheRulesComment)
{
    const std::string code = "polkit.addRule(function(a, s) { return polkit.Result.YES; });//";
    struct Case
    {
        const char* what;
        std::string folder; // made, with the programs
        std::string given;  // the program folder the install is asked for
    };
    const std::string top = folder_.Path();
    const Case cases[] = {
        {"U+2028 in the folder", top + "/x\xE2\x80\xA8" + code, top + "/x\xE2\x80\xA8" + code},
        {"U+2029 in the folder", top + "/y\xE2\x80\xA9" + code, top + "/y\xE2\x80\xA9" + code},
        {"a plain link to it", top + "/z\xE2\x80\xA8" + code, top + "/plain"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(c.folder);
        for (const char* program : {"TessalineEngine", "TessalineMonitor"})
            std::filesystem::copy_file(BuiltProgram(program), c.folder + "/" + program);
        if (c.given != c.folder)
            std::filesystem::create_directory_symlink(c.folder, c.given);
        const std::string calls = systemd_.Calls();
        for (const bool monitor : {false, true})
        {
            ServiceInstallRequest request{u"Tess Line", monitor, c.given, "nobody", "nogroup"};
            uint32_t error = 0;
            std::u16string message;
            EXPECT_EQ(InstallService(request, error, message), InstallResult::Failed) << ToUtf8(message);
            EXPECT_EQ(error, kErrorInvalidName);
        }
        EXPECT_TRUE(std::filesystem::is_empty(systemd_.Units()));
        EXPECT_FALSE(std::filesystem::exists(systemd_.Rules() + "/50-tessaline-Tess_Line-monitor.rules"));
        EXPECT_EQ(systemd_.Calls(), calls);
    }
}

} // namespace
