// The hidden names the engine gives sent files on their way out, against the engine binary:
// what a killed run left is gone at the next start, and a synchronisation never hands one out.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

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
    for (const std::string& leftover :
         {terminal + "/ToPDA/.tess-sent-Ab12Cd", terminal + "/ToPC/.tess-sent-Qq0Rr1", terminal + "/.tess-sent-zz9zz9"})
        WriteFile(leftover, "left by a killed run");
    // Not the engine's: another length.
    WriteFile(terminal + "/ToPDA/.tess-sent-Ab12Cde", "the office's");
    WriteFile(terminal + "/ToPDA/DOWN.TXT", "down");

    const pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    for (const std::string& leftover :
         {terminal + "/ToPDA/.tess-sent-Ab12Cd", terminal + "/ToPC/.tess-sent-Qq0Rr1", terminal + "/.tess-sent-zz9zz9"})
        EXPECT_FALSE(std::filesystem::exists(leftover)) << leftover;
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("removed 3 sent file(s)"), std::string::npos);

    // One that appears while the engine runs is not sent either.
    WriteFile(terminal + "/ToPDA/.tess-sent-Mm3Nn4", "on its way out");
    const int fd = IdentifyTerminal(port, 1, kPassword);
    ASSERT_GE(fd, 0);
    std::vector<std::string> received;
    EXPECT_EQ(ReceiveAllPackages(fd, [&](const ReceivedPackage& package) {
        received.push_back(package.Header.substr(11));
    }), "071");
    EXPECT_EQ(received, (std::vector<std::string>{".tess-sent-Ab12Cde.LZM", "DOWN.TXT.LZM"}));
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(SyncAnswer(fd).substr(0, 2), "98");
    ::close(fd);
    EXPECT_EQ(ReadFile(terminal + "/ToPDA/.tess-sent-Mm3Nn4"), "on its way out");
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

} // namespace
