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
        {PermissionOleDb, u"Provider=SQLOLEDB;Data Source=db1", u"", u"provider=sqloledb;data source=DB1;User=x", true},
        {PermissionOleDb, u"Provider=SQLOLEDB;Data Source=db1", u"", u"Provider=SQLOLEDB", false},
        // HTTP prefixes: the detail is canonicalised like a path, the request is not.
        {PermissionHttp, u"server/api", u"", u"server/api/items", false},  // held as server\api
        {PermissionHttp, u"server\\api", u"", u"server/api/items", false},
        {PermissionHttp, u"server/api", u"", u"SERVER\\API\\items", true},
        {PermissionHttp, u"server/../api", u"", u"API/items", true},       // held as api
        {PermissionHttp, u"host1", u"", u"HOST1/api/orders", true},
        {PermissionHttp, u"host1", u"", u"host1", true},
        {PermissionHttp, u"host1/api", u"", u"host1", false},              // shorter: compared whole
        {PermissionHttp, u"host1", u"", u"host2/api", false},
        {PermissionHttp, u"*", u"", u"anything/at/all", true},
        {PermissionHttp, u"./*", u"", u"anything", true},                  // held as "*"
        {PermissionHttp, u" *", u"", u"anything", false},                  // not the wildcard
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
