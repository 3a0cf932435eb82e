// Products.ini look-ups (UTF-16LE made with iconv, and 8-bit), maintenance mode and the
// terminal folders on a real file system.
#include "engine/session/ProductConfig.h"

#include "common/TextHelpers.h"
#include "engine/services/FileTransfer.h"
#include "tests/engine/services/FileTransferSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tess;
using tess::test::TempFolder;
using tess::test::ReadFile;
using tess::test::WriteFile;

namespace
{

// Writes the INI text as Windows-1252, or as UTF-16LE with its mark through iconv.
void WriteIni(const std::string& path, const std::string& utf8Text, bool utf16)
{
    if (!utf16) {
        WriteFile(path, ToAnsi(FromUtf8(utf8Text)));
        return;
    }
    WriteFile(path + ".utf8", utf8Text);
    const std::string command = "printf '\\377\\376' > '" + path + "' && iconv -f UTF-8 -t UTF-16LE '" + path +
                                ".utf8' >> '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

class ProductFiles : public ::testing::TestWithParam<bool>
{
protected:
    std::string Products() const { return folder.Path() + "/Products.ini"; }
    std::u16string Products16() const { return Widen(Products()); }

    TempFolder folder;
    PathMapper drives;
};

} // namespace

TEST_P(ProductFiles, LookupAndFamilyFallbacks)
{
    const std::string nv41 = folder.Path() + "/nv41";
    const std::string family = folder.Path() + "/Café";
    WriteIni(Products(),
             "[Product_1]\r\nCode=nv41\r\nPath=" + nv41 + "\\\r\nApplication1=a.exe\r\n"
             "[Product_2]\r\nCode=NV45\r\nPath=\r\nApplication2=late.exe\r\n"
             "[Product_3]\r\nCode=NV\r\nPath=" + family + "\r\nTimeout_Application2=9\r\n"
             "[Product_4]\r\nCode=VT\r\nPath=C:\\vt\r\n"
             "[Product_5]\r\nCode=\r\n[Product_6]\r\nCode=NL99\r\nPath=/never\r\n",
             GetParam());
    ASSERT_TRUE(drives.SetDrive(u'C', Widen(folder.Path())));

    ProductConfig direct = LoadProductConfig(Products16(), u"NV41");
    EXPECT_EQ(direct.Path, Widen(nv41) + u"\\");
    EXPECT_EQ(direct.Application1, u"a.exe");
    EXPECT_EQ(direct.TimeoutApplication1, u"0");
    // NL41 has no section: its NV41 twin serves it. A lower-case nl41 is not retried.
    EXPECT_EQ(LoadProductConfig(Products16(), u"NL41").Application1, u"a.exe");
    EXPECT_EQ(LoadProductConfig(Products16(), u"nl41").Path, u"");
    // The list ends at the first empty Code.
    EXPECT_EQ(LoadProductConfig(Products16(), u"NL99").Path, u"");

    ProductLookup a = LookupProduct(Products16(), u"NV41", drives, u"/prog");
    EXPECT_TRUE(a.Defined);
    EXPECT_EQ(a.ProductPath, Widen(nv41));
    EXPECT_EQ(a.BaseFolder, Widen(nv41));

    // An empty Path takes the whole family section, applications too.
    ProductLookup b = LookupProduct(Products16(), u"NV45", drives, u"/prog");
    EXPECT_TRUE(b.Defined);
    EXPECT_EQ(b.ProductPath, FromUtf8(family));
    EXPECT_EQ(b.Config.Application2, u"");
    EXPECT_EQ(b.Config.TimeoutApplication2, u"9");

    ProductLookup c = LookupProduct(Products16(), u"NL50", drives, u"/prog");
    EXPECT_TRUE(c.Defined);
    EXPECT_EQ(c.ProductPath, FromUtf8(family));

    ProductLookup d = LookupProduct(Products16(), u"VT40", drives, u"/prog");
    EXPECT_TRUE(d.Defined);
    EXPECT_EQ(d.BaseFolder, Widen(folder.Path() + "/vt"));

    // Other families may have no path: the program folder.
    ProductLookup e = LookupProduct(Products16(), u"QBRD", drives, u"/prog");
    EXPECT_TRUE(e.Defined);
    EXPECT_EQ(e.BaseFolder, u"/prog");
}

TEST_P(ProductFiles, NvWithoutAnyPathIsRefused)
{
    WriteIni(Products(), "[Product_1]\r\nCode=NV45\r\nApplication2=x\r\n", GetParam());
    ProductLookup r = LookupProduct(Products16(), u"NV45", drives, u"/prog");
    EXPECT_FALSE(r.Defined);
    EXPECT_EQ(ProductNotDefinedReason(u"NV45"), u"Product NV45 or product path not defined!");
    // A drive without a mapping is no usable path either.
    WriteIni(Products(), "[Product_1]\r\nCode=VT40\r\nPath=Q:\\vt\r\n", GetParam());
    EXPECT_FALSE(LookupProduct(Products16(), u"VT40", drives, u"/prog").Defined);
}

INSTANTIATE_TEST_SUITE_P(Encodings, ProductFiles, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Utf16" : "Ansi"; });

TEST(ProductFolders, TerminalFolderNames)
{
    EXPECT_EQ(TerminalFolderName(7), u"TR0007");
    EXPECT_EQ(TerminalFolderName(12345), u"TR12345");
    EXPECT_EQ(TerminalFolderName(0), u"TR0000");
    EXPECT_EQ(TerminalFolderName(-7), u"TR-007");
    EXPECT_EQ(TerminalFolderName(INT32_MIN), u"TR-2147483648");
}

TEST(ProductFolders, CreatedPerFamily)
{
    TempFolder folder;
    namespace fs = std::filesystem;
    const std::string base = folder.Path();
    struct Case
    {
        const char16_t* product;
        int32_t terminal;
        const char* created;
        bool backOffice;
    };
    for (const Case& c : {Case{u"NV41", 7, "TR0007", true}, Case{u"NL41", 8, "TR0008", true},
                          Case{u"VT40", 12345, "TR12345", false}, Case{u"QBRD", 9, nullptr, false}}) {
        SCOPED_TRACE(ToUtf8(c.product));
        const std::u16string made = CreateTerminalFolders(Widen(base + "/"), c.product, c.terminal);
        EXPECT_EQ(made, Widen(base + "/") + TerminalFolderName(c.terminal));
        if (!c.created) {
            EXPECT_FALSE(fs::exists(ToUtf8(made)));
            continue;
        }
        const std::string tr = base + "/" + c.created;
        EXPECT_TRUE(fs::is_directory(tr + "/ToPDA"));
        EXPECT_TRUE(fs::is_directory(tr + "/ToPC"));
        EXPECT_EQ(fs::is_directory(tr + "/ToPDA_BO"), c.backOffice);
        EXPECT_EQ(fs::is_directory(tr + "/ToPC_BO"), c.backOffice);
    }
    // Existing folders are fine; a missing base leaves everything uncreated.
    CreateTerminalFolders(Widen(base), u"NV41", 7);
    CreateTerminalFolders(Widen(base + "/missing"), u"NV41", 7);
    EXPECT_FALSE(fs::exists(base + "/missing"));
}

// A link where a terminal's folder (or one of its folders) would be, put there by whoever could
// write the product's folder: nothing is made where it leads, and the real folders beside it are
// made as usual.
TEST(ProductFolders, LinksInTheProductFolderAreNeverFollowed)
{
    TempFolder folder;
    namespace fs = std::filesystem;
    const std::string base = folder.Path() + "/product";
    const std::string elsewhere = folder.Path() + "/elsewhere";
    fs::create_directories(base + "/TR0008");
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, base + "/TR0007");
    fs::create_symlink(elsewhere, base + "/TR0008/ToPC");
    EXPECT_EQ(CreateTerminalFolders(Widen(base), u"NV41", 7), Widen(base + "/TR0007"));
    EXPECT_EQ(CreateTerminalFolders(Widen(base), u"NV41", 8), Widen(base + "/TR0008"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(base + "/TR0007"));
    EXPECT_TRUE(fs::is_symlink(base + "/TR0008/ToPC"));
    for (const char* made : {"ToPDA", "ToPDA_BO", "ToPC_BO"})
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(base + "/TR0008/" + made))) << made;
}

