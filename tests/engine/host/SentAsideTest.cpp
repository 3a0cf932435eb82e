// The hidden names the engine gives sent files on their way out, against the engine binary:
// what a killed run left is settled at the next start (the file that was sent goes, any other goes
// back under its name), and a synchronisation never hands one out.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "tests/support/HangCeiling.h"

#include "engine/services/FileTransfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "aside-secret";

class SentAside : public EngineProcessFixture
{
};

TEST_F(SentAside, LeftoversGoAtStartAndAreNeverSent)
{
    const int port = WriteProgramFolder(kPassword, "Timeout=30\r\nTries=1\r\nPermissions=1\r\n", false);
    ASSERT_GT(port, 0);
    const std::string terminal = bin() + "/c/nv/TR0001";
    std::filesystem::create_directories(terminal + "/ToPDA");
    std::filesystem::create_directories(terminal + "/ToPC");
    // Hidden names no record of a file on its way out names: nobody can tell they were sent.
    const std::vector<std::string> unrecorded = {terminal + "/ToPDA/.tess-sent-Ab12Cd",
                                                 terminal + "/ToPC/.tess-sent-Qq0Rr1", terminal + "/.tess-sent-zz9zz9"};
    for (const std::string& leftover : unrecorded)
        WriteFile(leftover, "left by a killed run");
    // Not the engine's: another length.
    WriteFile(terminal + "/ToPDA/.tess-sent-Ab12Cde", "the office's");
    WriteFile(terminal + "/ToPDA/DOWN.TXT", "down");
    // Files a run was killed with while they were on their way out, as such a run leaves them:
    // SENT.TXT as it was sent, KEPT.TXT rewritten by the office after its send.
    for (const char* name : {"SENT.TXT", "KEPT.TXT"}) {
        const std::string file = terminal + "/ToPDA/" + name;
        WriteFile(file, "as sent");
        struct stat sent
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &sent), 0);
        if (std::string(name) == "KEPT.TXT")
            WriteFile(file, "rewritten after the send");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DeleteSentFile(file, sent, [] { ::_exit(0); });
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_FALSE(std::filesystem::exists(file));
    }

    const pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    for (const std::string& leftover : unrecorded)
        EXPECT_EQ(ReadFile(leftover), "left by a killed run") << leftover;
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("removed 1 sent file(s)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(terminal + "/ToPDA/SENT.TXT"));
    EXPECT_EQ(ReadFile(terminal + "/ToPDA/KEPT.TXT"), "rewritten after the send");

    // One that appears while the engine runs is not sent either.
    WriteFile(terminal + "/ToPDA/.tess-sent-Mm3Nn4", "on its way out");
    const int fd = IdentifyTerminal(port, 1, kPassword);
    ASSERT_GE(fd, 0);
    std::vector<std::string> received;
    EXPECT_EQ(ReceiveAllPackages(fd, [&](const ReceivedPackage& package) {
        received.push_back(package.Header.substr(11));
    }), "071");
    EXPECT_EQ(received, (std::vector<std::string>{".tess-sent-Ab12Cde.LZM", "DOWN.TXT.LZM", "KEPT.TXT.LZM"}));
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
    ::close(fd);
    EXPECT_EQ(ReadFile(terminal + "/ToPDA/.tess-sent-Mm3Nn4"), "on its way out");
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

} // namespace
