// The log writer under kill -9: a line whose WriteLog call has returned is in the log database,
// whatever the other sessions were writing at that moment.
#include "engine/host/DadosCarregados.h"
#include "engine/host/TessalineWorker.h"

#include "EngineProcessSupport.h"
#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tess;
using namespace tess::test;

namespace
{

TEST(LogCommit, ReturnedLinesSurviveKill9)
{
    TempFolder folder;
    WriteFile(folder.Path() + "/Configurations.ini", "[Log]\r\nLogToDatabase=1\r\nLogToFile=1\r\n");
    int reported[2];
    ASSERT_EQ(::pipe(reported), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(reported[0]);
        CDadosCarregados configuration(folder.Path16());
        CTessalineWorker worker(&configuration);
        if (worker.Start() != 0)
            ::_exit(3);
        std::vector<std::thread> sessions;
        for (int s = 0; s < 16; ++s)
            sessions.emplace_back([&, s] {
                for (int i = 0;; ++i) {
                    const std::string id = std::to_string(s) + "-" + std::to_string(i);
                    if (!configuration.WriteLog(u"S" + FromUtf8(std::to_string(s)), s, u"1.2", FromUtf8(id), u""))
                        continue;
                    // Reported only once the call has returned.
                    const std::string line = id + "\n";
                    if (::write(reported[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                        ::_exit(4);
                }
            });
        for (auto& t : sessions)
            t.join();
        ::_exit(0);
    }
    ::close(reported[1]);
    // The engine's start may take a while under the sanitizers: the writing time counts from
    // the first line. The writer runs at the pace of the machine's whole load, so the waits for
    // it have the ceiling of other processes; a writer that ended is seen at once.
    std::string returned;
    const auto running = [child]
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    };
    const auto startBound =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kOtherProcessCeilingMs);
    while (returned.empty() && running() && std::chrono::steady_clock::now() < startBound)
        returned += ReadAvailable(reported[0], 100);
    // A busy machine writes slowly: the writing goes on until there are enough lines to tell.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    const auto ceiling = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOtherProcessCeilingMs);
    while ((std::chrono::steady_clock::now() < until ||
            std::count(returned.begin(), returned.end(), '\n') <= 200) &&
           running() && std::chrono::steady_clock::now() < ceiling)
        returned += ReadAvailable(reported[0], 100);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    returned += ReadAvailable(reported[0], 200);
    ::close(reported[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended early with " << WEXITSTATUS(status);

    std::set<std::string> lines;
    for (size_t start = 0, end; (end = returned.find('\n', start)) != std::string::npos; start = end + 1)
        lines.insert(returned.substr(start, end - start));
    ASSERT_GT(lines.size(), 100u) << "too few lines to tell";

    const std::string db = folder.Path() + "/Log/LogDB.sdf";
    EXPECT_EQ(Sqlite(db, "pragma integrity_check"), "ok\n");
    const std::string stored = Sqlite(db, "select Description from Log where InternalID = '1.2'");
    std::set<std::string> inDatabase;
    for (size_t start = 0, end; (end = stored.find('\n', start)) != std::string::npos; start = end + 1)
        inDatabase.insert(stored.substr(start, end - start));
    size_t missing = 0;
    for (const std::string& line : lines)
        if (!inDatabase.count(line) && ++missing <= 5)
            ADD_FAILURE() << "line " << line << " returned but is not in the database";
    EXPECT_EQ(missing, 0u);
    // Each session's lines are in the order it wrote them.
    const std::string order =
        Sqlite(db, "select count(*) from (select n, lag(n) over (partition by SessionID order by rowid) as p from "
                   "(select SessionID, rowid, cast(substr(Description, instr(Description, '-') + 1) as integer) as n "
                   "from Log where InternalID = '1.2')) where p >= n");
    EXPECT_EQ(order, "0\n");

    // The text log took the same lines, appended many at a time: it ends on a whole line, holds
    // every returned line, and each session's lines come in the order it wrote them.
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path() + "/Log"))
        if (entry.path().extension() == ".txt")
            text += ReadFile(entry.path().string());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    std::set<std::string> inText;
    std::map<std::string, long> lastOfSession;
    size_t outOfOrder = 0;
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = text.substr(start, end - start);
        const size_t colon = line.rfind(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string id = line.substr(colon + 2);
        inText.insert(id);
        const std::string session = id.substr(0, id.find('-'));
        const long n = std::stol(id.substr(id.find('-') + 1));
        auto [it, first] = lastOfSession.emplace(session, n);
        if (!first && n <= it->second)
            ++outOfOrder;
        it->second = n;
    }
    EXPECT_EQ(outOfOrder, 0u);
    missing = 0;
    for (const std::string& line : lines)
        if (!inText.count(line) && ++missing <= 5)
            ADD_FAILURE() << "line " << line << " returned but is not in the text log";
    EXPECT_EQ(missing, 0u);
}

} // namespace
