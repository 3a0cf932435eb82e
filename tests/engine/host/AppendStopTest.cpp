// Store mode "A" and the engine's end, against the engine binary: a terminal that does not hear
// "06" "OK" sends its file again, so an append must never stay without that "06". SIGTERM and
// SIGKILL land inside a real append (the target has begun to grow) or while the append waits
// for another writer's lock; the terminal then does what the protocol says and the target
// holds the original and the addition exactly once.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "common/TransferCompression.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/file.h>
#include <sys/stat.h>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "append-secret";

// Order records as an office program would import them, numbered from `first`.
std::string Records(const char* kind, size_t bytes, int first)
{
    std::string text;
    text.reserve(bytes + 64);
    char line[80];
    for (int n = first; text.size() < bytes; ++n) {
        const int length = std::snprintf(line, sizeof line, "%s;%09d;ARTICLE-%05d;QTY=%04d;EUR=%07d\r\n", kind, n,
                                         n % 99991, n % 9973, n % 1000003);
        text.append(line, static_cast<size_t>(length));
    }
    return text;
}

enum class Request
{
    SendFile, // "35" to the terminal's ToPC
    Sync      // the synchronisation's "03"
};

class AppendAtStop : public EngineProcessFixture
{
protected:
    void SetUp() override
    {
        EngineProcessFixture::SetUp();
        // A short time-out: waits inside the session send "96" every half second.
        port = WriteProgramFolder(kPassword, "Timeout=2\r\nTries=1\r\nPermissions=0\r\n", false);
        ASSERT_GT(port, 0);
        toPC = bin() + "/c/nv/TR0001/ToPC";
        std::filesystem::create_directories(toPC);
        target = toPC + "/ORDERS.TXT";
    }

    void StartEngine()
    {
        engine = Start();
        ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    }

    // The addition packed as a terminal sends it.
    std::string Pack(const std::string& addition)
    {
        WriteFile(scratch.Path() + "/addition", addition);
        EXPECT_EQ(CompressFile(kCompressionLzma, 1, FromUtf8(scratch.Path() + "/addition"),
                               FromUtf8(scratch.Path() + "/addition.lzm")),
                  u"");
        return ReadFile(scratch.Path() + "/addition.lzm");
    }

