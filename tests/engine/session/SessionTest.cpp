// Whole sessions against a real engine worker over loopback TCP: the program folder's INI
// files, the connection threads, the frame layer and the session object, with a test client
// playing the terminal and the openssl program checking the login's MACs.
#include "tests/support/FreePort.h"
#include "engine/session/Sincroniza.h"

#include "common/DCipher.h"
#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/TessalineWorker.h"
#include "engine/session/LoginCrypto.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/engine/session/SessionTestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <filesystem>
#include <future>

using namespace tess;
using tess::test::FreePort;
using namespace tess::test;
using tess::test::ReadFile;
using tess::test::TempFolder;
using tess::test::WriteFile;

namespace
{

// HMAC-SHA256 of the password with a hex key, by the openssl program.
std::string OpensslHmac(const std::string& password, const std::string& hexKey)
{
    std::string out = CommandOutput("printf '%s' '" + password + "' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hexKey);
    size_t eq = out.find("= ");
    return eq == std::string::npos ? std::string() : out.substr(eq + 2, 64);
}


constexpr char kPassword[] = "secret";

// The terminal's side: frames with the payload cipher when keys are set.
struct Terminal
{
    explicit Terminal(int port) : fd(ConnectTo(port)) {}
    // From the loopback address `source` (127.x.y.z): a network the test's earlier connections
    // have not used, whose lines before identification are all written.
    Terminal(int port, const char* source) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Terminal()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool Send(const std::string& code, const std::string& payload)
    {
        std::string body = payload;
        if (encrypted && !payload.empty() && !EncryptBuffer(sendKey, payload, body, iv, security))
            return false;
        return WriteAll(fd, Frame(code, body));
    }
    bool Read(ClientFrame& frame, int timeoutMs = 8000)
    {
        if (!ReadClientFrame(fd, frame, timeoutMs))
            return false;
        if (encrypted && !frame.Payload.empty()) {
            std::string plain;
            if (!DecryptBuffer(receiveKey, frame.Payload, plain, iv, security))
                return false;
            frame.Payload = plain;
        }
        return true;
    }
    // True when the engine closed the link without sending anything more.
    bool ClosedSilently() { return ReadAvailable(fd, 8000).empty(); }

    int fd;
    SecuritySettings security;
    bool encrypted = false;
    bool iv = false;
    std::u16string sendKey;
    std::u16string receiveKey;
};

std::string FixedIdentification(const std::string& product, const std::string& terminal, const std::string& tail)
{
    std::string p = product;
    p.resize(4, ' ');
    std::string t = terminal;
    t.resize(4, ' ');
    return p + t + "device-fixed  " + tail;
}

class SessionEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int& p : ports) {
            p = FreePort();
            ASSERT_GT(p, 0);
        }
        prog = folder.Path();
        std::filesystem::create_directories(prog + "/c/nv");
        SetMaintenance("0");
        const std::string scrambled = ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey));
        auto section = [&](int n, const std::string& body) {
            return "[Connection_" + std::to_string(n) + "]\r\nActive=1\r\nType=3\r\nPort=" +
                   std::to_string(ports[n - 1]) + "\r\nTimeout=10\r\nTries=1\r\n" + body;
        };
        WriteFile(prog + "/Connections.ini",
                      section(1, "Description=Plain\r\nPassword=" + scrambled + "\r\nEncrypted=0\r\nPermissions=0\r\n") +
                          section(2, "Description=Cipher\r\nPassword=" + scrambled + "\r\nEncrypted=1\r\nPermissions=0\r\n") +
                          section(3, "Description=Open\r\nTimeoutType=1\r\nPermissions=x\r\nPermissions_Details=*\r\n"));
        WriteFile(prog + "/Products.ini",
                      "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n[Product_2]\r\nCode=VT40\r\n"
                      "[Product_3]\r\nCode=QBRD\r\nPath=C:\\nv\r\n");

        configuration = std::make_unique<CDadosCarregados>(Widen(prog));
        worker = std::make_unique<CTessalineWorker>(configuration.get());
        RequestDispatcher dispatcher = [this](CSincroniza& session, SessionContext& context) {
            std::lock_guard<std::mutex> guard(seenLock);
            seenStatus = CommandOutput("sqlite3 -cmd '.timeout " + std::to_string(kUntestedTimeOutMs) +
                                       "' -separator '|' '" + prog + "/TessalineStatus.sdf' "
                             "'select Terminal, Product, Description, Status from CurrentStatus'");
            seenFolder = ToUtf8(context.TerminalFolder);
            seenProtocol = ToUtf8(context.ProtocolVersion);
            seenUser = ToUtf8(session.Session().User);
            return 0;
        };
        worker->SetConnectionRunner(
            MakeConnectionRunner(*configuration, MakeSessionRunnerFactory(*configuration, dispatcher)));
        ASSERT_EQ(worker->Start(), 0) << ToUtf8(worker->GetStartError());
        for (int p : ports) {
            // The probe is an empty session: it ends at once.
            ASSERT_TRUE(WaitUntil([&] { return Accepts(p); }, kHangCeilingMs));
        }
    }

    void TearDown() override
    {
        if (worker) {
            EXPECT_TRUE(worker->Stop(tess::test::kHangCeiling));
        }
        worker.reset();
        configuration.reset();
    }

    void SetMaintenance(const std::string& value)
    {
        WriteFile(prog + "/Configurations.ini", "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[Drives]\r\nC=" + prog +
                                                        "/c\r\n[Service]\r\nMaintenanceMode=" + value + "\r\n");
    }

    std::string Log() const
    {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(prog + "/Log"))
            if (entry.path().extension() == ".txt")
                all += ReadFile(entry.path().string());
        return all;
    }

    // The log written since `mark` (a length of Log()).
    std::string LogSince(size_t mark) const { return Log().substr(std::min(mark, Log().size())); }

    static bool Has(const std::string& log, const std::string& id) { return log.find("InternalID(" + id + ")") != std::string::npos; }

    TempFolder folder;
    std::string prog;
    int ports[3]{};
    std::unique_ptr<CDadosCarregados> configuration;
    std::unique_ptr<CTessalineWorker> worker;
    std::mutex seenLock;
    std::string seenStatus, seenFolder, seenProtocol, seenUser;
};

} // namespace

