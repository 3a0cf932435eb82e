// TLS connections against the real openssl s_client, with certificates made by openssl req.
#include "engine/link/TlsTransport.h"
#include "engine/link/SessionWait.h"
#include "engine/link/Transports.h"

#include "common/PathMapper.h"

#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/HangCeiling.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace tess
{
namespace
{

using namespace tess::test;

const char kPassPhrase[] = "s3cret pass";
const std::string kHelloFrame = "\\026010005HELLO\\027"; // printf escapes
const std::string kAnswer = "\x16" "020002OK\x17";

class TlsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::signal(SIGPIPE, SIG_IGN);
        folder_ = new TempFolder();
        const std::string& d = folder_->Path();
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 ";
        std::string script =
            "cd '" + d + "' && openssl req -x509" + ec + "-keyout key.pem -out cert.pem -subj /CN=tessaline -passout 'pass:" +
            kPassPhrase + "' 2>/dev/null && cat cert.pem key.pem > server.pem && openssl req -x509" + ec +
            "-nodes -keyout client.key -out client.crt -subj /CN=terminal 2>/dev/null && echo done";
        ASSERT_NE(CommandOutput(script).find("done"), std::string::npos);
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    static std::string File(const std::string& name) { return folder_->Path() + "/" + name; }

    // A TLS connection on a free port with `extra` keys.
    void StartConnection(const std::map<std::u16string, std::u16string>& extra)
    {
        StartConnection(extra, [this](CSessionInfo&, CFrameLayer& frames) {
            ++sessions_;
            if (!frames.ReceiveFrame())
                return -1;
            return frames.SendCode(u"02", u"OK", 0) ? 0 : -1;
        });
    }
    template <typename Serve> void StartConnection(const std::map<std::u16string, std::u16string>& extra, Serve serve)
    {
        ini_.Set(1, u"Active", u"1");
        ini_.Set(1, u"Type", u"3");
        ini_.Set(1, u"Port", u"0");
        // Only the time-out's own test needs it short: a loaded machine may take seconds for a
        // handshake.
        ini_.Set(1, u"Timeout", FromUtf8(std::to_string(tess::test::kUntestedTimeOutSeconds)));
        ini_.Set(1, u"Tries", u"0");
        ini_.Set(1, u"Encrypted", u"2");
        ini_.Set(1, u"ServerCertificateFile", FromUtf8(File("server.pem")));
        ini_.Set(1, u"ServerCertificatePassword", FromUtf8(kPassPhrase));
        for (auto& [k, v] : extra)
            ini_.Set(1, k, v);
        auto factory = MakeFactory(serve);
        connections_ = std::make_unique<CConnections>(host_, factory,
                                                      MakeTransportHooks(FromUtf8(File("none.ini")), FromUtf8(folder_->Path())));
        ASSERT_EQ(connections_->StartConnections(ini_.Lookup(), [](std::u16string_view s) { return std::u16string(s); }), 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                int state = host_.Last(1).State;
                return state == ConnectionStateActive || state == ConnectionStateError;
            },
            kHangCeilingMs));
    }
    int Port() { return connections_->Find(1) ? connections_->Find(1)->BoundPort() : 0; }

    std::string Client(const std::string& options)
    {
        return CommandOutput("printf '" + kHelloFrame + "' | timeout 30 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(Port()) + " -quiet " + options + " 2>/dev/null");
    }

    void TearDown() override
    {
        if (connections_) {
            EXPECT_TRUE(connections_->Stop(tess::test::kHangCeiling));
        }
    }

    static TempFolder* folder_;
    FakeHost host_;
    FakeIni ini_;
    std::atomic<int> sessions_{0};
    std::unique_ptr<CConnections> connections_;
};
TempFolder* TlsTest::folder_ = nullptr;

TEST_F(TlsTest, ClientGetsItsFramesAnswered)
{
    StartConnection({});
    ASSERT_EQ(host_.Last(1).State, ConnectionStateActive);
    EXPECT_EQ(Client(""), kAnswer);
    EXPECT_EQ(sessions_.load(), 1);
}

// A terminal that hangs up is seen as gone while its link is still open on our side, so that a
// session's waits end with it over TLS as over plain TCP.
TEST_F(TlsTest, ATerminalThatHangsUpIsSeenAsGone)
{
    std::atomic<int> seen{-1};
    StartConnection({}, [&](CSessionInfo& session, CFrameLayer& frames) {
        if (!frames.ReceiveFrame())
            return -1;
        const CSessionWait wait(session);
        seen = WaitUntil([&] { return wait.TerminalLeft(); }, kHangCeilingMs) ? 1 : 0;
        return 0;
    });
    ASSERT_EQ(host_.Last(1).State, ConnectionStateActive);
    // Without -quiet's -ign_eof the client hangs up once its frame is written.
    CommandOutput("printf '" + kHelloFrame + "' | timeout 30 openssl s_client -connect 127.0.0.1:" +
                  std::to_string(Port()) + " -quiet -no_ign_eof 2>/dev/null");
    ASSERT_TRUE(WaitUntil([&] { return seen.load() >= 0; }, 2 * kHangCeilingMs));
    EXPECT_EQ(seen.load(), 1);
}

