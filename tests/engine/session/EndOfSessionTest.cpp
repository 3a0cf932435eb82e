#include "engine/session/EndOfSession.h"
#include "engine/session/RequestTable.h"
#include "common/TextHelpers.h"
#include "engine/services/RunApplication.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

using namespace tess;

namespace
{

TEST(RequestTable, CodesMapToTheirRequests)
{
    struct Case
    {
        const char16_t* Code;
        RequestKind Kind;
    } cases[] = {
        {u"08", RequestKind::OnlineQuery},     {u"11", RequestKind::DatabaseSession},
        {u"18", RequestKind::DatabaseSession}, {u"19", RequestKind::DatabaseSession},
        {u"20", RequestKind::ExecuteCommand},  {u"22", RequestKind::PrintPdf},
        {u"24", RequestKind::KillProcess},     {u"26", RequestKind::IsProcessRunning},
        {u"28", RequestKind::ShellExecute},    {u"35", RequestKind::FileFromTerminal},
        {u"36", RequestKind::FileToTerminal},  {u"38", RequestKind::ListFiles},
        {u"40", RequestKind::RemoteControl},   {u"30", RequestKind::Information},
        {u"51", RequestKind::HttpForward},     {u"53", RequestKind::HttpsForward},
        {u"55", RequestKind::CredentialCheck}, {u"62", RequestKind::PrintSession},
        {u"", RequestKind::Empty},
        // An end frame sent as the request is the first frame of a synchronisation.
        {u"98", RequestKind::Synchronisation}, {u"90", RequestKind::Synchronisation},
        {u"03", RequestKind::Synchronisation}, {u"07", RequestKind::Synchronisation},
        {u"XY", RequestKind::Synchronisation}, {u"3", RequestKind::Synchronisation},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClassifyRequest(c.Code), c.Kind) << ToUtf8(c.Code);
}

TEST(RequestTable, UnavailableRequestsGetTheirOwnRefusalForm)
{
    EXPECT_EQ(UnavailableRefusal(RequestKind::OnlineQuery).Code, u"10");
    EXPECT_EQ(UnavailableRefusal(RequestKind::OnlineQuery).Payload,
              u"NOTOK" + std::u16string(kRequestNotAvailableText));
    EXPECT_EQ(UnavailableRefusal(RequestKind::HttpForward).Payload,
              u"NOTOK-100000\x08" + std::u16string(kRequestNotAvailableText));
    EXPECT_EQ(UnavailableRefusal(RequestKind::PrintPdf).Payload, u"0" + std::u16string(kRequestNotAvailableText));
    EXPECT_EQ(UnavailableRefusal(RequestKind::Synchronisation).Code, u"97");
    EXPECT_TRUE(UnavailableRefusal(RequestKind::Information).Code.empty());
}

TEST(Application2, ListsStopAtTheFirstEmptyCommand)
{
    Application2List list{u"a\x08\x08" u"b", u"5", u"1", u""};
    auto entries = ParseApplication2List(list);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Command, u"a");
    EXPECT_EQ(entries[0].TimeoutSeconds, 5);
    EXPECT_TRUE(entries[0].Parallel);
    EXPECT_FALSE(entries[0].IgnoreExitCode);

    // Missing entries of the other texts give 0: no time-out, not parallel, not ignored.
    entries = ParseApplication2List({u"a\x08" u"b\x08" u"c", u"7", u"", u"0\x08" u"1"});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].TimeoutSeconds, 0);
    EXPECT_EQ(entries[2].TimeoutSeconds, 0);
    EXPECT_TRUE(entries[1].IgnoreExitCode);
    EXPECT_FALSE(entries[2].IgnoreExitCode);

    EXPECT_TRUE(ParseApplication2List({u"\x08" u"b", u"", u"", u""}).empty());
    EXPECT_TRUE(ParseApplication2List({}).empty());
}

// Records what the lists do; each command's outcome comes from a table by argv[0].
struct Recorder
{
    std::vector<std::u16string> log;
    std::vector<std::u16string> ran;
    std::map<std::u16string, std::pair<int32_t, std::u16string>> outcome; // result, exit code or error

    Application2Host Host()
    {
        Application2Host host;
        host.log = [this](std::u16string_view n, std::u16string_view d, std::u16string_view a) {
            log.push_back(std::u16string(n) + u" " + std::u16string(d) + (a.empty() ? u"" : u" | " + std::u16string(a)));
        };
        host.setStatus = [](std::u16string_view, std::u16string_view) {};
        host.run = [this](const std::vector<std::u16string>& argv, const Application2Entry&, std::u16string& exitCode,
                          std::u16string& error) {
            std::u16string joined;
            for (const auto& a : argv)
                joined += (joined.empty() ? u"" : u" ") + a;
            ran.push_back(joined);
            auto it = outcome.find(argv[0]);
            if (it == outcome.end()) {
                exitCode = u"0";
                return int32_t{RunStarted};
            }
            if (it->second.first == RunStarted)
                exitCode = it->second.second;
            else
                error = it->second.second;
            return it->second.first;
        };
        return host;
    }
};

TEST(Application2, PlaceholdersAreReplacedInsideTheirArgument)
{
    Recorder r;
    CommandPlaceholders values{u"7", u"NV40", u"5.1 beta", u""};
    EXPECT_EQ(RunApplication2Lists({u"/bin/x [TERMINAL] v[VERSION] [PRODUCT]", u"", u"", u""}, {}, values, r.Host()), 0);
    ASSERT_EQ(r.ran.size(), 1u);
    EXPECT_EQ(r.ran[0], u"/bin/x 7 v5.1_beta NV40");
    EXPECT_EQ(r.log[0], u"1.94 Executing connection application 2: /bin/x 7 v5.1_beta NV40");
    EXPECT_EQ(r.log[1], u"1.99 Application exited with code 0");
}