TEST_F(SessionEngine, IdentificationTable)
{
    struct Case
    {
        const char* name;
        int connection; // 1 plain, 2 Encrypted=1, 3 no password and client time-outs
        std::string payload;
        const char* answer; // expected "02" payload; nullptr: no answer at all
        const char* logId;
        const char* logText;
        std::string folder; // created below prog (empty: none checked)
    };
    const std::string good = Proof(kPassword);
    const Case cases[] = {
        {"fixed", 1, FixedIdentification("NV41", "7", "5.0\x08" + good), "OK", "1.5",
         "Terminal identified - 7 (NV41 - 5.0 - device-fixed)", "c/nv/TR0007/ToPDA_BO"},
        {"fixed 0x07 version", 1, FixedIdentification("VT40", "12", "\x07" "a\x07" "5.1\x07x\x08" + good), "OK", "1.5",
         "Terminal identified - 12 (VT40 - 5.1 - device-fixed)", "TR0012/ToPC"},
        {"separated", 1, Separated("2", "NV41", 8, good), "OK", "1.5", "(NV41 - 5.1 - dev)", "c/nv/TR0008/ToPC_BO"},
        {"NL falls back to NV", 1, Separated("2", "NL41", 9, good), "OK", "1.5", "(NL41 - 5.1 - dev)",
         "c/nv/TR0009/ToPDA_BO"},
        {"normalised", 1, Separated("2", "QBRC", 10, good), "OK", "1.5", "(QBRD - 5.1 - dev)", ""},
        {"QB_ prefix", 1, Separated("2", "QB_NV41", 11, good), "OK", "1.5", "(QB_NV41 - 5.1 - dev)",
         "c/nv/TR0011/ToPDA"},
        {"no path", 1, Separated("2", "NV45", 12, good), "NOTOKProduct NV45 or product path not defined!", "1.6",
         "Product NV45 or product path not defined!", ""},
        {"short proof", 1, Separated("2", "NV41", 13, "PQR"), "NOTOKInvalid communication password!", "1.6",
         "Invalid communication password!", ""},
        {"client time-outs", 3, Separated("2", "VT40", 14, ""), "OK", "1.216",
         "Warning, no timeout defined! Defaulting to Timeout=10, Tries=3.", "TR0014/ToPDA"},
        {"server time-outs differ", 1, Separated("2", "VT40", 15, good, "30", "4"), "OK", "1.217",
         "Server Timeout=10, Tries=1. Client Timeout=30, Tries=4.", ""},
        {"fixed too short", 1, "NV41  16dev", nullptr, "1.4", "I received an invalid or unsupported identification request!", ""},
        {"unknown version", 1, Separated("5", "NV41", 17, good), nullptr, "1.4",
         "I received an invalid or unsupported identification request!", ""},
        {"v3 on a plain connection", 1, "", "NOTOKInvalid encryption configuration!", "1.6",
         "Invalid encryption configuration!", ""},
        {"v3 that does not decrypt", 2, "\x08" "3\x08" "NV41\x08" "18", nullptr, "1.4",
         "I received an invalid or unsupported identification request!", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = Log().size();
        Terminal t(ports[c.connection - 1]);
        ASSERT_GE(t.fd, 0);
        std::string payload = c.payload;
        const bool version3 = std::string(c.name) == "v3 on a plain connection";
        if (version3) {
            std::string cipher;
            ASSERT_TRUE(EncryptBuffer(Widen(kPassword), "NV41\x08" "19\x08" "d\x08" "5\x08" + good, cipher, false, t.security));
            payload = "\x08" "3\x08" + cipher;
        }
        ASSERT_TRUE(t.Send("01", payload));
        if (version3) {
            // The refusal travels encrypted with the connection's password.
            t.encrypted = true;
            t.receiveKey = Widen(kPassword);
        }
        if (c.answer) {
            ClientFrame f;
            ASSERT_TRUE(t.Read(f)) << LogSince(mark);
            EXPECT_EQ(f.Code, "02");
            EXPECT_EQ(f.Payload, c.answer);
        }
        EXPECT_TRUE(t.ClosedSilently());
        const std::string log = LogSince(mark);
        EXPECT_TRUE(Has(log, c.logId)) << log;
        EXPECT_NE(log.find(c.logText), std::string::npos) << log;
        if (!c.folder.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(prog + "/" + c.folder)) << c.folder;
        }
    }
    // QBRD has no terminal folder; the open connection warns about its password and permissions.
    EXPECT_FALSE(std::filesystem::exists(prog + "/c/nv/TR0010"));
    const std::string log = Log();
    EXPECT_NE(log.find("Warning! This connection is not password protected!"), std::string::npos);
    EXPECT_NE(log.find("Warning! This connection does not have any permission!"), std::string::npos);
    EXPECT_NE(log.find("type [x] is not a permission type!"), std::string::npos);
    // An ignored entry has a number of its own, apart from "no permission at all".
    const size_t ignored = log.find("A permission entry of this connection was ignored!");
    ASSERT_NE(ignored, std::string::npos);
    const size_t lineStart = log.rfind('\n', ignored);
    EXPECT_NE(log.substr(lineStart, ignored - lineStart).find("InternalID(1.290)"), std::string::npos)
        << log.substr(lineStart, ignored - lineStart);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// A terminal leaves the count of connections waiting for identification before it can read its
// "02": a crowd that arrives as it reads must not end it as the oldest of them.
TEST_F(SessionEngine, ATerminalLeavesTheWaitingCountBeforeItHearsItIsIdentified)
{
    ASSERT_TRUE(worker->Stop(tess::test::kHangCeiling));
    std::atomic<int> terminalFd{-1};
    std::atomic<int> heardBeforeLeaving{-1};
    struct Probe : ISessionRunner
    {
        std::unique_ptr<ISessionRunner> Real;
        std::atomic<int>* Fd;
        std::atomic<int>* Heard;
        int RunSession(CSessionInfo& session, CFrameLayer& frames) override
        {
            session.OnIdentified = [leave = session.OnIdentified, this] {
                pollfd p{Fd->load(), POLLIN, 0};
                Heard->store(::poll(&p, 1, 0) > 0 ? 1 : 0);
                if (leave)
                    leave();
            };
            return Real->RunSession(session, frames);
        }
    };
    const SessionRunnerFactory real = MakeSessionRunnerFactory(*configuration, [](CSincroniza&, SessionContext&) { return 0; });
    worker = std::make_unique<CTessalineWorker>(configuration.get());
    worker->SetConnectionRunner(MakeConnectionRunner(*configuration, [&](const CConnectionSettings& settings) {
        auto probe = std::make_unique<Probe>();
        probe->Real = real(settings);
        probe->Fd = &terminalFd;
        probe->Heard = &heardBeforeLeaving;
        return std::unique_ptr<ISessionRunner>(std::move(probe));
    }));
    ASSERT_EQ(worker->Start(), 0) << ToUtf8(worker->GetStartError());
    ASSERT_TRUE(WaitUntil([&] { return Accepts(ports[0]); }, kHangCeilingMs));
    Terminal t(ports[0]);
    ASSERT_GE(t.fd, 0);
    terminalFd = t.fd;
    ASSERT_TRUE(t.Send("01", Separated("2", "NV41", 21, Proof(kPassword))));
    ClientFrame f;
    ASSERT_TRUE(t.Read(f));
    EXPECT_EQ(f.Code + f.Payload, "02OK");
    EXPECT_EQ(heardBeforeLeaving.load(), 0) << "the terminal could read its \"02\" while it was still counted as waiting";
    // Its sessions use this test's factory and counters: they end before those do.
    EXPECT_TRUE(worker->Stop(tess::test::kHangCeiling));
    worker.reset();
}

TEST_F(SessionEngine, StatusRowAndContextAtDispatch)
{
    Terminal t(ports[0]);
    ASSERT_TRUE(t.Send("01", Separated("2", "NV41", 21, Proof(kPassword))));
    ClientFrame f;
    ASSERT_TRUE(t.Read(f));
    EXPECT_EQ(f.Payload, "OK");
    EXPECT_TRUE(t.ClosedSilently());
    std::lock_guard<std::mutex> guard(seenLock);
    EXPECT_EQ(seenStatus, "21|NV41|Plain|Authorized\n");
    EXPECT_EQ(seenFolder, prog + "/c/nv/TR0021");
    EXPECT_EQ(seenProtocol, "2");
    EXPECT_EQ(seenUser, "ann");
}

TEST_F(SessionEngine, MaintenanceModeIsReadAtEveryIdentification)
{
    SetMaintenance("2");
    {
        const size_t mark = Log().size();
        Terminal t(ports[0]);
        // Even a wrong password is told about the maintenance.
        ASSERT_TRUE(t.Send("01", Separated("2", "NV41", 22, "PQR")));
        ClientFrame f;
        ASSERT_TRUE(t.Read(f));
        EXPECT_EQ(f.Payload, "NOTOKServer is in maintenance mode!");
        EXPECT_TRUE(t.ClosedSilently());
        EXPECT_TRUE(Has(LogSince(mark), "1.226"));
        EXPECT_FALSE(std::filesystem::exists(prog + "/c/nv/TR0022"));
    }
    SetMaintenance("0");
    Terminal t(ports[0]);
    ASSERT_TRUE(t.Send("01", Separated("2", "NV41", 22, Proof(kPassword))));
    ClientFrame f;
    ASSERT_TRUE(t.Read(f));
    EXPECT_EQ(f.Payload, "OK");
}

TEST_F(SessionEngine, WrongPasswordWaitsWithoutBlockingOthers)
{
    const size_t mark = Log().size();
    Terminal wrong(ports[0]);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(wrong.Send("01", Separated("2", "NV41", 23, ToUtf8(MakeCommunicationProof(u"other", u"PQRSTU")))));

    // Another terminal is served while the first one waits.
    Terminal monitor(ports[0]);
    ASSERT_TRUE(monitor.Send("30", "HELLO"));
    ClientFrame alive;
    ASSERT_TRUE(monitor.Read(alive));
    EXPECT_EQ(alive.Code, "31");
    EXPECT_EQ(alive.Payload, "I AM ALIVE");
    EXPECT_TRUE(ReadAvailable(wrong.fd, 0).empty());

    ClientFrame f;
    ASSERT_TRUE(wrong.Read(f));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(CSincroniza::kLoginDelayMs));
    EXPECT_EQ(f.Payload, "NOTOKInvalid communication password!");
    const std::string log = LogSince(mark);
    EXPECT_TRUE(Has(log, "1.6"));
    EXPECT_TRUE(Has(log, "1.2"));
}

