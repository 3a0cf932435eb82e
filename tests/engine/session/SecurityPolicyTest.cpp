// The permission check over real folders: drive letters mapped to a temporary tree, links that
// try to leave a permitted folder, paths and text details compared without regard to case.
#include "engine/session/SecurityPolicy.h"

#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace tess;
using tess::test::TempFolder;

namespace
{

class SecurityPolicy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = folder.Path() + "/c";
        for (const char* sub : {"/Data/Sub", "/Other", "/SHARED2", "/Tools", "/Windows", "/Twin/Sub", "/twin/Sub"})
            std::filesystem::create_directories(root + sub);
        ASSERT_EQ(::symlink((root + "/Other").c_str(), (root + "/Data/link").c_str()), 0);
        ASSERT_TRUE(drives.SetDrive(u'C', Widen(root)));
    }

    bool Check(const std::vector<PermissionEntry>& list, int32_t type, std::u16string_view exact,
               std::u16string_view prefix, std::u16string_view folderText, std::u16string_view file,
               std::u16string_view command)
    {
        return CheckPermission(list, type, exact, prefix, folderText, file, command, drives, Widen(root));
    }

    TempFolder folder;
    std::string root;
    PathMapper drives;
};

} // namespace

TEST_F(SecurityPolicy, TablesHoldTheNineteenTypes)
{
    EXPECT_EQ(PermissionTypeNames[0], u"All");
    EXPECT_EQ(PermissionTypeNames[6], u"Execute Command(Run Process On PC)");
    EXPECT_EQ(PermissionTypeNames[18], u"Query Active Directory");
    EXPECT_EQ(PermissionDetailLabels[16], u"Authorized request prefix (without http://)");
    for (int32_t t = 0; t < 20; ++t) {
        SCOPED_TRACE(t);
        const bool text = t == 2 || t == 3 || t == 16 || t == 17 || t == 18;
        EXPECT_EQ(IsTextPermissionType(t), text);
        if (PermissionDetailIsFolder[t] || PermissionDetailIsFile[t]) {
            EXPECT_EQ(PermissionTakesDetail[t], 1);
        }
    }
    EXPECT_EQ(PermissionTakesDetail[19], 0);
}

TEST_F(SecurityPolicy, EmptyOrNonNumericTypesAreIgnoredNotReadAsAll)
{
    std::vector<std::u16string> problems;
    // Types 1, "x", 4, 99, empty, 0: the "x" and 99 fields are left out, never read as 0 "All";
    // the empty field ends the list, as the editor shows it, so the "All" after it grants nothing.
    auto list = ParsePermissions(u"1\x08x\x08" u"4\x08" u"99\x08\x08" u"0",
                                 u"\x08\x08" u"C:\\Data\x08*\x08\x08", &problems);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Type, 1);
    EXPECT_EQ(list[1].Type, 4);
    EXPECT_EQ(list[1].Detail, u"C:\\Data");
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].find(u"entry 2"), std::u16string::npos);
    EXPECT_NE(problems[2].find(u"from 5 on"), std::u16string::npos);
    EXPECT_FALSE(Check(list, PermissionDateTime, u"", u"", u"", u"", u""));
    EXPECT_TRUE(Check(list, PermissionSynchronize, u"", u"", u"", u"", u""));

    // A trailing separator ends the list there too; a blank (not empty) field is only left out.
    problems.clear();
    EXPECT_EQ(ParsePermissions(u"14\x08", u"", &problems).size(), 1u);
    EXPECT_EQ(problems.size(), 1u);
    auto blank = ParsePermissions(u"14\x08 \x08" u"15", u"", nullptr);
    ASSERT_EQ(blank.size(), 2u);
    EXPECT_EQ(blank[1].Type, 15);

    // "0" itself is "All", wherever it stands.
    auto all = ParsePermissions(u"4\x08" u"0", u"C:\\Data\x08", nullptr);
    EXPECT_TRUE(Check(all, PermissionDateTime, u"", u"", u"", u"", u""));
    EXPECT_TRUE(Check(all, PermissionOdbc, u"any", u"", u"", u"", u""));
}

