// The engine binary under a crowd of session services at once, over loopback: terminals that
// synchronise (3 files up, 3 down), database sessions on a pool of 10 connections, HTTP
// forwards to a slow local web server, and hostile peers inside file transfers (wrong counts,
// "97" mid-file, gone mid-package, huge announced sizes and frames). Every well-behaved
// exchange completes byte-exact; afterwards threads, descriptors, memory, temporary folders and
// pooled connections are back where they were.
//
// The crowd's size: TESS_LOAD_SCALE in per cent of the full crowd (500 synchronising terminals,
// 200 database sessions, 100 HTTP forwards, 200 hostile peers); by default a small crowd that
// CI runs under every build (smaller still under ThreadSanitizer).
//     TESS_LOAD_SCALE=100 build/bin/test_engine_reliability --gtest_filter='ServiceLoad.*'
#include "tests/engine/host/EngineProcessSupport.h"

#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "tests/engine/host/SyncTerminal.h"
#include "tests/engine/services/WebServerSupport.h"
#include "tests/support/PostgresFixture.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using namespace tess;
using namespace tess::test;
using Clock = std::chrono::steady_clock;
using Env = OdbcTestEnvironment;

static auto* const kOdbc = OdbcTestEnvironment::Register();

namespace
{

#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultScale = 3;
#else
constexpr int kDefaultScale = 6;
#endif

constexpr char kPassword[] = "load-services";

int Scale()
{
    const char* text = std::getenv("TESS_LOAD_SCALE");
    const int scale = text != nullptr ? std::atoi(text) : kDefaultScale;
    return std::clamp(scale, 1, 100);
}
int Scaled(int full) { return std::max(2, full * Scale() / 100); }

std::string Scrambled(const std::string& clear) { return ToUtf8(Scramble(Widen(clear), kDefaultRequestKey)); }

class ServiceLoad : public EngineProcessFixture
{
protected:
    static void SetUpTestSuite()
    {
        web = new WebServers();
        std::string error;
        if (!web->Start(error))
            GTEST_FAIL() << "web servers: " << error;
    }
    static void TearDownTestSuite()
    {
        delete web;
        web = nullptr;
    }

    void SetUp() override
    {
        EngineProcessFixture::SetUp();
        ASSERT_NE(web, nullptr);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        port = WriteProgramFolder(kPassword, "Timeout=60\r\nTries=1\r\nPermissions=0\r\n", true,
                                  "[Database]\r\nODBCMaxConnections=10\r\n[General]\r\nHttpTimeout=" +
                                      std::to_string(kUntestedTimeOutSeconds) + "\r\n"
                                  // The whole crowd comes from one address and may wait for
                                  // identification at once on a slow machine.
                                  "MaxUnidentifiedConnections=1000\r\nMaxUnidentifiedPerSource=1000\r\n");
        ASSERT_GT(port, 0);
    }

    std::string Folder(int terminal, const std::string& sub) const
    {
        char tr[16];
        std::snprintf(tr, sizeof tr, "TR%04d", terminal);
        return root.Path() + "/bin/c/nv/" + tr + "/" + sub;
    }

    // Records a failure of one peer (threads may not use the assertion macros' fatal forms).
    void Fail(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(failuresLock);
        if (failures.size() < 20)
            failures.push_back(what);
        ++failureCount;
    }

    // A terminal that sends 3 files and receives the 3 of its ToPDA; what it received goes to
    // `received` (package bytes) for the byte check.
    void Synchronise(int terminal)
    {
        const std::string who = "sync " + std::to_string(terminal) + ": ";
        int fd = IdentifyTerminal(port, terminal, kPassword, 60000);
        if (fd < 0)
            return Fail(who + "not identified");
        for (int n = 0; n < 3; ++n) {
            if (!WriteAll(fd, Frame("03", SyncHeader('R', up[n].size(), "UP" + std::to_string(n) + ".TXT.LZM"))) ||
                !SendPackage(fd, up[n])) {
                ::close(fd);
                return Fail(who + "send failed");
            }
            const std::string answer = SyncAnswer(fd, 60000);
            if (answer != "06OK") {
                ::close(fd);
                return Fail(who + "file answered [" + answer + "]");
            }
        }
        std::vector<std::string> packages;
        bool ok = WriteAll(fd, Frame("07", "1"));
        while (ok) {
            ReceivedPackage package;
            if (!ReadPackage(fd, package, 60000)) {
                ok = package.Other == "071";
                if (!ok)
                    Fail(who + "receiving ended with [" + package.Other + "]");
                break;
            }
            packages.push_back(package.Header.substr(11) + "\n" + package.Bytes);
            ok = WriteAll(fd, Frame("06", "OK"));
        }
        ok = ok && WriteAll(fd, Frame("98", "")) && SyncAnswer(fd, 60000).substr(0, 2) == "98";
        ::close(fd);
        if (!ok)
            return Fail(who + "no clean end");
        std::lock_guard<std::mutex> guard(receivedLock);
        received[terminal] = packages;
    }

