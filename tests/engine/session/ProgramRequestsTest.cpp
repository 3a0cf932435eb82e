#include "engine/session/ProgramRequests.h"

#include "common/TextHelpers.h"
#include "engine/services/ProcessRequests.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tess;

namespace
{

struct Frame
{
    std::u16string code;
    std::u16string payload;
};

// A session stand-in: drive C maps to a temporary folder holding the product folder "App"
// with a link to sh and a copy of sleep.
class ProgramRequestsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("tess_requests_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "App");
        fs::create_symlink(fs::canonical("/bin/sh"), root_ / "App" / "sh");
        sleepName_ = "tslr" + std::to_string(getpid());
        fs::copy_file(fs::canonical("/bin/sleep"), root_ / "App" / sleepName_);
        {
            std::ofstream notes(root_ / "App" / "notes.txt");
            notes << "notes\n";
        }
        ASSERT_TRUE(mapper_.SetDrive(u'C', FromUtf8(root_.string())));

        host_.pathMapper = &mapper_;
        host_.productPath = u"C:\\App";
        host_.waits = CSessionWait(1, nullptr);
        host_.sendFrame = [this](std::u16string_view code, std::u16string_view payload)
        {
            frames_.push_back({std::u16string(code), std::u16string(payload)});
            return linkUp_;
        };
        host_.checkPermission =
            [this](int32_t type, std::u16string_view windowsPath, std::string_view posixPath)
        {
            checks_.push_back({type, std::u16string(windowsPath), std::string(posixPath)});
            return allow_;
        };
        host_.checkProgramName = [this](int32_t type, std::u16string_view name)
        {
            checks_.push_back({type, std::u16string(name), ""});
            return allow_;
        };
        host_.logRefusal = [this](int32_t type, std::u16string_view shown)
        { refusals_.push_back({type, std::u16string(shown), ""}); };
        host_.setUtf8 = [this] { utf8_ = true; };
        host_.keepAlive = [this](KeepAlivePhase) { return ++keepAlives_, linkUp_; };
    }
    void TearDown() override
    {
        std::u16string error;
        while (KillProcess(error, FromUtf8((root_ / "App" / sleepName_).string())).empty())
            ;
        fs::remove_all(root_);
    }

    struct Check
    {
        int32_t type;
        std::u16string windowsPath;
        std::string posixPath;
    };

    fs::path root_;
    std::string sleepName_;
    PathMapper mapper_;
    ProgramRequestHost host_;
    std::vector<Frame> frames_;
    std::vector<Check> checks_;
    std::vector<Check> refusals_;
    bool allow_ = true;
    bool linkUp_ = true;
    bool utf8_ = false;
    int keepAlives_ = 0;
};

TEST(ProgramRequestParsing, ExecuteCommandPayload)
{
    ExecuteCommandPayload p = ParseExecuteCommand(u"10000000005  sh -c \"exit 3\"  ");
    EXPECT_TRUE(p.wait);
    EXPECT_EQ(p.timeoutSeconds, 5);
    EXPECT_EQ(p.commandLine, u"sh -c \"exit 3\"");
    p = ParseExecuteCommand(u"0");
    EXPECT_FALSE(p.wait);
    EXPECT_EQ(p.timeoutSeconds, 0);
    EXPECT_EQ(p.commandLine, u"");
    EXPECT_EQ(ParseExecuteCommand(u"").commandLine, u"");
}

TEST(ProgramRequestParsing, ShellExecutePayload)
{
    ShellExecutePayload p = ParseShellExecute(u"C:\\a.txt\x08-x y\x08open\x08"
                                              u"C:\\w\x08"
                                              u"1\x08"
                                              u"30");
    EXPECT_EQ(p.file, u"C:\\a.txt");
    EXPECT_EQ(p.parameters, u"-x y");
    EXPECT_EQ(p.verb, u"open");
    EXPECT_EQ(p.workingFolder, u"C:\\w");
    EXPECT_TRUE(p.wait);
    EXPECT_EQ(p.timeoutSeconds, 30);
    p = ParseShellExecute(u"C:\\a.txt");
    EXPECT_EQ(p.parameters, u"");
    EXPECT_FALSE(p.wait);
    EXPECT_EQ(p.timeoutSeconds, 0);
}