TEST_F(SessionEngine, RequestsBeforeIdentification)
{
    {
        Terminal t(ports[0]);
        ASSERT_TRUE(t.Send("32", "DATE"));
        ClientFrame f;
        ASSERT_TRUE(t.Read(f));
        EXPECT_EQ(f.Code, "33");
        EXPECT_EQ(f.Payload.size(), 16u);
        EXPECT_EQ(f.Payload.find_first_not_of("0123456789"), std::string::npos);
    }
    {
        // Connection 3's only permission entry was ignored: no date and time.
        const size_t mark = Log().size();
        Terminal t(ports[2]);
        ASSERT_TRUE(t.Send("32", "DATETIME"));
        EXPECT_TRUE(t.ClosedSilently());
        EXPECT_TRUE(Has(LogSince(mark), "1.247"));
    }
    {
        const size_t mark = Log().size();
        Terminal t(ports[0], "127.0.3.1");
        ASSERT_GE(t.fd, 0);
        ASSERT_TRUE(t.Send("30", "HELP"));
        EXPECT_TRUE(t.ClosedSilently());
        const std::string log = LogSince(mark);
        EXPECT_TRUE(Has(log, "1.4"));
        EXPECT_NE(log.find("[30]"), std::string::npos) << log;
    }
    Terminal t(ports[0]);
    ASSERT_TRUE(t.Send("30", ""));
    ClientFrame f;
    ASSERT_TRUE(t.Read(f));
    EXPECT_EQ(f.Payload, "I AM ALIVE");
}

