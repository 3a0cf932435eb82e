// Grants of "51" and "53" bounded to a server, a port and a path, and a terminal's Host header,
// in whole sessions: a real engine worker over loopback TCP, the terminal played with raw frames,
// and recording web servers on 127.0.0.1 and 127.0.0.12 at the same port, so that what reached
// each server (and that nothing did) is seen bytewise.
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/services/WebServerSupport.h"
#include "tests/engine/session/InProcessEngineSupport.h"
#include "tests/engine/session/RecordingWebServer.h"
#include "tests/engine/session/SessionTestSupport.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

using namespace tess;
using namespace tess::test;

namespace
{

using Requests = std::vector<std::string>;

constexpr char kRefused51[] = "NOTOK-100000\x08Permission denied by Tessaline security policy!";
constexpr char kRefused53[] = "NOTOKPermission denied by Tessaline security policy!";

class HttpGrants : public ::testing::Test, protected InProcessEngine
{
  protected:
    static void SetUpTestSuite()
    {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(name);
        // For its certificates and the client's PKCS#12 file.
        certificates = new WebServers;
        std::string error;
        started = certificates->Start(error);
        certificatesError = error;
    }
    static void TearDownTestSuite()
    {
        delete certificates;
        certificates = nullptr;
    }

    // Two servers at one port, on 127.0.0.1 and on 127.0.0.12.
    static bool Pair(std::unique_ptr<RecordingWebServer>& first, std::unique_ptr<RecordingWebServer>& longer,
                     const std::string& cert, const std::string& key, std::string& error)
    {
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            first = std::make_unique<RecordingWebServer>();
            longer = std::make_unique<RecordingWebServer>();
            if (first->Start("127.0.0.1", 0, error, cert, key) &&
                longer->Start("127.0.0.12", first->Port(), error, cert, key))
                return true;
        }
        return false;
    }

    void SetUp() override
    {
        ASSERT_TRUE(started) << certificatesError;
        std::string error;
        const std::string& d = certificates->Folder();
        ASSERT_TRUE(Pair(plain, plain12, "", "", error)) << error;
        ASSERT_TRUE(Pair(tls, tls12, d + "/server.pem", d + "/server.key", error)) << error;
        a = "127.0.0.1:" + std::to_string(plain->Port());
        a12 = "127.0.0.12:" + std::to_string(plain->Port());
        t = "127.0.0.1:" + std::to_string(tls->Port());
        t12 = "127.0.0.12:" + std::to_string(tls->Port());
        // The TLS port without its last digit: a beginning of the port's text.
        const std::string shortPort = "127.0.0.1:" + std::to_string(tls->Port() / 10);
        const std::vector<std::string> details = {"127.0.0.1",     a + "/",   a + "/api/", t + "/",
                                                  shortPort + "/", shortPort, t + "/api/"};
        std::vector<std::string> connections;
        for (const std::string& detail : details)
            connections.push_back("TimeoutType=1\r\nPermissions=16\r\nPermissions_Details=" + detail +
                                  "\r\n");
        std::filesystem::create_directories(prog + "/c/nv");
        ASSERT_TRUE(
            Start(kFileLogOnly + ("[Drives]\r\nC=" + prog + "/c\r\nK=" + d +
                                  "\r\n[General]\r\nHttpsCertificateFolder=K:\\certs\r\nHttpsTrustedCAFile=" +
                                  certificates->Ca +
                                  "\r\nHttpTimeout=" + std::to_string(kUntestedTimeOutSeconds) + "\r\n"),
                  connections, "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n"))
            << startError;
    }

    void TearDown() override { Stop(); }

    // The connections of SetUp, by their grant.
    enum Grant
    {
        Legacy = 1,    // 127.0.0.1
        Server = 2,    // 127.0.0.1:P/
        Path = 3,      // 127.0.0.1:P/api/
        TlsServer = 4, // 127.0.0.1:Q/
        ShortPort = 5, // 127.0.0.1:(Q/10)/
        ShortText = 6, // 127.0.0.1:(Q/10)
        TlsPath = 7,   // 127.0.0.1:Q/api/
    };

