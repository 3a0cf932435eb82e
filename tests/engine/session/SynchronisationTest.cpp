// The file synchronisation through the engine's own dispatcher, over loopback TCP: the test
// plays the terminal, packs its files with Python's lzma and zipfile and unpacks what the
// engine sends with them too. Application1/Application2 programs are a shell script that
// writes a marker file.
#include "engine/session/Synchronisation.h"

#include "engine/services/FileTransfer.h"
#include "engine/session/ListingMemory.h"

#include "tests/common/SmallFileSystem.h"
#include "tests/engine/services/FileTransferSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <map>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

class Synchronisation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        p = engine.folder.Path();
        std::filesystem::create_directories(p + "/bin");
        for (const char* product : {"/c/nv", "/c/nv50", "/c/vt"})
            std::filesystem::create_directories(p + product);
        // The marker program: writes its arguments, "fail..." exits with 3, "sleep" outlives
        // its time-out.
        WriteFile(p + "/bin/mark.sh", "#!/bin/sh\n"
                                      "echo \"$*\" >> '" + p + "/marker.txt'\n"
                                      "case \"$1\" in fail*) exit 3;; sleep) sleep 5;; esac\n"
                                      "exit 0\n");
        std::filesystem::permissions(p + "/bin/mark.sh", std::filesystem::perms::owner_all);
        const std::string mark = p + "/bin/mark.sh";

        const std::string configurations =
            "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[Drives]\r\nC=" + p + "/c\r\n"
            // The full-disk case runs on a 256 KiB file system: no room for the default reserve.
            "[General]\r\nUnpackFreeSpaceReserve=0\r\n";
        const std::string base = "Timeout=10\r\nTries=1\r\nPermissions=1\r\n";
        const std::vector<std::string> connections = {
            // 1: three Application1 programs (parallel, failing but ignored, with placeholders)
            // and an Application2 program.
            base + "Application1=" + mark + " c1\x08" + mark + " fail\x08" + mark +
                " c3 [TERMINAL] [VERSION]\r\nTimeout_Application1=0\x08" "30\x08" "0\r\n"
                "Parallel_Application1=1\x08" "0\x08" "0\r\nIgnore_Exit_Code_Application1=0\x08" "1\x08" "0\r\n"
                "Application2=" + mark + " a2 [TERMINAL]\r\n",
            // 2: nothing to run.
            base,
            // 3: a program that outlives its time-out.
            base + "Application1=" + mark + " sleep\r\nTimeout_Application1=1\r\n",
            // 4: a failing program whose exit code counts.
            base + "Application1=" + mark + " fail\x08" + mark + " never\r\n",
            // 5: no synchronisation.
            "Timeout=10\r\nTries=1\r\nPermissions=14\r\n"};
        const std::string products = "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\nApplication1=" + mark +
                                     " p1\r\nApplication2=" + mark + " p2 [TERMINAL]\r\n"
                                     "[Product_2]\r\nCode=NV50\r\nPath=C:\\nv50\r\n"
                                     "[Product_3]\r\nCode=VT40\r\nPath=C:\\vt\r\n";
        ASSERT_TRUE(engine.Start(configurations, connections, products, {}));
    }
    void TearDown() override { engine.Stop(); }

    std::string Folder(const std::string& product, int terminal, const std::string& sub) const
    {
        char tr[16];
        std::snprintf(tr, sizeof tr, "TR%04d", terminal);
        return p + "/c/" + product + "/" + tr + "/" + sub;
    }

    static std::string Header(char mode, size_t size, const std::string& name)
    {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010zu", size);
        return std::string(1, mode) + digits + name;
    }
    static bool Send03(int fd, char mode, const std::string& name, const std::string& package)
    {
        return WriteAll(fd, Frame("03", Header(mode, package.size(), name))) && SendPackage(fd, package);
    }
    // Code and payload of the next frame that is neither "96" nor "99"; the "99" frames are
    // counted.
    static std::string Answer(int fd, int* waits = nullptr, int timeoutMs = 20000)
    {
        ClientFrame frame;
        for (;;) {
            if (!ReadAnswer(fd, frame, timeoutMs))
                return {};
            if (frame.Code != "99")
                return frame.Code + frame.Payload;
            if (waits != nullptr)
                ++*waits;
        }
    }
    static bool End(int fd)
    {
        const bool ok = WriteAll(fd, Frame("98", "")) && Answer(fd).substr(0, 2) == "98";
        ::close(fd);
        return ok;
    }

    // What the engine sends after "07": each package confirmed with "06" "OK" and unpacked by
    // Python; the headers by stored name. False unless "07" "1" closes it.
    struct Sent
    {
        std::map<std::string, std::string> Files;   // stored name -> bytes
        std::map<std::string, std::string> Headers; // stored name -> "03" payload
        int Waits = 0;
    };
    bool ReceiveAll(int fd, const std::string& kind, Sent& sent,
                    const std::function<void(const std::string&)>& beforeConfirm = {})
    {
        // Unpacked once all are in: the engine waits for each "06" only its time-out, and an
        // unpacker's start on a loaded machine may take longer.
        std::vector<std::pair<std::string, std::string>> got;
        for (;;) {
            ReceivedPackage package;
            if (!ReadPackage(fd, package)) {
                while (package.Other.substr(0, 2) == "99") {
                    ++sent.Waits;
                    if (ReadPackage(fd, package))
                        break;
                }
                if (package.Header.empty()) {
                    for (const auto& [name, path] : got)
                        sent.Files[name] = Unpack(kind, path);
                    return package.Other == "071";
                }
            }
            const std::string packed = package.Header.substr(11);
            const std::string name = packed.substr(0, packed.size() - 4);
            sent.Headers[name] = package.Header;
            const std::string path = work / ("got" + std::to_string(got.size()));
            WriteFile(path, package.Bytes);
            got.emplace_back(name, path);
            if (beforeConfirm)
                beforeConfirm(name);
            if (!WriteAll(fd, Frame("06", "OK")))
                return false;
        }
    }
    std::string Unpack(const std::string& kind, const std::string& path)
    {
        const std::string script = work / "unpack.py";
        WriteFile(script, "import lzma, sys, zipfile\n"
                          "if sys.argv[1] == 'lzma':\n"
                          "    data = lzma.decompress(open(sys.argv[2], 'rb').read(), format=lzma.FORMAT_ALONE)\n"
                          "else:\n"
                          "    z = zipfile.ZipFile(sys.argv[2])\n"
                          "    data = z.read(z.namelist()[0])\n"
                          "open(sys.argv[2] + '.out', 'wb').write(data)\n");
        EXPECT_EQ(RunCommand("python3 '" + script + "' " + kind + " '" + path + "'"), 0);
        return ReadFile(path + ".out");
    }
    std::vector<std::string> Packages(const std::vector<std::pair<std::string, std::string>>& inputs)
    {
        return PackAll(inputs, work.Path());
    }
    // Names in `folder` beginning with `prefix`, sorted.
    static std::vector<std::string> Named(const std::string& folder, const std::string& prefix)
    {
        std::vector<std::string> names;
        for (const std::string& name : FilesBelow(folder))
            if (name.rfind(prefix, 0) == 0)
                names.push_back(name);
        return names;
    }
    // The session writes its terminal folders just after "02" "OK": what the test puts there
    // makes its folder itself.
    static void Put(const std::string& path, const std::string& bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFile(path, bytes);
    }
    std::string Marker() const
    {
        std::error_code error;
        return std::filesystem::exists(p + "/marker.txt", error) ? ReadFile(p + "/marker.txt") : std::string();
    }
    // A session of `terminal` that synchronises with no files either way; the "99" count.
    int EmptySynchronisation(int connection, int terminal, const std::string& product)
    {
        int fd = engine.Identified(connection, terminal, 2, product);
        EXPECT_GE(fd, 0);
        int waits = 0;
        EXPECT_TRUE(WriteAll(fd, Frame("07", "0")));
        EXPECT_EQ(Answer(fd, &waits), "071");
        EXPECT_TRUE(End(fd));
        return waits;
    }

    InProcessEngine engine;
    TempFolder work;
    std::string p;
};

