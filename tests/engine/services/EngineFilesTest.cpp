// The engine's own files as the installed package lays them out: names in the program folder
// that are links into a data folder, compared by real path.
#include "engine/services/EngineFiles.h"

#include "common/PathMapper.h"
#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tess;
using namespace tess::test;

namespace
{

TEST(EngineOwnFiles, FollowTheLinksOfTheInstalledLayout)
{
    TempFolder root;
    const std::string program = root.Path() + "/usr/lib/tessaline";
    const std::string data = root.Path() + "/var/lib/tessaline";
    const std::string certs = root.Path() + "/etc/certs";
    for (const std::string& folder : {program, data + "/Log", certs, root.Path() + "/srv/nv"})
        std::filesystem::create_directories(folder);
    // The INI files and the status database live in the data folder; the program folder links
    // them (TessalineStatus.sdf-wal does not exist yet: its link dangles).
    for (const char* name : {"Configurations.ini", "Products.ini", "TessalineStatus.sdf"})
        WriteFile(data + "/" + name, "x");
    for (const char* name : {"Configurations.ini", "Products.ini", "TessalineStatus.sdf", "TessalineStatus.sdf-wal",
                             "Log"})
        std::filesystem::create_symlink(data + "/" + name, program + "/" + name);
    WriteFile(certs + "/server.pem", "pem");
    WriteFile(certs + "/ca.pem", "ca");
    WriteFile(certs + "/other.pem", "other");
    WriteFile(program + "/Connections.ini", "[Connection_1]\r\nServerCertificateFile=C:\\server.pem\r\n"
                                            "[Connection_2]\r\nClientCertificateCAListFile=" + certs + "/ca.pem\r\n");
    std::filesystem::create_symlink(data + "/Products.ini", root.Path() + "/srv/nv/looks-harmless.txt");

    PathMapper drives;
    drives.SetDrive(u'C', FromUtf8(certs));
    const EngineOwnFiles own(FromUtf8(program), drives);
    struct Case
    {
        std::string Path;
        bool Own;
    } cases[] = {
        {data + "/Products.ini", true},
        {data + "/Configurations.ini", true},
        {data + "/TessalineStatus.sdf-wal", true},
        {data + "/Log/LogDB.sdf", true},
        {data + "/Log", true},
        {program + "/Connections.ini", true},
        {program + "/TessalineEngine", true},
        {program + "/OEM/logo.png", true},
        {root.Path() + "/srv/nv/looks-harmless.txt", true},
        {certs + "/server.pem", true},
        {certs + "/ca.pem", true},
        {certs + "/other.pem", false},
        {data + "/Products.ini.bak", false},
        {data + "/Logbook.txt", false},
        {program + "/TR0007/ToPC/Products.ini", false},
        {program, false},
        {data, false},
        {"/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(own.Holds(FromUtf8(c.Path)), c.Own) << c.Path;
}

// The real path of paths that exist in part: links resolved wherever they are, a dangling link
// followed to what it names, the missing rest as written; and one very deep path, walked without
// recursion.
TEST(EngineOwnFiles, LooseRealPathResolvesWhatExists)
{
    TempFolder root;
    namespace fs = std::filesystem;
    const std::string r = fs::canonical(root.Path()).string();
    fs::create_directories(r + "/real/sub");
    WriteFile(r + "/real/file.txt", "x");
    fs::create_directory_symlink(r + "/real", r + "/link");
    fs::create_directory_symlink("real/sub", r + "/relative");
    fs::create_symlink(r + "/real/gone.txt", r + "/dangling");
    fs::create_symlink(r + "/loop-b", r + "/loop-a");
    fs::create_symlink(r + "/loop-a", r + "/loop-b");
    struct Case
    {
        std::string Path;
        std::string Real;
    } cases[] = {
        {r + "/real/file.txt", r + "/real/file.txt"},
        {r + "/link/file.txt", r + "/real/file.txt"},
        {r + "/link/missing/deeper.txt", r + "/real/missing/deeper.txt"},
        {r + "/relative/new.txt", r + "/real/sub/new.txt"},
        {r + "/relative/../file.txt", r + "/real/file.txt"},
        {r + "/dangling", r + "/real/gone.txt"},
        {r + "/link/file.txt/below", r + "/real/file.txt/below"},
        {r + "/link//sub/./x", r + "/real/sub/x"},
        {r + "/loop-a/x", r + "/loop-a/x"},
        {"/", "/"},
        {"relative/path", "relative/path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        const std::string real = LooseRealPath(c.Path);
        // A loop ends in one of its links, whichever the count stops at.
        if (c.Path.find("loop") != std::string::npos)
            EXPECT_TRUE(real == r + "/loop-a/x" || real == r + "/loop-b/x") << real;
        else
            EXPECT_EQ(real, c.Real);
    }
    std::string deep = r + "/link";
    for (int level = 0; level < 100000; ++level)
        deep += "/x";
    EXPECT_EQ(LooseRealPath(deep), r + "/real" + deep.substr(r.size() + 5));
}

// The engine's work files by name, and its work folders by where they lie.
TEST(EngineOwnFiles, WorkNamesAndFolders)
{
    for (const char16_t* name : {u".tess-sent-ABCDEF", u".tess-sent-000000", u".tess-Ab12Cd"})
        EXPECT_TRUE(IsEngineWorkName(name)) << ToUtf8(name);
    // Only what mkstemp makes: six ASCII letters or digits, whatever the name's length in bytes
    // or in UTF-16 units.
    for (const char16_t* name : {u".tess-sent-ABCDEFG", u".tess-sent-ABCDE", u".tess-Ab12C", u".tess-Ab12Cd7",
                                 u"tess-sent-ABCDEF", u".TESS-Ab12Cd", u"DATA.TXT", u".tess-sent-\u00e9\u00e9\u00e9",
                                 u".tess-sent-\U0001F600ab", u".tess-\u00e9\u00e9\u00e9", u".tess-\u20ac\u20ac",
                                 u".tess-AB_1.C", u".tess-sent-AB_1.C", u".tess-sent-\u00e9_1.C", u".tess-\u00e9_1.C"}) {
        EXPECT_FALSE(IsEngineWorkName(name)) << ToUtf8(name);
        EXPECT_FALSE(IsEngineWorkName(std::string_view(ToUtf8(name)))) << ToUtf8(name);
        EXPECT_FALSE(IsReservedEngineName(u"/srv/nv/TR0007/ToPC_BO", name)) << ToUtf8(name);
    }
    EXPECT_EQ(EngineWorkNameOf(".tess-sent-Ab12Cd"), EngineWorkName::SentAside);
    EXPECT_EQ(EngineWorkNameOf(".tess-Ab12Cd"), EngineWorkName::Copy);
    EXPECT_EQ(EngineWorkNameOf(".tess-sent-Ab12C\xC3\xA9"), EngineWorkName::None);
    // What the upload refuses in ToPC and ToPDA: "C" numbering never makes it.
    EXPECT_TRUE(IsReservedEngineName(u"/srv/nv/TR0007/ToPC", u"TempR_1.TXT"));
    EXPECT_TRUE(IsReservedEngineName(u"/srv/nv/TR0007/ToPDA", u"temp"));
    EXPECT_FALSE(IsReservedEngineName(u"/srv/nv/TR0007/ToPC", u"TempR.TXT"));
    EXPECT_FALSE(IsReservedEngineName(u"/srv/nv/TR0007/ToPC_BO", u"TempR_1.TXT"));
    for (const char16_t* folder : {u"/srv/nv/TR0007/ToPC/Temp", u"/srv/nv/TR0007/ToPDA/Temp/sub",
                                   u"/srv/nv/TR0007/ToPC/TempR_20261214_101010_1", u"/p/TR-001/ToPDA/TempR_x/y/z"})
        EXPECT_TRUE(InEngineWorkFolder(folder)) << ToUtf8(folder);
    for (const char16_t* folder : {u"/srv/nv/TR0007/ToPC", u"/srv/nv/TR0007/ToPC/Temporary", u"/srv/nv/TR0007/Temp",
                                   u"/srv/nv/OTHER/ToPC/Temp", u"/srv/nv/TR0007/ToPC_BO/Temp",
                                   u"/srv/nv/TR0007/topc/Temp", u"/srv/nv/TR0007/ToPC/temp", u"/"})
        EXPECT_FALSE(InEngineWorkFolder(folder)) << ToUtf8(folder);
}

} // namespace
