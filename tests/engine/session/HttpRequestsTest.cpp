// Requests "51" and "53" + "54" in whole sessions: a real engine worker over loopback TCP, the
// terminal's side played with raw frames, and real web servers (python3, openssl certificates).
#include "engine/session/HttpRequests.h"

#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/TessalineWorker.h"
#include "engine/link/FrameLayer.h"
#include "engine/services/HttpMemory.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/services/WebServerSupport.h"
#include "tests/engine/session/InProcessEngineSupport.h"
#include "tests/engine/session/SessionTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

class HttpRequests : public ::testing::Test, protected InProcessEngine
{
protected:
    static void SetUpTestSuite()
    {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(name);
        servers = new WebServers;
        std::string error;
        started = servers->Start(error);
        serversError = error;
    }
    static void TearDownTestSuite()
    {
        delete servers;
        servers = nullptr;
    }

    // Connection 1: HTTP to 127.0.0.1 and localhost:<clientcert port>; certificate errors may
    // not be ignored. Connection 2: everything, and they may.
    void SetUp() override
    {
        ASSERT_TRUE(started) << serversError;
        std::filesystem::create_directories(prog + "/c/nv");
        const std::vector<std::string> connections = {
            "TimeoutType=1\r\nPermissions=16\x08" "16\r\nPermissions_Details=127.0.0.1\x08localhost:" +
                std::to_string(servers->Port("clientcert")) + "\r\n",
            "TimeoutType=1\r\nPermissions=0\r\nAllowIgnoreCertificateErrors=1\r\n",
        };
        ASSERT_TRUE(Start(kFileLogOnly + ("[Drives]\r\nC=" + prog + "/c\r\nK=" + servers->Folder() +
                                          "\r\n[General]\r\nHttpsCertificateFolder=K:\\certs\r\nHttpsTrustedCAFile=" +
                                          servers->Ca + "\r\nHttpTimeout=" +
                                          std::to_string(tess::test::kUntestedTimeOutSeconds) + "\r\n"),
                          connections, "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n"))
            << startError;
    }

    void TearDown() override { Stop(); }

    // Identified with protocol 2 and a client time-out of 2 s (keep-alives every 500 ms) unless
    // told otherwise, or with the fixed-position identification of protocol 1.
    int Identified(int connection, bool protocol1 = false, const std::string& timeout = "2")
    {
        const std::string identification = protocol1 ? "NV417   device-fixed  5.0\x08" + Proof(kEnginePassword)
                                                     : Separated("2", "NV41", 7, Proof(kEnginePassword), timeout, "3");
        return IdentifiedWith(connection, identification, true);
    }

    // The "51" payload: server, object, port, user, password (scrambled), verb, headers, body,
    // type, secure, time-out and, when given, field 11.
    static std::string Http(const std::string& server, const std::string& object, int port, const std::string& user = "",
                            const std::string& password = "", const std::string& verb = "GET",
                            const std::string& secure = "0", const std::string& ignore = "")
    {
        const std::string scrambled = ToUtf8(Scramble(Widen(password), kDefaultRequestKey));
        std::string p = server + "\x08" + object + "\x08" + std::to_string(port) + "\x08" + user + "\x08" + scrambled +
                        "\x08" + verb + "\x08" "X-Test: 1\x08\x08" "1\x08" + secure + "\x08" "0";
        if (!ignore.empty())
            p += "\x08" + ignore;
        return p;
    }

    // Frames up to and including the first that is not "96"; counts the "96" frames.
    bool Answer(int fd, ClientFrame& f, int* keepAlives = nullptr)
    {
        for (;;) {
            if (!ReadClientFrame(fd, f, kHangCeilingMs))
                return false;
            if (f.Code != "96")
                return true;
            if (keepAlives)
                ++*keepAlives;
        }
    }

    // After "52" OK: the "14" pieces and "17"; the pieces' sizes in `sizes`.
    std::string Pieces(int fd, std::vector<size_t>& sizes, ClientFrame& end)
    {
        std::string body;
        while (ReadClientFrame(fd, end, kHangCeilingMs) && end.Code == "14") {
            sizes.push_back(end.Payload.size());
            body += end.Payload;
        }
        return body;
    }

