// Whole sessions against a real engine worker over loopback TCP with the request dispatcher:
// identification, one request, the end frame, and what the log says about them.
#include "engine/session/RequestDispatch.h"

#include <sys/stat.h>

#include "common/TextHelpers.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/TessalineWorker.h"
#include "engine/session/ServerInfo.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/InProcessEngineSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tess;
using namespace tess::test;
using tess::test::ReadFile;
using tess::test::TempFolder;
using tess::test::WriteFile;

namespace
{

bool AllDigits(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class RequestDispatch : public ::testing::Test, protected InProcessEngine
{
protected:
    // Connection 1 may do everything, 2 only synchronise, 3 only ping, 4 kill and look for
    // programs by name and run one program of the product.
    static constexpr const char* kPermissions[] = {"0", "1", "14", "9\x08" "10\x08" "6"};
    static constexpr const char* kDetails[] = {"", "", "", "tess-kill-me\x08" "Tess-Probe-Name\x08" "C:\\nv\\tool.sh"};

    void SetUp() override
    {
        std::filesystem::create_directories(prog + "/c/nv");
        std::vector<std::string> connections;
        for (int n = 0; n < 4; ++n)
            connections.push_back(std::string("Timeout=10\r\nTries=1\r\nPermissions=") + kPermissions[n] +
                                  "\r\nPermissions_Details=" + kDetails[n] + "\r\n");
        ASSERT_TRUE(Start(kFileLogOnly + ("[Drives]\r\nC=" + prog + "/c\r\n[Synchronization]\r\nSendDateTimeToNVX=1\r\n"),
                          connections, "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n"))
            << startError;
    }

    void TearDown() override { Stop(); }

    // Sends one frame and reads the engine's answer into `f`.
    static bool Exchange(int fd, const std::string& code, const std::string& payload, ClientFrame& f)
    {
        return WriteAll(fd, Frame(code, payload)) && ReadClientFrame(fd, f);
    }
};

TEST_F(RequestDispatch, PingThenEndWithDateAndTime)
{
    const size_t mark = Log().size();
    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    ClientFrame f;
    ASSERT_TRUE(Exchange(fd, "30", "PING", f));
    EXPECT_EQ(f.Code, "31");
    EXPECT_EQ(f.Payload, "PING REPLY");
    ASSERT_TRUE(Exchange(fd, "98", "", f));
    EXPECT_EQ(f.Code, "98");
    EXPECT_EQ(f.Payload.size(), 17u);
    EXPECT_TRUE(AllDigits(f.Payload)) << f.Payload;
    EXPECT_TRUE(ReadAvailable(fd, 5000).empty());
    ::close(fd);
    const std::string log = LogAfter(mark, "1.93");
    EXPECT_TRUE(Has(log, "1.58")) << log;
    EXPECT_TRUE(Has(log, "1.93")) << log;
}

TEST_F(RequestDispatch, InformationKeywords)
{
    struct Case
    {
        const char* Keyword;
        std::string Answer; // empty: a check below
        const char* LogId;
    } cases[] = {
        {"ping", "INVALID REQUEST", "1.60"},
        {"PING ", "INVALID REQUEST", "1.60"},
        {"HELLO", "INVALID REQUEST", "1.60"},
        {"GET SERVER INFO", ToUtf8(BuildServerInfo()), "1.59"},
        {"DATETIME", "", "1.270"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keyword);
        const size_t mark = Log().size();
        int fd = Identified(1);
        ASSERT_GE(fd, 0);
        ClientFrame f;
        ASSERT_TRUE(Exchange(fd, "30", c.Keyword, f));
        EXPECT_EQ(f.Code, "31");
        if (c.Answer.empty()) {
            EXPECT_EQ(f.Payload.size(), 16u);
            EXPECT_TRUE(AllDigits(f.Payload)) << f.Payload;
        } else {
            EXPECT_EQ(f.Payload, c.Answer);
        }
        ASSERT_TRUE(WriteAll(fd, Frame("90", "")));
        EXPECT_TRUE(ReadAvailable(fd, 5000).empty()); // "90" ends silently
        ::close(fd);
        const std::string log = LogAfter(mark, "1.100");
        EXPECT_TRUE(Has(log, c.LogId)) << log;
        EXPECT_TRUE(Has(log, "1.100")) << log;
    }
}

TEST_F(RequestDispatch, OnlyOneRequestIsServed)
{
    const size_t mark = Log().size();
    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    ClientFrame f;
    ASSERT_TRUE(Exchange(fd, "30", "PING", f));
    EXPECT_EQ(f.Payload, "PING REPLY");
    ASSERT_TRUE(WriteAll(fd, Frame("30", "PING")));
    EXPECT_TRUE(ReadAvailable(fd, 5000).empty());
    ::close(fd);
    const std::string log = LogAfter(mark, "1.101");
    EXPECT_TRUE(Has(log, "1.101")) << log;
    EXPECT_NE(log.find("Unexpected end of communication!"), std::string::npos);
}

TEST_F(RequestDispatch, RefusedPermissionEndsWithoutAnswer)
{
    struct Case
    {
        int Connection;
        const char* Keyword;
        const char* LogId;
    } cases[] = {
        {2, "PING", "1.259"}, {2, "GET SERVER INFO", "1.260"}, {2, "DATETIME", "1.271"}, {3, "DATETIME", "1.271"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keyword);
        const size_t mark = Log().size();
        int fd = Identified(c.Connection);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("30", c.Keyword)));
        EXPECT_TRUE(ReadAvailable(fd, 5000).empty());
        ::close(fd);
        const std::string log = LogAfter(mark, c.LogId);
        EXPECT_TRUE(Has(log, c.LogId)) << log;
    }
}

