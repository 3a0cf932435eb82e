// HTTP ("51") and HTTPS ("53") forwarding against real loopback web servers (python3) with
// certificates made by openssl: what reaches the server, what comes back, and every refusal.
#include "engine/services/HttpForward.h"
#include "engine/services/HttpsForward.h"
#include "engine/services/HttpText.h"

#include "common/TextHelpers.h"
#include "tests/engine/services/WebServerSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <openssl/provider.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

class HttpForward : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
        ::unsetenv("HTTP_PROXY");
        ::unsetenv("HTTPS_PROXY");
        ::unsetenv("ALL_PROXY");
        servers = new WebServers;
        std::string error;
        started = servers->Start(error);
        startError = error;
    }
    static void TearDownTestSuite()
    {
        delete servers;
        servers = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(started) << startError;
        settings.TrustedCaFile = Widen(servers->Ca);
        settings.TimeoutSeconds = tess::test::kUntestedTimeOutSeconds;
        control.Waits = ForwardWaits{CSessionWait(10, &stop), [this] {
                                         ++keepAlives;
                                         return true;
                                     }};
        control.PermitRedirect = [this](const HttpTarget& target)
        {
            redirects.emplace_back(target.Prefix);
            return target.Prefix.find(u"forbidden") == std::u16string::npos;
        };
    }

    HttpForwardRequest Request(const std::string& server, const std::string& object, bool secure = false)
    {
        HttpForwardRequest r;
        r.Server = u"127.0.0.1";
        r.Port = servers->Port(server);
        r.Object = Widen(object);
        r.Secure = secure;
        r.Verb = u"GET";
        return r;
    }
    int32_t Forward(const HttpForwardRequest& r) { return ForwardHttpRequest(r, settings, control, outcome); }

    static WebServers* servers;
    static bool started;
    static std::string startError;
    HttpServiceSettings settings;
    HttpForwardControl control;
    HttpForwardOutcome outcome;
    std::vector<std::u16string> redirects;
    std::atomic<bool> stop{false};
    std::atomic<int> keepAlives{0};
};

// Raises `flag` after `ms` on a thread of its own.
class StopLater
{
public:
    StopLater(std::atomic<bool>& flag, int ms)
        : thread_([&flag, ms] {
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              flag = true;
          })
    {
    }
    ~StopLater() { thread_.join(); }

private:
    std::thread thread_;
};

WebServers* HttpForward::servers = nullptr;
bool HttpForward::started = false;
std::string HttpForward::startError;

