// What terminals' refused requests and identifications cost the engine binary: memory in
// proportion to the frame, log entries of a bounded size, and a log that stays within its
// configured size however many refusals arrive.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "log-bound-secret";

class LogBounds : public EngineProcessFixture
{
protected:
    pid_t StartEngine()
    {
        const pid_t engine = Start();
        EXPECT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        EXPECT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
        return engine;
    }

    // Bytes of every text log file.
    int64_t TextLogBytes()
    {
        int64_t total = 0;
        for (const std::string& file : FilesBelow(bin() + "/Log"))
            if (file.rfind("Log_", 0) == 0)
                total += static_cast<int64_t>(std::filesystem::file_size(bin() + "/Log/" + file));
        return total;
    }

    std::string TextLog()
    {
        std::string all;
        for (const std::string& file : FilesBelow(bin() + "/Log"))
            if (file.rfind("Log_", 0) == 0)
                all += ReadFile(bin() + "/Log/" + file);
        return all;
    }

    // Characters of text held in the log table's rows.
    int64_t LogTableCharacters()
    {
        const std::string out = Sqlite(bin() + "/Log/LogDB.sdf",
                                       "Select Coalesce(Sum(Length(Description) + "
                                       "Coalesce(Length(AdditionalErrorDescription), 0)), 0) From Log");
        return std::atoll(out.c_str());
    }