    void EndSession(int fd, bool answered)
    {
        ClientFrame f;
        ASSERT_TRUE(WriteAll(fd, Frame("98", "")) || !answered);
        if (answered) {
            ASSERT_TRUE(ReadClientFrame(fd, f));
            EXPECT_EQ(f.Code, "98");
        } else {
            EXPECT_TRUE(ReadAvailable(fd, 2000).empty());
        }
        ::close(fd);
    }

    static WebServers* servers;
    static bool started;
    static std::string serversError;
};

WebServers* HttpRequests::servers = nullptr;
bool HttpRequests::started = false;
std::string HttpRequests::serversError;

TEST_F(HttpRequests, ResponseInPiecesThenStatusAndHeaders)
{
    struct Case
    {
        size_t Size;
        std::vector<size_t> Pieces;
    } cases[] = {{2500, {1000, 1000, 500}}, {0, {}},           {999, {999}},
                 {1000, {1000}},            {1001, {1000, 1}}, {5 * 1024 * 1024, {}}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.Size);
        if (c.Size > 5000) {
            c.Pieces.assign(c.Size / 1000, 1000);
            c.Pieces.push_back(c.Size % 1000);
        }
        const size_t mark = Log().size();
        // 5,000 frames of a large body must not fail on a 2 s send bound when the sanitizer
        // builds run beside a full load.
        int fd = Identified(1, false, c.Size > 5000 ? std::to_string(tess::test::kUntestedTimeOutSeconds) : "2");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("51", Http("127.0.0.1", "size/" + std::to_string(c.Size), servers->Port("http")))));
        ClientFrame f;
        ASSERT_TRUE(Answer(fd, f));
        EXPECT_EQ(f.Code, "52");
        EXPECT_EQ(f.Payload, "OK" + std::to_string(c.Size));
        std::vector<size_t> sizes;
        EXPECT_TRUE(Pieces(fd, sizes, f) == PatternBytes(c.Size));
        EXPECT_EQ(sizes, c.Pieces);
        EXPECT_EQ(f.Code, "17");
        EXPECT_EQ(f.Payload, "200\x08OK\x08HTTP/1.0 200 OK\r\nX-Server: tessaline-test\r\nContent-Length: " +
                                 std::to_string(c.Size) + "\r\n\r\n");
        EndSession(fd, true);
        const std::string log = LogAfter(mark, "1.93");
        EXPECT_TRUE(Has(log, "1.61") && Has(log, "1.63")) << log;
        EXPECT_NE(log.find("HTTP Finished sending answer. (" + std::to_string(c.Size) + " bytes)"), std::string::npos);
    }
}

TEST_F(HttpRequests, PasswordIsDescrambledAndSentAsBasic)
{
    // Above protocol 1 the password field is scrambled with the request key; protocol 1 sends it plain.
    for (bool protocol1 : {false, true}) {
        SCOPED_TRACE(protocol1 ? "protocol 1" : "protocol 2");
        int fd = Identified(1, protocol1);
        ASSERT_GE(fd, 0);
        std::string payload = Http("127.0.0.1", "echo/auth", servers->Port("http"), "ann", "pw", "POST");
        if (protocol1) {
            const std::string scrambled = ToUtf8(Scramble(u"pw", kDefaultRequestKey));
            payload.replace(payload.find(scrambled), scrambled.size(), "pw");
        }
        ASSERT_TRUE(WriteAll(fd, Frame("51", payload)));
        ClientFrame f;
        ASSERT_TRUE(Answer(fd, f));
        ASSERT_EQ(f.Payload.substr(0, 2), "OK") << f.Payload;
        std::vector<size_t> sizes;
        const std::string echo = Pieces(fd, sizes, f);
        EXPECT_EQ(echo, "POST /echo/auth HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(servers->Port("http")) +
                            "\r\nAuthorization: Basic YW5uOnB3\r\nUser-Agent: Vendrel\r\nAccept: */*\r\nX-Test: 1\r\n"
                            "Content-Length: 0\r\n\r\n");
        EndSession(fd, true);
    }
}