TEST_F(SessionEngine, PayloadCipherVersionsTwoAndThree)
{
    {
        // Version 2 on an encrypted connection: "OK" and 32 random characters under an empty key.
        Terminal t(ports[1]);
        ASSERT_TRUE(t.Send("01", Separated("2", "NV41", 24, Proof(kPassword))));
        t.encrypted = true;
        ClientFrame f;
        ASSERT_TRUE(t.Read(f));
        ASSERT_EQ(f.Payload.size(), 34u);
        EXPECT_EQ(f.Payload.substr(0, 2), "OK");
        for (char ch : f.Payload.substr(2))
            EXPECT_TRUE(ch >= 32 && ch <= 122);
    }
    Terminal t(ports[1]);
    std::string cipher;
    ASSERT_TRUE(EncryptBuffer(Widen(kPassword), "NV41\x08" "25\x08" "d\x08" "5\x08" + Proof(kPassword), cipher, false,
                              t.security));
    ASSERT_TRUE(t.Send("01", "\x08" "3\x08" + cipher));
    t.encrypted = true;
    t.receiveKey = Widen(kPassword);
    ClientFrame f;
    ASSERT_TRUE(t.Read(f));
    ASSERT_EQ(f.Payload.size(), 34u);
    EXPECT_EQ(f.Payload.substr(0, 2), "OK");
    EXPECT_TRUE(t.ClosedSilently());
    EXPECT_TRUE(std::filesystem::is_directory(prog + "/c/nv/TR0025"));
}