TEST(ProgramRequestParsing, CommandPathRule)
{
    struct Case
    {
        const char16_t* program;
        const char16_t* product;
        const char16_t* expected;
    } cases[] = {
        {u"notepad.exe", u"C:\\App", u"C:\\App\\notepad.exe"},
        {u"notepad.exe", u"C:\\App\\", u"C:\\App\\notepad.exe"},
        {u"\\bin\\x.exe", u"C:\\App", u"C:\\App\\bin\\x.exe"},
        {u"/bin/sh", u"C:\\App", u"C:\\App/bin/sh"},
        {u"\\\\server\\x.exe", u"C:\\App", u"\\\\server\\x.exe"},
        {u"D:\\Tools\\x.exe", u"C:\\App", u"D:\\Tools\\x.exe"},
        {u"x.exe", u"", u"\\x.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApplyCommandPathRule(c.program, c.product), c.expected) << ToUtf8(c.program);
}

TEST_F(ProgramRequestsTest, ExecuteCommandAnswersResultAndExitCode)
{
    struct Case
    {
        const char16_t* payload;
        const char16_t* answer;
    } cases[] = {
        {u"10000000000sh -c \"exit 0\"", u"10"},
        {u"10000000000 sh -c \"exit 3\" ", u"13"},
        {u"00000000000sh -c \"exit 3\"", u"1"},
        {u"10000000000\\sh -c \"exit 4\"", u"14"},
    };
    for (const auto& c : cases)
    {
        frames_.clear();
        checks_.clear();
        EXPECT_EQ(HandleExecuteCommand(host_, c.payload), RequestEnd::ReadEndFrame) << ToUtf8(c.payload);
        ASSERT_EQ(frames_.size(), 1u);
        EXPECT_EQ(frames_[0].code, u"21");
        EXPECT_EQ(frames_[0].payload, c.answer) << ToUtf8(c.payload);
        // The policy saw the very program that ran.
        ASSERT_EQ(checks_.size(), 1u);
        EXPECT_EQ(checks_[0].type, PermissionExecuteCommand);
        EXPECT_EQ(checks_[0].windowsPath, u"C:\\App\\sh");
        EXPECT_EQ(checks_[0].posixPath, (root_ / "App" / "sh").string());
    }
    EXPECT_TRUE(utf8_);
}

TEST_F(ProgramRequestsTest, ExecuteCommandRefusalsEndTheSession)
{
    allow_ = false;
    EXPECT_EQ(HandleExecuteCommand(host_, u"10000000000sh -c \"exit 0\""), RequestEnd::EndSession);
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0].payload, u"0Path not authorized by Tessaline security policy!");

    // Drives without a mapping and UNC paths never reach the policy.
    allow_ = true;
    checks_.clear();
    for (const char16_t* payload : {u"10000000000Z:\\x\\sh", u"10000000000\\\\server\\share\\sh"})
    {
        frames_.clear();
        EXPECT_EQ(HandleExecuteCommand(host_, payload), RequestEnd::EndSession);
        ASSERT_EQ(frames_.size(), 1u);
        EXPECT_EQ(frames_[0].payload, u"0Path not authorized by Tessaline security policy!");
    }
    EXPECT_TRUE(checks_.empty());
    // ... but their refusal is logged like any other.
    ASSERT_EQ(refusals_.size(), 2u);
    EXPECT_EQ(refusals_[0].type, PermissionExecuteCommand);
    EXPECT_EQ(refusals_[0].windowsPath, u"Z:\\x\\sh");
    EXPECT_EQ(refusals_[1].windowsPath, u"\\\\server\\share\\sh");
}

TEST_F(ProgramRequestsTest, ExecuteCommandTimeoutKeepsTheLinkAlive)
{
    const std::u16string payload = u"10000000001" + FromUtf8(sleepName_) + u" 5";
    EXPECT_EQ(HandleExecuteCommand(host_, payload), RequestEnd::ReadEndFrame);
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0].payload, u"2Timeout waiting for application to exit!");
    EXPECT_GE(keepAlives_, 2);

    // The link drops while waiting: no answer at all.
    frames_.clear();
    linkUp_ = false;
    EXPECT_EQ(HandleExecuteCommand(host_, payload), RequestEnd::EndSession);
    EXPECT_TRUE(frames_.empty());
}

