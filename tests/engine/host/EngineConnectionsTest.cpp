// The connection layer inside a real engine worker: files in a program folder, the status
// database read back with the sqlite3 program.
#include "tests/support/FreePort.h"
#include "ConnectionTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/HangCeiling.h"

#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"

#include "common/Scrambler.h"
#include "common/SecuritySettings.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace tess;
using tess::test::FreePort;
using namespace tess::test;
using tess::test::TempFolder;
using tess::test::WriteFile;

namespace
{

std::string Sqlite(const std::string& db, const std::string& sql)
{
    std::string command = "sqlite3 -cmd '.timeout " + std::to_string(kUntestedTimeOutMs) + "' -separator '|' '" + db +
                          "' \"" + sql + "\" 2>&1";
    return CommandOutput(command);
}


} // namespace

TEST(EngineConnections, FrameBoundSettings)
{
    TempFolder folder;
    std::string path = folder.Path() + "/Configurations.ini";
    constexpr int64_t kMiB = 1024 * 1024;
    struct Case
    {
        const char* text;
        int64_t maxFrameLength;
        int64_t receiveMemory;
    };
    const int64_t defaultMemory = kDefaultFrameReceiveMemoryMiB * kMiB;
    for (const Case& c :
         {Case{"", kDefaultMaxFrameLength, defaultMemory},
          Case{"[General]\r\nMaxFrameLength=1000\r\nFrameReceiveMemory=16\r\n", 1000, 16 * kMiB},
          Case{"[General]\r\nMaxFrameLength=0\r\nFrameReceiveMemory=0\r\n", kDefaultMaxFrameLength, defaultMemory},
          Case{"[General]\r\nMaxFrameLength=-5\r\nFrameReceiveMemory=-5\r\n", kDefaultMaxFrameLength, defaultMemory},
          Case{"[General]\r\nMaxFrameLength=12x\r\nFrameReceiveMemory=12x\r\n", kDefaultMaxFrameLength, defaultMemory},
          Case{"[General]\r\nMaxFrameLength=999999999\r\nFrameReceiveMemory=999999999\r\n", 999999999,
               1024 * 1024 * kMiB},
          Case{"[General]\r\nMaxFrameLength=9999999999\r\nFrameReceiveMemory=9999999999\r\n", kDefaultMaxFrameLength,
               defaultMemory}}) {
        SCOPED_TRACE(c.text);
        WriteFile(path, c.text);
        EXPECT_EQ(ReadMaxFrameLength(Widen(path)), c.maxFrameLength);
        EXPECT_EQ(ReadFrameReceiveMemory(Widen(path)), c.receiveMemory);
    }
}

TEST(EngineConnections, WorkerRunsConnectionsFromTheProgramFolder)
{
    TempFolder folder;
    int port = FreePort();
    ASSERT_GT(port, 0);
    std::string password = ToUtf8(Scramble(u"secret", kDefaultConnectionKey));
    WriteFile(folder.Path() + "/Configurations.ini", "[General]\r\nMaxFrameLength=1000\r\n");
    WriteFile(folder.Path() + "/Connections.ini",
                  "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) +
                      "\r\nTimeout=30\r\nPassword=" + password +
                      "\r\n[Connection_2]\r\nActive=0\r\n[Connection_3]\r\nActive=1\r\nType=3\r\nPort=0\r\n"
                      "Password=not scrambled\r\n");
    std::atomic<bool> sawPassword{false};
    auto echo = [&](CSessionInfo& session, CFrameLayer& frames) {
        sawPassword = session.Settings->Password == u"secret";
        while (frames.ReceiveFrame())
            frames.SendFrame(u"31", frames.Payload(), frames.PayloadLength(), 1);
        return 0;
    };
    const std::string db = folder.Path() + "/TessalineStatus.sdf";
    {
        CDadosCarregados configuration(folder.Path16());
        CTessalineWorker worker(&configuration);
        worker.SetConnectionRunner(MakeConnectionRunner(configuration, MakeFactory(echo)));
        ASSERT_EQ(worker.Start(), 0) << ToUtf8(worker.GetStartError());
        ASSERT_TRUE(WaitUntil([&] { return Sqlite(db, "select ConnectionStatus from ConnectionsStatus where ConnectionID=1") == "1\n"; }, kHangCeilingMs))
            << Sqlite(db, "select * from ConnectionsStatus");

        int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("30", "HELLO")));
        ClientFrame reply;
        ASSERT_TRUE(ReadClientFrame(fd, reply));
        EXPECT_EQ(reply.Payload, "HELLO");
        EXPECT_EQ(Sqlite(db, "select ActiveSessions from ConnectionsStatus where ConnectionID=1"), "1\n");
        // Above [General] MaxFrameLength: the session ends without waiting for the bytes.
        ASSERT_TRUE(WriteAll(fd, "\x16" "351001"));
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
        ASSERT_TRUE(WaitUntil([&] { return Sqlite(db, "select ActiveSessions from ConnectionsStatus where ConnectionID=1") == "0\n"; }, 30000));
        EXPECT_TRUE(sawPassword.load());

        // Connection 3 fails on its own thread, which a busy machine may run late.
        const std::string rows = "select ConnectionStatus, ActiveSessions, Status from ConnectionsStatus order by ConnectionID";
        const std::string expected = "1|0|Connection active\n2|0|Connection disabled\n-1|0|Unable to read the connection passwords!\n";
        EXPECT_TRUE(WaitUntil([&] { return Sqlite(db, rows) == expected; }, kHangCeilingMs)) << Sqlite(db, rows);
        EXPECT_TRUE(worker.Stop(tess::test::kHangCeiling));
    }
    EXPECT_EQ(Sqlite(db, "select ConnectionStatus, Status from ConnectionsStatus where ConnectionID=1"),
              "3|Connection terminated!\n");
}
