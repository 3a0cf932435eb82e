// The engine's stop with a database request whose driver waits on no socket: a SQLite connect
// sleeping in the driver's busy loop on a database another process has locked.
#include "tests/engine/host/EngineProcessSupport.h"

#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "tests/engine/host/SyncTerminal.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/PostgresFixture.h"
#include "tests/support/SilentServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/syscall.h>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "locked-stop";

// Its connect switches the journal mode, so it waits for the lock for up to 10 minutes.
const bool kLockedSource = [] {
    OdbcTestEnvironment::MoreDataSources() +=
        "[tess_sqlite_locked]\nDriver=SQLite3\nDatabase={folder}/stop-locked.db\nJournalMode=WAL\nTimeout=600000\n\n";
    return true;
}();

// Whether the process has `path` open.
bool HasOpen(pid_t pid, const std::string& path)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        if (std::filesystem::read_symlink(it->path(), error) == path)
            return true;
    return false;
}

// Whether a thread of the process sleeps in clock_nanosleep: SQLite's busy handler between two
// tries for a lock (the engine's own threads wait on conditions, sockets and signals).
bool SleepsInNanosleep(pid_t pid)
{
    const std::string sleeping = std::to_string(SYS_clock_nanosleep) + " ";
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error))
        if (ReadFile(it->path().string() + "/syscall").rfind(sleeping, 0) == 0)
            return true;
    return false;
}

class DatabaseStop : public EngineProcessFixture
{
};

// A terminal's "18" waits in the driver for a locked SQLite database; SIGTERM ends the engine
// with status 0 all the same, within its own bound (the pool leaves the driver's thread).
TEST_F(DatabaseStop, AStopEndsTheEngineWhileADriverWaitsOnALockedDatabase)
{
    const std::string path = OdbcTestEnvironment::Get().Folder() + "/stop-locked.db";
    ASSERT_EQ(CommandOutput("sqlite3 '" + path + "' 'CREATE TABLE t(a); INSERT INTO t VALUES (1);' 2>&1"), "");
    // Another process holds the database's exclusive lock until its input closes. It waits for
    // the lock itself: the check below reads the database while it starts.
    FILE* holder = ::popen(("sqlite3 '" + path + "' >/dev/null 2>&1").c_str(), "w");
    ASSERT_NE(holder, nullptr);
    std::fputs(".timeout 600000\nBEGIN EXCLUSIVE; INSERT INTO t VALUES (2);\n", holder);
    std::fflush(holder);
    EXPECT_TRUE(WaitFor([&] {
        return CommandOutput("sqlite3 '" + path + "' 'SELECT count(*) FROM t' 2>&1").find("locked") !=
               std::string::npos;
    }));

    const int port = WriteProgramFolder(kPassword, "Timeout=60\r\nTries=1\r\nPermissions=0\r\n", true);
    ASSERT_GT(port, 0);
    const pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitFor([&] { return Accepts(port); }));
    const int fd = IdentifyTerminal(port, 1, kPassword, kHangCeilingMs);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("18", "tess_sqlite_locked||" +
                                             ToUtf8(Scramble(u"", kDefaultRequestKey)))));
    // The driver has the database open and sleeps for its lock (no answer came: it never got in).
    EXPECT_TRUE(WaitFor([&] { return HasOpen(engine, path) && SleepsInNanosleep(engine); }))
        << "the driver never waited for the lock";

    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling * 2), 0) << ReadFile(root.Path() + "/stderr.txt");
    // The connect was still waiting at the stop: the terminal got no answer to it.
    const std::string answer = SyncAnswer(fd, kHangCeilingMs);
    EXPECT_EQ(answer.rfind("12", 0), std::string::npos) << answer;
    ::close(fd);
    ::pclose(holder);
}

// Terminals of the engine's one pooled place name a silent server in a new spelling each time
// (each a data source not seen yet) while a terminal asks for a PostgreSQL server not seen yet
// either: it is served while they wait, and SIGTERM then ends the engine with status 0 within its
// bound, every waiting request's link ending with it.
TEST_F(DatabaseStop, AStopEndsRequestsQueuedForARespelledSilentServer)
{
    constexpr int kCrowd = 6;
    int silentPort = 0;
    const int listener = ListenOnLoopback(silentPort); // never accepts: links wait in its backlog
    ASSERT_GE(listener, 0);
    const int port = WriteProgramFolder(kPassword, "Timeout=60\r\nTries=1\r\nPermissions=0\r\n", false,
                                        "[Database]\r\nODBCMaxConnections=1\r\n[OLEDB]\r\nPGPROV=PostgreSQL\r\n");
    ASSERT_GT(port, 0);
    const pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitFor([&] { return Accepts(port); }));
    auto ask = [&](int fd, const std::string& text) {
        return WriteAll(fd, Frame("19", "2\x08" "2\x08\x08\x08\x08\x08\x08" +
                                            ToUtf8(Scramble(Widen(text), kDefaultRequestKey)) + "\x08" "1\x08" "1"));
    };
    std::vector<int> crowd;
    for (int k = 0; k < kCrowd; ++k)
    {
        const int fd = IdentifyTerminal(port, 10 + k, kPassword, kHangCeilingMs);
        ASSERT_GE(fd, 0);
        crowd.push_back(fd);
        ASSERT_TRUE(ask(fd, "Provider=PGPROV;Data Source=" + std::string(static_cast<size_t>(k + 1), '0') +
                                "177.0.0.1," + std::to_string(silentPort) +
                                ";Initial Catalog=tess;User ID=tess;Password=x;Connect Timeout=600"));
    }
    const int newcomer = IdentifyTerminal(port, 2, kPassword, kHangCeilingMs);
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(ask(newcomer, "Provider=PGPROV;Data Source=" + OdbcTestEnvironment::Get().SocketFolder() +
                                  ",5432;Initial Catalog=tess;User ID=tess;Password=\"" +
                                  OdbcTestEnvironment::kPgPassword + "\""));
    const std::string answer = SyncAnswer(newcomer, kHangCeilingMs);
    std::string log;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(bin(), error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".txt")
            log += ReadFile(it->path().string());
    EXPECT_EQ(answer, "12OK") << log;

    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling * 2), 0) << ReadFile(root.Path() + "/stderr.txt");
    for (int fd : crowd)
    {
        // No answer but a refusal; then the link ends.
        for (std::string answer = SyncAnswer(fd, kHangCeilingMs); !answer.empty();
             answer = SyncAnswer(fd, kHangCeilingMs))
            EXPECT_EQ(answer.rfind("12NOTOK", 0), 0u) << answer;
        ::close(fd);
    }
    ::close(newcomer);
    ::close(listener);
}

} // namespace