TEST_F(TlsTest, SilentClientDoesNotHoldUpOthersAndIsDroppedAtTheDeadline)
{
    // The deadline is three times what a whole client takes here: the served client does not
    // meet it on a slow machine, and the wait for the silent one's end stays short on a fast one.
    StartConnection({});
    ASSERT_EQ(host_.Last(1).State, ConnectionStateActive);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(Client(""), kAnswer);
    const auto thrice = std::chrono::ceil<std::chrono::seconds>(3 * (std::chrono::steady_clock::now() - before));
    const int timeout = static_cast<int>(std::max<int64_t>(1, thrice.count()));
    ASSERT_TRUE(connections_->Stop(tess::test::kHangCeiling));
    connections_.reset();
    sessions_ = 0;
    StartConnection({{u"Timeout", FromUtf8(std::to_string(timeout))}});
    ASSERT_EQ(host_.Last(1).State, ConnectionStateActive);

    int silent = ConnectTo(Port());
    ASSERT_GE(silent, 0);
    EXPECT_EQ(Client(""), kAnswer);
    // The handshake that never starts is given up at the deadline and the socket closed: the
    // end of the stream, not the ceiling, ends this wait.
    pollfd p{silent, POLLIN, 0};
    char c;
    EXPECT_EQ(::poll(&p, 1, timeout * 1000 + kHangCeilingMs), 1);
    EXPECT_EQ(::read(silent, &c, 1), 0);
    ::close(silent);
    EXPECT_EQ(sessions_.load(), 1);
}

struct VersionCase
{
    const char* Name;
    const char16_t* Minimum;
    const char* ClientOption;
    bool Served;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.Name; }

class TlsVersions : public TlsTest, public ::testing::WithParamInterface<VersionCase>
{
};

TEST_P(TlsVersions, MinimumVersionIsEnforced)
{
    StartConnection({{u"MinimumTLSVersion", GetParam().Minimum}});
    ASSERT_EQ(host_.Last(1).State, ConnectionStateActive);
    EXPECT_EQ(Client(GetParam().ClientOption) == kAnswer, GetParam().Served);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsVersions,
                         ::testing::Values(VersionCase{"Min13Refuses12", u"1.3", "-tls1_2", false},
                                           VersionCase{"Min13Serves13", u"1.3", "-tls1_3", true},
                                           VersionCase{"DefaultServes12", u"", "-tls1_2", true},
                                           VersionCase{"UnknownMeans12", u" 1.0", "-tls1_1", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TlsTest, RequiredClientCertificate)
{
    StartConnection({{u"RequireClientCertificate", u"1"}, {u"ClientCertificateCAListFile", FromUtf8(File("client.crt"))}});
    ASSERT_EQ(host_.Last(1).State, ConnectionStateActive);
    EXPECT_NE(Client(""), kAnswer);
    EXPECT_EQ(sessions_.load(), 0);
    EXPECT_EQ(Client("-cert '" + File("client.crt") + "' -key '" + File("client.key") + "'"), kAnswer);
    EXPECT_EQ(sessions_.load(), 1);
}

struct ContextCase
{
    const char* Name;
    std::map<std::u16string, std::u16string> Keys;
    const char16_t* Status;
};

void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.Name; }

class TlsContextFailures : public TlsTest, public ::testing::WithParamInterface<ContextCase>
{
};

TEST_P(TlsContextFailures, GiveTheirStatusRow)
{
    auto keys = GetParam().Keys;
    for (auto& [k, v] : keys)
        if (v.rfind(u"@", 0) == 0)
            v = FromUtf8(File(ToUtf8(v.substr(1))));
    StartConnection(keys);
    EXPECT_EQ(host_.Last(1).State, ConnectionStateError);
    EXPECT_EQ(host_.Last(1).Text, GetParam().Status);
    EXPECT_EQ(Port(), 0); // the listener was closed
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsContextFailures,
    ::testing::Values(
        ContextCase{"WrongPassPhrase", {{u"ServerCertificatePassword", u"wrong"}}, u"Unable to load TLS private key!"},
        ContextCase{"CertificateWithoutKey", {{u"ServerCertificateFile", u"@cert.pem"}}, u"Unable to load TLS private key!"},
        ContextCase{"MissingCertificate", {{u"ServerCertificateFile", u"@absent.pem"}}, u"Unable to load TLS certificate!"},
        ContextCase{"MissingCaList",
                    {{u"RequireClientCertificate", u"1"}, {u"ClientCertificateCAListFile", u""}},
                    u"Unable to load client certificate verification locations from CA List!"},
        ContextCase{"CaListNotFound",
                    {{u"RequireClientCertificate", u"1"}, {u"ClientCertificateCAListFile", u"@absent.crt"}},
                    u"Unable to load client certificate verification locations from CA List!"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(TlsPassPhrase, CallbackNeverReportsMoreThanItCopied)
{
    std::u16string phrase = u"p\u00e9ss"; // 5 bytes in UTF-8
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(TlsKeyPasswordCallback(buffer, sizeof buffer, 0, &phrase), 5);
    EXPECT_EQ(std::string(buffer), "p\xc3\xa9ss");
    // Without room for the whole phrase and its zero nothing is offered.
    EXPECT_EQ(TlsKeyPasswordCallback(buffer, 5, 0, &phrase), -1);
    EXPECT_EQ(TlsKeyPasswordCallback(buffer, 6, 0, &phrase), 5);
    EXPECT_EQ(TlsKeyPasswordCallback(buffer, sizeof buffer, 0, nullptr), -1);
}

TEST(TlsVersion, Texts)
{
    EXPECT_EQ(TlsMinimumVersion(u"1.3"), TLS1_3_VERSION);
    EXPECT_EQ(TlsMinimumVersion(u"1.2"), TLS1_2_VERSION);
    EXPECT_EQ(TlsMinimumVersion(u"1.1"), TLS1_1_VERSION);
    EXPECT_EQ(TlsMinimumVersion(u"1.0"), TLS1_VERSION);
    EXPECT_EQ(TlsMinimumVersion(u""), TLS1_2_VERSION);
    EXPECT_EQ(TlsMinimumVersion(u" 1.2"), TLS1_2_VERSION);
    EXPECT_EQ(TlsMinimumVersion(u"2"), TLS1_2_VERSION);
}

} // namespace
} // namespace tess