TEST_F(HttpRequests, RefusalsAndFailures)
{
    const std::string https = "https://localhost:" + std::to_string(servers->Port("https"));
    struct Case
    {
        const char* Name;
        int Connection;
        std::string Payload;
        std::string Answer;   // "52" payload, or its start when it ends with "..."
        const char* LogId;
        std::string LogText;
        bool ReadsEndFrame;
    } cases[] = {
        {"eight fields", 1, "127.0.0.1\x08x\x08" "80\x08\x08\x08GET\x08\x08", 
         "NOTOK-100000\x08Invalid HTTP Request received!\r\nProbably VClient is outdated and sending binary data requests",
         "1.274", "Invalid HTTP Request received.", false},
        {"server not permitted", 1, Http("localhost", "size/1", servers->Port("http")),
         "NOTOK-100000\x08Permission denied by Tessaline security policy!", "1.261",
         "HTTP request to \"localhost/size/1\" permission denied by Tessaline security policy!", false},
        {"redirect not permitted", 1,
         Http("127.0.0.1", "redirect?to=" + https + "/echo", servers->Port("http")),
         "NOTOK-100000\x08Permission denied by Tessaline security policy!", "1.261",
         "HTTP request to \"localhost/echo\" permission denied by Tessaline security policy!", false},
        {"connection refused", 1, Http("127.0.0.1", "x", FreePort()), "NOTOK-4\x08" "Error sending request to server!\r\n...",
         "1.61", "", true},
        {"expired, ignoring not allowed", 1, Http("127.0.0.1", "x", servers->Port("expired"), "", "", "GET", "1", "1"),
         "NOTOK-4\x08" "Error sending request to server!\r\n...", "1.61", "", true},
        {"expired, ignoring allowed", 2, Http("127.0.0.1", "size/3", servers->Port("expired"), "", "", "GET", "1", "1"),
         "OK3", "1.66", "", true},
        {"expired, eleven fields", 2, Http("127.0.0.1", "size/3", servers->Port("expired"), "", "", "GET", "1"),
         "NOTOK-4\x08" "Error sending request to server!\r\n...", "1.61", "", true},
        {"over the bound", 1, Http("127.0.0.1", "size/1001", servers->Port("http")),
         "NOTOK-5\x08" "Error reading response!\r\nThe response is larger than 1000 bytes!", "1.61", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (std::string(c.Name) == "over the bound") {
            // Read at each request.
            const std::string ini = ReadFile(prog + "/Configurations.ini");
            WriteFile(prog + "/Configurations.ini", ini + "HttpMaxResponseLength=1000\r\n");
        }
        const size_t mark = Log().size();
        int fd = Identified(c.Connection);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("51", c.Payload)));
        ClientFrame f;
        ASSERT_TRUE(Answer(fd, f));
        EXPECT_EQ(f.Code, "52");
        const bool start = c.Answer.ends_with("...");
        const std::string expected = start ? c.Answer.substr(0, c.Answer.size() - 3) : c.Answer;
        EXPECT_EQ(start ? f.Payload.substr(0, expected.size()) : f.Payload, expected) << f.Payload;
        if (f.Payload.starts_with("OK")) {
            std::vector<size_t> sizes;
            Pieces(fd, sizes, f);
            EXPECT_EQ(f.Code, "17");
        }
        EndSession(fd, c.ReadsEndFrame);
        const std::string log = LogAfter(mark, c.LogId);
        EXPECT_TRUE(Has(log, c.LogId)) << log;
        EXPECT_NE(log.find(c.LogText), std::string::npos) << log;
    }
}

TEST_F(HttpRequests, KeepAlivesWhileTheServerIsSlow)
{
    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("51", Http("127.0.0.1", "slow/2500", servers->Port("http")))));
    ClientFrame f;
    int keepAlives = 0;
    ASSERT_TRUE(Answer(fd, f, &keepAlives));
    EXPECT_EQ(f.Payload, "OK4");
    EXPECT_GE(keepAlives, 2);
    std::vector<size_t> sizes;
    EXPECT_EQ(Pieces(fd, sizes, f), "late");
    // None once the answer has begun.
    EXPECT_EQ(f.Code, "17");
    EndSession(fd, true);
}