TEST_F(SecurityPolicy, EmptyListRefusesEverything)
{
    for (int32_t type = 1; type <= 18; ++type)
        EXPECT_FALSE(Check({}, type, u"x", u"x", u"C:\\Data", u"C:\\Data\\x", u"x")) << type;
}

TEST_F(SecurityPolicy, FolderDetails)
{
    struct Case
    {
        const char16_t* detail;
        const char16_t* folder;
        bool granted;
    };
    const Case cases[] = {
        {u"C:\\Data", u"C:\\Data", true},
        {u"C:\\Data", u"C:/Data/", true},
        {u"C:\\Data", u"C:\\DATA", true},             // without regard to case
        {u"c:\\data\\*", u"C:/DATA/sub", true},
        {u"C:\\Data\\*", u"C:\\data\\LINK", false},   // the link on disk, whatever the case
        {u"C:\\sha*", u"C:\\SHARED2", true},
        {u"C:\\Twin\\*", u"C:\\Twin\\Sub", true},
        {u"C:\\Twin\\*", u"C:\\twin", false},         // another folder on disk
        {u"C:\\Twin\\*", u"C:\\twin\\Sub", false},
        {u"C:\\Twin\\*", u"C:\\TWIN", false},         // which of the two is not known
        {u"C:\\twin", u"C:\\Twin", false},
        {u"C:\\Data", u"C:\\Data\\Sub", false},
        {u"C:\\Data\\*", u"C:\\Data", true},
        {u"C:\\Data\\*", u"C:\\Data\\Sub", true},
        {u"C:\\Data\\*", u"C:\\Data\\Sub\\..\\New", true},
        {u"C:\\Data\\*", u"C:\\Data\\..\\Windows", false},
        {u"C:\\Data\\*", u"C:\\Data\\link", false},   // a link out of the permitted folder
        {u"C:\\Data\\*", u"C:\\Data\\link\\deeper", false},
        {u"C:\\SHA*", u"C:\\SHARED2", true},
        {u"C:\\SHA*", u"C:\\Other", false},
        {u"C:\\Data\\Sub\\..", u"C:\\Data", true},    // the detail is canonical too
        {u"*", u"C:\\Windows", true},
        {u" *", u"C:\\Windows", false},
        {u"D:\\Data", u"D:\\Data", false},             // no drive mapping: refused
        {u"C:\\Data", u"\\\\server\\share", false},
        {u"C:\\Data\\*", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.detail) + " / " + ToUtf8(c.folder));
        std::vector<PermissionEntry> list{{PermissionReceiveFiles, c.detail}};
        EXPECT_EQ(Check(list, PermissionReceiveFiles, u"", u"", c.folder, u"", u""), c.granted);
        // The entry of another folder type grants nothing here.
        EXPECT_FALSE(Check(list, PermissionSendFiles, u"", u"", c.folder, u"", u""));
    }
}

TEST_F(SecurityPolicy, FileDetailsAndCommandPrograms)
{
    std::vector<PermissionEntry> list{{PermissionExecute, u"C:\\Tools\\run.exe"}};
    EXPECT_TRUE(Check(list, PermissionExecute, u"", u"", u"", u"", u"C:\\Tools\\run.exe -a"));
    EXPECT_TRUE(Check(list, PermissionExecute, u"", u"", u"", u"", u"\"C:\\Tools\\run.exe\" \"a b\""));
    EXPECT_TRUE(Check(list, PermissionExecute, u"", u"", u"", u"", u"C:/Tools/run.exe"));
    EXPECT_TRUE(Check(list, PermissionExecute, u"", u"", u"", u"", u"c:/tools/RUN.EXE"));
    EXPECT_FALSE(Check(list, PermissionExecute, u"", u"", u"", u"", u"C:\\Tools\\run.exe.bak"));
    EXPECT_TRUE(Check(list, PermissionExecute, u"", u"", u"", u"C:\\Tools\\..\\Tools\\run.exe", u""));

    // No "*" prefix rule for files: only a program literally named so.
    std::vector<PermissionEntry> star{{PermissionKill, u"C:\\Tools\\*"}};
    EXPECT_FALSE(Check(star, PermissionKill, u"", u"", u"", u"C:\\Tools\\run.exe", u""));
    EXPECT_TRUE(Check(star, PermissionKill, u"", u"", u"", u"C:\\Tools\\*", u""));

    // A file reached through a link out of its folder is refused.
    ASSERT_EQ(::symlink("/bin/sh", (root + "/Tools/sh").c_str()), 0);
    std::vector<PermissionEntry> linked{{PermissionShell, u"C:\\Tools\\sh"}};
    EXPECT_FALSE(Check(linked, PermissionShell, u"", u"", u"", u"C:\\Tools\\sh", u""));

    // Callers that mapped the path already.
    EXPECT_TRUE(CheckPathPermission(list, PermissionExecute, Widen(root + "/Tools/run.exe"), drives));
    EXPECT_FALSE(CheckPathPermission(list, PermissionExecute, Widen(root + "/Tools/other"), drives));
    std::vector<PermissionEntry> tree{{PermissionListFiles, u"C:\\Data\\*"}};
    EXPECT_TRUE(CheckPathPermission(tree, PermissionListFiles, Widen(root + "/Data/Sub"), drives));
    EXPECT_FALSE(CheckPathPermission(tree, PermissionListFiles, Widen(root + "/Data/link"), drives));
}

