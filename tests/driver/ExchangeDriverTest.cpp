// The driver object: Products.ini one folder above the program, log lines, LastError.txt,
// record framing and stored passwords.
#include "driver/ExchangeDriver.h"

#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tess::driver;
using tess::test::ReadFile;
using tess::test::TempFolder;
using tess::test::WriteFile;

namespace
{

// <tmp>/programs/Products.ini + <tmp>/programs/Ferrowell (the driver's folder).
struct Layout
{
    TempFolder dir;
    std::string Programs() const { return dir / "programs"; }
    std::u16string DriverFolder() const { return tess::FromUtf8(Programs() + "/Ferrowell"); }
    Layout() { std::filesystem::create_directories(Programs() + "/Ferrowell"); }
    void Products(const std::string& text) const { WriteFile(Programs() + "/Products.ini", text); }
};

std::u16string Utf16File(const std::string& bytes)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return text;
}

std::string TodayLog(const Layout& l)
{
    std::u16string date, time;
    GetDateTimeStrings(date, time);
    return ReadFile(tess::StringToUtf8(l.DriverFolder() + u"/FerrowellLog/Log_" + date + u".txt"));
}

} // namespace

TEST(ExchangeDriver, ProductPathChoice)
{
    Layout l;
    struct
    {
        std::string products;
        std::u16string base;
    } cases[] = {
        {"[Product_1]\nCode=VT\nPath=/srv/one\n[Product_2]\nCode=VT40\nPath=/srv/two\n[Product_3]\nCode=VT\nPath=/srv/three\n",
         u"/srv/two"},
        {"[Product_1]\nCode=VT\nPath=/srv/one\n[Product_2]\nCode=VT\nPath=/srv/two\n", u"/srv/two"},
        {"[Product_1]\nCode=VT\nPath=/srv/one\n[Product_2]\nCode=\n[Product_3]\nCode=VT40\nPath=/srv/three\n",
         u"/srv/one"},
        {"[Product_1]\nCode=vt40\nPath=/srv/one\n", u""},
        {"[Product_1]\nCode=VT40\nPath=/srv/data\\\n", u"/srv/data"},
        // Empty, root or unmapped paths are no base folder (never the root of the file system).
        {"[Product_1]\nCode=VT40\nPath=\n", u""},
        {"[Product_1]\nCode=VT40\nPath=\\\n", u""},
        {"[Product_1]\nCode=VT40\nPath=Q:\\Data\n", u""},
        // A section without Path does not take the next section's.
        {"[Product_1]\nCode=VT40\n[Product_2]\nCode=VT\nPath=/srv/two\n", u""},
    };
    for (const auto& c : cases)
    {
        l.Products(c.products);
        CExchangeDriver d(l.DriverFolder());
        EXPECT_EQ(c.base, d.BaseFolder) << c.products;
        if (c.base.empty())
        {
            EXPECT_FALSE(d.BaseFolderProblem.empty());
        }
    }
}

TEST(ExchangeDriver, DriveLettersMapThroughConfigurations)
{
    Layout l;
    WriteFile(l.Programs() + "/Configurations.ini", "[Drives]\nD=" + (l.dir / "d") + "\n");
    l.Products("[Product_1]\nCode=VT40\nPath=D:\\Data\\\\\n");
    CExchangeDriver d(l.DriverFolder());
    EXPECT_EQ(tess::FromUtf8(l.dir / "d/Data"), d.BaseFolder);
    std::u16string folder;
    EXPECT_EQ(0, d.TerminalFolder(7, folder));
    EXPECT_EQ(tess::FromUtf8(l.dir / "d/Data/TR0007"), folder);
}

TEST(ExchangeDriver, TerminalNumbersOutsideTheRangeAreRefused)
{
    Layout l;
    l.Products("[Product_1]\nCode=VT40\nPath=/srv/x\n");
    CExchangeDriver d(l.DriverFolder());
    std::u16string folder;
    for (int32_t t : {-5, 10000, 12345})
    {
        EXPECT_EQ(kTerminalNumberError, d.TerminalFolder(t, folder)) << t;
        EXPECT_TRUE(folder.empty());
        EXPECT_EQ(kTerminalNumberError, d.RunToPC(t));
    }
    EXPECT_EQ(0, d.TerminalFolder(9999, folder));
    EXPECT_EQ(u"/srv/x/TR9999", folder);

    l.Products("");
    CExchangeDriver none(l.DriverFolder());
    EXPECT_EQ(kBaseFolderError, none.RunToPDA(1));
    EXPECT_NE(std::u16string::npos, none.LastErrorText.find(u"Products.ini"));
}

TEST(ExchangeDriver, FormatTerminalNumber)
{
    EXPECT_EQ(u"0007", FormatTerminalNumber(7));
    EXPECT_EQ(u"0000", FormatTerminalNumber(0));
    EXPECT_EQ(u"2345", FormatTerminalNumber(12345));
    EXPECT_EQ(u"00-5", FormatTerminalNumber(-5));
}