TEST_F(SessionEngine, RandomFailureRefusesInsteadOfWeakKeys)
{
    struct Restore
    {
        ~Restore() { SetRandomSource({}); }
    } restore;
    SetRandomSource([](uint8_t*, size_t) { return false; });
    Terminal t(ports[1]);
    ASSERT_TRUE(t.Send("01", Separated("2", "NV41", 26, Proof(kPassword))));
    t.encrypted = true;
    ClientFrame f;
    ASSERT_TRUE(t.Read(f));
    EXPECT_EQ(f.Payload, "NOTOKInternal server error in random number generator!");

    Terminal v4(ports[1]);
    ASSERT_TRUE(v4.Send("01", "\x08" "4\x08" "1\x08" "0A0B"));
    ASSERT_TRUE(v4.Read(f));
    EXPECT_EQ(f.Payload, "NOTOKInternal server error in random number generator!");
    EXPECT_TRUE(v4.ClosedSilently());
}

class ChallengeResponse : public SessionEngine, public ::testing::WithParamInterface<int>
{
};

TEST_P(ChallengeResponse, AgreesWithOpenssl)
{
    const int encrypted = GetParam();
    const size_t mark = Log().size();
    Terminal t(ports[encrypted == 1 ? 1 : 0]);
    const std::string challenge = "00112233445566778899AABBCCDDEEFF";
    ASSERT_TRUE(t.Send("01", "\x08" "4\x08" + std::to_string(encrypted) + "\x08" + challenge));
    ClientFrame f;
    ASSERT_TRUE(t.Read(f));
    ASSERT_EQ(f.Code, "02");
    ASSERT_EQ(f.Payload.size(), encrypted == 1 ? 194u : 130u) << f.Payload;
    ASSERT_EQ(f.Payload.substr(0, 2), "OK");
    const std::string a = f.Payload.substr(2, 64);
    const std::string c = f.Payload.substr(66, 64);
    EXPECT_EQ(a, OpensslHmac(kPassword, challenge));
    EXPECT_EQ(c.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    const std::string b = OpensslHmac(kPassword, c);
    ASSERT_EQ(b.size(), 64u);
    if (encrypted == 1) {
        const std::string s = f.Payload.substr(130, 64);
        const std::string key = DecodeHex(OpensslHmac(kPassword, s));
        ASSERT_EQ(key.size(), 32u);
        t.encrypted = true;
        t.iv = true;
        t.sendKey = t.receiveKey = Widen(key);
    }
    // The answer may come in upper case.
    std::string upper = b;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(t.Send("01", Separated("4", "NV41", 27 + encrypted, upper)));
    ASSERT_TRUE(t.Read(f));
    EXPECT_EQ(f.Payload, "OK"); // no random characters in version 4
    EXPECT_TRUE(t.ClosedSilently());
    EXPECT_TRUE(Has(LogSince(mark), "1.5"));
}

INSTANTIATE_TEST_SUITE_P(Encryption, ChallengeResponse, ::testing::Values(0, 1));

TEST_F(SessionEngine, ChallengeResponseRefusals)
{
    {
        // Requested encryption 1 on a plain connection.
        const size_t mark = Log().size();
        Terminal t(ports[0]);
        ASSERT_TRUE(t.Send("01", "\x08" "4\x08" "1\x08" "0A0B"));
        ClientFrame f;
        ASSERT_TRUE(t.Read(f));
        EXPECT_EQ(f.Payload, "NOTOKInvalid encryption type specified!");
        EXPECT_TRUE(t.ClosedSilently());
        EXPECT_TRUE(Has(LogSince(mark), "1.240"));
    }
    {
        // A wrong answer: no frame, refused after the delay.
        const size_t mark = Log().size();
        Terminal t(ports[0]);
        ASSERT_TRUE(t.Send("01", "\x08" "4\x08" "0\x08" "abc"));
        ClientFrame f;
        ASSERT_TRUE(t.Read(f));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(t.Send("01", Separated("4", "NV41", 29, std::string(64, '0'))));
        EXPECT_TRUE(t.ClosedSilently());
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(CSincroniza::kLoginDelayMs));
        const std::string log = LogSince(mark);
        EXPECT_TRUE(Has(log, "1.246"));
        EXPECT_NE(log.find("Invalid client password!"), std::string::npos);
    }
    {
        // The terminal does not accept A.
        const size_t mark = Log().size();
        Terminal t(ports[0]);
        ASSERT_TRUE(t.Send("01", "\x08" "4\x08" "0\x08" "abc"));
        ClientFrame f;
        ASSERT_TRUE(t.Read(f));
        ASSERT_TRUE(t.Send("02", ""));
        EXPECT_TRUE(t.ClosedSilently());
        EXPECT_TRUE(Has(LogSince(mark), "1.245"));
    }
}