// A terminal-chosen value must not pick the program: in argv[0] a value is one file name.
TEST(Application2, PlaceholderInTheProgramPathMustBeAFileName)
{
    struct Case
    {
        const char16_t* user;
        bool runs;
    } cases[] = {
        {u"ann", true},         {u"../../tmp/x", false}, {u"..", false}, {u".", false},
        {u"a\\b", false},       {u"", true},             {u"a.b", true},
    };
    for (const Case& c : cases) {
        Recorder r;
        CommandPlaceholders values{u"7", u"NV40", u"5.1", c.user};
        // In the other arguments the same value stays as it is.
        const int32_t result =
            RunApplication2Lists({u"/opt/tools/run-[USER] --user=[USER]", u"", u"", u""}, {}, values, r.Host());
        if (c.runs) {
            EXPECT_EQ(result, 0) << ToUtf8(c.user);
            ASSERT_EQ(r.ran.size(), 1u);
            EXPECT_EQ(r.ran[0], u"/opt/tools/run-" + std::u16string(c.user) + u" --user=" + c.user);
        } else {
            EXPECT_EQ(result, -1) << ToUtf8(c.user);
            EXPECT_TRUE(r.ran.empty()) << ToUtf8(c.user);
            ASSERT_FALSE(r.log.empty());
            EXPECT_EQ(r.log.back().substr(0, 34), u"1.97 Error executing application! ");
            EXPECT_NE(r.log.back().find(u"[USER]"), std::u16string::npos);
        }
    }
    // A whole argument names no path either; a domain user's backslash stays there.
    Recorder r;
    CommandPlaceholders values{u"7", u"NV40", u"5.1", u"../../tmp/x"};
    EXPECT_EQ(RunApplication2Lists({u"/bin/x [USER]", u"", u"", u""}, {}, values, r.Host()), -1);
    EXPECT_TRUE(r.ran.empty());
    Recorder domain;
    values.user = u"CORP\\ann";
    EXPECT_EQ(RunApplication2Lists({u"/bin/x [USER]", u"", u"", u""}, {}, values, domain.Host()), 0);
    ASSERT_EQ(domain.ran.size(), 1u);
    EXPECT_EQ(domain.ran[0], u"/bin/x CORP\\ann");
}

// The log gets an excerpt of a command line a terminal's values are in, as of all terminal text:
// a user name as long as the identification allows does not come through whole.
TEST(Application2, LoggedCommandLinesAreBoundedExcerpts)
{
    const std::u16string user(100000, u'a');
    Recorder r;
    CommandPlaceholders values{u"7", u"NV40", u"5.1", user};
    EXPECT_EQ(RunApplication2Lists({u"/bin/x [USER]", u"", u"", u""}, {u"/bin/y [USER]", u"", u"", u""},
                                   values, r.Host()),
              0);
    ASSERT_EQ(r.ran.size(), 2u);
    EXPECT_EQ(r.ran[0], u"/bin/x " + user);
    const std::u16string heads[] = {u"1.94 Executing connection application 2: ",
                                    u"1.95 Executing product application 2: "};
    for (const std::u16string& head : heads)
    {
        const auto line = std::find_if(r.log.begin(), r.log.end(),
                                       [&](const std::u16string& l) { return l.starts_with(head); });
        ASSERT_NE(line, r.log.end()) << ToUtf8(head);
        EXPECT_EQ(*line,
                  head + LogExcerpt(u"/bin/" + std::u16string(head[3] == u'4' ? u"x " : u"y ") + user));
        EXPECT_LT(line->size(), head.size() + kLogExcerptLength + 40);
    }
}

TEST(Application2, ExitCodesAndFailuresStopBothLists)
{
    struct Case
    {
        const char* Name;
        std::u16string Ignore;
        std::pair<int32_t, std::u16string> FirstOutcome;
        int32_t Result;
        std::vector<std::u16string> Ran;
        std::u16string LastLog;
    } cases[] = {
        {"exit 3 ignored", u"1", {RunStarted, u"3"}, 0, {u"c1", u"c2", u"p1"}, u"1.99 Application exited with code 0"},
        {"exit 3 stops", u"0", {RunStarted, u"3"}, -1, {u"c1"}, u"1.99 Application exited with code 3"},
        {"time-out", u"1", {RunTimedOut, u""}, -1, {u"c1"}, u"1.98 Timeout waiting for application to exit!"},
        {"not started", u"1", {RunNotStarted, u"why"}, -1, {u"c1"}, u"1.97 Error executing application! | why"},
        {"link lost", u"1", {RunLinkLost, u""}, -1, {u"c1"}, u"1.96 Communication error or connetion lost!"},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.outcome[u"c1"] = c.FirstOutcome;
        int32_t result = RunApplication2Lists({u"c1\x08" u"c2", u"", u"", c.Ignore}, {u"p1", u"", u"", u""}, {}, r.Host());
        EXPECT_EQ(result, c.Result) << c.Name;
        EXPECT_EQ(r.ran, c.Ran) << c.Name;
        EXPECT_EQ(r.log.back(), c.LastLog) << c.Name;
    }
}

TEST(Application2, ProductListFollowsTheConnectionList)
{
    Recorder r;
    EXPECT_EQ(RunApplication2Lists({u"c1", u"", u"", u""}, {u"p1\x08" u"p2", u"", u"", u""}, {}, r.Host()), 0);
    EXPECT_EQ(r.ran, (std::vector<std::u16string>{u"c1", u"p1", u"p2"}));
    EXPECT_EQ(r.log[2], u"1.95 Executing product application 2: p1");
}

} // namespace