    // The "51" payload of a GET with these header lines.
    static std::string Get(const std::string& server, int port, const std::string& object,
                           const std::string& headers)
    {
        const std::string scrambled = ToUtf8(Scramble(u"", kDefaultRequestKey));
        return server + "\x08" + object + "\x08" + std::to_string(port) + "\x08\x08" + scrambled +
               "\x08GET\x08" + headers +
               "\x08\x08"
               "1\x08"
               "0\x08"
               "0";
    }
    // What a server receives for it.
    static std::string Received(const std::string& path, const std::string& host, const std::string& lines)
    {
        return "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: Vendrel\r\nAccept: */*\r\n" +
               lines + "\r\n";
    }

    struct Answer
    {
        std::string Result; // "52"
        std::string Body;   // the "14" pieces
        std::string End;    // "17"
    };

    // One request on a connection of its own, to the end of its session.
    Answer Exchange(int connection, const std::string& code, const std::string& payload,
                    const std::string& second = "")
    {
        Answer answer;
        const int fd = IdentifiedWith(
            connection,
            Separated("2", "NV41", 7, Proof(kEnginePassword), std::to_string(kUntestedTimeOutSeconds), "3"),
            true);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return answer;
        EXPECT_TRUE(WriteAll(fd, Frame(code, payload)));
        if (code == "53")
        {
            EXPECT_TRUE(WriteAll(fd, Frame("54", second)));
        }
        ClientFrame f;
        while (ReadClientFrame(fd, f, kHangCeilingMs) && f.Code == "96")
        {
        }
        EXPECT_EQ(f.Code, "52");
        answer.Result = f.Payload;
        const bool ok = answer.Result.starts_with("OK");
        if (ok)
        {
            while (ReadClientFrame(fd, f, kHangCeilingMs) && f.Code == "14")
                answer.Body += f.Payload;
            EXPECT_EQ(f.Code, "17");
            answer.End = f.Payload;
        }
        // A refusal ends the session; an answer waits for the end frame.
        if (ok)
        {
            EXPECT_TRUE(WriteAll(fd, Frame("98", "")));
            EXPECT_TRUE(ReadClientFrame(fd, f));
            EXPECT_EQ(f.Code, "98");
        }
        else
        {
            EXPECT_TRUE(ReadAvailable(fd, 2000).empty());
        }
        ::close(fd);
        return answer;
    }

    void ClearServers()
    {
        for (auto* s : {&plain, &plain12, &tls, &tls12})
            (*s)->Clear();
    }

    // One "51" row against the plain servers, cleared first: 127.0.0.1 received `first` and
    // 127.0.0.12 `longer`; a request that passed is answered with the last one's echo, one that
    // did not with the refusal. The log from Mark on is the row's.
    struct PlainRow
    {
        Answer Got;
        size_t Mark = 0;
        std::string Last; // the echo that passed
    };
    PlainRow ExchangePlain(int connection, const std::string& payload, bool ok, const Requests& first,
                           const Requests& longer)
    {
        ClearServers();
        PlainRow row;
        row.Mark = Log().size();
        row.Got = Exchange(connection, "51", payload);
        EXPECT_EQ(plain->Received(), first);
        EXPECT_EQ(plain12->Received(), longer);
        if (ok)
        {
            row.Last = longer.empty() ? first.back() : longer.back();
            EXPECT_EQ(row.Got.Result, "OK" + std::to_string(row.Last.size()));
            EXPECT_EQ(row.Got.Body, row.Last);
        }
        else
        {
            EXPECT_EQ(row.Got.Result, kRefused51);
        }
        return row;
    }

    static WebServers* certificates;
    static bool started;
    static std::string certificatesError;
    std::unique_ptr<RecordingWebServer> plain, plain12, tls, tls12;
    std::string a, a12, t, t12;
};