TEST_F(RequestDispatch, RequestsWithoutTheirServiceAreRefusedClearly)
{
    struct Case
    {
        int Connection;
        const char* Code;
        const char* AnswerCode;
        std::string Answer;
    } cases[] = {
        // "08" is served: connection 3 may not reach data source "x".
        {3, "08", "10", "NOTOKPermission denied by Tessaline security policy!"},
        // "51" is served: "x" is a payload without its fields.
        {1, "51", "52",
         "NOTOK-100000\x08Invalid HTTP Request received!\r\nProbably VClient is outdated and sending binary data "
         "requests"},
        {3, "07", "97", "Permission denied by Tessaline security policy!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code);
        int fd = Identified(c.Connection);
        ASSERT_GE(fd, 0);
        ClientFrame f;
        ASSERT_TRUE(Exchange(fd, c.Code, "x", f));
        EXPECT_EQ(f.Code, c.AnswerCode);
        EXPECT_EQ(f.Payload, c.Answer);
        EXPECT_TRUE(ReadAvailable(fd, 5000).empty());
        ::close(fd);
    }
}

// An end frame right after "02" is the first frame of a synchronisation, and no frame a
// synchronisation knows: it ends without an answer.
TEST_F(RequestDispatch, EndFrameAsRequestIsAnInvalidSynchronisationFrame)
{
    for (int connection : {1, 2}) {
        SCOPED_TRACE(connection);
        const size_t mark = Log().size();
        int fd = Identified(connection);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
        EXPECT_TRUE(ReadAvailable(fd, 3000).empty());
        ::close(fd);
        const std::string log = LogAfter(mark, "1.73");
        EXPECT_NE(log.find("Invalid function request received! (98)"), std::string::npos) << log;
    }
}

TEST_F(RequestDispatch, ProgramRequestsAreServed)
{
    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    ClientFrame f;
    ASSERT_TRUE(Exchange(fd, "26", "no-such-program-tess", f));
    EXPECT_EQ(f.Code, "27");
    EXPECT_EQ(f.Payload, "10");
    ASSERT_TRUE(Exchange(fd, "98", "", f));
    EXPECT_EQ(f.Code, "98");
    ::close(fd);
}

TEST_F(RequestDispatch, LostLinkBeforeTheEndFrame)
{
    const size_t mark = Log().size();
    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string log = LogAfter(mark, "1.199");
    EXPECT_TRUE(Has(log, "1.199")) << log;
}

// A command line that is empty is answered like a program that did not start, and the end
// frame that follows is answered too; without the permission the session ends at the refusal.
TEST_F(RequestDispatch, EmptyCommandLineGoesOnToTheEndFrame)
{
    for (const char* payload : {"10000000000", "00000000000   "}) {
        SCOPED_TRACE(payload);
        int fd = Identified(1);
        ASSERT_GE(fd, 0);
        ClientFrame f;
        ASSERT_TRUE(Exchange(fd, "20", payload, f));
        EXPECT_EQ(f.Code + f.Payload, "210Empty command line!");
        ASSERT_TRUE(Exchange(fd, "98", "", f));
        EXPECT_EQ(f.Code, "98");
        ::close(fd);
    }
    int fd = Identified(3);
    ASSERT_GE(fd, 0);
    ClientFrame f;
    ASSERT_TRUE(Exchange(fd, "20", "10000000000", f));
    EXPECT_EQ(f.Code + f.Payload, "210Path not authorized by Tessaline security policy!");
    WriteAll(fd, Frame("98", ""));
    EXPECT_TRUE(ReadAvailable(fd, 300).empty());
    ::close(fd);
}

// Program requests through the real security policy: bare names, refusals before anything
// else, unmappable paths, and the command as it runs in the log.
TEST_F(RequestDispatch, ProgramRequestsMeetTheRealPolicy)
{
    WriteFile(prog + "/c/nv/tool.sh", "#!/bin/sh\nexit 0\n");
    ::chmod((prog + "/c/nv/tool.sh").c_str(), 0755);
    struct Case
    {
        const char* name;
        int connection;
        const char* code;
        std::string payload;
        const char* answerCode;
        std::string answer;
        const char* logId;   // a line the session must have written
        std::string logText; // part of that line
    };
    const std::string denied = "0Path not authorized by Tessaline security policy!";
    const Case cases[] = {
        {"bare name granted", 4, "26", "tess-probe-name", "27", "10", "1.36", "Found : 0 processes!"},
        {"bare name other", 4, "26", "tess-other-name", "27", denied, "1.254",
         "Is Process Running \"tess-other-name\" permission denied"},
        {"kill bare name other", 4, "24", "tess-other-name", "25", denied, "1.253",
         "Kill Process \"tess-other-name\" permission denied"},
        {"empty command without the permission", 3, "20", "10000000000", "21", denied, "1.251",
         "Execute command \"\" permission denied"},
        {"empty command with it", 1, "20", "10000000000", "21", "0Empty command line!", "1.20", "Error executing command"},
        {"unmapped drive", 1, "20", "10000000000Z:\\x\\tool.sh", "21", denied, "1.251",
         "Execute command \"Z:\\x\\tool.sh\" permission denied"},
        {"above its root", 1, "20", "10000000000C:\\..\\..\\bin\\sh", "21", denied, "1.251", "permission denied"},
        {"UNC kill", 1, "24", "\\\\server\\share\\p", "25", denied, "1.253",
         "Kill Process \"\\\\server\\share\\p\" permission denied"},
        {"UNC running", 1, "26", "\\\\server\\share\\p", "27", denied, "1.254", "permission denied"},
        {"shell unmapped", 1, "28", "Z:\\x.sh", "29", "NOTOK\x08Path not authorized by Tessaline security policy!",
         "1.255", "Shell Execute \"Z:\\x.sh\" permission denied"},
        {"command as it runs", 4, "20", "10000000000tool.sh a b", "21", "10", "1.17",
         "Executing command C:\\nv\\tool.sh a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = Log().size();
        int fd = Identified(c.connection);
        ASSERT_GE(fd, 0);
        ClientFrame f;
        ASSERT_TRUE(Exchange(fd, c.code, c.payload, f));
        EXPECT_EQ(f.Code, c.answerCode);
        EXPECT_EQ(f.Payload, c.answer);
        ::close(fd);
        const std::string log = LogAfter(mark, c.logId);
        const size_t at = log.find("InternalID(" + std::string(c.logId) + ")");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find(c.logText, at), std::string::npos) << log;
    }
}

} // namespace