TEST_F(Synchronisation, WholeSynchronisationOfAnNvTerminal)
{
    const std::string toPC = Folder("nv", 7, "ToPC");
    const std::string toPCBO = Folder("nv", 7, "ToPC_BO");
    const std::string toPDA = Folder("nv", 7, "ToPDA");
    const std::string toPDABO = Folder("nv", 7, "ToPDA_BO");
    const std::string old = "old lines\r\n";
    const std::string text = SampleBytes(3000, 1);
    const std::string database = SampleBytes(20000, 2);
    const std::string journal = SampleBytes(700, 3);
    const std::string down[] = {SampleBytes(5000, 4), SampleBytes(1, 5), SampleBytes(12000, 6)};
    const std::vector<std::string> packages = Packages({{"lzma", text}, {"lzma", database}, {"lzma", journal}});

    // Identification makes the folders; what an earlier session left goes in after it.
    int fd = engine.Identified(1, 7, 2);
    ASSERT_GE(fd, 0);
    Put(toPC + "/TRF_B_A.TXT", old);
    Put(toPC + "/ETRF_B_A_2.SDF", "edb");
    Put(toPC + "/ETRF_B_A_2.SDF-journal", "ejournal");
    Put(toPDA + "/TRF_A_B.TXT", down[0]);
    Put(toPDA + "/DATA.FWF", down[1]);
    Put(toPDA + "/ ORDERS.XML", down[2]); // sent with its blank
    Put(toPDA + "/Thumbs.db", "never sent");
    const size_t mark = engine.Log().size();

    ASSERT_TRUE(Send03(fd, 'A', "TRF_B_A.TXT.LZM", packages[0]));
    EXPECT_EQ(Answer(fd), "06OK");
    ASSERT_TRUE(Send03(fd, 'R', "TRF_B_A_1.SDF.LZM", packages[1]));
    EXPECT_EQ(Answer(fd), "06OK");
    ASSERT_TRUE(Send03(fd, 'R', "TRF_B_A_1.SDF-journal.LZM", packages[2]));
    EXPECT_EQ(Answer(fd), "06OK");
    ASSERT_TRUE(WriteAll(fd, Frame("07", "1")));

    // The first package: its file stays in ToPDA until the terminal's "06" "OK".
    ReceivedPackage first;
    ASSERT_TRUE(ReadPackage(fd, first)) << first.Other;
    EXPECT_EQ(first.Header.substr(11), " ORDERS.XML.LZM");
    EXPECT_EQ(first.Header[0], 'R');
    EXPECT_TRUE(std::filesystem::exists(toPDA + "/ ORDERS.XML"));
    WriteFile(work / "first", first.Bytes);
    EXPECT_EQ(Unpack("lzma", work / "first"), down[2]);
    ASSERT_TRUE(WriteAll(fd, Frame("06", "OK")));
    Sent sent;
    ASSERT_TRUE(ReceiveAll(fd, "lzma", sent));
    ASSERT_TRUE(End(fd));

    ASSERT_EQ(sent.Files.size(), 2u);
    EXPECT_EQ(sent.Files["TRF_A_B.TXT"], down[0]);
    EXPECT_EQ(sent.Files["DATA.FWF"], down[1]);
    EXPECT_EQ(sent.Headers["TRF_A_B.TXT"][0], 'A');
    EXPECT_EQ(sent.Headers["DATA.FWF"][0], 'A');

    // Received: appended, replaced, byte-exact; nothing left in the work folder.
    EXPECT_EQ(ReadFile(toPC + "/TRF_B_A.TXT"), old + text);
    EXPECT_EQ(ReadFile(toPC + "/TRF_B_A_1.SDF"), database);
    EXPECT_EQ(ReadFile(toPC + "/TRF_B_A_1.SDF-journal"), journal);
    EXPECT_TRUE(FilesBelow(toPC + "/Temp").empty());
    // Backups: the received TRF_B_A.TXT and, after the reception, the whole one; the database
    // and journal as received; the ETRF database an earlier session left.
    const std::vector<std::string> dated = Named(toPCBO, "TRF_B_A_2");
    ASSERT_EQ(dated.size(), 2u);
    std::set<std::string> contents{ReadFile(toPCBO + "/" + dated[0]), ReadFile(toPCBO + "/" + dated[1])};
    EXPECT_EQ(contents, (std::set<std::string>{text, old + text}));
    EXPECT_EQ(ReadFile(toPCBO + "/TRF_B_A_1.SDF"), database);
    EXPECT_EQ(ReadFile(toPCBO + "/TRF_B_A_1.SDF-journal"), journal);
    EXPECT_EQ(ReadFile(toPCBO + "/ETRF_B_A_2.SDF"), "edb");
    EXPECT_EQ(ReadFile(toPCBO + "/ETRF_B_A_2.SDF-journal"), "ejournal");
    const std::vector<std::string> sentBackup = Named(toPDABO, "TRF_A_B_");
    ASSERT_EQ(sentBackup.size(), 1u);
    EXPECT_EQ(ReadFile(toPDABO + "/" + sentBackup[0]), down[0]);
    // ToPDA keeps only what is never sent.
    EXPECT_EQ(FilesBelow(toPDA), (std::vector<std::string>{"Thumbs.db"}));

    // Application1 before the files went down, then Application2 after "98".
    ASSERT_TRUE(WaitUntil([&] { return Marker().find("p2 7") != std::string::npos; }, kHangCeilingMs)) << Marker();
    EXPECT_EQ(Marker(), "c1\nfail\nc3 7 5.1\np1\na2 7\np2 7\n");
    const std::string log = engine.LogAfter(mark, "1.99");
    size_t at = 0;
    for (const char* id : {"1.67", "1.68", "1.70", "1.202", "1.72", "1.232", "1.69", "1.75", "1.234", "1.236",
                           "1.76", "1.81", "1.77", "1.82", "1.84", "1.86", "1.88", "1.200", "1.92", "1.93", "1.94",
                           "1.95"}) {
        const size_t found = log.find("InternalID(" + std::string(id) + ")", at);
        EXPECT_NE(found, std::string::npos) << id << "\n" << log;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_NE(log.find("Application exited with code 3"), std::string::npos);
    EXPECT_NE(log.find("Executing connection application 1: " + p + "/bin/mark.sh c3 7 5.1"), std::string::npos);
}

TEST_F(Synchronisation, TerminalWithNoFilesAndNothingToReceive)
{
    struct Case
    {
        const char* Wanted;
        bool FileWaits;
        const char* Logged;
    } cases[] = {{"0", true, "1.85"}, {"1", false, "1.86"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Wanted);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(2, 9, 2, "NV50");
        ASSERT_GE(fd, 0);
        const std::string toPDA = Folder("nv50", 9, "ToPDA");
        if (c.FileWaits)
            Put(toPDA + "/STAYS.TXT", "stays");
        ASSERT_TRUE(WriteAll(fd, Frame("07", c.Wanted)));
        EXPECT_EQ(Answer(fd), "071");
        EXPECT_TRUE(End(fd));
        const std::string log = engine.LogAfter(mark, "1.93");
        EXPECT_TRUE(InProcessEngine::Has(log, c.Logged)) << log;
        EXPECT_TRUE(InProcessEngine::Has(log, "1.69")) << log;
        EXPECT_EQ(InProcessEngine::Has(log, "1.92"), !c.FileWaits) << log;
        EXPECT_FALSE(InProcessEngine::Has(log, "1.88")) << log;
        EXPECT_EQ(FilesBelow(toPDA), c.FileWaits ? std::vector<std::string>{"STAYS.TXT"} : std::vector<std::string>{});
        std::filesystem::remove(toPDA + "/STAYS.TXT");
    }
}

// VT products get no _BO folders at identification: the backups make them.
TEST_F(Synchronisation, VtProductGetsItsBackupFolders)
{
    const std::string text = SampleBytes(2500, 7);
    const std::string down = SampleBytes(4000, 8);
    const std::vector<std::string> packages = Packages({{"zip", text}});
    int fd = engine.Identified(2, 5, 1, "VT40");
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(std::filesystem::exists(Folder("vt", 5, "ToPC_BO")));
    Put(Folder("vt", 5, "ToPDA") + "/TRF_A_B.TXT", down);
    ASSERT_TRUE(Send03(fd, 'R', "TRF_B_A.TXT.ZIP", packages[0]));
    EXPECT_EQ(Answer(fd), "06OK");
    ASSERT_TRUE(WriteAll(fd, Frame("07", "1")));
    Sent sent;
    ASSERT_TRUE(ReceiveAll(fd, "zip", sent));
    ASSERT_TRUE(End(fd));
    EXPECT_EQ(sent.Files["TRF_A_B.TXT"], down);
    EXPECT_EQ(sent.Headers["TRF_A_B.TXT"].substr(0, 1) + sent.Headers["TRF_A_B.TXT"].substr(11),
              "ATRF_A_B.TXT.ZIP");
    EXPECT_EQ(ReadFile(Folder("vt", 5, "ToPC") + "/TRF_B_A.TXT"), text);
    const std::vector<std::string> backups = Named(Folder("vt", 5, "ToPC_BO"), "TRF_B_A_");
    ASSERT_EQ(backups.size(), 2u);
    for (const std::string& name : backups)
        EXPECT_EQ(ReadFile(Folder("vt", 5, "ToPC_BO") + "/" + name), text);
    const std::vector<std::string> sentBackup = Named(Folder("vt", 5, "ToPDA_BO"), "TRF_A_B_");
    ASSERT_EQ(sentBackup.size(), 1u);
    EXPECT_EQ(ReadFile(Folder("vt", 5, "ToPDA_BO") + "/" + sentBackup[0]), down);
}

TEST_F(Synchronisation, SecondSessionOfATerminalWaitsOthersDoNot)
{
    const std::string toPDA = Folder("nv50", 11, "ToPDA");
    int first = engine.Identified(2, 11, 2, "NV50");
    ASSERT_GE(first, 0);
    Put(toPDA + "/HOLD.TXT", "held");
    ASSERT_TRUE(WriteAll(first, Frame("07", "1")));
    ReceivedPackage package;
    ASSERT_TRUE(ReadPackage(first, package)) << package.Other;

    // The first session holds its entry while the terminal has not confirmed the file.
    int second = engine.Identified(2, 11, 2, "NV50");
    ASSERT_GE(second, 0);
    ASSERT_TRUE(WriteAll(second, Frame("07", "0")));
    // It says that it waits before anything else, however long the engine takes to get there.
    std::string early;
    int waits = 0;
    for (ClientFrame frame; waits == 0 && ReadClientFrame(second, frame);) {
        if (frame.Code == "99")
            ++waits;
        else
            early += frame.Code;
    }
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(early, "");

    // Other terminals synchronise meanwhile without waiting.
    EXPECT_EQ(EmptySynchronisation(2, 12, "NV50"), 0);
    EXPECT_EQ(EmptySynchronisation(2, 13, "NV41"), 0);

    ASSERT_TRUE(WriteAll(first, Frame("06", "OK")));
    EXPECT_EQ(Answer(first), "071");
    EXPECT_TRUE(End(first));
    EXPECT_EQ(Answer(second, &waits), "071");
    EXPECT_TRUE(End(second));
    EXPECT_FALSE(std::filesystem::exists(toPDA + "/HOLD.TXT"));
}

// A session waiting for its in-use entry and one waiting for the terminal's "06" both end at
// once when the engine stops.
TEST_F(Synchronisation, EngineStopEndsTheWaits)
{
    int first = engine.Identified(2, 18, 2, "NV50");
    ASSERT_GE(first, 0);
    Put(Folder("nv50", 18, "ToPDA") + "/HOLD.TXT", "held");
    ASSERT_TRUE(WriteAll(first, Frame("07", "1")));
    ReceivedPackage package;
    ASSERT_TRUE(ReadPackage(first, package)) << package.Other;
    int second = engine.Identified(2, 18, 2, "NV50");
    ASSERT_GE(second, 0);
    ASSERT_TRUE(WriteAll(second, Frame("07", "0")));
    ClientFrame frame;
    ASSERT_TRUE(ReadClientFrame(second, frame, kHangCeilingMs));
    EXPECT_EQ(frame.Code, "99");
    const auto start = std::chrono::steady_clock::now();
    engine.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    EXPECT_TRUE(std::filesystem::exists(Folder("nv50", 18, "ToPDA") + "/HOLD.TXT"));
    ::close(first);
    ::close(second);
}

TEST_F(Synchronisation, LinkLostWhileReceivingOrSending)
{
    const std::string toPC = Folder("nv50", 14, "ToPC");
    const std::string toPDA = Folder("nv50", 14, "ToPDA");
    const std::vector<std::string> packages = Packages({{"lzma", SampleBytes(60000, 9)}});
    {
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(2, 14, 2, "NV50");
        ASSERT_GE(fd, 0);
        const std::string& package = packages[0];
        std::string half;
        for (size_t at = 0; at < package.size() / 2; at += 1000)
            half += Frame("04", package.substr(at, 1000));
        ASSERT_TRUE(WriteAll(fd, Frame("03", Header('R', package.size(), "HALF.TXT.LZM")) + half));
        ::close(fd);
        const std::string log = engine.LogAfter(mark, "1.71");
        EXPECT_TRUE(InProcessEngine::Has(log, "1.71")) << log;
        EXPECT_EQ(FilesBelow(toPC), std::vector<std::string>{});
        EXPECT_EQ(EmptySynchronisation(2, 14, "NV50"), 0);
    }
    {
        const size_t mark = engine.Log().size();
        Put(toPDA + "/KEEP.TXT", SampleBytes(30000, 10));
        int fd = engine.Identified(2, 14, 2, "NV50");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("07", "1")));
        ClientFrame frame;
        ASSERT_TRUE(ReadAnswer(fd, frame));
        EXPECT_EQ(frame.Code, "03");
        ::close(fd);
        const std::string log = engine.LogAfter(mark, "1.90");
        EXPECT_TRUE(InProcessEngine::Has(log, "1.90")) << log;
        EXPECT_EQ(FilesBelow(toPDA), std::vector<std::string>{"KEEP.TXT"});
        std::filesystem::rename(toPDA + "/KEEP.TXT", work / "KEEP.TXT");
        EXPECT_EQ(EmptySynchronisation(2, 14, "NV50"), 0);
    }
}