TEST(ExchangeDriver, LogLines)
{
    Layout l;
    CExchangeDriver d(l.DriverFolder());
    d.WriteLog(u"first", kProcessToPDA, 7, -302);
    d.WriteLog(u"second\n", kProcessToPC, 12, 0);
    d.WriteLog(u"program", kProcessToPC, -1, -5);
    std::string bytes = TodayLog(l);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));
    std::u16string text = Utf16File(bytes.substr(2));
    EXPECT_EQ(std::u16string::npos, text.find(u'\xFEFF')) << "one mark only";
    // T0007-HHMMSS-ToPDA: (-302)first\r\n
    ASSERT_GE(text.size(), 20u);
    EXPECT_EQ(u"T0007-", text.substr(0, 6));
    EXPECT_EQ(u"-ToPDA: (-302)first\r\n", text.substr(12, 21));
    size_t second = text.find(u"T0012-");
    ASSERT_NE(std::u16string::npos, second);
    EXPECT_EQ(u"-ToPC: second\n", text.substr(second + 12, 14));
    size_t program = text.find(u"\r\n***** ");
    ASSERT_NE(std::u16string::npos, program);
    EXPECT_EQ(u": program\r\n", text.substr(program + 14));
}

TEST(ExchangeDriver, LastErrorFile)
{
    Layout l;
    CExchangeDriver d(l.DriverFolder());
    const std::string path = tess::StringToUtf8(d.LastErrorPath());
    d.LastErrorText = u"Error opening file \"FerrowellProject.FWP\" !";
    d.WriteLastError(-501);
    EXPECT_EQ(u"\xFEFF-501\r\nError opening file \"FerrowellProject.FWP\" !", Utf16File(ReadFile(path)));
    d.WriteLastError(0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ExchangeDriver, ReadDefinitionRecord)
{
    TempFolder dir;
    WriteFile(dir / "r", std::string("xx\x02" "a\x08" "b\x03\r\n\x02" "c", 11));
    CExchangeDriver d(dir.Path16());
    std::FILE* f = std::fopen((dir / "r").c_str(), "rb");
    ASSERT_NE(nullptr, f);
    ASSERT_TRUE(d.ReadDefinitionRecord(f));
    EXPECT_EQ(std::string("a\x08" "b"), std::string(d.RecordBuffer.data()));
    EXPECT_FALSE(d.ReadDefinitionRecord(f));
    std::fclose(f);

    // A record longer than the first buffer grows it.
    WriteFile(dir / "big", "\x02" + std::string(5000, 'z') + "\x03");
    f = std::fopen((dir / "big").c_str(), "rb");
    ASSERT_TRUE(d.ReadDefinitionRecord(f));
    EXPECT_EQ(5000, d.RecordLength);
    EXPECT_EQ(std::string(5000, 'z'), std::string(d.RecordBuffer.data()));
    std::fclose(f);

    std::u16string longText(3000, u'\u20ac');
    EXPECT_EQ(tess::StringToUtf8(longText), std::string(d.ToUtf8(longText)));
    EXPECT_GE(d.Utf8BufferSize, 4 * 3000 + 4);
}

TEST(ExchangeDriver, ProjectFile)
{
    TempFolder dir;
    CExchangeDriver d(dir.Path16());
    std::optional<std::u16string> name;
    EXPECT_EQ(0, d.ReadProjectFile(dir.Path16(), name));
    EXPECT_FALSE(name);
    WriteFile(dir / "FerrowellProject.FWP", "Stock");
    EXPECT_EQ(0, d.ReadProjectFile(dir.Path16(), name));
    EXPECT_EQ(u"Stock", name.value_or(u"?"));
    WriteFile(dir / "FerrowellProject.FWP", "Stock\r\n");
    EXPECT_EQ(0, d.ReadProjectFile(dir.Path16(), name));
    EXPECT_EQ(u"Stock\n", name.value_or(u"?"));
    // A name from the terminal never leaves the folder.
    WriteFile(dir / "FerrowellProject.FWP", "../../etc/passwd");
    EXPECT_EQ(kProjectFileError, d.ReadProjectFile(dir.Path16(), name));
    std::filesystem::remove(dir / "FerrowellProject.FWP");
    std::filesystem::create_directory(dir / "FerrowellProject.FWP");
    EXPECT_EQ(kProjectFileError, d.ReadProjectFile(dir.Path16(), name));
    EXPECT_EQ(u"Error opening file \"FerrowellProject.FWP\" !", d.LastErrorText);
}

TEST(ExchangeDriver, PasswordsDecodeWithTheDriverKeySetting)
{
    const std::u16string key = u"AbCdEfGhIjKlMnOpQrSt";
    const std::u16string stored = tess::Scramble(u"pa;ss", key);
    EXPECT_EQ(u"pa;ss", DecodePassword(stored, key));
    EXPECT_EQ(u"", DecodePassword(u"", key));
    EXPECT_EQ(u"", DecodePassword(u"1234", key));
    EXPECT_EQ(2u, DecodePassword(tess::Scramble(u"ab", key) + u"12", key).size());
    EXPECT_EQ(u"", DecodePassword(u"12x45", key)); // not a scrambled text

    Layout l;
    CExchangeDriver byDefault(l.DriverFolder());
    EXPECT_EQ(tess::kDefaultDriverKey, byDefault.DriverKey);
    EXPECT_EQ(u"pw", byDefault.DecodeSecret(tess::Scramble(u"pw", tess::kDefaultDriverKey)));
    WriteFile(l.Programs() + "/Configurations.ini", "[Security]\nDriverKey=AbCdEfGhIjKlMnOpQrSt\n");
    CExchangeDriver configured(l.DriverFolder());
    EXPECT_EQ(key, configured.DriverKey);
    EXPECT_EQ(u"pa;ss", configured.DecodeSecret(stored));

    EXPECT_EQ(u"DSN=x;UID=u;PWD=*****;Database=d", MaskConnectionString(u"DSN=x;UID=u;PWD=secret;Database=d"));
    EXPECT_EQ(u"Provider=SQLOLEDB; Password=*****", MaskConnectionString(u"Provider=SQLOLEDB; Password=pw"));
}