TEST_F(SecurityPolicy, TextDetailsIgnoreCase)
{
    struct Case
    {
        int32_t type;
        const char16_t* detail;
        const char16_t* exact;
        const char16_t* prefix;
        bool granted;
    };
    const Case cases[] = {
        {PermissionOdbc, u"Sales", u"SALES", u"", true},
        {PermissionOdbc, u"Sales", u"Sales2", u"", false},
        {PermissionOdbc, u"Sales", u"", u"", false},
        {PermissionOleDb, u"Provider=SQLOLEDB;Data Source=db1", u"",
         u"provider=sqloledb;data source=DB1;User=x", true},
        {PermissionOleDb, u"Provider=SQLOLEDB;Data Source=db1", u"", u"Provider=SQLOLEDB", false},
        // HTTP prefixes without "/": canonicalised like a path, a beginning of the request's text.
        // Through this check only the text is known, so a detail with "/" matches nothing here.
        {PermissionHttp, u"server/api", u"", u"server/api/items", false},
        {PermissionHttp, u"server\\api", u"", u"server/api/items", false},
        {PermissionHttp, u"server\\..\\api", u"", u"API/items", true}, // held as api
        {PermissionHttp, u"host1", u"", u"HOST1/api/orders", true},
        {PermissionHttp, u"host1", u"", u"host1", true},
        {PermissionHttp, u"host1/api", u"", u"host1", false}, // shorter: compared whole
        {PermissionHttp, u"host1", u"", u"host2/api", false},
        {PermissionHttp, u"*", u"", u"anything/at/all", true},
        {PermissionHttp, u" *", u"", u"anything", false}, // not the wildcard
        {PermissionPrint, u"Office Printer", u"office printer", u"", true},
        {PermissionDirectory, u"CORP", u"corp", u"", true},
        {PermissionDirectory, u"\u00c9QUIPE", u"\u00e9quipe", u"", false}, // A-Z only
        {PermissionDirectory, u"*", u"anything", u"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.detail));
        std::vector<PermissionEntry> list{{c.type, c.detail}};
        EXPECT_EQ(Check(list, c.type, c.exact, c.prefix, u"", u"", u""), c.granted);
    }
}

// Type 16 against the place a request goes: a detail with "/" bounds the server, its port and a
// path; one without stays a beginning of the request's text.
TEST_F(SecurityPolicy, HttpGrantsBoundedByServerPortAndPath)
{
    auto target = [](const char16_t* scheme, const char16_t* host, int32_t port, const char16_t* path)
    {
        HttpTarget t{scheme, host, port, path, true, {}};
        t.Prefix = t.Host + (t.Path == u"/" ? u"" : t.Path);
        return t;
    };
    struct Case
    {
        const char16_t* Detail;
        HttpTarget Target;
        bool Granted;
    };
    const Case cases[] = {
        {u"127.0.0.1/", target(u"http", u"127.0.0.1", 80, u"/x"), true},
        {u"127.0.0.1/", target(u"http", u"127.0.0.12", 80, u"/x"), false},
        {u"127.0.0.1/", target(u"http", u"127.0.0.1", 8080, u"/x"), false}, // no port: the default
        {u"127.0.0.1/", target(u"https", u"127.0.0.1", 443, u"/"), true},
        {u"127.0.0.1:8080/", target(u"http", u"127.0.0.1", 8080, u"/x"), true},
        {u"127.0.0.1:8080/", target(u"http", u"127.0.0.1", 80, u"/x"), false},
        {u"127.0.0.1:2744/", target(u"https", u"127.0.0.1", 27443, u"/"), false},
        {u"127.0.0.1:80/", target(u"http", u"127.0.0.1", 80, u"/"), true},
        {u"http://127.0.0.1/", target(u"https", u"127.0.0.1", 443, u"/"), false},
        {u"HTTP://127.0.0.1/", target(u"http", u"127.0.0.1", 80, u"/"), true},
        {u"ftp://127.0.0.1/", target(u"http", u"127.0.0.1", 80, u"/"), false},
        {u"ERP/", target(u"http", u"erp", 80, u"/a"), true},
        {u"erp/", target(u"http", u"erp.example", 80, u"/a"), false},
        {u"erp/", target(u"http", u"127.0.0.1@erp", 80, u"/a"), false},
        {u"user@erp/", target(u"http", u"erp", 80, u"/a"), false},
        {u"erp:/", target(u"http", u"erp", 80, u"/a"), false},
        {u"erp:99999/", target(u"http", u"erp", 80, u"/a"), false},
        {u"[::1]/", target(u"http", u"[0:0::1]", 80, u"/"), true},
        {u"[::1]/", target(u"http", u"[::2]", 80, u"/"), false},
        {u"::1/", target(u"http", u"[::1]", 80, u"/"), false},
        // Paths by whole segments, in every reading a server may give them.
        {u"erp/api/", target(u"http", u"erp", 80, u"/api/orders?id=1"), true},
        {u"erp/api/", target(u"http", u"erp", 80, u"/api"), true},
        {u"erp/api/", target(u"http", u"erp", 80, u"/api2"), false},
        {u"erp/api/", target(u"http", u"erp", 80, u"/"), false},
        {u"erp/api/", target(u"http", u"erp", 80, u"/API/orders"), false},
        {u"erp/api/", target(u"http", u"erp", 80, u"/api/x/../y"), true},
        {u"erp/api/", target(u"http", u"erp", 80, u"/api/%41"), true},
        {u"erp/api/", target(u"http", u"erp", 80, u"/api/../admin"), false},
        {u"erp/api/", target(u"http", u"erp", 80, u"/api/%2e%2E/admin"), false},
        {u"erp/api/", target(u"http", u"erp", 80, u"/api/..%2fadmin"), false},
        {u"erp/api/", target(u"http", u"erp", 80, u"/api\\..\\admin"), false},
        {u"erp/api/", target(u"http", u"erp", 80, u"/api//../admin"), false},
        {u"erp/api/", target(u"http", u"erp", 80, u"/api/..;x/admin"), false},
        {u"erp/api/", target(u"http", u"erp", 80, u"//api/x"), false},
        {u"erp/a%20b/", target(u"http", u"erp", 80, u"/a b/x"), true},
        {u"erp/api", target(u"http", u"erp", 80, u"/api/x"), true},
        {u"erp/api", target(u"http", u"erp", 80, u"/api?x=1"), true},
        {u"erp/api", target(u"http", u"erp", 80, u"/api.php"), false},
        {u"erp/./api/../api/", target(u"http", u"erp", 80, u"/api/x"), true},
        {u"erp/api?id=1", target(u"http", u"erp", 80, u"/api?id=12"), true},
        {u"erp/api?id=1", target(u"http", u"erp", 80, u"/api?id=2"), false},
        {u"erp/api?id=1", target(u"http", u"erp", 80, u"/api/x?id=1"), false},
        // Without "/": the request's text begins with it, as stored grants always did.
        {u"127.0.0.1", target(u"http", u"127.0.0.12", 80, u"/x"), true},
        {u"erp", target(u"http", u"erp.example", 80, u"/a"), true},
        {u"erp", target(u"http", u"other", 80, u"/a"), false},
        {u"*", target(u"http", u"anything", 1, u"/"), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ToUtf8(c.Detail) + " for " + ToUtf8(c.Target.Scheme) + "://" + ToUtf8(c.Target.Host) +
                     ":" + std::to_string(c.Target.Port) + ToUtf8(c.Target.Path));
        EXPECT_EQ(CheckHttpPermission({{PermissionHttp, c.Detail}}, c.Target), c.Granted);
    }
    // A path that is not known ("53" without a request line) is covered by a whole server only.
    HttpTarget unknown = target(u"https", u"erp", 443, u"");
    unknown.PathKnown = false;
    EXPECT_TRUE(CheckHttpPermission({{PermissionHttp, u"erp/"}}, unknown));
    EXPECT_FALSE(CheckHttpPermission({{PermissionHttp, u"erp/api/"}}, unknown));
    // Type 0 grants everything, another type nothing.
    EXPECT_TRUE(CheckHttpPermission({{PermissionAll, u""}}, unknown));
    EXPECT_FALSE(CheckHttpPermission({{PermissionPrint, u"erp/"}}, unknown));
}

TEST_F(SecurityPolicy, HostHeaderMustNameTheTarget)
{
    const HttpTarget erp{u"http", u"erp", 80, u"/", true, u"erp"};
    const HttpTarget erp8080{u"http", u"erp", 8080, u"/", true, u"erp"};
    const HttpTarget v6{u"https", u"[::1]", 443, u"/", true, u"::1"};
    struct Case
    {
        const char16_t* Value;
        const HttpTarget* Target;
        bool Names;
    } cases[] = {
        {u"erp", &erp, true},       {u" ERP:80 ", &erp, true},     {u"erp:8080", &erp, false},
        {u"erp", &erp8080, false},  {u"erp:8080", &erp8080, true}, {u"erp.evil", &erp, false},
        {u"erp@evil", &erp, false}, {u"evil@erp", &erp, false},    {u"", &erp, false},
        {u"erp/x", &erp, false},    {u"[::1]", &v6, true},         {u"[0::1]:443", &v6, true},
        {u"[::2]", &v6, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ToUtf8(c.Value));
        EXPECT_EQ(HostNamesTarget(c.Value, *c.Target), c.Names);
    }
    struct Line
    {
        const char* Text;
        bool IsHost;
        const char* Value;
    } lines[] = {
        {"Host: erp", true, " erp"}, {"host:erp", true, "erp"}, {"Host;", true, ""},
        {" Host : x", true, " x"},   {"X-Host: x", false, ""},  {"Hostname: x", false, ""},
        {"Host", false, ""},
    };
    for (const Line& l : lines)
    {
        SCOPED_TRACE(l.Text);
        std::string_view value;
        EXPECT_EQ(IsHostHeaderLine(l.Text, value), l.IsHost);
        if (l.IsHost)
        {
            EXPECT_EQ(value, l.Value);
        }
    }
}

TEST_F(SecurityPolicy, TypesWithoutDetailGrantByBeingHeld)
{
    std::vector<PermissionEntry> list{{PermissionDateTime, u"ignored"}, {PermissionPing, u""}};
    EXPECT_TRUE(Check(list, PermissionDateTime, u"", u"", u"", u"", u""));
    EXPECT_TRUE(Check(list, PermissionPing, u"", u"", u"", u"", u""));
    EXPECT_FALSE(Check(list, PermissionServerInfo, u"", u"", u"", u"", u""));
    EXPECT_FALSE(Check(list, 0, u"", u"", u"", u"", u""));
    EXPECT_FALSE(Check(list, 19, u"", u"", u"", u"", u""));
    // An entry with an empty detail grants nothing for a type that takes one.
    std::vector<PermissionEntry> empty{{PermissionOdbc, u""}};
    EXPECT_FALSE(Check(empty, PermissionOdbc, u"Sales", u"", u"", u"", u""));
}