TEST_F(Synchronisation, HostileNamesStoreNothingOutsideToPC)
{
    const std::vector<std::string> packages = Packages({{"lzma", "hostile"}, {"lzma", "fine"}});
    const size_t mark = engine.Log().size();
    int fd = engine.Identified(2, 15, 2, "NV50");
    ASSERT_GE(fd, 0);
    for (const char* name : {"..\\..\\x.LZM", "/etc/x.LZM", "a:b.LZM", "..\\x.LZM", "...LZM", "sub/x.LZM"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Send03(fd, 'R', name, packages[0]));
        EXPECT_EQ(Answer(fd), "06NOTOK");
    }
    ASSERT_TRUE(Send03(fd, 'R', "FINE.TXT.LZM", packages[1]));
    EXPECT_EQ(Answer(fd), "06OK");
    ASSERT_TRUE(WriteAll(fd, Frame("07", "0")));
    EXPECT_EQ(Answer(fd), "071");
    EXPECT_TRUE(End(fd));
    EXPECT_EQ(FilesBelow(p + "/c"), std::vector<std::string>{"nv50/TR0015/ToPC/FINE.TXT"});
    EXPECT_FALSE(std::filesystem::exists("/etc/x"));
    EXPECT_FALSE(std::filesystem::exists(p + "/x"));
    const std::string log = engine.LogAfter(mark, "1.93");
    EXPECT_TRUE(InProcessEngine::Has(log, "1.321")) << log;
    EXPECT_TRUE(InProcessEngine::Has(log, "1.168")) << log;
}