    void DatabaseSession(int index)
    {
        const std::string who = "database " + std::to_string(index) + ": ";
        int fd = IdentifyTerminal(port, 2000 + index, kPassword, 60000);
        if (fd < 0)
            return Fail(who + "not identified");
        const std::string tag = "row-" + std::to_string(index);
        ClientFrame f;
        auto next = [&] {
            do {
                if (!ReadClientFrame(fd, f, 60000))
                    return false;
            } while (f.Code == "96");
            return true;
        };
        bool ok = WriteAll(fd, Frame("18", std::string(Env::kPgDsn) + "|" + Env::kPgUser + "|" +
                                               Scrambled(Env::kPgPassword))) &&
                  next() && f.Code == "12" && f.Payload == "OK";
        if (!ok) {
            ::close(fd);
            return Fail(who + "open answered " + f.Code + " " + f.Payload);
        }
        std::string data;
        ok = WriteAll(fd, Frame("13", "SELECT '" + tag + "' AS v, pg_sleep(0.05)")) && next() && f.Code == "15" &&
             f.Payload.rfind("OK", 0) == 0;
        while (ok && next() && f.Code == "14")
            data += f.Payload;
        ok = ok && f.Code == "17" && data.find(tag) != std::string::npos;
        // "16" has no answer of its own: the end frame's follows.
        ok = ok && WriteAll(fd, Frame("16", "") + Frame("98", "")) && next() && f.Code == "98";
        ::close(fd);
        if (!ok)
            Fail(who + "statement or end failed: " + f.Code + " " + f.Payload + " data [" + data + "]");
    }

    void HttpForward(int index)
    {
        const std::string who = "http " + std::to_string(index) + ": ";
        int fd = IdentifyTerminal(port, 2500 + index, kPassword, 60000);
        if (fd < 0)
            return Fail(who + "not identified");
        const std::string payload = "127.0.0.1\x08slow/400\x08" + std::to_string(web->Port("http")) +
                                    "\x08\x08\x08GET\x08\x08\x08" "1\x08" "0\x08" "0";
        ClientFrame f;
        auto next = [&] {
            do {
                if (!ReadClientFrame(fd, f, 60000))
                    return false;
            } while (f.Code == "96");
            return true;
        };
        std::string body;
        bool ok = WriteAll(fd, Frame("51", payload)) && next() && f.Code == "52" && f.Payload == "OK4";
        while (ok && next() && f.Code == "14")
            body += f.Payload;
        ok = ok && f.Code == "17" && f.Payload.rfind("200\x08OK\x08", 0) == 0 && body == "late";
        ok = ok && WriteAll(fd, Frame("98", "")) && next() && f.Code == "98";
        ::close(fd);
        if (!ok)
            Fail(who + "answered " + f.Code + " " + f.Payload + " body [" + body + "]");
    }

    // A peer that misbehaves inside a file transfer in one of five ways.
    void Hostile(int index)
    {
        const std::string who = "hostile " + std::to_string(index) + ": ";
        const int terminal = 3000 + index;
        int fd = IdentifyTerminal(port, terminal, kPassword, 60000);
        if (fd < 0)
            return Fail(who + "not identified");
        const std::string& package = up[0];
        const std::string header = Frame("03", SyncHeader('R', package.size(), "HOSTILE.TXT.LZM"));
        std::string answer;
        switch (index % 5) {
        case 0: // wrong count: refused, and the session goes on
            WriteAll(fd, header);
            SendPackage(fd, package, 1000, 999);
            answer = SyncAnswer(fd, 60000);
            if (answer != "06NOTOK")
                Fail(who + "wrong count answered [" + answer + "]");
            break;
        case 1: // "97" in the middle of the file: the session ends
            WriteAll(fd, header + Frame("04", package.substr(0, 1000)) + Frame("97", "cancelled"));
            ReadAvailable(fd, 2000);
            break;
        case 2: // gone in the middle of the package
            WriteAll(fd, header + Frame("04", package.substr(0, 1000)));
            break;
        case 3: // a package that announces a huge size, then the real one
            WriteAll(fd, Frame("03", SyncHeader('R', 0, "HUGE.TXT.LZM").replace(1, 10, "9999999999")));
            SendPackage(fd, package);
            answer = SyncAnswer(fd, 60000);
            if (answer != "06OK" && answer != "06NOTOK")
                Fail(who + "huge announcement answered [" + answer + "]");
            break;
        case 4: // a frame that announces a huge payload
            WriteAll(fd, header + "\x16" "04\x05" "999999999" + std::string(5000, 'z'));
            ReadAvailable(fd, 2000);
            break;
        }
        ::close(fd);
    }

