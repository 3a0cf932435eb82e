// Requests whose fields are far longer than any such field can be: each kind is refused before
// its handler widens or copies the text, so the engine binary grows by about the frame alone, and
// a stop while such frames arrive ends the engine cleanly.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "oversized-secret";

// The first frame that is not a keep-alive.
bool ReadReply(int fd, ClientFrame& frame)
{
    while (ReadClientFrame(fd, frame, kHangCeilingMs))
        if (frame.Code != "96")
            return true;
    return false;
}

// Waits for the engine to close `fd`, reading what comes first.
bool ClosedByEngine(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char buffer[256];
    while (::poll(&p, 1, kHangCeilingMs) == 1)
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return true;
    return false;
}

// Forgets the process's peak resident size, so that VmHWM tells this case's peak alone.
bool ResetPeak(pid_t pid)
{
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return done;
}

class OversizedFields : public EngineProcessFixture
{
protected:
    pid_t StartEngine()
    {
        port = WriteProgramFolder(kPassword, "Timeout=30\r\nTries=1\r\nPermissions=0\r\n", true);
        EXPECT_GT(port, 0);
        const pid_t engine = Start();
        EXPECT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        EXPECT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
        return engine;
    }

    std::string TextLog()
    {
        std::string all;
        for (const std::string& file : FilesBelow(bin() + "/Log"))
            if (file.rfind("Log_", 0) == 0)
                all += ReadFile(bin() + "/Log/" + file);
        return all;
    }

    int port = 0;
};

// Each kind with one 8 MiB field: answered with its own refusal naming the field, and the engine's
// peak grows by no more than twice the frame (the frame itself is held while it is measured).
TEST_F(OversizedFields, EveryKindRefusesAnOversizedFieldWithoutCopies)
{
    const pid_t engine = StartEngine();
    constexpr size_t kField = size_t(8) << 20;
    const std::string big(kField, 'a');
    const std::string bs = "\x08";
    struct Case
    {
        const char* Code;
        std::string Payload;
        std::string Answer; // code and payload
    };
    const std::vector<Case> cases = {
        {"20", "10000000010C:\\tools\\run " + big, "210The command line is longer than this server takes!"},
        {"24", big, "250The program name is longer than this server takes!"},
        {"26", "C:\\" + big, "270The program name is longer than this server takes!"},
        {"28", big + bs + "-x" + bs + "open" + bs + bs + "1" + bs + "10",
         "29NOTOK\x08The file is longer than this server takes!"},
        {"28", "C:\\run" + bs + big + bs + "open", "29NOTOK\x08The parameter list is longer than this server takes!"},
        {"08", "DSN" + bs + "user" + bs + bs + "select " + big,
         "10NOTOKThe statement is longer than this server takes!"},
        {"08", big + "|user||select 1", "10NOTOKThe data source is longer than this server takes!"},
        {"11", "DSN|user|" + big, "12NOTOKThe connection is longer than this server takes!"},
        {"18", "1" + bs + big, "12NOTOKThe connection is longer than this server takes!"},
        {"19", "1" + bs + big, "12NOTOKThe connection is longer than this server takes!"},
        {"22", "00000000010000000100" + big, "230The printer name is longer than this server takes!"},
        {"36", "NC:\\" + big, "37Path not authorized by Tessaline security policy!"},
        {"40", big, "41NOTOKThe screen size is longer than this server takes!"},
        {"51", "http://" + big + bs + "/" + bs + "80" + bs + bs + bs + "GET" + bs + bs + bs + "0" + bs + "0" + bs + "1000",
         "52NOTOK-100000\x08The server is longer than this server takes!"},
        {"51", "localhost" + bs + "/" + bs + "80" + bs + bs + bs + "GET" + bs + big,
         "52NOTOK-100000\x08The header list is longer than this server takes!"},
        {"53", "https://" + big + bs + bs, "52NOTOKThe URL is longer than this server takes!"},
        {"55", big + bs + "user" + bs + "pw", "56NOTOKThe domain is longer than this server takes!"},
        {"55", "domain" + bs + "user" + bs + "pw" + std::string(kField, '\x08'),
         "56NOTOKThe request is longer than this server takes!"},
        {"62", "1" + bs + big + bs + "0" + bs + "0", "63NOTOK\x08The printer name is longer than this server takes!"},
        {"62", "1" + bs + "PDF" + bs + big, "63NOTOK\x08The print option is longer than this server takes!"},
    };
    int terminal = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Code) + " " + c.Answer);
        ASSERT_TRUE(ResetPeak(engine));
        const long idleKb = ProcStatusField(engine, "VmRSS");
        ASSERT_GT(idleKb, 0);
        const int fd = IdentifyTerminal(port, terminal++, kPassword, kHangCeilingMs);
        ASSERT_GE(fd, 0);
        ClientFrame answer;
        EXPECT_TRUE(WriteAll(fd, Frame(c.Code, c.Payload)) && ReadReply(fd, answer));
        EXPECT_EQ(answer.Code + answer.Payload, c.Answer);
        // The session ends after its refusal: the next case starts from an engine without it.
        EXPECT_TRUE(ClosedByEngine(fd));
        ::close(fd);
        const long peakKb = ProcStatusField(engine, "VmHWM");
        RecordProperty(std::string("peak_growth_kib_") + c.Code + "_" + std::to_string(&c - cases.data()),
                       std::to_string(peakKb - idleKb));
        if (kCheckMemory) {
            EXPECT_LT(peakKb - idleKb, long(c.Payload.size() / 1024) * 2) << "idle " << idleKb << " KiB";
        }
    }
    // Each refusal is logged with the field and the frame's size, none with the field itself.
    EXPECT_TRUE(WaitUntil([&] { return TextLog().find("Request \"62\" refused") != std::string::npos; }, kHangCeilingMs));
    const std::string log = TextLog();
    EXPECT_NE(log.find("Request \"20\" refused: The command line is longer than this server takes!"), std::string::npos)
        << log.substr(0, 4000);
    EXPECT_EQ(log.find(std::string(1024, 'a')), std::string::npos);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// Three terminals send 60 MiB command lines; the engine is stopped as they are received, and
// ends within its own bound with 0.
TEST_F(OversizedFields, AStopDuringLargeRequestsEndsTheEngine)
{
    const pid_t engine = StartEngine();
    constexpr int kTerminals = 3;
    const std::string frame = Frame("20", "10000000010C:\\tools\\run " + std::string(size_t(60) << 20, 'a'));
    std::vector<int> fds(kTerminals, -1);
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int i = 0; i < kTerminals; ++i)
        senders.emplace_back([&, i] {
            fds[i] = IdentifyTerminal(port, i + 1, kPassword, kHangCeilingMs);
            if (fds[i] >= 0 && WriteAll(fds[i], frame))
                ++sent;
        });
    for (std::thread& t : senders)
        t.join();
    EXPECT_EQ(sent.load(), kTerminals);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

} // namespace