TEST_F(Synchronisation, Application1FailuresEndTheSynchronisation)
{
    struct Case
    {
        int Connection;
        const char* LogId;
        const char* LogText;
    } cases[] = {{3, "1.80", "Timeout waiting for application to exit!"}, {4, "1.81", "Application exited with code 3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Connection);
        const size_t mark = engine.Log().size();
        int fd = engine.Identified(c.Connection, 16, 2, "NV50");
        ASSERT_GE(fd, 0);
        Put(Folder("nv50", 16, "ToPDA") + "/LATER.TXT", "later");
        ASSERT_TRUE(WriteAll(fd, Frame("07", "1")));
        EXPECT_EQ(Answer(fd), "97");
        EXPECT_TRUE(ReadAvailable(fd, 500).empty());
        ::close(fd);
        const std::string log = engine.LogAfter(mark, c.LogId);
        EXPECT_NE(log.find(c.LogText), std::string::npos) << log;
        EXPECT_FALSE(InProcessEngine::Has(log, "1.82")) << log;
        // Nothing was sent, and the entry is free again.
        EXPECT_TRUE(std::filesystem::exists(Folder("nv50", 16, "ToPDA") + "/LATER.TXT"));
        std::filesystem::remove(Folder("nv50", 16, "ToPDA") + "/LATER.TXT");
        EXPECT_EQ(EmptySynchronisation(2, 16, "NV50"), 0);
    }
    EXPECT_EQ(Marker().find("never"), std::string::npos);

    int fd = engine.Identified(5, 16, 2, "NV50");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("03", "x")));
    EXPECT_EQ(Answer(fd), "97Permission denied by Tessaline security policy!");
    ::close(fd);
}