    static inline WebServers* web = nullptr;
    int port = 0;
    std::vector<std::string> up;   // the three packages each terminal sends
    std::string down[3];           // the three files each terminal receives
    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::atomic<int> failureCount{0};
    std::mutex receivedLock;
    std::map<int, std::vector<std::string>> received;
};

TEST_F(ServiceLoad, CrowdOfServicesLeavesNothingBehind)
{
    const int terminals = Scaled(500), sessions = Scaled(200), forwards = Scaled(100), hostile = Scaled(200);
    const std::string upFiles[] = {SampleBytes(12000, 11), SampleBytes(3000, 12), SampleBytes(40000, 13)};
    for (int n = 0; n < 3; ++n)
        down[n] = SampleBytes(static_cast<size_t>(5000 + 7000 * n), static_cast<unsigned>(21 + n));
    up = PackAll({{"lzma", upFiles[0]}, {"lzma", upFiles[1]}, {"lzma", upFiles[2]}}, root.Path());
    auto prepare = [&](int terminal) {
        std::filesystem::create_directories(Folder(terminal, "ToPDA"));
        for (int n = 0; n < 3; ++n)
            WriteFile(Folder(terminal, "ToPDA") + "/DOWN" + std::to_string(n) + ".TXT", down[n]);
    };

    const auto began = Clock::now();
    auto mark = [&](const char* what) {
        std::printf("[ %6.1f s  ] %s\n", std::chrono::duration<double>(Clock::now() - began).count(), what);
    };
    pid_t engine = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    mark("engine ready");

    // Warm-up: one of each, and ten database sessions at once so the pool holds its ten
    // connections; idle figures after that.
    {
        prepare(9999);
        std::vector<std::thread> warm;
        warm.emplace_back([&] { Synchronise(9999); });
        warm.emplace_back([&] { HttpForward(999); });
        for (int i = 0; i < 10; ++i)
            warm.emplace_back([&, i] { DatabaseSession(990 + i); });
        for (std::thread& t : warm)
            t.join();
        ASSERT_EQ(failureCount.load(), 0) << failures.front();
    }
    mark("warm-up done");
    Figures idle;
    ASSERT_TRUE(WaitUntil([&] {
        Figures a = Measure(engine);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        idle = Measure(engine);
        return a.threads == idle.threads && a.descriptors == idle.descriptors;
    }, kHangCeilingMs));
    // Connections of the test's role as the server counts them (an upper bound: a psql of an
    // earlier check may still be closing). The engine's own are among its descriptors, which
    // must come back to the idle figure after each round.
    const std::string pgConnections =
        "SELECT count(*) FROM pg_stat_activity WHERE usename = current_user AND pid <> pg_backend_pid()";
    const int idlePg = std::atoi(Env::Get().Psql(pgConnections).c_str());
    EXPECT_LE(idlePg, 11);

    // Rounds of the same crowd (two, or TESS_LOAD_ROUNDS for a soak): the first may leave the
    // allocator's arenas and the libraries' caches warm, the later ones must then cost nothing
    // that stays.
    const char* roundsText = std::getenv("TESS_LOAD_ROUNDS");
    const int rounds = std::max(2, roundsText != nullptr ? std::atoi(roundsText) : 2);
    Figures crowded, afterFirst, after;
    std::string roundsRss;
    std::map<std::string, std::string> unpacked; // package -> file, each unpacked once by Python
    double crowdSeconds = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        received.clear();
        for (int t = 1; t <= terminals; ++t)
            prepare(t);
        const auto crowdBegan = Clock::now();
        std::vector<std::thread> crowd;
        for (int t = 1; t <= terminals; ++t)
            crowd.emplace_back([&, t] { Synchronise(t); });
        for (int i = 0; i < sessions; ++i)
            crowd.emplace_back([&, i] { DatabaseSession(i); });
        for (int i = 0; i < forwards; ++i)
            crowd.emplace_back([&, i] { HttpForward(i); });
        for (int i = 0; i < hostile; ++i)
            crowd.emplace_back([&, i] { Hostile(i); });
        std::atomic<bool> joined{false};
        std::thread sampler([&] {
            while (!joined.load()) {
                Figures f = Measure(engine);
                crowded.threads = std::max(crowded.threads, f.threads);
                crowded.descriptors = std::max(crowded.descriptors, f.descriptors);
                crowded.rssKb = std::max(crowded.rssKb, f.rssKb);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        for (std::thread& t : crowd)
            t.join();
        joined = true;
        sampler.join();
        mark("crowd done");
        crowdSeconds += std::chrono::duration<double>(Clock::now() - crowdBegan).count();
        EXPECT_EQ(failureCount.load(), 0) << [&] {
            std::string all;
            for (const std::string& f : failures)
                all += f + "\n";
            return all;
        }();

        // Byte-exact: every file up is in ToPC, every file down went through whole and left ToPDA.
        for (int t = 1; t <= terminals; ++t) {
            for (int n = 0; n < 3; ++n)
                if (ReadFile(Folder(t, "ToPC") + "/UP" + std::to_string(n) + ".TXT") != upFiles[n]) {
                    ADD_FAILURE() << "terminal " << t << " UP" << n << " differs";
                    break;
                }
            EXPECT_EQ(FilesBelow(Folder(t, "ToPDA")), std::vector<std::string>{}) << t;
            std::lock_guard<std::mutex> guard(receivedLock);
            const std::vector<std::string>& packages = received[t];
            EXPECT_EQ(packages.size(), 3u) << t;
            for (size_t n = 0; n < packages.size(); ++n) {
                const std::string name = packages[n].substr(0, packages[n].find('\n'));
                const std::string bytes = packages[n].substr(name.size() + 1);
                if (!unpacked.count(bytes))
                    unpacked[bytes] = UnpackLzma(bytes, root.Path());
                EXPECT_EQ(name, "DOWN" + std::to_string(n) + ".TXT.LZM");
                EXPECT_TRUE(unpacked[bytes] == down[n]) << "terminal " << t << " " << name;
            }
        }
        // Nothing of any transfer stays in a temporary folder, hostile ones included.
        std::vector<std::string> left;
        for (const std::string& file : FilesBelow(bin() + "/c"))
            if (file.find("/Temp/") != std::string::npos || file.find("TempR_") != std::string::npos)
                left.push_back(file);
        EXPECT_EQ(left, std::vector<std::string>{});

        // Back to idle: every session thread and socket is gone.
        const bool settled = WaitUntil([&] {
            after = Measure(engine);
            return after.threads <= idle.threads && after.descriptors <= idle.descriptors;
        }, 30000);
        EXPECT_TRUE(settled) << "threads " << after.threads << " (idle " << idle.threads << "), descriptors "
                             << after.descriptors << " (idle " << idle.descriptors << ")";
        if (kCheckMemory) {
            // What the allocator keeps shows once the connection thread has trimmed after the
            // last session thread (at most a second later).
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            after.rssKb = ProcStatusField(engine, "VmRSS");
            roundsRss += (roundsRss.empty() ? "" : ", ") + std::to_string(after.rssKb / 1024) + " MB";
        }
        if (round == 1)
            afterFirst = after;
        mark("checked and settled");
    }
    // Memory: the later rounds keep no more than half of what a round takes. Which of the
    // session threads' malloc arenas can be handed back after a round varies from run to run
    // (seen: a quarter of a round more after the second round, with no leak); real leaks show
    // in the sanitizer builds, where the engine's exit status reports them.
    const long marginKb = std::max(16L * 1024, (crowded.rssKb - idle.rssKb) / 2);
    if (kCheckMemory) {
        WaitUntil([&] { return (after.rssKb = ProcStatusField(engine, "VmRSS")) <= afterFirst.rssKb + marginKb; },
                  kHangCeilingMs);
        EXPECT_LE(after.rssKb, afterFirst.rssKb + marginKb)
            << "idle " << idle.rssKb << " kB, crowded " << crowded.rssKb << " kB, after the first round "
            << afterFirst.rssKb << " kB";
        // What the allocator keeps of freed memory is bounded: after the crowds the engine is
        // back near its idle figure, not at a share of its peak.
        const long keptKb = std::max(16L * 1024, (crowded.rssKb - idle.rssKb) / 4);
        EXPECT_LE(after.rssKb, idle.rssKb + keptKb)
            << "idle " << idle.rssKb << " kB, crowded " << crowded.rssKb << " kB, after the crowds " << after.rssKb
            << " kB, after each round: " << roundsRss;
    }
    const int afterPg = std::atoi(Env::Get().Psql(pgConnections).c_str());
    EXPECT_LE(afterPg, 11) << "the pool holds more connections than its slots";

    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, tess::test::kHangCeiling), 0);
    std::printf("[ figures  ] %d sync, %d db, %d http, %d hostile: idle threads %ld fds %ld RSS %ld kB pg %d; "
                "crowded threads %ld fds %ld RSS %ld kB; after round 1 RSS %ld kB; after round 2 threads %ld fds %ld "
                "RSS %ld kB pg %d; %d crowds %.1f s; idle after each round: %s\n",
                terminals, sessions, forwards, hostile, idle.threads, idle.descriptors, idle.rssKb, idlePg,
                crowded.threads, crowded.descriptors, crowded.rssKb, afterFirst.rssKb, after.threads,
                after.descriptors, after.rssKb, afterPg, rounds, crowdSeconds, roundsRss.c_str());
}

} // namespace