TEST_F(HttpRequests, EngineStopEndsAWaitingRequestAtOnce)
{
    for (const char* code : {"51", "53"}) {
        SCOPED_TRACE(code);
        if (!worker)
            SetUp();
        int fd = Identified(1);
        ASSERT_GE(fd, 0);
        if (std::string(code) == "51") {
            ASSERT_TRUE(WriteAll(fd, Frame("51", Http("127.0.0.1", "slow/8000", servers->Port("http")))));
        } else {
            const std::string url = "https://localhost:" + std::to_string(servers->Port("clientcert"));
            ASSERT_TRUE(WriteAll(fd, Frame("53", url + "\x08K:\\certs\\client.p12\x08" + servers->P12Password)));
            ASSERT_TRUE(WriteAll(fd, Frame("54", "GET /slow/8000 HTTP/1.0\r\n\r\n")));
        }
        ClientFrame f;
        ASSERT_TRUE(ReadClientFrame(fd, f)); // the first keep-alive: the request is under way
        EXPECT_EQ(f.Code, "96");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(worker->Stop(tess::test::kHangCeiling));
        EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
        worker.reset();
        configuration.reset();
        ::close(fd);
    }
}

TEST_F(HttpRequests, HttpsWithAClientCertificateFromTheFolder)
{
    const std::string url = "https://localhost:" + std::to_string(servers->Port("clientcert")) + "/ignored";
    const std::string request = "GET /echo HTTP/1.0\r\nX-From: terminal\r\n\r\n";
    // A link inside the folder that leads out of it, and a copy beside the folder.
    std::filesystem::copy_file(servers->ClientP12, servers->Folder() + "/beside.p12",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(servers->Folder() + "/certs/link.p12");
    std::filesystem::create_symlink(servers->Folder() + "/beside.p12", servers->Folder() + "/certs/link.p12");
    struct Case
    {
        const char* Certificate;
        bool Ok;
    } cases[] = {
        {"K:\\certs\\client.p12", true},
        {"K:\\certs\\legacy.p12", true},
        {"K:\\certs\\..\\beside.p12", false},
        {"K:\\beside.p12", false},
        {"K:\\certs\\link.p12", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Certificate);
        const size_t mark = Log().size();
        int fd = Identified(1);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("53", url + "\x08" + c.Certificate + "\x08" + servers->P12Password)));
        ASSERT_TRUE(WriteAll(fd, Frame("54", request)));
        ClientFrame f;
        ASSERT_TRUE(Answer(fd, f));
        EXPECT_EQ(f.Code, "52");
        if (c.Ok) {
            ASSERT_EQ(f.Payload.substr(0, 2), "OK") << f.Payload;
            const std::string announced = f.Payload.substr(2);
            std::vector<size_t> sizes;
            const std::string response = Pieces(fd, sizes, f);
            EXPECT_EQ(announced, std::to_string(response.size()));
            EXPECT_EQ(response.substr(0, 17), "HTTP/1.0 200 OK\r\n");
            EXPECT_NE(response.find("X-Client-CN: terminal-client\r\n"), std::string::npos);
            EXPECT_TRUE(response.ends_with(request));
            EXPECT_EQ(f.Code, "17");
            EXPECT_EQ(f.Payload, "");
        } else {
            EXPECT_EQ(f.Payload, std::string("NOTOK-31\x08" "Error in SSL step 1!\r\nError reading certificate file: ") +
                                     c.Certificate);
        }
        EndSession(fd, true);
        const std::string log = LogAfter(mark, "1.93");
        EXPECT_TRUE(Has(log, c.Ok ? "1.211" : "1.212")) << log;
        EXPECT_EQ(log.find(servers->P12Password), std::string::npos) << log;
    }
}