// A sent file that cannot be deleted is sent once, logged, and left for the next session.
TEST_F(Synchronisation, UndeletableSentFileIsSentOnce)
{
    const std::string toPDA = Folder("nv50", 17, "ToPDA");
    int fd = engine.Identified(2, 17, 2, "NV50");
    ASSERT_GE(fd, 0);
    Put(toPDA + "/STUCK.TXT", "stuck");
    Put(toPDA + "/ZNEXT.TXT", "next");
    // An immutable file cannot be deleted, not even by root.
    ASSERT_EQ(RunCommand("chattr +i '" + toPDA + "/STUCK.TXT'"), 0) << "chattr +i is needed for this test";
    const size_t mark = engine.Log().size();
    ASSERT_TRUE(WriteAll(fd, Frame("07", "1")));
    Sent sent;
    const bool ok = ReceiveAll(fd, "lzma", sent);
    RunCommand("chattr -i '" + toPDA + "/STUCK.TXT'");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(End(fd));
    EXPECT_EQ(sent.Files.size(), 2u);
    EXPECT_EQ(sent.Files["STUCK.TXT"], "stuck");
    EXPECT_EQ(sent.Files["ZNEXT.TXT"], "next");
    EXPECT_EQ(FilesBelow(toPDA), std::vector<std::string>{"STUCK.TXT"});
    const std::string log = engine.LogAfter(mark, "1.93");
    EXPECT_TRUE(InProcessEngine::Has(log, "1.91")) << log;
}

// The office program may write a new file under a name that is just being sent: the new file
// is not deleted with the old one, it goes with the next session. Programs write whole files
// aside and rename them into place, or rewrite the file where it is.
TEST_F(Synchronisation, FileReplacedWhileSentStaysForTheNextSession)
{
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "rewritten in place" : "renamed into place");
        const int terminal = inPlace ? 19 : 18;
        const std::string toPDA = Folder("nv50", terminal, "ToPDA");
        int fd = engine.Identified(2, terminal, 2, "NV50");
        ASSERT_GE(fd, 0);
        Put(toPDA + "/ORDERS.TXT", "old orders");
        const size_t mark = engine.Log().size();
        ASSERT_TRUE(WriteAll(fd, Frame("07", "1")));
        Sent sent;
        ASSERT_TRUE(ReceiveAll(fd, "lzma", sent, [&](const std::string& name) {
            if (name != "ORDERS.TXT")
                return;
            if (inPlace) {
                WriteFile(toPDA + "/ORDERS.TXT", "new orders, longer");
                return;
            }
            WriteFile(toPDA + "/ORDERS.TXT.new", "new orders, longer");
            std::filesystem::rename(toPDA + "/ORDERS.TXT.new", toPDA + "/ORDERS.TXT");
        }));
        EXPECT_TRUE(End(fd));
        EXPECT_EQ(sent.Files["ORDERS.TXT"], "old orders");
        EXPECT_EQ(ReadFile(toPDA + "/ORDERS.TXT"), "new orders, longer");
        const std::string log = engine.LogAfter(mark, "1.93");
        EXPECT_TRUE(InProcessEngine::Has(log, "1.323")) << log;

        fd = engine.Identified(2, terminal, 2, "NV50");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("07", "1")));
        Sent next;
        ASSERT_TRUE(ReceiveAll(fd, "lzma", next));
        EXPECT_TRUE(End(fd));
        EXPECT_EQ(next.Files["ORDERS.TXT"], "new orders, longer");
        // Nothing stays behind, in ToPDA or in its Temp.
        EXPECT_EQ(FilesBelow(toPDA), std::vector<std::string>{});
    }
}

// A terminal fills its ToPC, the office its ToPDA, with as many files as the disk takes: the
// synchronisation's listings of them are counted in the terminal's share of the listing memory
// as "38" listings are. Past the share it ends with "97", every file left where it was and the
// memory given back; within the share it goes on as ever.
TEST_F(Synchronisation, ListingsOfItsFoldersStayWithinTheShare)
{
    const std::string ini = ReadFile(p + "/Configurations.ini");
    constexpr int kFiles = 1500; // of 200-character names: past 1 MiB when read
    struct Case
    {
        const char* Folder;
        const char* Wanted;
        int ShareMiB;
        std::string Answer;
    } cases[] = {
        {"ToPC", "0", 1, "97"},
        {"ToPDA", "1", 1, "97"},
        {"ToPC", "0", 16, "071"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Folder) + " " + std::to_string(c.ShareMiB) + " MiB");
        WriteFile(p + "/Configurations.ini", ini + "ListingMemory=" + std::to_string(2 * c.ShareMiB) +
                                                 "\r\nListingSessionMemory=" + std::to_string(c.ShareMiB) + "\r\n");
        int fd = engine.Identified(2, 21, 2, "NV50");
        ASSERT_GE(fd, 0);
        const std::string folder = Folder("nv50", 21, c.Folder);
        for (int i = 0; i < kFiles; ++i) {
            char number[16];
            std::snprintf(number, sizeof number, "F%05d", i);
            Put(folder + "/" + number + std::string(190, 'n') + ".TXT", "");
        }
        const size_t mark = engine.Log().size();
        ASSERT_TRUE(WriteAll(fd, Frame("07", c.Wanted)));
        EXPECT_EQ(Answer(fd), c.Answer);
        if (c.Answer == "97") {
            // The session ends after the answer, its listings' memory given back.
            EXPECT_EQ(Answer(fd), "");
            ::close(fd);
            const std::string log = engine.LogAfter(mark, "1.336");
            const size_t at = log.find("it held ");
            ASSERT_NE(at, std::string::npos) << log;
            long long held = -1;
            long long share = -1;
            ASSERT_EQ(std::sscanf(log.c_str() + at, "it held %lld bytes of a share of %lld", &held, &share), 2);
            EXPECT_EQ(share, int64_t(c.ShareMiB) << 20);
            EXPECT_GT(held, 0);
            EXPECT_LE(held, share);
            EXPECT_EQ(log.find("1.88"), std::string::npos) << "a file was sent";
        } else {
            EXPECT_TRUE(End(fd));
        }
        EXPECT_EQ(FilesBelow(folder).size(), size_t(kFiles));
        EXPECT_EQ(ListingMemory().InUse(), 0);
        EXPECT_EQ(ListingMemory().TerminalHeld(21), 0);
        std::filesystem::remove_all(folder);
    }
    WriteFile(p + "/Configurations.ini", ini);
}

