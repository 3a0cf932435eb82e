#include "engine/host/DefaultConfiguration.h"

#include "common/Ini.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "engine/link/ConnectionSettings.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tess;

namespace
{

class DefaultConfigurationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() /
                  ("tess_defaults_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::u16string Folder() const { return FromUtf8(folder_.string()); }
    IniLookup Lookup(const std::string& name) const
    {
        std::u16string path = FromUtf8((folder_ / name).string());
        return [path](std::u16string_view s, std::u16string_view k, std::u16string_view d) {
            CIni ini;
            ini.SetFileName(path);
            return ini.GetString(s, k, d);
        };
    }
    fs::path folder_;
};

TEST_F(DefaultConfigurationTest, FirstRunWritesAUsableConnectionWithASecretPassword)
{
    // An operator's own ConnectionKey is the one the password is scrambled with.
    std::u16string key(80, u'k');
    std::ofstream(folder_ / "Configurations.ini") << "[Security]\r\nConnectionKey=" << ToUtf8(key) << "\r\n";

    DefaultConfigurationResult r = EnsureDefaultConfiguration(Folder(), 0);
    ASSERT_TRUE(r.Error.empty()) << ToUtf8(r.Error);
    EXPECT_TRUE(r.WroteConnections);
    EXPECT_TRUE(r.WroteProducts);
    EXPECT_EQ(r.Password.size(), 16u);

    struct stat st{};
    ASSERT_EQ(::stat((folder_ / "Connections.ini").c_str(), &st), 0);
    // The operators' group reads it (as after the connections editor); others do not.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    CConnectionSettings settings;
    Descrambler descramble = [key](std::u16string_view s) -> std::optional<std::u16string> {
        DescrambleResult d = Descramble(s, key);
        return d.Ok ? std::optional(d.Text) : std::nullopt;
    };
    auto lookup = Lookup("Connections.ini");
    EXPECT_EQ(lookup(u"Connection_1", u"Active", u""), u"1");
    EXPECT_EQ(lookup(u"Connection_2", u"Active", u"-1"), u"-1");
    ASSERT_TRUE(LoadConnectionSettings(settings, 1, lookup, descramble));
    EXPECT_EQ(settings.Type, ConnectionTypeTcp);
    EXPECT_EQ(settings.Password, r.Password);
    EXPECT_EQ(settings.Encryption, 0);
    std::vector<int32_t> types;
    for (const auto& p : settings.Permissions)
        types.push_back(p.Type);
    EXPECT_EQ(types, (std::vector<int32_t>{1, 7, 14, 15}));
    // The clear password is nowhere in the file.
    std::ifstream in(folder_ / "Connections.ini");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(ToUtf8(r.Password)), std::string::npos);

    auto products = Lookup("Products.ini");
    EXPECT_EQ(products(u"Product_1", u"Code", u""), u"NV");
    EXPECT_EQ(products(u"Product_1", u"Path", u""), Folder() + u"/Terminals");
    EXPECT_TRUE(fs::is_directory(folder_ / "Terminals"));
}

TEST_F(DefaultConfigurationTest, ExistingFilesStayAsTheyAre)
{
    std::ofstream(folder_ / "Connections.ini") << "[Connection_1]\r\nActive=0\r\n";
    std::ofstream(folder_ / "Products.ini") << "[Product_1]\r\nCode=XX\r\n";
    DefaultConfigurationResult r = EnsureDefaultConfiguration(Folder());
    EXPECT_FALSE(r.WroteConnections);
    EXPECT_FALSE(r.WroteProducts);
    EXPECT_TRUE(r.Password.empty());
    EXPECT_EQ(Lookup("Connections.ini")(u"Connection_1", u"Active", u""), u"0");
    EXPECT_EQ(Lookup("Products.ini")(u"Product_1", u"Code", u""), u"XX");
}

// One file alone is the operator's work in progress: the other one is not made up.
TEST_F(DefaultConfigurationTest, OneFileAloneIsNoFirstRun)
{
    for (const char* present : {"Connections.ini", "Products.ini"}) {
        SCOPED_TRACE(present);
        std::filesystem::remove(folder_ / "Connections.ini");
        std::filesystem::remove(folder_ / "Products.ini");
        std::ofstream(folder_ / present) << "[X]\r\n";
        DefaultConfigurationResult r = EnsureDefaultConfiguration(Folder());
        EXPECT_FALSE(r.WroteConnections);
        EXPECT_FALSE(r.WroteProducts);
        EXPECT_TRUE(r.Password.empty());
        EXPECT_EQ(std::filesystem::exists(folder_ / "Connections.ini"), std::string(present) == "Connections.ini");
        EXPECT_EQ(std::filesystem::exists(folder_ / "Products.ini"), std::string(present) == "Products.ini");
    }
}

// The installed layout: Connections.ini, Products.ini and Terminals in the program folder are
// links into the data folder, dangling on the first run. The first run writes the files where
// the links lead, keeps the links, and the products' path is the real folder (permission checks
// compare real paths).
TEST_F(DefaultConfigurationTest, FirstRunThroughDanglingLinksWritesTheDataFolder)
{
    const fs::path program = folder_ / "program";
    const fs::path data = folder_ / "data";
    fs::create_directories(program);
    fs::create_directories(data);
    for (const char* name : {"Connections.ini", "Products.ini", "Terminals"})
        fs::create_symlink(data / name, program / name);

    DefaultConfigurationResult r = EnsureDefaultConfiguration(FromUtf8(program.string()), 0);
    ASSERT_TRUE(r.Error.empty()) << ToUtf8(r.Error);
    EXPECT_TRUE(r.WroteConnections);
    EXPECT_TRUE(r.WroteProducts);
    for (const char* name : {"Connections.ini", "Products.ini", "Terminals"})
        EXPECT_TRUE(fs::is_symlink(program / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(data / "Connections.ini"));
    EXPECT_TRUE(fs::is_directory(data / "Terminals"));
    auto products = Lookup("program/Products.ini");
    EXPECT_EQ(products(u"Product_1", u"Path", u""), FromUtf8((data / "Terminals").string()));
    // What the first-run message names is what the file holds.
    EXPECT_EQ(r.TerminalsFolder, FromUtf8((data / "Terminals").string()));

    // A second start sees the files through the links: no second first run.
    DefaultConfigurationResult again = EnsureDefaultConfiguration(FromUtf8(program.string()), 0);
    EXPECT_FALSE(again.WroteConnections);
    EXPECT_FALSE(again.WroteProducts);
}

TEST(RandomPassword, UsesLettersAndDigitsAndDiffers)
{
    std::u16string a = MakeRandomPassword(32);
    std::u16string b = MakeRandomPassword(32);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    for (char16_t c : a)
        EXPECT_TRUE((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'));
}

} // namespace