TEST_F(ProgramRequestsTest, CountAndKillThroughRequests)
{
    const std::u16string name = FromUtf8(sleepName_);
    EXPECT_EQ(HandleIsProcessRunning(host_, u"  " + name + u".exe "), RequestEnd::ReadEndFrame);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(HandleExecuteCommand(host_, u"00000000000" + name + u" 30"), RequestEnd::ReadEndFrame);
    EXPECT_EQ(HandleIsProcessRunning(host_, name), RequestEnd::ReadEndFrame);
    EXPECT_EQ(HandleIsProcessRunning(host_, u"C:\\App\\" + name + u".exe"), RequestEnd::ReadEndFrame);
    EXPECT_EQ(HandleIsProcessRunning(host_, u"C:\\Other\\" + name), RequestEnd::ReadEndFrame);
    EXPECT_EQ(HandleKillProcess(host_, name), RequestEnd::ReadEndFrame);
    EXPECT_EQ(HandleIsProcessRunning(host_, name), RequestEnd::ReadEndFrame);
    EXPECT_EQ(HandleKillProcess(host_, u"tess_no_such_program"), RequestEnd::EndSession);

    std::vector<std::u16string> answers;
    for (const auto& frame : frames_)
        if (frame.code != u"21")
            answers.push_back(frame.code + u":" + frame.payload);
    // Started programs need a moment before they show as running.
    ASSERT_EQ(answers.size(), 7u);
    EXPECT_EQ(answers[0], u"27:10");
    EXPECT_EQ(answers[1], u"27:12");
    EXPECT_EQ(answers[2], u"27:12");
    EXPECT_EQ(answers[3], u"27:10");
    EXPECT_EQ(answers[4], u"25:1");
    EXPECT_EQ(answers[5], u"27:11");
    EXPECT_EQ(answers[6], u"25:0Process not found on system snapshot!");

    allow_ = false;
    frames_.clear();
    EXPECT_EQ(HandleKillProcess(host_, name), RequestEnd::EndSession);
    EXPECT_EQ(HandleIsProcessRunning(host_, name), RequestEnd::EndSession);
    EXPECT_EQ(frames_[0].payload, u"0Path not authorized by Tessaline security policy!");
    EXPECT_EQ(frames_[1].payload, u"0Path not authorized by Tessaline security policy!");
}

TEST_F(ProgramRequestsTest, ShellExecuteRunsProgramsOnly)
{
    const std::u16string notOk = u"NOTOK\x08";
    struct Case
    {
        std::u16string payload;
        std::u16string answer;
        RequestEnd end;
    } cases[] = {
        {u"sh\x08-c \"exit 4\"\x08open\x08\x08"
         u"1\x08"
         u"0",
         u"OK\x08"
         u"4",
         RequestEnd::ReadEndFrame},
        {u"sh\x08-c \"exit 4\"\x08\x08\x08"
         u"0",
         u"OK", RequestEnd::ReadEndFrame},
        {u"\\sh\x08-c \"pwd > out.txt\"\x08OPEN\x08"
         u"C:\\\x08"
         u"1",
         u"OK\x08"
         u"0",
         RequestEnd::ReadEndFrame},
        {u"sh\x08\x08print", notOk + u"Printing through the shell is not available on this server!",
         RequestEnd::EndSession},
        {u"sh\x08\x08runas", notOk + u"The verb \"runas\" is not supported on this server!",
         RequestEnd::EndSession},
        {u"notes.txt\x08\x08open", notOk + u"The file is not a program that can be run on this server!",
         RequestEnd::EndSession},
        {u"Z:\\sh", notOk + u"Path not authorized by Tessaline security policy!", RequestEnd::EndSession},
        {u"sh\x08-c \"sleep 5\"\x08\x08\x08"
         u"1\x08"
         u"1",
         notOk + u"Timeout waiting for application to exit.", RequestEnd::EndSession},
    };
    for (const auto& c : cases)
    {
        frames_.clear();
        EXPECT_EQ(HandleShellExecute(host_, c.payload), c.end) << ToUtf8(c.payload);
        ASSERT_EQ(frames_.size(), 1u);
        EXPECT_EQ(frames_[0].code, u"29");
        EXPECT_EQ(frames_[0].payload, c.answer) << ToUtf8(c.payload);
    }
    // The working folder went through the drive table.
    EXPECT_TRUE(fs::exists(root_ / "out.txt"));
}

TEST_F(ProgramRequestsTest, ShellParametersNeverReachAShell)
{
    const fs::path marker = fs::temp_directory_path() / ("pwned_" + sleepName_ + "_shell");
    fs::remove(marker);
    fs::copy_file("/bin/echo", root_ / "App" / "echo");
    const std::u16string payload = u"echo\x08"
                                   u"a\" ; touch " +
                                   FromUtf8(marker.string()) + u" ; \"b $(touch " +
                                   FromUtf8(marker.string()) +
                                   u")\x08\x08\x08"
                                   u"1";
    EXPECT_EQ(HandleShellExecute(host_, payload), RequestEnd::ReadEndFrame);
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0].payload, u"OK\x08"
                                  u"0");
    EXPECT_FALSE(fs::exists(marker));
}

} // namespace