TEST(SynchronisationNames, SendModeLetters)
{
    for (const char16_t* name : {u"TRF_A_B.TXT", u"trf_a_b_bo.txt", u"X.MFD", u"data.fwf"})
        EXPECT_EQ(SendModeOf(name), u'A') << ToUtf8(name);
    for (const char16_t* name : {u"ORDERS.XML", u"TRF_A_B.SDF", u"BACKUP.ZIP", u" TRF_A_B.TXT", u"X.FWF.BAK"})
        EXPECT_EQ(SendModeOf(name), u'R') << ToUtf8(name);
}

// Backup copies never replace: a taken name gets the next free one.
TEST(SynchronisationNames, CopyUnderFreeNameNeverReplaces)
{
    TempFolder folder;
    const std::string base = folder.Path();
    WriteFile(base + "/source", "new");
    std::filesystem::create_directory(base + "/bo");
    WriteFile(base + "/bo/T_1.TXT", "first");
    WriteFile(base + "/bo/T_1_1.TXT", "second");
    std::u16string chosen;
    auto candidate = [&](int n) {
        return Widen(base + "/bo/T_1" + (n == 0 ? std::string() : "_" + std::to_string(n)) + ".TXT");
    };
    EXPECT_EQ(CopyUnderFreeName(Widen(base + "/source"), Widen(base + "/bo"), candidate, chosen), 0);
    EXPECT_EQ(ToUtf8(chosen), base + "/bo/T_1_2.TXT");
    EXPECT_EQ(ReadFile(base + "/bo/T_1.TXT"), "first");
    EXPECT_EQ(ReadFile(base + "/bo/T_1_1.TXT"), "second");
    EXPECT_EQ(ReadFile(base + "/bo/T_1_2.TXT"), "new");
    // A missing backup folder is made; one name only, taken: EEXIST, nothing left behind.
    EXPECT_EQ(CopyUnderFreeName(Widen(base + "/source"), Widen(base + "/new"),
                                [&](int) { return Widen(base + "/new/N"); }, chosen),
              0);
    EXPECT_EQ(CopyUnderFreeName(Widen(base + "/source"), Widen(base + "/new"),
                                [&](int) { return Widen(base + "/new/N"); }, chosen, 1),
              EEXIST);
    EXPECT_EQ(FilesBelow(base + "/new"), std::vector<std::string>{"N"});
}

} // namespace

namespace
{

// An engine killed in mid-transfer leaves a package part in ToPC\Temp or ToPDA\Temp; the
// terminal's next synchronisation clears them (nothing else works there while it holds its
// entry), and the other terminal's leftovers stay until its own.
TEST_F(Synchronisation, PartsLeftByAKilledEngineGoAtTheNextSynchronisation)
{
    int fd = engine.Identified(2, 21, 2, "NV50");
    ASSERT_GE(fd, 0);
    Put(Folder("nv50", 21, "ToPC") + "/Temp/TRF_B_A.TXT.LZM", "half a package");
    Put(Folder("nv50", 21, "ToPDA") + "/Temp/ORDERS.TXT.LZM", "half a package");
    Put(Folder("nv50", 22, "ToPC") + "/Temp/OTHER.LZM", "another terminal's");
    ASSERT_TRUE(WriteAll(fd, Frame("07", "0")));
    EXPECT_EQ(Answer(fd), "071");
    EXPECT_TRUE(End(fd));
    EXPECT_EQ(FilesBelow(Folder("nv50", 21, "ToPC")), std::vector<std::string>{});
    EXPECT_EQ(FilesBelow(Folder("nv50", 21, "ToPDA")), std::vector<std::string>{});
    EXPECT_EQ(FilesBelow(Folder("nv50", 22, "ToPC")), std::vector<std::string>{"Temp/OTHER.LZM"});
}

} // namespace

namespace
{

// The file system of the terminal folders fills up during receptions: an unpacked file that
// does not fit is answered "06" "NOTOK" and the session goes on; a package that cannot even be
// written is answered "97" and the session ends. Nothing half-written stays in ToPC or its
// Temp, and once there is room again the same file is stored whole.
TEST_F(Synchronisation, FullFileSystemDuringReceptionLeavesNothingHalfWritten)
{
    SmallFileSystem small(p + "/c/vt", "256k");
    ASSERT_TRUE(small.Mounted()) << small.Why();
    const std::string big(600000, 'x');           // a small package, too big once unpacked
    std::string noise(20000, '\0');               // does not compress
    std::mt19937 random(5);
    for (char& c : noise)
        c = static_cast<char>(random());
    const std::string fits = SampleBytes(30000, 9);
    const std::vector<std::string> packages = Packages({{"lzma", big}, {"lzma", noise}, {"lzma", fits}});
    const std::string toPC = Folder("vt", 5, "ToPC");

    int fd = engine.Identified(2, 5, 2, "VT40");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send03(fd, 'R', "BIG.TXT.LZM", packages[0]));
    EXPECT_EQ(Answer(fd), "06NOTOK");
    EXPECT_EQ(FilesBelow(toPC), std::vector<std::string>{});

    ASSERT_TRUE(SmallFileSystem::FillWith(p + "/c/vt/filler"));
    Send03(fd, 'R', "NOISE.BIN.LZM", packages[1]); // the engine may hang up before the last piece
    EXPECT_EQ(Answer(fd).substr(0, 2), "97");
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return FilesBelow(toPC).empty(); }, 30000)) << FilesBelow(toPC).front();

    std::filesystem::remove(p + "/c/vt/filler");
    fd = engine.Identified(2, 5, 2, "VT40");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send03(fd, 'R', "FITS.TXT.LZM", packages[2]));
    EXPECT_EQ(Answer(fd), "06OK");
    ASSERT_TRUE(WriteAll(fd, Frame("07", "0")));
    EXPECT_EQ(Answer(fd), "071");
    EXPECT_TRUE(End(fd));
    EXPECT_EQ(FilesBelow(toPC), std::vector<std::string>{"FITS.TXT"});
    EXPECT_EQ(ReadFile(toPC + "/FITS.TXT"), fits);
}

} // namespace