WebServers* HttpGrants::certificates = nullptr;
bool HttpGrants::started = false;
std::string HttpGrants::certificatesError;

TEST_F(HttpGrants, HttpGrantBoundedToServerPortAndPath)
{
    const int port = plain->Port();
    const std::string x = "X-Test: 1\r\n";
    struct Case
    {
        const char* Name;
        int Connection;
        std::string Server;
        std::string Object;
        bool Ok;
        Requests First;  // what 127.0.0.1 received
        Requests Longer; // what 127.0.0.12 received
    } cases[] = {
        {"grant without /, its host", Legacy, "127.0.0.1", "x", true, {Received("/x", a, x)}, {}},
        // Kept for stored grants: a beginning of text.
        {"grant without /, a longer host", Legacy, "127.0.0.12", "x", true, {}, {Received("/x", a12, x)}},
        {"grant without /, redirect to a longer host",
         Legacy,
         "127.0.0.1",
         "redirect?to=http://" + a12 + "/x",
         true,
         {Received("/redirect?to=http://" + a12 + "/x", a, x)},
         {Received("/x", a12, x)}},
        {"server grant, its server", Server, "127.0.0.1", "x", true, {Received("/x", a, x)}, {}},
        {"server grant, any path", Server, "127.0.0.1", "", true, {Received("/", a, x)}, {}},
        {"server grant, a longer host", Server, "127.0.0.12", "x", false, {}, {}},
        {"server grant, userinfo", Server, "127.0.0.1@127.0.0.12", "x", false, {}, {}},
        {"server grant, redirect to a longer host",
         Server,
         "127.0.0.1",
         "redirect?to=http://" + a12 + "/x",
         false,
         {Received("/redirect?to=http://" + a12 + "/x", a, x)},
         {}},
        {"server grant, redirect through userinfo",
         Server,
         "127.0.0.1",
         "redirect?to=http://127.0.0.1@" + a12 + "/x",
         false,
         {Received("/redirect?to=http://127.0.0.1@" + a12 + "/x", a, x)},
         {}},
        {"server grant, redirect on its server",
         Server,
         "127.0.0.1",
         "redirect?to=http://" + a + "/y",
         true,
         {Received("/redirect?to=http://" + a + "/y", a, x), Received("/y", a, x)},
         {}},
        {"path grant, its path", Path, "127.0.0.1", "api/x", true, {Received("/api/x", a, x)}, {}},
        {"path grant, a longer path", Path, "127.0.0.1", "apix", false, {}, {}},
        {"path grant, out by dot segments", Path, "127.0.0.1", "api/../x", false, {}, {}},
        {"path grant, out by encoded dots", Path, "127.0.0.1", "api/%2e%2e/x", false, {}, {}},
        // A server may end the path at "#": /x to it, /api/y when dots are resolved first.
        {"path grant, out before a #", Path, "127.0.0.1", "x#/../api/y", false, {}, {}},
        {"path grant, a # within it", Path, "127.0.0.1", "api/x#y", true, {Received("/api/x#y", a, x)}, {}},
        {"path grant, redirect out of it",
         Path,
         "127.0.0.1",
         "api/redirect?to=http://" + a + "/x",
         false,
         {Received("/api/redirect?to=http://" + a + "/x", a, x)},
         {}},
        {"path grant, redirect within it",
         Path,
         "127.0.0.1",
         "api/redirect?to=http://" + a + "/api/y",
         true,
         {Received("/api/redirect?to=http://" + a + "/api/y", a, x), Received("/api/y", a, x)},
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const PlainRow row =
            ExchangePlain(c.Connection, Get(c.Server, port, c.Object, "X-Test: 1"), c.Ok, c.First, c.Longer);
        if (c.Ok)
        {
            EXPECT_EQ(row.Got.End, "200\x08OK\x08HTTP/1.0 200 OK\r\nContent-Length: " +
                                       std::to_string(row.Last.size()) + "\r\n\r\n");
        }
        else
        {
            const std::string log = LogAfter(row.Mark, "1.261");
            EXPECT_NE(log.find("permission denied by Tessaline security policy!"), std::string::npos) << log;
        }
    }
}

TEST_F(HttpGrants, HttpsGrantBoundedToServerPortAndPath)
{
    auto request = [](const std::string& target, const std::string& lines = "")
    { return "GET " + target + " HTTP/1.0\r\n" + lines + "\r\n"; };
    struct Case
    {
        const char* Name;
        int Connection;
        std::string Url;
        std::string Request;
        bool Ok;
        bool LongerGot; // 127.0.0.12 took a connection (its certificate does not name it)
    } cases[] = {
        {"server and port grant", TlsServer, "https://" + t + "/ignored", request("/x"), true, false},
        {"a beginning of the port with /", ShortPort, "https://" + t, request("/x"), false, false},
        {"a beginning of the port without / (kept)", ShortText, "https://" + t, request("/x"), true, false},
        {"server grant, a longer host", TlsServer, "https://" + t12, request("/x"), false, false},
        {"path grant, its path", TlsPath, "https://" + t, request("/api/x"), true, false},
        {"path grant, the URL's path does not count", TlsPath, "https://" + t + "/api/", request("/x"), false,
         false},
        {"path grant, out by dot segments", TlsPath, "https://" + t, request("/api/../x"), false, false},
        {"path grant, out before a #", TlsPath, "https://" + t, request("/x#/../api/y"), false, false},
        // Every request the bytes hold is judged, its body passed by its length or its chunks.
        {"path grant, a second request on another path", TlsPath, "https://" + t,
         request("/api/x") + request("/x"), false, false},
        {"path grant, a second request after chunks", TlsPath, "https://" + t,
         "POST /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + request("/x"),
         false, false},
        // A server that takes "Content-Length :" for another header reads no body, then /admin.
        {"path grant, a length named with a blank", TlsPath, "https://" + t,
         "POST /api/x HTTP/1.1\r\nContent-Length : 23\r\n\r\n" + request("/admin"), false, false},
        {"path grant, a length on a folded line", TlsPath, "https://" + t,
         "POST /api/x HTTP/1.1\r\n Content-Length: 23\r\n\r\n" + request("/admin"), false, false},
        {"path grant, a request line inside a body", TlsPath, "https://" + t,
         "POST /api/x HTTP/1.0\r\nContent-Length: 23\r\n\r\n" + request("/admin"), true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        ClearServers();
        const Answer got =
            Exchange(c.Connection, "53", c.Url + "\x08K:\\certs\\client.p12\x08" + certificates->P12Password,
                     c.Request);
        EXPECT_EQ(tls12->Received(), c.LongerGot ? Requests{""} : Requests{});
        if (c.Ok)
        {
            EXPECT_EQ(tls->Received(), Requests{c.Request});
            const std::string response =
                "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(c.Request.size()) + "\r\n\r\n" +
                c.Request;
            EXPECT_EQ(got.Result, "OK" + std::to_string(response.size()));
            EXPECT_EQ(got.Body, response);
            EXPECT_EQ(got.End, "");
        }
        else
        {
            EXPECT_EQ(tls->Received(), Requests{});
            EXPECT_EQ(got.Result, kRefused53);
        }
    }
}

TEST_F(HttpGrants, HostHeaderOnlyOfTheRequestsOwnServer)
{
    const int port = plain->Port();
    const std::string x = "X-Test: 1\r\n";
    struct Case
    {
        const char* Name;
        std::string Headers;
        std::string Object;
        bool Ok;
        Requests First;
        Requests Longer;
    } cases[] = {
        {"another name", "Host: " + a12 + "\r\nX-Test: 1", "x", false, {}, {}},
        {"another name, blanks around the name", " host : " + a12 + "\r\nX-Test: 1", "x", false, {}, {}},
        {"emptied as libcurl reads it", "Host;\r\nX-Test: 1", "x", false, {}, {}},
        {"the same name without its port", "Host: 127.0.0.1\r\nX-Test: 1", "x", false, {}, {}},
        {"the same name twice, then another",
         "Host: " + a + "\r\nHOST: " + a12 + "\r\nX-Test: 1",
         "x",
         false,
         {},
         {}},
        {"the same name", "Host: " + a + "\r\nX-Test: 1", "x", true, {Received("/x", a, x)}, {}},
        {"the header's name in capitals",
         "HOST: " + a + "\r\nX-Test: 1",
         "x",
         true,
         {Received("/x", a, x)},
         {}},
        // Each hop carries its own host.
        {"the same name across a redirect",
         "Host: " + a + "\r\nX-Test: 1",
         "redirect?to=http://" + a12 + "/x",
         true,
         {Received("/redirect?to=http://" + a12 + "/x", a, x)},
         {Received("/x", a12, x)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Under the grant 127.0.0.1, which also covers 127.0.0.12: the Host is refused by itself.
        const PlainRow row =
            ExchangePlain(Legacy, Get("127.0.0.1", port, c.Object, c.Headers), c.Ok, c.First, c.Longer);
        if (!c.Ok)
        {
            const std::string log = LogAfter(row.Mark, "1.261");
            const std::string refusedLine = c.Headers.substr(0, c.Headers.find("\r\nX-Test"));
            const std::string line = refusedLine.find("HOST:") != std::string::npos
                                         ? refusedLine.substr(refusedLine.find("HOST:"))
                                         : refusedLine;
            EXPECT_NE(log.find("HTTP request to \"127.0.0.1/" + c.Object + "\" with \"" + line +
                               "\" permission denied by Tessaline security policy!"),
                      std::string::npos)
                << log;
        }
    }

    // "53": the Host lines of the request's head and an absolute request target.
    auto request = [](const std::string& target, const std::string& lines)
    { return "GET " + target + " HTTP/1.0\r\n" + lines + "\r\n"; };
    struct HttpsCase
    {
        const char* Name;
        std::string Request;
        bool Ok;
    } httpsCases[] = {
        {"another name", request("/x", "Host: " + t12 + "\r\n"), false},
        {"another name after another line", request("/x", "X-A: 1\r\nhost:" + t12 + "\r\n"), false},
        {"an absolute target on another host", request("https://" + t12 + "/x", ""), false},
        {"another name in a second request",
         request("/x", "Host: " + t + "\r\n") + request("/y", "Host: " + t12 + "\r\n"), false},
        {"another name after a body",
         "POST /x HTTP/1.1\r\nHost: " + t + "\r\nContent-Length: 5\r\n\r\nhello" +
             request("/y", "Host: " + t12 + "\r\n"),
         false},
        {"a body with two lengths",
         "POST /x HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\nhello", false},
        {"the same name", request("/x", "Host: " + t + "\r\n"), true},
        {"an absolute target on its host", request("https://" + t + "/x", ""), true},
    };
    for (const HttpsCase& c : httpsCases)
    {
        SCOPED_TRACE(std::string("53: ") + c.Name);
        ClearServers();
        const size_t mark = Log().size();
        const Answer got =
            Exchange(TlsServer, "53",
                     "https://" + t + "\x08K:\\certs\\client.p12\x08" + certificates->P12Password, c.Request);
        EXPECT_EQ(tls->Received(), c.Ok ? Requests{c.Request} : Requests{});
        EXPECT_EQ(tls12->Received(), Requests{});
        if (c.Ok)
        {
            EXPECT_EQ(got.Body, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(c.Request.size()) +
                                    "\r\n\r\n" + c.Request);
        }
        else
        {
            EXPECT_EQ(got.Result, kRefused53);
            const std::string log = LogAfter(mark, "1.262");
            EXPECT_NE(log.find("\" with \""), std::string::npos) << log;
        }
    }
}

} // namespace