TEST_F(HttpRequests, HttpsRefusalsAndAWrongSecondFrame)
{
    // Not permitted: "NOTOK" and the text, no code.
    size_t mark = Log().size();
    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    const std::string url = "https://127.0.0.2:" + std::to_string(servers->Port("clientcert"));
    ASSERT_TRUE(WriteAll(fd, Frame("53", url + "\x08K:\\certs\\client.p12\x08" + servers->P12Password)));
    ASSERT_TRUE(WriteAll(fd, Frame("54", "GET / HTTP/1.0\r\n\r\n")));
    ClientFrame f;
    ASSERT_TRUE(Answer(fd, f));
    EXPECT_EQ(f.Payload, "NOTOKPermission denied by Tessaline security policy!");
    EndSession(fd, false);
    std::string log = LogAfter(mark, "1.262");
    EXPECT_NE(log.find("HTTP request to \"127.0.0.2:" + std::to_string(servers->Port("clientcert")) +
                       "\" permission denied by Tessaline security policy!"),
              std::string::npos)
        << log;

    // "35" instead of "54": logged, no answer, the session ends.
    mark = Log().size();
    fd = Identified(1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("53", url + "\x08K:\\certs\\client.p12\x08" + servers->P12Password)));
    ASSERT_TRUE(WriteAll(fd, Frame("35", "x")));
    EXPECT_TRUE(ReadAvailable(fd, 2000).empty());
    ::close(fd);
    log = LogAfter(mark, "1.206");
    EXPECT_NE(log.find("Error receiving request data! Invalid request code 35."), std::string::npos) << log;
}

// Many terminals ask at once for answers that do not all fit in the engine's HTTP memory: the
// bytes counted for them never pass its capacity, each answer still arrives whole (the late ones
// waited for room), one larger than a terminal's share is refused at once, and all is given back.
TEST_F(HttpRequests, AnswersHeldAtOnceStayWithinTheEngineBudget)
{
    constexpr int64_t kMiB = 1024 * 1024;
    const std::string ini = ReadFile(prog + "/Configurations.ini");
    WriteFile(prog + "/Configurations.ini", ini + "HttpAnswerMemory=6\r\nHttpTerminalMemory=4\r\n");
    constexpr size_t kAnswer = 2 * kMiB + kMiB / 2; // two fit in 6 MiB, three do not
    constexpr int kTerminals = 5;
    HttpAnswerMemory().ResetPeak();
    const std::string timeout = std::to_string(tess::test::kUntestedTimeOutSeconds);
    struct Result
    {
        std::string Answer;
        bool Whole = false;
    };
    std::vector<Result> results(kTerminals + 1);
    std::vector<std::thread> terminals;
    for (int i = 0; i <= kTerminals; ++i) {
        terminals.emplace_back([&, i] {
            // The last one asks for more than a terminal's share.
            const size_t size = i == kTerminals ? 5 * kMiB : kAnswer;
            const std::string identification = Separated("2", "NV41", 100 + i, Proof(kEnginePassword), timeout, "3");
            const int fd = IdentifiedWith(1, identification, true);
            if (fd < 0)
                return;
            ClientFrame f;
            if (WriteAll(fd, Frame("51", Http("127.0.0.1", "size/" + std::to_string(size), servers->Port("http")))) &&
                Answer(fd, f)) {
                results[i].Answer = f.Payload;
                if (f.Payload.starts_with("OK")) {
                    std::vector<size_t> sizes;
                    results[i].Whole = Pieces(fd, sizes, f) == PatternBytes(size) && f.Code == "17";
                }
            }
            WriteAll(fd, Frame("98", ""));
            ReadClientFrame(fd, f);
            ::close(fd);
        });
    }
    for (std::thread& t : terminals)
        t.join();
    for (int i = 0; i < kTerminals; ++i) {
        EXPECT_EQ(results[i].Answer, "OK" + std::to_string(kAnswer)) << i;
        EXPECT_TRUE(results[i].Whole) << i;
    }
    EXPECT_EQ(results[kTerminals].Answer,
              "NOTOK-5\x08" "Error reading response!\r\nNo room for " + std::to_string(5 * kMiB) +
                  " more bytes within the terminal's HttpTerminalMemory!");
    // The answers were counted as they arrived, never beyond the capacity.
    EXPECT_GE(HttpAnswerMemory().Peak(), static_cast<int64_t>(kAnswer));
    EXPECT_LE(HttpAnswerMemory().Peak(), 6 * kMiB);
    EXPECT_TRUE(WaitFor([] { return HttpAnswerMemory().InUse() == 0; }));
}