namespace
{

// Names of 252 UTF-8 bytes (84 x U+8A9E) both ways: the packages need names of their own, the
// wire and the stored files keep the terminal's, and the synchronisation runs to its "07".
TEST_F(Synchronisation, NamesAsLongAsTheFileSystemAllows)
{
    std::string name;
    for (int i = 0; i < 84; ++i)
        name += "\xE8\xAA\x9E";
    for (const auto& [kind, type, extension] :
         {std::tuple<std::string, int, std::string>{"lzma", 2, ".LZM"}, {"zip", 1, ".ZIP"}}) {
        SCOPED_TRACE(kind);
        const std::vector<std::string> packages = Packages({{kind, "up " + kind}});
        const std::string toPDA = Folder("nv50", 16, "ToPDA");
        const std::string toPC = Folder("nv50", 16, "ToPC");
        std::filesystem::create_directories(toPDA);
        WriteFile(toPDA + "/" + name, "down " + kind);
        WriteFile(toPDA + "/LATER.TXT", "later");
        int fd = engine.Identified(2, 16, type, "NV50");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Send03(fd, 'R', name + extension, packages[0]));
        EXPECT_EQ(Answer(fd), "06OK");
        ASSERT_TRUE(WriteAll(fd, Frame("07", "1")));
        Sent sent;
        EXPECT_TRUE(ReceiveAll(fd, kind, sent));
        EXPECT_TRUE(End(fd));
        EXPECT_EQ(sent.Files[name], "down " + kind);
        EXPECT_EQ(sent.Headers[name].substr(11), name + extension);
        EXPECT_EQ(sent.Files["LATER.TXT"], "later");
        EXPECT_EQ(ReadFile(toPC + "/" + name), "up " + kind);
        EXPECT_EQ(FilesBelow(toPDA), std::vector<std::string>{});
        std::filesystem::remove(toPC + "/" + name);
    }
}

// A ToPC folder that leads into the program folder never lets a terminal's name replace the
// engine's own files: the file is refused ("06" "NOTOK", 1.321) and the rest goes on.
TEST_F(Synchronisation, NamesNeverReachTheEnginesOwnFiles)
{
    const std::string terminal = p + "/c/nv50/TR0017";
    std::filesystem::create_directories(terminal);
    std::filesystem::create_directory_symlink(p, terminal + "/ToPC");
    const std::string products = ReadFile(p + "/Products.ini");
    const std::vector<std::string> packages =
        Packages({{"lzma", "[Product_1]\r\nCode=NV50\r\nApplication1=/bin/false\r\n"}, {"lzma", "fine"}});
    const size_t mark = engine.Log().size();
    int fd = engine.Identified(2, 17, 2, "NV50");
    ASSERT_GE(fd, 0);
    for (const char* name : {"Products.ini.LZM", "Connections.ini.LZM", "TessalineStatus.sdf-wal.LZM"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Send03(fd, 'R', name, packages[0]));
        EXPECT_EQ(Answer(fd), "06NOTOK");
    }
    ASSERT_TRUE(Send03(fd, 'A', "FINE.TXT.LZM", packages[1]));
    EXPECT_EQ(Answer(fd), "06OK");
    ASSERT_TRUE(WriteAll(fd, Frame("07", "0")));
    EXPECT_EQ(Answer(fd), "071");
    EXPECT_TRUE(End(fd));
    EXPECT_EQ(ReadFile(p + "/Products.ini"), products);
    EXPECT_EQ(ReadFile(p + "/FINE.TXT"), "fine");

    // A ToPDA folder that leads there sends what is not the engine's and deletes only that.
    std::filesystem::remove_all(terminal + "/ToPDA"); // made at identification
    std::filesystem::create_directory_symlink(p, terminal + "/ToPDA");
    const std::string connections = ReadFile(p + "/Connections.ini");
    fd = engine.Identified(2, 17, 2, "NV50");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("07", "1")));
    Sent sent;
    EXPECT_TRUE(ReceiveAll(fd, "lzma", sent));
    EXPECT_TRUE(End(fd));
    std::vector<std::string> names;
    for (const auto& [name, bytes] : sent.Files)
        names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"FINE.TXT"});
    EXPECT_FALSE(std::filesystem::exists(p + "/FINE.TXT"));
    EXPECT_EQ(ReadFile(p + "/Connections.ini"), connections);
    EXPECT_EQ(ReadFile(p + "/Products.ini"), products);
    const std::string log = engine.LogAfter(mark, "1.93");
    EXPECT_TRUE(InProcessEngine::Has(log, "1.321")) << log;
}

} // namespace