    // An identified terminal that has sent the whole package with store mode "A"; -1 on failure.
    int SendAppend(Request request, const std::string& package)
    {
        const int fd = IdentifyTerminal(port, 1, kPassword);
        if (fd < 0)
            return -1;
        const std::string header = SyncHeader('A', package.size(), "ORDERS.TXT.LZM");
        if (!WriteAll(fd, Frame(request == Request::SendFile ? "35" : "03", header)) || !SendPackage(fd, package)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The terminal's resend to a fresh engine, as the protocol makes it.
    void Resend(Request request, const std::string& package)
    {
        StartEngine();
        const int fd = SendAppend(request, package);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(SyncAnswer(fd), "06OK");
        ::close(fd);
    }

    void Stop(int expectedStatus)
    {
        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        EXPECT_EQ(WaitExit(engine, std::chrono::seconds(60)), expectedStatus);
    }

    // Waits until the target is longer than `length` (the append has begun).
    bool WaitGrowth(off_t length)
    {
        const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        struct stat st = {};
        while (std::chrono::steady_clock::now() < ceiling) {
            if (::stat(target.c_str(), &st) == 0 && st.st_size > length)
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    }

    // Frames already sent are read away; true when a "96" comes after them, i.e. the session
    // is in a wait of its own.
    static bool NextKeepAlive(int fd)
    {
        ClientFrame frame;
        while (ReadClientFrame(fd, frame, 0)) {
        }
        return ReadClientFrame(fd, frame, kHangCeilingMs) && frame.Code == "96";
    }

    bool StderrSays(const std::string& text) { return ReadFile(root.Path() + "/stderr.txt").find(text) != std::string::npos; }

    int port = 0;
    pid_t engine = -1;
    std::string toPC;
    std::string target;
    TempFolder scratch;
};

// A stop or a kill while the bytes are being added. After SIGTERM the engine finishes the append
// and its "06" within its stop bound; after SIGKILL the next start cuts the target back, and the
// terminal, which heard nothing, sends the file again.
TEST_F(AppendAtStop, StopOrKillInsideTheAppendAddsTheFileOnce)
{
    const std::string original = Records("BASE", 1 << 20, 1);
    // Large enough that copying it and writing it to the disk outlasts the test's reaction.
    const std::string addition = Records("ORDER", 32 << 20, 5000000);
    const std::string package = Pack(addition);
    ASSERT_LT(package.size(), addition.size() / 10) << "records compress: the transfer itself is short";

    struct Case
    {
        Request request;
        int signal;
    };
    for (const Case c : {Case{Request::SendFile, SIGTERM}, Case{Request::Sync, SIGTERM},
                         Case{Request::SendFile, SIGKILL}, Case{Request::Sync, SIGKILL}}) {
        SCOPED_TRACE(std::string(c.request == Request::SendFile ? "\"35\"" : "\"03\"") +
                     (c.signal == SIGTERM ? " SIGTERM" : " SIGKILL"));
        WriteFile(target, original);
        StartEngine();
        const int fd = SendAppend(c.request, package);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WaitGrowth(static_cast<off_t>(original.size() + (1 << 20))));
        ASSERT_EQ(::kill(engine, c.signal), 0);
        const std::string answer = SyncAnswer(fd, 30000);
        ::close(fd);
        EXPECT_EQ(WaitExit(engine, std::chrono::seconds(60)), c.signal == SIGTERM ? 0 : 128 + SIGKILL);
        if (c.signal == SIGTERM) {
            EXPECT_EQ(answer, "06OK") << "the append under way is finished and confirmed";
        }
        const bool resent = answer != "06OK";
        if (resent)
            Resend(c.request, package);
        if (c.signal == SIGKILL) {
            EXPECT_TRUE(StderrSays("cut back 1 unconfirmed append(s)"));
        }
        const std::string now = ReadFile(target);
        EXPECT_EQ(now.size(), original.size() + addition.size());
        EXPECT_TRUE(now == original + addition) << "the addition must be there exactly once";
        if (resent)
            Stop(0);
        EXPECT_EQ(FilesBelow(bin() + "/Log/PendingAppends"), std::vector<std::string>{});
        ::unlink((root.Path() + "/stderr.txt").c_str());
    }
}

// Another writer holds the target's lock when the stop comes. Released within the stop's grace,
// the append is made and confirmed; held past it, the wait ends, nothing is added, the engine
// stops within its bound and the terminal's resend adds the file once.
TEST_F(AppendAtStop, StopWhileWaitingForTheLock)
{
    const std::string original = Records("BASE", 200000, 1);
    const std::string addition = Records("ORDER", 300000, 900000);
    const std::string package = Pack(addition);

    struct Case
    {
        Request request;
        bool releaseInTime;
    };
    for (const Case c : {Case{Request::SendFile, true}, Case{Request::Sync, true}, Case{Request::SendFile, false}}) {
        SCOPED_TRACE(std::string(c.request == Request::SendFile ? "\"35\"" : "\"03\"") +
                     (c.releaseInTime ? ", released in time" : ", held past the grace"));
        WriteFile(target, original);
        const int holder = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);

        StartEngine();
        const int fd = SendAppend(c.request, package);
        ASSERT_GE(fd, 0);
        // The package is unpacked and gone: the session waits for the lock, keeping the terminal.
        ASSERT_TRUE(WaitUntil([&] {
            for (const std::string& name : FilesBelow(toPC))
                if (name.find(".LZM") != std::string::npos)
                    return false;
            for (const std::string& name : FilesBelow(toPC))
                if (name != "ORDERS.TXT" && name.find("/ORDERS.TXT") != std::string::npos)
                    return true;
            return false;
        }, 30000));
        EXPECT_TRUE(NextKeepAlive(fd)) << "a wait inside the session keeps the terminal";

        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        ASSERT_TRUE(WaitUntil([&] { return StderrSays("Stopping."); }, kHangCeilingMs));
        if (c.releaseInTime) {
            ::close(holder);
            EXPECT_EQ(SyncAnswer(fd, 30000), "06OK");
            EXPECT_EQ(WaitExit(engine, std::chrono::seconds(60)), 0);
        } else {
            const std::string answer = SyncAnswer(fd, 30000);
            EXPECT_TRUE(answer.empty() || answer == "06NOTOK") << answer << ": nothing stored once the grace is spent";
            EXPECT_EQ(WaitExit(engine, std::chrono::seconds(60)), 0);
            EXPECT_EQ(ReadFile(target), original);
            ::close(holder);
            Resend(c.request, package);
            Stop(0);
        }
        ::close(fd);
        EXPECT_TRUE(ReadFile(target) == original + addition) << "the addition must be there exactly once";
        ::unlink((root.Path() + "/stderr.txt").c_str());
    }
}

} // namespace