// A large POST whose server keeps it waiting gives its frame's receive memory back once the
// request holds its body (counted in the HTTP memory instead): another terminal's frame as large
// finds room and is served meanwhile.
TEST_F(HttpRequests, AWaitingPostLeavesTheFrameMemoryToOthers)
{
    constexpr int64_t kMiB = 1024 * 1024;
    // What the engine reads from FrameReceiveMemory at its start; the next start reads it again.
    FrameReceiveMemory().SetCapacity(5 * kMiB);
    TempFolder gate;
    const std::string seen = gate.Path() + "/seen", open = gate.Path() + "/open";
    const std::string body(4 * kMiB, 'p');
    auto post = [&](const std::string& object) {
        std::string payload = Http("127.0.0.1", object, servers->Port("http"), "", "", "POST");
        // The body field, empty in Http(), then type and the rest.
        payload.replace(payload.find("X-Test: 1\x08\x08"), 11, "X-Test: 1\x08" + body + "\x08");
        return Frame("51", payload);
    };
    const int slow = IdentifiedWith(1, Separated("2", "NV41", 201, Proof(kEnginePassword), "2", "3"), true);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(WriteAll(slow, post("gate?open=" + open + "&seen=" + seen)));
    // The server has the whole body and keeps the request waiting.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(seen); }));
    EXPECT_EQ(FrameReceiveMemory().InUse(), 0);
    EXPECT_GE(HttpAnswerMemory().TerminalHeld(201), static_cast<int64_t>(body.size()));

    const int other = IdentifiedWith(1, Separated("2", "NV41", 202, Proof(kEnginePassword), "2", "3"), true);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(WriteAll(other, post("echo")));
    ClientFrame f;
    ASSERT_TRUE(Answer(other, f));
    EXPECT_EQ(f.Code, "52");
    EXPECT_EQ(f.Payload.substr(0, 2), "OK") << f.Payload.substr(0, 200);
    std::vector<size_t> sizes;
    const std::string echo = Pieces(other, sizes, f);
    EXPECT_TRUE(echo.ends_with("\r\n\r\n" + body));
    EndSession(other, true);

    WriteFile(open, "");
    ASSERT_TRUE(Answer(slow, f));
    EXPECT_EQ(f.Payload, "OK12");
    EXPECT_EQ(Pieces(slow, sizes, f), "open " + std::to_string(body.size()));
    EndSession(slow, true);
}

// A server that sends a byte now and then is never silent for long, yet the whole exchange ends
// at HttpExchangeTimeout with the request's failure answer, for "51" and "53".
TEST_F(HttpRequests, ADrippingServerEndsAtTheExchangeBound)
{
    const std::string ini = ReadFile(prog + "/Configurations.ini");
    WriteFile(prog + "/Configurations.ini", ini + "HttpExchangeTimeout=1\r\n");
    const std::string over = "The exchange with the server took longer than 1 s!";
    for (const char* code : {"51", "53"}) {
        SCOPED_TRACE(code);
        const size_t mark = Log().size();
        const int fd = Identified(1);
        ASSERT_GE(fd, 0);
        if (std::string(code) == "51") {
            ASSERT_TRUE(WriteAll(fd, Frame("51", Http("127.0.0.1", "drip/50", servers->Port("http")))));
        } else {
            const std::string url = "https://localhost:" + std::to_string(servers->Port("clientcert"));
            ASSERT_TRUE(WriteAll(fd, Frame("53", url + "\x08K:\\certs\\client.p12\x08" + servers->P12Password)));
            ASSERT_TRUE(WriteAll(fd, Frame("54", "GET /drip/50 HTTP/1.0\r\n\r\n")));
        }
        // Keep-alives come while the server drips; the answer comes once the bound is over (a
        // hang ceiling here, as keep-alives alone would keep Answer() reading for ever).
        ClientFrame f;
        const auto ceiling = std::chrono::steady_clock::now() + tess::test::kHangCeiling;
        while (ReadClientFrame(fd, f, kHangCeilingMs) && f.Code == "96" && std::chrono::steady_clock::now() < ceiling) {
        }
        EXPECT_EQ(f.Code, "52");
        if (std::string(code) == "51") {
            EXPECT_EQ(f.Payload, "NOTOK-5\x08" "Error reading response!\r\n" + over);
        } else {
            EXPECT_EQ(f.Payload, "NOTOK-44\x08" "Error in SSL step 12!\r\nError reading response from server.");
            const std::string log = LogAfter(mark, "1.212");
            EXPECT_NE(log.find(over), std::string::npos) << log;
        }
        EndSession(fd, true);
    }
}

} // namespace