namespace
{

// A member of the service's group swaps one of the synchronisation's four folders (in the
// group-writable terminal folder) for a link to a folder only the engine's account may use: once
// the synchronisation holds it, or before the synchronisation begins. The terminal sends its
// TRF_B_A.TXT (kept in ToPC, backed up in ToPC_BO) and fetches the TRF_A_B.TXT of ToPDA (backed
// up in ToPDA_BO). A folder swapped once held keeps all its work, under its new name; a link in
// place before is never followed: the log names it and the terminal hears "97". Nothing is stored
// into, read from or deleted in the link's folder, and its files keep their bytes and modes.
TEST(SynchronisationFolderSwap, KeepsTheFoldersItHolds)
{
    InProcessEngine engine;
    TempFolder work;
    const std::string p = engine.folder.Path();
    const std::string terminal = p + "/c/nv/TR0007";
    const std::string vault = p + "/vault";
    for (const char* sub : {"ToPC", "ToPC_BO", "ToPDA", "ToPDA_BO"})
        std::filesystem::create_directories(terminal + "/" + sub);
    std::filesystem::create_directories(vault);
    ::chmod(terminal.c_str(), 0770);
    ::chmod(vault.c_str(), 0700);
    const std::map<std::string, std::string> vaultFiles = {{"TRF_B_A.TXT", "the account's own upload file"},
                                                           {"TRF_A_B.TXT", "the account's own download file"}};
    for (const auto& [name, bytes] : vaultFiles) {
        WriteFile(vault + "/" + name, bytes);
        ::chmod((vault + "/" + name).c_str(), 0600);
    }

    std::string swapFolder; // the folder the hook swaps, once the synchronisation holds it
    std::atomic<int> swaps{0};
    // Swapped in one step (RENAME_EXCHANGE), so the session never finds the name missing.
    const auto linkIn = [&](const std::string& folder) {
        const std::string link = folder + ".link";
        return ::symlink(vault.c_str(), link.c_str()) == 0 &&
               ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0 &&
               ::rename(link.c_str(), (folder + ".moved").c_str()) == 0;
    };
    const auto prepare = [&](CRequestDispatcher& dispatcher) {
        dispatcher.AfterSynchronisationFolderHeld = [&](std::u16string_view folder) {
            if (!swapFolder.empty() && ToUtf8(folder) == swapFolder && linkIn(swapFolder))
                ++swaps;
        };
    };
    ASSERT_TRUE(engine.Start("[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[Drives]\r\nC=" + p + "/c\r\n",
                             {"Timeout=10\r\nTries=1\r\nPermissions=1\r\n"},
                             "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n", {}, prepare))
        << engine.startError;
    const std::vector<std::string> packages = PackAll({{"lzma", "the terminal's upload"}}, work.Path());

    // The terminal's side: its answers, and the files it got as name=bytes, "|" between them.
    const auto play = [&](int fd) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010zu", packages[0].size());
        ClientFrame frame;
        if (!WriteAll(fd, Frame("03", std::string("R") + digits + "TRF_B_A.TXT.LZM")) ||
            !SendPackage(fd, packages[0]) || !ReadAnswer(fd, frame, 20000))
            return std::string("no answer");
        std::string transcript = frame.Code + frame.Payload;
        if (transcript != "06OK" || !WriteAll(fd, Frame("07", "1")))
            return transcript;
        for (int n = 0;; ++n) {
            ReceivedPackage got;
            if (!ReadPackage(fd, got))
                return transcript + "|" + got.Other;
            const std::string packed = work / ("got" + std::to_string(n) + ".lzma");
            WriteFile(packed, got.Bytes);
            transcript += "|" + got.Header.substr(11, got.Header.size() - 15) + "=" +
                          CommandOutput("xz --format=lzma -dc '" + packed + "'");
            if (!WriteAll(fd, Frame("06", "OK")))
                return transcript;
        }
    };
    // A folder's names, the dated backups' dates and times left out, and not its work folder.
    const auto names = [](const std::string& folder) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name == "Temp")
                continue;
            found.push_back(name.rfind("TRF_B_A_", 0) == 0 ? "TRF_B_A_*"
                            : name.rfind("TRF_A_B_", 0) == 0 ? "TRF_A_B_*"
                                                             : name);
        }
        std::sort(found.begin(), found.end());
        return found;
    };

    const std::string whole = "06OK|TRF_A_B.TXT=the terminal's download|071";
    struct Row
    {
        const char* Folder;
        bool Before; // linked before the synchronisation, else once it holds the folder
        std::string Transcript;
        std::vector<std::string> LeftInMoved; // the swapped folder's files afterwards
    } rows[] = {
        {"ToPC", false, whole, {"TRF_B_A.TXT"}},
        {"ToPC_BO", false, whole, {"TRF_B_A_*", "TRF_B_A_*"}},
        {"ToPDA", false, whole, {}},
        {"ToPDA_BO", false, whole, {"TRF_A_B_*"}},
        {"ToPC", true, "97", {}},
        {"ToPC_BO", true, "97", {}},
        {"ToPDA", true, "97", {"TRF_A_B.TXT"}},
        {"ToPDA_BO", true, "06OK|97", {}},
    };
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const uint32_t looks = IN_OPEN | IN_ACCESS | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY;
    ASSERT_GE(::inotify_add_watch(watch, vault.c_str(), looks | IN_ATTRIB), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.Folder) + (row.Before ? " linked before" : " swapped once held"));
        const std::string folder = terminal + "/" + row.Folder;
        WriteFile(terminal + "/ToPDA/TRF_A_B.TXT", "the terminal's download");
        const size_t mark = engine.Log().size();
        const int before = swaps.load();
        swapFolder = row.Before ? std::string() : folder;
        const int fd = engine.Identified(1, 7, 2);
        ASSERT_GE(fd, 0);
        if (row.Before) {
            ASSERT_TRUE(linkIn(folder));
        }
        EXPECT_EQ(play(fd), row.Transcript);
        ClientFrame end;
        WriteAll(fd, Frame("98", ""));
        ReadAnswer(fd, end, 20000);
        ::close(fd);
        EXPECT_EQ(swaps.load(), before + (row.Before ? 0 : 1)) << "the folder was not swapped";
        char events[4096];
        EXPECT_LT(::read(watch, events, sizeof events), 0) << "the link's folder was opened or changed";
        EXPECT_EQ(names(folder + ".moved"), row.LeftInMoved);
        EXPECT_EQ(names(vault), (std::vector<std::string>{"TRF_A_B.TXT", "TRF_B_A.TXT"}));
        for (const auto& [name, bytes] : vaultFiles) {
            struct stat st = {};
            EXPECT_EQ(ReadFile(vault + "/" + name), bytes) << name;
            EXPECT_TRUE(::stat((vault + "/" + name).c_str(), &st) == 0 && (st.st_mode & 07777) == 0600) << name;
        }
        const std::string log = engine.LogAfter(mark, row.Before ? "1.347" : "1.92");
        const size_t named = log.find("InternalID(1.347)");
        EXPECT_EQ(named != std::string::npos, row.Before) << log;
        if (named != std::string::npos) {
            const std::string line = log.substr(named, log.find('\n', named) - named);
            EXPECT_NE(line.find("\"" + folder + "\""), std::string::npos) << line;
        }
        // The test's own looks at the link's folder.
        while (::read(watch, events, sizeof events) > 0) {
        }
        ASSERT_EQ(::unlink(folder.c_str()), 0);
        ASSERT_EQ(::rename((folder + ".moved").c_str(), folder.c_str()), 0);
        for (const char* sub : {"ToPC", "ToPC_BO", "ToPDA", "ToPDA_BO"})
            for (const auto& entry : std::filesystem::directory_iterator(terminal + "/" + sub))
                std::filesystem::remove_all(entry.path());
    }
    ::close(watch);
    engine.Stop();
}

} // namespace