    // Bytes a file takes, 0 when there is none.
    int64_t FileBytes(const std::string& path)
    {
        struct stat st = {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    }

    int port = 0;
};

// A terminal allowed only PING names an 8 MiB path in a file request: it is refused, the engine
// grows by a small multiple of the frame (not by many copies of it), and the log by a few KB.
TEST_F(LogBounds, RefusedRequestsWithHugePathsAreLoggedInShort)
{
    port = WriteProgramFolder(kPassword, "Timeout=30\r\nTries=1\r\nPermissions=14\r\n", true);
    ASSERT_GT(port, 0);
    const pid_t engine = StartEngine();

    // A served PING first: the log and its database are open and written.
    {
        const int fd = IdentifyTerminal(port, 1, kPassword);
        ASSERT_GE(fd, 0);
        ClientFrame f;
        ASSERT_TRUE(WriteAll(fd, Frame("30", "PING")) && ReadClientFrame(fd, f) && f.Code == "31");
        ::close(fd);
    }

    constexpr size_t kPath = size_t(8) << 20;
    const std::string longName(kPath, 'a');
    struct Case
    {
        const char* Name;
        std::string Code;
        std::string Payload;
    };
    const std::vector<Case> cases = {
        {"send from a long folder", "36", "NC:\\" + longName + "\\FILE.TXT"},
        {"send one long name", "36", "N" + longName},
        {"store under a long name", "35", "N0000000010" + longName},
        {"store into a long folder", "35", "N0000000010\\" + longName + "\\FILE.TXT.LZM"},
        {"list a long folder", "38", "N" + longName + "/*.*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const long idleKb = ProcStatusField(engine, "VmRSS");
        ASSERT_GT(idleKb, 0);
        const int64_t textBefore = TextLogBytes();
        const int64_t tableBefore = LogTableCharacters();

        const int fd = IdentifyTerminal(port, 2, kPassword);
        ASSERT_GE(fd, 0);
        ClientFrame answer;
        ASSERT_TRUE(WriteAll(fd, Frame(c.Code, c.Payload)));
        ASSERT_TRUE(ReadClientFrame(fd, answer));
        EXPECT_EQ(answer.Code + answer.Payload, "37Path not authorized by Tessaline security policy!");
        ::close(fd);

        const long peakKb = ProcStatusField(engine, "VmHWM");
        RecordProperty(std::string("peak_growth_kib_") + c.Code + "_" + std::to_string(&c - cases.data()),
                       std::to_string(peakKb - idleKb));
        if (kCheckMemory) {
            // The frame itself, its text widened to UTF-16 and a copy of that, and 8 MiB beside.
            EXPECT_LT(peakKb - idleKb, long(kPath / 1024) * 6) << "idle " << idleKb << " KiB";
        }
        // The refusal is logged before it is answered.
        EXPECT_LT(TextLogBytes() - textBefore, 4096);
        EXPECT_LT(LogTableCharacters() - tableBefore, 4096);
    }
    const std::string log = TextLog();
    EXPECT_NE(log.find("The path is longer than this server takes!"), std::string::npos) << log.substr(0, 4000);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A wrong password is refused before the terminal's identification reaches the log, and what the
// refusal logs of the terminal's fields is short.
TEST_F(LogBounds, AWrongPasswordLeavesNoIdentifiedLine)
{
    port = WriteProgramFolder(kPassword, "Timeout=30\r\nTries=1\r\nPermissions=14\r\n", false);
    ASSERT_GT(port, 0);
    const pid_t engine = StartEngine();
    EXPECT_LT(IdentifyTerminal(port, 7, "not-the-password"), 0);
    EXPECT_TRUE(WaitUntil([&] { return TextLog().find("InternalID(1.6)") != std::string::npos; }, kHangCeilingMs));
    const std::string log = TextLog();
    EXPECT_EQ(log.find("Terminal identified"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid communication password!"), std::string::npos) << log;

    // The right one still identifies, and is logged as identified.
    const int fd = IdentifyTerminal(port, 7, kPassword);
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return TextLog().find("Terminal identified - 7 (NV41") != std::string::npos; },
                          kHangCeilingMs));
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
}

// A flood of identifications refused for products that do not exist, each with 1000-character
// fields: identical refusals from the source are written a few times, and the log (text and table)
// stays within [Log] MaxSizeMB however many different ones arrive.
TEST_F(LogBounds, AFloodOfRefusedIdentificationsStaysWithinTheLogsSize)
{
    constexpr int kMaxSizeMB = 1;
    port = WriteProgramFolder("", "Timeout=30\r\nTries=1\r\nPermissions=14\r\n", true,
                              "[Log]\r\nMaxSizeMB=" + std::to_string(kMaxSizeMB) + "\r\n");
    ASSERT_GT(port, 0);
    const pid_t engine = StartEngine();

    auto refused = [&](const std::string& product) {
        const std::string field(1000, 'f');
        const std::string ident = "\x08" "2\x08" + product + "\x08" "3\x08" + field + "\x08" + field + "\x08\x08" "2\x08\x08\x08" + field + "\x08" "0";
        const int fd = ConnectTo(port);
        if (fd < 0)
            return std::string("<no connection>");
        ClientFrame f;
        const bool ok = WriteAll(fd, Frame("01", ident)) && ReadClientFrame(fd, f);
        ::close(fd);
        return ok ? f.Code + f.Payload.substr(0, 5) : std::string("<no answer>");
    };

    // The same refusal again and again: a few lines for all of them within the interval.
    const std::string same = "NVX" + std::string(997, 'p');
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(refused(same), "02NOTOK") << i;
    EXPECT_TRUE(WaitUntil([&] { return TextLog().find("InternalID(1.6)") != std::string::npos; }, kHangCeilingMs));
    {
        const std::string log = TextLog();
        size_t lines = 0;
        for (size_t at = log.find("InternalID(1.6)"); at != std::string::npos; at = log.find("InternalID(1.6)", at + 1))
            ++lines;
        EXPECT_EQ(lines, 3u);
        EXPECT_EQ(log.find(std::string(300, 'p')), std::string::npos) << "a whole product name was logged";
        EXPECT_EQ(log.find("Terminal identified"), std::string::npos);
    }

    // Products the engine refuses are those of its own families (NV, NL) it does not know.
    // Different refusals, several times what the bound holds if each were kept.
    const int64_t bound = int64_t{kMaxSizeMB} << 20;
    constexpr int kRefusals = 3000;
    for (int i = 0; i < kRefusals; ++i)
        ASSERT_EQ(refused("NV" + std::to_string(i) + std::string(990, 'q')), "02NOTOK")
            << i;
    // Every refusal's entry is written before its answer goes out.
    const int64_t text = TextLogBytes();
    const int64_t table = FileBytes(bin() + "/Log/LogDB.sdf");
    const int64_t wal = FileBytes(bin() + "/Log/LogDB.sdf-wal");
    RecordProperty("text_log_bytes", std::to_string(text));
    RecordProperty("log_table_bytes", std::to_string(table));
    RecordProperty("log_wal_bytes", std::to_string(wal));
    // Each store keeps half the bound, plus the eighth written between two looks.
    EXPECT_LE(text, bound / 2 + bound / 8 + 16384);
    EXPECT_LE(table, bound + bound / 4);
    // The write-ahead log starts over once it is copied back: a fixed size, whatever the bound.
    EXPECT_LE(wal, int64_t{20} << 20);
    // One network's refusals beyond the first few are held back; the oldest are not kept, and
    // the count with the last one is written at the stop.
    EXPECT_EQ(TextLog().find("NV0qqq"), std::string::npos);
    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
    const std::string log = TextLog();
    const size_t held = log.find("Lines held back before identification: ");
    ASSERT_NE(held, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_NE(log.find("NV" + std::to_string(kRefusals - 1) + "qqq", held), std::string::npos);
}

// Garbage connections from many networks, each naming another unknown request, after an
// identified terminal's session: the flood writes a few lines per network, whose counts come at
// the stop, and the terminal's lines stay in the log of [Log] MaxSizeMB=1.
TEST_F(LogBounds, AFloodOfGarbageConnectionsLeavesIdentifiedLines)
{
    // A long description makes every "New connection" line long.
    port = WriteProgramFolder(kPassword,
                              "Timeout=30\r\nTries=1\r\nPermissions=14\r\nDescription=" + std::string(1000, 'd') +
                                  "\r\n",
                              true, "[Log]\r\nMaxSizeMB=1\r\n");
    ASSERT_GT(port, 0);
    const pid_t engine = StartEngine();
    const auto began = std::chrono::steady_clock::now();
    {
        const int fd = IdentifyTerminal(port, 1, kPassword);
        ASSERT_GE(fd, 0);
        ClientFrame f;
        ASSERT_TRUE(WriteAll(fd, Frame("30", "PING")) && ReadClientFrame(fd, f));
        EXPECT_EQ(f.Raw, Frame("31", "PING REPLY"));
        ::close(fd);
    }
    const std::string identified = "Terminal identified - 1 (NV41";
    ASSERT_TRUE(WaitUntil([&] { return TextLog().find(identified) != std::string::npos; }, kHangCeilingMs));

    constexpr int kNetworks = 16;
    constexpr int kConnections = 1600; // over 2 MiB of log each way before the summary
    for (int i = 0; i < kConnections; ++i) {
        const int fd = ConnectFrom("127." + std::to_string(1 + i % kNetworks) + ".0.1", port);
        ASSERT_GE(fd, 0) << i;
        const std::string code = {char('A' + i % 26), char('A' + i / 26 % 26)};
        EXPECT_TRUE(WriteAll(fd, Frame(code, "")));
        // Until the engine has closed it: its lines are written by then.
        char byte;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, kHangCeilingMs);
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        ::close(fd);
    }
    const std::string during = TextLog();
    EXPECT_NE(during.find(identified), std::string::npos);
    EXPECT_EQ(Sqlite(bin() + "/Log/LogDB.sdf",
                     "Select Count(*) From Log Where Description Like '" + identified + "%'"),
              "1\n");
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
    size_t newConnections = 0;
    for (size_t at = during.find("InternalID(1.1)"); at != std::string::npos; at = during.find("InternalID(1.1)", at + 1))
        ++newConnections;
    // Three a minute per network, and as many of the test's own network (its probe, the terminal).
    EXPECT_LE(newConnections, size_t(kNetworks + 1) * 3 * size_t(1 + minutes.count()));

    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
    const std::string log = TextLog();
    EXPECT_NE(log.find(identified), std::string::npos);
    EXPECT_NE(log.find("Lines held back before identification: "), std::string::npos);
    EXPECT_NE(log.find("from 127.16.0.0/24 (1.4 I received an invalid or unsupported function request!)"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

} // namespace
