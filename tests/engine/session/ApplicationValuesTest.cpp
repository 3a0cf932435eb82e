// A terminal's identification values in the Application1 and Application2 lines an operator
// hands to a shell, through the engine's own dispatcher over loopback TCP: the terminal sends
// the user and version; the line runs the real /bin/sh.
#include "tests/engine/services/FileTransferSupport.h"
#include "tests/support/HangCeiling.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tess;
using namespace tess::test;

namespace
{

// The engine serving connection 1 with an Application1 line and connection 2 with an
// Application2 line that put the user and the version into a shell's text.
class ApplicationValues
{
  public:
    ApplicationValues()
    {
        p = engine.folder.Path();
        std::filesystem::create_directories(p + "/c/nv");
        // What an operator writes to keep the values.
        const std::string line = "/bin/sh -c \"echo user=[USER] version=[VERSION] >> " + p + "/app.log\"";
        const std::string base = "Timeout=10\r\nTries=1\r\nPermissions=1\r\n";
        started =
            engine.Start(kFileLogOnly + std::string("[Drives]\r\nC=") + p + "/c\r\n",
                         {base + "Application1=" + line + "\r\n", base + "Application2=" + line + "\r\n"},
                         "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n");
    }
    ~ApplicationValues() { engine.Stop(); }

    // A terminal on `connection` identified with `user` and `version`.
    int Identify(int connection, const std::string& user, const std::string& version)
    {
        const std::string proof = ToUtf8(MakeCommunicationProof(Widen(kEnginePassword), u"PQRSTU"));
        return engine.IdentifiedWith(connection, "\x08"
                                                 "2\x08"
                                                 "NV41\x08"
                                                 "7\x08"
                                                 "dev\x08" +
                                                     version + "\x08" + proof +
                                                     "\x08"
                                                     "2\x08\x08\x08" +
                                                     user +
                                                     "\x08"
                                                     "0");
    }
    // Code and payload of the next frame that is neither "96" nor "99".
    static std::string Answer(int fd)
    {
        ClientFrame frame;
        do
        {
            if (!ReadAnswer(fd, frame))
                return {};
        } while (frame.Code == "99");
        return frame.Code + frame.Payload;
    }
    std::string AppLog() const
    {
        return std::filesystem::exists(p + "/app.log") ? ReadFile(p + "/app.log") : std::string();
    }
    // Files a shell that ran the values would have made: "cd" leads it to the home folder.
    std::vector<std::string> Pwned() const
    {
        std::vector<std::string> found;
        for (const std::string& folder : {std::string(std::getenv("HOME")), p})
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                if (entry.path().filename().string().rfind("pwned_" + tag, 0) == 0)
                    found.push_back(entry.path().string());
        return found;
    }

    InProcessEngine engine;
    std::string p;
    bool started = false;
    const std::string tag = std::to_string(getpid()) + "_";
};

// Each list (Application1 on connection 1 before the files go down, Application2 on connection
// 2 after "98"): a hostile user or version runs nothing and is logged with the placeholder and
// the reason; an ordinary user's line still runs with its values.
TEST(ApplicationValuesTest, ShellLinesTakeOnlyPlainWords)
{
    // A root engine refuses every such line before any session (what the shell's text runs is
    // known only when it runs): the test serves as a service account does, as nobody.
    if (::geteuid() == 0)
    {
        TempFolder home;
        ASSERT_EQ(::chown(home.Path().c_str(), 65534, 65534), 0);
        std::string self(4096, '\0');
        const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
        ASSERT_GT(length, 0);
        self.resize(static_cast<size_t>(length));
        std::string output;
        EXPECT_EQ(RunCommand("cd / && HOME='" + home.Path() +
                                 "' setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
                                 "' --gtest_filter=ApplicationValuesTest.ShellLinesTakeOnlyPlainWords 2>&1",
                             &output),
                  0)
            << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    ASSERT_NE(std::getenv("HOME"), nullptr);
    ApplicationValues fixture;
    ASSERT_TRUE(fixture.started) << fixture.engine.startError;
    InProcessEngine& engine = fixture.engine;
    const std::string& tag = fixture.tag;
    struct Case
    {
        std::string user;
        std::string version;
        const char* placeholder; // null: the line runs
    };
    const Case cases[] = {
        {"$(cd;id>pwned_" + tag + "sub)", "5.1", "[USER]"},
        {"x;cd;id>pwned_" + tag + "semi", "5.1", "[USER]"},
        {"x\ncd\nid>pwned_" + tag + "newline", "5.1", "[USER]"},
        {"`cd;id>pwned_" + tag + "backquote`", "5.1", "[USER]"},
        {"ann", "1;cd;id>pwned_" + tag + "version", "[VERSION]"},
        {"j.smith", "5.1 beta", nullptr},
    };
    for (int connection : {1, 2})
    {
        const char* logId = connection == 1 ? "1.79" : "1.97";
        for (const Case& c : cases)
        {
            SCOPED_TRACE("connection " + std::to_string(connection) + ", user " + c.user + ", version " +
                         c.version);
            const size_t mark = engine.Log().size();
            const std::string before = fixture.AppLog();
            const int fd = fixture.Identify(connection, c.user, c.version);
            ASSERT_GE(fd, 0) << engine.Log().substr(mark);
            ASSERT_TRUE(WriteAll(fd, Frame("07", "0")));
            const bool refusedFirst = connection == 1 && c.placeholder != nullptr;
            EXPECT_EQ(ApplicationValues::Answer(fd), refusedFirst ? "97" : "071");
            if (!refusedFirst)
            {
                ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
                EXPECT_EQ(ApplicationValues::Answer(fd).substr(0, 2), "98");
            }
            ::close(fd);
            if (c.placeholder != nullptr)
            {
                const std::string log = engine.LogAfter(mark, logId);
                EXPECT_NE(log.find(std::string("The value of ") + c.placeholder), std::string::npos) << log;
                EXPECT_NE(log.find("the shell would read it as more than a plain word"), std::string::npos)
                    << log;
                EXPECT_EQ(fixture.AppLog(), before);
            }
            else
            {
                engine.LogAfter(mark, connection == 1 ? "1.81" : "1.99");
                EXPECT_EQ(fixture.AppLog(), before + "user=j.smith version=5.1_beta\n");
            }
            EXPECT_EQ(fixture.Pwned(), std::vector<std::string>{});
        }
    }
}

} // namespace