TEST(ProductFolders, MaintenanceSwitch)
{
    TempFolder folder;
    const std::string ini = folder.Path() + "/Configurations.ini";
    EXPECT_FALSE(IsMaintenanceMode(Widen(ini)));
    for (const auto& [text, on] : {std::pair{"0", false}, std::pair{"1", true}, std::pair{"2", true},
                                   std::pair{"", false}, std::pair{"x", false}}) {
        WriteFile(ini, std::string("[Service]\r\nMaintenanceMode=") + text + "\r\n");
        EXPECT_EQ(IsMaintenanceMode(Widen(ini)), on) << text;
    }
}

namespace
{

// What a killed engine leaves: receiving folders in ToPC and ToPDA of the terminals of every
// product (one with a drive path, one with a POSIX path, one in the program folder). They go;
// the terminals' own files, other folders and whatever a link leads to stay.
TEST(ReceivingFolders, LeftoversOfAKilledRunGoAndNothingElse)
{
    TempFolder folder;
    const std::string p = folder.Path();
    namespace fs = std::filesystem;
    for (const char* made : {"/c/nv/TR0001/ToPC/TempR_20261214_101010_20261214101010123",
                             "/c/nv/TR0001/ToPDA/TempR_20261214_101011_20261214101011123/deeper",
                             "/vt/TR0002/ToPC/TempR_x", "/prog/TR0003/ToPC/TempR_y", "/c/nv/TR0001/ToPC/Temp",
                             "/c/nv/TR0001/ToPC/TempRx", "/outside/TempR_target", "/c/nv/OTHER/ToPC/TempR_z"})
        fs::create_directories(p + made);
    WriteFile(p + "/c/nv/TR0001/ToPC/TempR_20261214_101010_20261214101010123/DATA.TXT", "half");
    WriteFile(p + "/c/nv/TR0001/ToPC/ORDERS.TXT", "kept");
    WriteFile(p + "/c/nv/TR0001/ToPC/TempR_file", "a file, not a folder");
    WriteFile(p + "/outside/TempR_target/precious.txt", "kept");
    fs::create_directory_symlink(p + "/outside/TempR_target", p + "/c/nv/TR0001/ToPDA/TempR_link");
    // The synchronisation's work folders: what is in them goes, the folders and a link's target
    // stay.
    fs::create_directories(p + "/c/nv/TR0001/ToPDA/Temp/part");
    WriteFile(p + "/c/nv/TR0001/ToPC/Temp/BIG.DAT.LZM", "half a package");
    WriteFile(p + "/c/nv/TR0001/ToPDA/Temp/.P1.DAT.LZM.x2kjwyhr.tmp", "half an unpack");
    WriteFile(p + "/c/nv/TR0001/ToPDA/Temp/part/deeper.bin", "half");
    fs::create_symlink(p + "/outside/TempR_target/precious.txt", p + "/c/nv/TR0001/ToPDA/Temp/link");
    WriteFile(p + "/prog/Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n"
                                        "[Product_2]\r\nCode=VT40\r\nPath=" + p + "/vt\r\n"
                                        "[Product_3]\r\nCode=NV50\r\n"
                                        "[Product_4]\r\nCode=NL\r\nPath=Q:\\unmapped\r\n");
    PathMapper drives;
    ASSERT_TRUE(drives.SetDrive(u'C', Widen(p + "/c")));

    EXPECT_EQ(SweepReceivingFolders(Widen(p + "/prog/Products.ini"), drives, Widen(p + "/prog")), 8);
    EXPECT_EQ(tess::test::FilesBelow(p + "/c"),
              (std::vector<std::string>{"nv/TR0001/ToPC/ORDERS.TXT", "nv/TR0001/ToPC/TempR_file"}));
    for (const char* gone : {"/c/nv/TR0001/ToPC/TempR_20261214_101010_20261214101010123",
                             "/c/nv/TR0001/ToPDA/TempR_20261214_101011_20261214101011123", "/vt/TR0002/ToPC/TempR_x",
                             "/prog/TR0003/ToPC/TempR_y"})
        EXPECT_FALSE(fs::exists(p + gone)) << gone;
    EXPECT_TRUE(fs::is_empty(p + "/c/nv/TR0001/ToPDA/Temp"));
    for (const char* kept : {"/c/nv/TR0001/ToPC/Temp", "/c/nv/TR0001/ToPC/TempRx", "/c/nv/OTHER/ToPC/TempR_z",
                             "/outside/TempR_target/precious.txt"})
        EXPECT_TRUE(fs::exists(p + kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(p + "/c/nv/TR0001/ToPDA/TempR_link"));
}

// A member of the service's group who swaps a terminal's folder or its ToPC for a link leads the
// sweep nowhere: what the link leads to keeps its Temp and TempR_ folders with all in them.
TEST(ReceivingFolders, SweepsFollowNoPlantedLink)
{
    TempFolder folder;
    const std::string p = folder.Path();
    namespace fs = std::filesystem;
    for (const char* made : {"/outside/Temp", "/outside/TempR_a", "/prog/TR0001", "/prog/TR0002/ToPDA/TempR_b"})
        fs::create_directories(p + made);
    WriteFile(p + "/outside/Temp/precious.txt", "kept");
    WriteFile(p + "/outside/TempR_a/precious.txt", "kept");
    fs::create_directory_symlink(p + "/outside", p + "/prog/TR0001/ToPC");
    fs::create_directory_symlink(p + "/outside", p + "/prog/TR0001/ToPDA");
    fs::create_directories(p + "/elsewhere/ToPC");
    fs::create_directory_symlink(p + "/outside", p + "/elsewhere/ToPC/Temp");
    fs::create_directory_symlink(p + "/elsewhere", p + "/prog/TR0003");
    WriteFile(p + "/prog/Products.ini", "[Product_1]\r\nCode=NV41\r\n");
    const PathMapper drives;

    EXPECT_EQ(SweepReceivingFolders(Widen(p + "/prog/Products.ini"), drives, Widen(p + "/prog")), 1);
    EXPECT_EQ(tess::test::FilesBelow(p + "/outside"),
              (std::vector<std::string>{"Temp/precious.txt", "TempR_a/precious.txt"}));
    EXPECT_FALSE(fs::exists(p + "/prog/TR0002/ToPDA/TempR_b"));
    EXPECT_TRUE(fs::is_symlink(p + "/elsewhere/ToPC/Temp"));
}

// A run killed while a confirmed file was set aside on its way out (between its rename and its
// deletion or put-back), as a child process that ends right there leaves it, then a start: the
// file that was sent goes, any other goes back under its name or, when a newer one took that, a
// numbered one. Nothing the office wrote is lost; a hidden file no record names stays as it is.
TEST(SentAsideFiles, AKillWhileASentFileIsAsideLosesNothingUnsent)
{
    struct Case
    {
        const char* What;
        bool RewrittenBeforeAside; // the office wrote a new version in place after the send
        bool NewerUnderTheName;    // the office wrote a new file under the name once it left
        std::map<std::string, std::string> After;
    };
    const Case cases[] = {
        {"the sent file alone", false, false, {}},
        {"the sent file, a newer one under its name", false, true, {{"DATA.TXT", "newer"}}},
        {"a version never sent", true, false, {{"DATA.TXT", "rewritten, never sent"}}},
        {"a version never sent, a newer one under its name", true, true,
         {{"DATA.TXT", "newer"}, {"DATA_1.TXT", "rewritten, never sent"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TempFolder folder;
        const std::string p = folder.Path();
        const std::string toPDA = p + "/prog/TR0001/ToPDA";
        std::filesystem::create_directories(toPDA);
        WriteFile(p + "/prog/Products.ini", "[Product_1]\r\nCode=NV41\r\n");
        // Not the engine's doing: no record names it.
        WriteFile(toPDA + "/.tess-sent-Ab12Cd", "the office's own hidden file");
        const std::string file = toPDA + "/DATA.TXT";
        WriteFile(file, "sent and confirmed");
        struct stat sent
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &sent), 0);
        if (c.RewrittenBeforeAside) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            const std::string text = "rewritten, never sent";
            ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(fd);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DeleteSentFile(file, sent, [&] {
                if (c.NewerUnderTheName) {
                    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                    if (fd < 0 || ::write(fd, "newer", 5) != 5)
                        ::_exit(2);
                    ::close(fd);
                }
                ::_exit(0); // killed here
            });
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        SweepSentAsideFiles(Widen(p + "/prog/Products.ini"), PathMapper{}, Widen(p + "/prog"));
        std::map<std::string, std::string> after;
        for (const auto& entry : std::filesystem::directory_iterator(toPDA))
            after[entry.path().filename().string()] = ReadFile(entry.path());
        std::map<std::string, std::string> expected = c.After;
        expected[".tess-sent-Ab12Cd"] = "the office's own hidden file";
        EXPECT_EQ(after, expected);
    }
}

} // namespace