std::string UrlEscape(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST_F(HttpForward, EchoShowsTheRequestByteForByte)
{
    const std::string port = std::to_string(servers->Port("http"));
    struct Case
    {
        const char* Verb;
        std::u16string Body;
        int32_t Type;
        std::u16string Headers;
        std::u16string User;
        std::string Expected; // the request as the server received it
    } cases[] = {
        {"GET", u"", 1, u"X-One: 1\r\nX-Two: two", u"",
         "GET /echohex?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nUser-Agent: Vendrel\r\nAccept: */*\r\nX-One: 1\r\nX-Two: two\r\n\r\n"},
        {"POST", u"a=1&b=\u00e9", 1, u"", u"",
         "POST /echohex?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nUser-Agent: Vendrel\r\nAccept: */*\r\nContent-Length: 8\r\n\r\na=1&b=\xc3\xa9"},
        {"POST", u"caf\u00e9", 0, u"Content-Type: text/plain", u"",
         "POST /echohex?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nUser-Agent: Vendrel\r\nAccept: */*\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ncaf\xe9"},
        {"POST", u"Hi \u263a!", 2, u"", u"",
         "POST /echohex?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nUser-Agent: Vendrel\r\nAccept: */*\r\nContent-Length: 11\r\n\r\nHi +JjoAIQ-"},
        {"PUT", u"ab", 3, u"", u"",
         "PUT /echohex16?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nUser-Agent: Vendrel\r\nAccept: */*\r\nContent-Length: 4\r\n\r\n" + std::string("a\0b\0", 4)},
        {"POST", u"aGVs\r\nbG8=", 4, u"", u"",
         "POST /echohex?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nUser-Agent: Vendrel\r\nAccept: */*\r\nContent-Length: 5\r\n\r\nhello"},
        // The body's length is libcurl's, whatever the terminal's lines say: a server must not read
        // the body's end as a request of its own.
        {"POST", u"GET /admin HTTP/1.0\r\n\r\n", 1, u"Content-Length: 0\r\nX-One: 1", u"",
         "POST /echohex?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nUser-Agent: Vendrel\r\nAccept: */*\r\nX-One: 1\r\nContent-Length: 23\r\n\r\nGET /admin "
             "HTTP/1.0\r\n\r\n"},
        {"POST", u"GET /admin HTTP/1.0\r\n\r\n", 1, u" content-length\t: 0\r\nX-One: 1", u"",
         "POST /echohex?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nUser-Agent: Vendrel\r\nAccept: */*\r\nX-One: 1\r\nContent-Length: 23\r\n\r\nGET /admin "
             "HTTP/1.0\r\n\r\n"},
        {"POST", u"5\r\nhello\r\n0\r\n\r\n", 1, u"Transfer-Encoding: chunked\r\nX-One: 1", u"",
         "POST /echohex?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nUser-Agent: Vendrel\r\nAccept: */*\r\nX-One: 1\r\nContent-Length: 15\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"DELETE", u"", 1, u"", u"ann",
         "DELETE /echohex?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port +
             "\r\nAuthorization: Basic YW5uOnMzY3JldDo=\r\nUser-Agent: Vendrel\r\nAccept: */*\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Verb + std::string(" type ") + std::to_string(c.Type));
        // The server answers the request in hexadecimal: text that every encoding brings back as it is.
        HttpForwardRequest r = Request("http", c.Type == 3 ? "echohex16?q=1" : "echohex?q=1");
        r.Verb = Widen(c.Verb);
        r.Body = c.Body;
        r.EncodingType = c.Type;
        r.Headers = c.Headers;
        r.User = c.User;
        r.Password = u"s3cret:";
        ASSERT_EQ(Forward(r), 0) << ToUtf8(outcome.ErrorText);
        EXPECT_EQ(Unhex(outcome.Response), c.Expected);
        EXPECT_EQ(outcome.StatusCode, 200);
        EXPECT_EQ(outcome.StatusText, u"OK");
    }
}

TEST_F(HttpForward, ResponseBytesInEachEncoding)
{
    struct Case
    {
        std::string Bytes;
        int32_t Type;
        std::string Expected;
    } cases[] = {
        {std::string("A\xe9\0BC", 5), 0, "A\xc3\xa9"},              // Windows-1252 up to the NUL
        {std::string("A\xe9\0BC", 5), 1, std::string("A\xe9\0BC", 5)}, // raw
        {std::string("A\xe9\0BC", 5), 4, std::string("A\xe9\0BC", 5)}, // raw
        {"+AOk-x+-", 2, "\xc3\xa9x+"},                               // UTF-7
        {std::string("A\0\xe9\0\0\0B\0", 8), 3, "A\xc3\xa9"},         // UTF-16LE up to the NUL unit
        {std::string("A\0B", 3), 3, "A"},                             // odd last byte ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.Bytes) + " type " + std::to_string(c.Type));
        HttpForwardRequest r = Request("http", "hex/" + Hex(c.Bytes));
        r.EncodingType = c.Type;
        ASSERT_EQ(Forward(r), 0) << ToUtf8(outcome.ErrorText);
        EXPECT_EQ(outcome.Response, c.Expected);
    }
}

TEST_F(HttpForward, BodiesComeBackExactOverHttpAndHttps)
{
    for (bool secure : {false, true}) {
        for (size_t n : {size_t(0), size_t(999), size_t(1000), size_t(1001), size_t(5 * 1024 * 1024)}) {
            SCOPED_TRACE((secure ? "https " : "http ") + std::to_string(n));
            HttpForwardRequest r = Request(secure ? "https" : "http", "/size/" + std::to_string(n), secure);
            ASSERT_EQ(Forward(r), 0) << ToUtf8(outcome.ErrorText);
            EXPECT_TRUE(outcome.Response == PatternBytes(n));
            EXPECT_NE(outcome.RawHeaders.find(u"HTTP/1.0 200 OK\r\n"), std::u16string::npos);
            EXPECT_NE(outcome.RawHeaders.find(u"Content-Length: " + IntToString(static_cast<int32_t>(n)) + u"\r\n"),
                      std::u16string::npos);
        }
    }
}

TEST_F(HttpForward, StatusAndHeadersOfAnErrorPage)
{
    ASSERT_EQ(Forward(Request("http", "notfound")), 0);
    EXPECT_EQ(outcome.StatusCode, 404);
    EXPECT_EQ(outcome.StatusText, u"Not Found");
    EXPECT_EQ(outcome.Response, "missing");
    EXPECT_EQ(outcome.RawHeaders.substr(0, 24), u"HTTP/1.0 404 Not Found\r\n");
    EXPECT_NE(outcome.RawHeaders.find(u"X-Server: tessaline-test\r\n"), std::u16string::npos);
}

TEST_F(HttpForward, FailuresGiveTheirCodes)
{
    struct Case
    {
        const char* Name;
        HttpForwardRequest Request;
        bool AllowIgnore;
        int32_t Code;
        const char16_t* Lead;
    };
    auto at = [&](const char* server, const char* object, bool secure, bool ignore = false) {
        HttpForwardRequest r = Request(server, object, secure);
        r.IgnoreCertificateErrors = ignore;
        return r;
    };
    HttpForwardRequest unresolvable = at("http", "echo", false);
    unresolvable.Server = u"no-such-host.invalid";
    HttpForwardRequest refused = at("http", "echo", false);
    refused.Port = FreePort();
    HttpForwardRequest wrongName = at("https", "echo", true);
    wrongName.Server = u"localhost";
    Case cases[] = {
        {"unresolvable", unresolvable, false, -4, u"Error sending request to server!\r\n"},
        {"refused", refused, false, -4, u"Error sending request to server!\r\n"},
        {"expired", at("expired", "echo", true), false, -4, u"Error sending request to server!\r\n"},
        {"wrong host", at("wronghost", "echo", true), false, -4, u"Error sending request to server!\r\n"},
        {"expired, ignore asked, not allowed", at("expired", "echo", true, true), false, -4,
         u"Error sending request to server!\r\n"},
        {"wrong host, ignore asked, not allowed", at("wronghost", "echo", true, true), false, -4,
         u"Error sending request to server!\r\n"},
        {"expired, ignore allowed", at("expired", "echo", true, true), true, 0, u""},
        {"wrong host, ignore allowed", at("wronghost", "echo", true, true), true, 0, u""},
        {"good certificate by name", wrongName, false, 0, u""},
        // No dialog on a server: a web server that asks for a client certificate is an error.
        {"client certificate asked", at("clientcert", "echo", true), true, -4, u"Error sending request to server!\r\n"},
        {"cut short", at("http", "short", false), false, -5, u"Error reading response!\r\n"},
        {"plain HTTP to a TLS port", at("https", "echo", false), false, -4, u"Error sending request to server!\r\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        control.AllowIgnoreCertificateErrors = c.AllowIgnore;
        const int32_t code = Forward(c.Request);
        EXPECT_EQ(code, c.Code) << ToUtf8(outcome.ErrorText);
        EXPECT_EQ(outcome.ErrorText.substr(0, std::u16string(c.Lead).size()), c.Lead);
        if (code != 0) {
            EXPECT_TRUE(outcome.Response.empty());
        }
    }
}

// libcurl takes any run of digits as the status code; a code that is not three digits is a
// broken answer (-5), never passed on (a fuzzing finding: a twenty-digit code reached the
// terminal as a negative number). Odd but well-formed codes pass.
TEST_F(HttpForward, StatusCodeOutsideThreeDigitsIsABrokenAnswer)
{
    auto hex = [](const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    const struct
    {
        std::string Answer;
        int32_t Code;
        int32_t Status;
    } cases[] = {
        {"HTTP/1.0 99999999999999999999 Huge\r\n\r\nbody", -5, 0},
        {"HTTP/1.0 2147483648 Wide\r\n\r\nbody", -5, 0},
        {"HTTP/1.0 1000 Four\r\n\r\nbody", -5, 0},
        {"HTTP/2999999999999999999.0 \xff\xff_@99999999999999999999999990 \xcfK\r\n\xff", -5, 0},
        {"HTTP/1.0 599 Odd\r\n\r\nbody", 0, 599},
        {"HTTP/1.0 100 Continue\r\n\r\nHTTP/1.0 201 Made\r\n\r\nbody", 0, 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Answer);
        const int32_t code = Forward(Request("http", "rawhex/" + hex(c.Answer)));
        if (c.Code == 0) {
            EXPECT_EQ(code, 0) << ToUtf8(outcome.ErrorText);
            EXPECT_EQ(outcome.StatusCode, c.Status);
            EXPECT_EQ(outcome.Response, "body");
        } else {
            EXPECT_NE(code, 0) << outcome.StatusCode;
            EXPECT_TRUE(code == -4 || code == -5) << code;
            EXPECT_TRUE(outcome.Response.empty());
        }
    }
}

TEST_F(HttpForward, FieldsCannotMoveTheRequest)
{
    const std::u16string port = IntToString(servers->Port("http"));
    struct Case
    {
        std::u16string Server;
        std::u16string Object;
        std::u16string Verb;
        std::u16string Headers;
        int32_t Port;
        int32_t Code;
    } cases[] = {
        {u"evil.example@127.0.0.1", u"echo", u"GET", u"", 0, -2},
        {u"127.0.0.1:" + port, u"echo", u"GET", u"", 0, -2},
        {u"127.0.0.1/echo?", u"x", u"GET", u"", 0, -2},
        {u"127.0.0.1\r\nHost: x", u"echo", u"GET", u"", 0, -2},
        {u"127.0.0.1", u"echo HTTP/1.0\r\nX-Injected: 1\r\n", u"GET", u"", 0, -3},
        {u"127.0.0.1", u"echo", u"GET /x HTTP/1.0\r\n", u"", 0, -3},
        {u"127.0.0.1", u"echo", u"GET", u"X-A: 1\rX-Injected: 2", 0, -4},
        {u"127.0.0.1", u"echo", u"GET", u"", 70000, -2},
        {u"127.0.0.1", u"echo", u"GET", u"", -1, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.Server + u" " + c.Object + u" " + c.Verb));
        HttpForwardRequest r = Request("http", "");
        r.Server = c.Server;
        r.Object = c.Object;
        r.Verb = c.Verb;
        r.Headers = c.Headers;
        if (c.Port != 0)
            r.Port = c.Port;
        EXPECT_EQ(Forward(r), c.Code) << ToUtf8(outcome.ErrorText);
    }
    // The object stays on the server it names: "@", "//" and ".." are path text.
    HttpForwardRequest r = Request("http", "echo/..//@evil.example/x?y=@z");
    ASSERT_EQ(Forward(r), 0) << ToUtf8(outcome.ErrorText);
    EXPECT_EQ(outcome.Response.substr(0, 44), "GET /echo/..//@evil.example/x?y=@z HTTP/1.0\r");
}

TEST_F(HttpForward, RedirectsAreCheckedLikeTheFirstRequest)
{
    const std::string http = "http://127.0.0.1:" + std::to_string(servers->Port("http"));
    const std::string https = "https://localhost:" + std::to_string(servers->Port("https"));
    // Allowed: followed, the last response is the answer.
    for (const char* code : {"301", "302", "303", "307", "308"}) {
        SCOPED_TRACE(code);
        redirects.clear();
        HttpForwardRequest r = Request("http", std::string("redirect?code=") + code + "&to=" + http + "/echo/next");
        r.Verb = u"POST";
        r.Body = u"data";
        ASSERT_EQ(Forward(r), 0) << ToUtf8(outcome.ErrorText);
        ASSERT_EQ(redirects.size(), 1u);
        EXPECT_EQ(redirects[0], u"127.0.0.1/echo/next");
        const bool keepsPost = std::string(code) == "307" || std::string(code) == "308";
        EXPECT_EQ(outcome.Response.substr(0, 21), keepsPost ? "POST /echo/next HTTP/" : "GET /echo/next HTTP/1");
        EXPECT_EQ(outcome.Response.find("data") != std::string::npos, keepsPost);
    }
    // Credentials stay with the first origin, in any spelling a server reads as theirs.
    HttpForwardRequest r;
    for (const char16_t* credential : {u"Authorization: Bearer t0ken", u" authorization\t: Bearer t0ken",
                                       u"Cookie : t0ken=1", u"cookie;"}) {
        SCOPED_TRACE(ToUtf8(credential));
        redirects.clear();
        r = Request("http", "redirect?to=" + https + "/echo/secure");
        r.User = u"ann";
        r.Password = u"pw";
        r.Headers = credential + std::u16string(u"\r\nX-Keep: 1");
        ASSERT_EQ(Forward(r), 0) << ToUtf8(outcome.ErrorText);
        EXPECT_EQ(redirects, std::vector<std::u16string>{u"localhost/echo/secure"});
        EXPECT_EQ(outcome.Response.find("uthorization"), std::string::npos) << outcome.Response;
        EXPECT_EQ(outcome.Response.find("ookie"), std::string::npos) << outcome.Response;
        EXPECT_NE(outcome.Response.find("X-Keep: 1"), std::string::npos);
    }
    // Refused: the policy's answer, with the location's prefix.
    r = Request("http", "redirect?to=" + http + "/forbidden/x");
    EXPECT_EQ(Forward(r), kHttpRefusedByPolicy);
    EXPECT_EQ(outcome.RefusedPrefix, u"127.0.0.1/forbidden/x");
    EXPECT_TRUE(outcome.Response.empty());
    // At most five are followed: the sixth redirect is the answer.
    redirects.clear();
    std::string chain = http + "/echo/end";
    for (int i = 0; i < 6; ++i)
        chain = http + "/redirect?to=" + UrlEscape(chain);
    ASSERT_EQ(Forward(Request("http", chain.substr(http.size() + 1))), 0) << ToUtf8(outcome.ErrorText);
    EXPECT_EQ(redirects.size(), 5u);
    EXPECT_EQ(outcome.StatusCode, 302);
}

TEST_F(HttpForward, BoundsTimeOutsAndStop)
{
    // A response over the bound is an error, never a short body.
    settings.MaxResponseLength = 100000;
    EXPECT_EQ(Forward(Request("http", "size/100001")), -5);
    EXPECT_NE(outcome.ErrorText.find(u"larger than 100000 bytes"), std::u16string::npos) << ToUtf8(outcome.ErrorText);
    EXPECT_TRUE(outcome.Response.empty());
    EXPECT_EQ(Forward(Request("http", "nolength/200000")), -5);
    settings.MaxResponseLength = HttpServiceSettings::kDefaultMaxResponseLength;
    EXPECT_EQ(Forward(Request("http", "nolength/200000")), 0);
    EXPECT_EQ(outcome.Response.size(), 200000u);

    // The terminal's time-out bounds the silence.
    HttpForwardRequest slow = Request("http", "slow/4000");
    slow.TimeoutMs = 500;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Forward(slow), -4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);

    // Keep-alives at the session's pace (a quarter of its time-out) while the server works.
    // The server's 1.6 s hold at least four; a loaded machine makes the whole forward longer,
    // so the most there may be follows from the time it really took.
    control.Waits.Waits = CSessionWait(1, &stop);
    slow = Request("http", "slow/1600");
    keepAlives = 0;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Forward(slow), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(keepAlives.load(), 4);
    EXPECT_LE(keepAlives.load(), took / std::chrono::milliseconds(250) + 1);

    // An engine stop ends the wait at once.
    slow = Request("http", "slow/4000");
    start = std::chrono::steady_clock::now();
    {
        StopLater later(stop, 300);
        EXPECT_LT(Forward(slow), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
}

// --- "53" ---------------------------------------------------------------------------------------

class HttpsForward : public HttpForward
{
protected:
    HttpsForwardRequest Tls(const std::string& server, const std::string& p12, const std::string& password)
    {
        HttpsForwardRequest r;
        r.Url = Widen("https://localhost:" + std::to_string(servers->Port(server)) + "/ignored");
        r.CertificateName = Widen(p12);
        r.CertificatePath = Widen(p12);
        r.Password = password;
        r.Request = "GET /echo HTTP/1.0\r\nHost: localhost\r\nX-From: terminal\r\n\r\n";
        return r;
    }
    int32_t Send(const HttpsForwardRequest& r) { return ForwardHttpsRequest(r, settings, control.Waits, tls); }

    HttpsForwardOutcome tls;
};

TEST_F(HttpsForward, ClientCertificateReachesTheServer)
{
    // The -legacy file really needs the legacy provider (RC2): openssl cannot read it without.
    ASSERT_NE(RunCommand("openssl pkcs12 -in " + servers->LegacyP12 + " -noout -passin pass:" + servers->P12Password +
                         " 2>/dev/null"),
              0);
    for (const std::string& p12 : {servers->ClientP12, servers->LegacyP12}) {
        SCOPED_TRACE(p12);
        ASSERT_EQ(Send(Tls("clientcert", p12, servers->P12Password)), 0) << ToUtf8(tls.ErrorText + u" " + tls.Reason);
        const std::string request = "GET /echo HTTP/1.0\r\nHost: localhost\r\nX-From: terminal\r\n\r\n";
        EXPECT_EQ(tls.Response.substr(0, 17), "HTTP/1.0 200 OK\r\n");
        EXPECT_NE(tls.Response.find("X-Client-CN: terminal-client\r\n"), std::string::npos) << tls.Response;
        EXPECT_EQ(tls.Response.substr(tls.Response.size() - request.size()), request);
    }
    // The legacy file was read in a context of its own: the default one never got the provider.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
}

TEST_F(HttpsForward, FailuresGiveTheirSteps)
{
    const std::string good = servers->ClientP12;
    WriteFile(servers->Folder() + "/not.p12", "not a PKCS#12 file");
    struct Case
    {
        const char* Name;
        HttpsForwardRequest Request;
        int32_t Code;
        const char16_t* Text;
    };
    HttpsForwardRequest outside = Tls("clientcert", good, servers->P12Password);
    outside.CertificatePath.clear();
    HttpsForwardRequest missing = Tls("clientcert", servers->Folder() + "/none.p12", servers->P12Password);
    HttpsForwardRequest garbage = Tls("clientcert", servers->Folder() + "/not.p12", servers->P12Password);
    HttpsForwardRequest wrongPassword = Tls("clientcert", good, "wrong");
    HttpsForwardRequest unresolvable = Tls("clientcert", good, servers->P12Password);
    unresolvable.Url = u"https://no-such-host.invalid/x";
    HttpsForwardRequest closed = Tls("clientcert", good, servers->P12Password);
    closed.Url = u"127.0.0.1:" + IntToString(FreePort());
    HttpsForwardRequest capitals = Tls("clientcert", good, servers->P12Password);
    capitals.Url = u"HTTPS://localhost:" + IntToString(servers->Port("clientcert"));
    HttpsForwardRequest byAddress = Tls("clientcert", good, servers->P12Password);
    byAddress.Url = u"127.0.0.1:" + IntToString(servers->Port("clientcert")) + u"/path";
    Case cases[] = {
        {"outside the folder", outside, -31, u"Error in SSL step 1!\r\nError reading certificate file: "},
        {"missing file", missing, -31, u"Error in SSL step 1!\r\nError reading certificate file: "},
        {"not PKCS#12", garbage, -32, u"Error in SSL step 2!\r\nError loading certificate file: "},
        {"wrong password", wrongPassword, -33, u"Error in SSL step 3!\r\nError parsing certificate file: "},
        {"unresolvable", unresolvable, -38, u"Error in SSL step 6!\r\nError finding server by address."},
        {"capital scheme", capitals, -38, u"Error in SSL step 6!\r\nError finding server by address."},
        {"closed port", closed, -39, u"Error in SSL step 7!\r\nError connecting to server."},
        {"expired", Tls("expired", good, servers->P12Password), -41, u"Error in SSL step 9!\r\nError connecting ssl socket."},
        {"wrong host", Tls("wronghost", good, servers->P12Password), -41, u"Error in SSL step 9!\r\nError connecting ssl socket."},
        {"by address", byAddress, 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Send(c.Request), c.Code) << ToUtf8(tls.ErrorText + u" / " + tls.Reason);
        EXPECT_EQ(tls.ErrorText.substr(0, std::u16string(c.Text).size()), c.Text);
        EXPECT_EQ(tls.Reason.find(Widen(servers->P12Password)), std::u16string::npos);
    }
}

TEST_F(HttpsForward, ResponseBoundTimeOutAndStop)
{
    HttpsForwardRequest r = Tls("clientcert", servers->ClientP12, servers->P12Password);
    r.Request = "GET /size/300000 HTTP/1.0\r\n\r\n";
    ASSERT_EQ(Send(r), 0) << ToUtf8(tls.Reason);
    EXPECT_EQ(tls.Response.size() > 300000u, true);
    EXPECT_EQ(tls.Response.substr(tls.Response.size() - 300000), PatternBytes(300000));
    settings.MaxResponseLength = 200000;
    EXPECT_EQ(Send(r), -44);
    EXPECT_TRUE(tls.Response.empty());
    settings.MaxResponseLength = HttpServiceSettings::kDefaultMaxResponseLength;

    // The server answers after 20 s; the one-second time-out must end the request long before
    // (the handshake itself can take seconds on a busy machine).
    r.Request = "GET /slow/20000 HTTP/1.0\r\n\r\n";
    settings.TimeoutSeconds = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(r), -44);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    settings.TimeoutSeconds = tess::test::kUntestedTimeOutSeconds;
    // Keep-alives at the session's pace, then a stop that ends the wait at once.
    // The stop comes once three keep-alives went out (the handshake's own time varies with the
    // machine's load); the wait must end at once after it.
    control.Waits.Waits = CSessionWait(1, &stop);
    keepAlives = 0;
    std::chrono::steady_clock::time_point stopped{};
    {
        std::thread stopper([&] {
            const auto limit = std::chrono::steady_clock::now() + tess::test::kHangCeiling;
            while (keepAlives.load() < 3 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stopped = std::chrono::steady_clock::now();
            stop = true;
        });
        EXPECT_EQ(Send(r), -44);
        const auto returned = std::chrono::steady_clock::now();
        stopper.join();
        EXPECT_LT(returned - stopped, tess::test::kHangCeiling);
    }
    EXPECT_GE(keepAlives.load(), 3);
}

TEST(HttpsTarget, HostAndPortFromTheUrl)
{
    struct Case
    {
        std::u16string Url;
        bool Ok;
        std::string Host;
        int32_t Port;
        std::u16string Prefix;
    } cases[] = {
        {u"https://host1:8443/a/b", true, "host1", 8443, u"host1:8443/a/b"},
        {u"http://host1/orders", true, "host1", 443, u"host1/orders"},
        {u"host1", true, "host1", 443, u"host1"},
        {u"https://[::1]:9443/x", true, "::1", 9443, u"[::1]:9443/x"},
        {u"HTTPS://host1", false, "", 0, u"HTTPS://host1"},
        {u"https://host1:0/x", false, "", 0, u"host1:0/x"},
        {u"https://host1:99999", false, "", 0, u"host1:99999"},
        {u"https://http://host1", true, "host1", 443, u"host1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.Url));
        std::string host;
        int32_t port = 0;
        EXPECT_EQ(SplitHttpsTarget(c.Url, host, port), c.Ok);
        if (c.Ok) {
            EXPECT_EQ(host, c.Host);
            EXPECT_EQ(port, c.Port);
        }
        EXPECT_EQ(HttpsRequestPrefix(c.Url), c.Prefix);
    }
}

} // namespace
