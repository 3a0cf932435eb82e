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

} // namespace
