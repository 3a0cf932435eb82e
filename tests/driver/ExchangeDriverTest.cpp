// The driver object: Products.ini one folder above the program, log lines, LastError.txt,
// record framing and stored passwords.
#include "driver/ExchangeDriver.h"

#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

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
    using Read = CExchangeDriver::RecordRead;
    TempFolder dir;
    WriteFile(dir / "r", std::string("xx\x02" "a\x08" "b\x03\r\n\x02" "c", 11));
    CExchangeDriver d(dir.Path16());
    std::FILE* f = std::fopen((dir / "r").c_str(), "rb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(Read::Record, d.ReadDefinitionRecord(f));
    EXPECT_EQ(std::string("a\x08" "b"), std::string(d.RecordBuffer.data()));
    EXPECT_EQ(Read::End, d.ReadDefinitionRecord(f));
    std::fclose(f);

    // A record longer than the first buffer grows it.
    WriteFile(dir / "big", "\x02" + std::string(5000, 'z') + "\x03");
    f = std::fopen((dir / "big").c_str(), "rb");
    ASSERT_EQ(Read::Record, d.ReadDefinitionRecord(f));
    EXPECT_EQ(5000, d.RecordLength);
    EXPECT_EQ(std::string(5000, 'z'), std::string(d.RecordBuffer.data()));
    std::fclose(f);

    // The bound: a record of exactly MaxRecordBytes is read, one byte more is refused before
    // the buffer passes the bound (with or without its end byte).
    struct
    {
        std::string bytes;
        Read read;
    } bounded[] = {
        {"\x02" + std::string(6000, 'y') + "\x03", Read::Record},
        {"\x02" + std::string(6001, 'y') + "\x03", Read::TooLong},
        {"\x02" + std::string(20000, 'y'), Read::TooLong},
        {"\x02" + std::string(100, 'y'), Read::End},
    };
    for (const auto& c : bounded)
    {
        CExchangeDriver small(dir.Path16());
        small.MaxRecordBytes = 6000;
        WriteFile(dir / "bounded", c.bytes);
        f = std::fopen((dir / "bounded").c_str(), "rb");
        EXPECT_EQ(c.read, small.ReadDefinitionRecord(f)) << c.bytes.size();
        EXPECT_LE(small.RecordCapacity, 6001) << c.bytes.size();
        std::fclose(f);
    }

    // Sizes are 64-bit: growing past 2 GiB neither wraps nor passes the limit.
    EXPECT_EQ(2000, GrowRecordCapacity(0, int64_t{1} << 40));
    EXPECT_EQ(int64_t{3'000'002'000}, GrowRecordCapacity(1'500'000'000, int64_t{1} << 40));
    EXPECT_EQ(int64_t{4'000'000'000}, GrowRecordCapacity(int64_t{3'000'000'000}, int64_t{4'000'000'000}));
    EXPECT_EQ(INT64_MAX, GrowRecordCapacity(INT64_MAX / 2 + 1, INT64_MAX));

    std::u16string longText(3000, u'\u20ac');
    EXPECT_EQ(tess::StringToUtf8(longText), std::string(d.ToUtf8(longText)));
    EXPECT_GE(d.Utf8BufferSize, 4 * 3000 + 4);
    // NUL characters stay inside the bytes; surrogate pairs become one sequence.
    EXPECT_EQ(std::string("A\0B\xF0\x9F\x98\x80\xEF\xBF\xBD", 10),
              std::string(d.ToUtf8(std::u16string(u"A\0B\U0001F600\xD800", 6))));
}

TEST(ExchangeDriver, MaxRecordBytesSetting)
{
    Layout l;
    struct
    {
        std::string value;
        int64_t bytes;
    } cases[] = {
        {"", kDefaultMaxRecordBytes},       {"4096", 4096},
        {" 5000000000 ", 5'000'000'000},    {"0", kDefaultMaxRecordBytes},
        {"-5", kDefaultMaxRecordBytes},     {"12k", kDefaultMaxRecordBytes},
        {"99999999999999999999", kDefaultMaxRecordBytes},
    };
    for (const auto& c : cases)
    {
        WriteFile(l.Programs() + "/Configurations.ini", "[Ferrowell]\nMaxRecordBytes=" + c.value + "\n");
        CExchangeDriver d(l.DriverFolder());
        EXPECT_EQ(c.bytes, d.MaxRecordBytes) << c.value;
    }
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
    // A FIFO is refused at once instead of waiting for a writer that never comes.
    std::filesystem::remove(dir / "FerrowellProject.FWP");
    ASSERT_EQ(0, ::mkfifo((dir / "FerrowellProject.FWP").c_str(), 0600));
    EXPECT_EQ(kProjectFileError, d.ReadProjectFile(dir.Path16(), name));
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

}

TEST(ExchangeDriver, ConnectionStringsInTheLogHideEveryPassword)
{
    struct
    {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"DSN=x;UID=u;PWD=secret;Database=d", u"DSN=x;UID=u;PWD=*****;Database=d"},
        {u"Provider=SQLOLEDB; Password=pw", u"Provider=SQLOLEDB;Password=*****"},
        // Quoted values hold ";" and their own quote doubled: the whole value goes.
        {u"Provider=P;Password=\"Top;Secret\";User ID=u", u"Provider=P;Password=*****;User ID=u"},
        {u"Provider=P;Password='p;w;d'", u"Provider=P;Password=*****"},
        {u"Provider=P;Password=\"a\"\"b;c\"", u"Provider=P;Password=*****"},
        // Every key that names a password, in any letter case.
        {u"Provider=Microsoft.Jet.OLEDB.4.0;Jet OLEDB:Database Password=TopSecret;Data Source=a.mdb",
         u"Provider=Microsoft.Jet.OLEDB.4.0;Jet OLEDB:Database Password=*****;Data Source=a.mdb"},
        {u"provider=p;pwd=x;PASSWD=y;Client Secret=z", u"provider=p;pwd=*****;PASSWD=*****;Client Secret=*****"},
        // Nested connection strings are masked inside; a nested text that does not parse and
        // mentions a password goes whole.
        {u"Provider=MSDASQL;Extended Properties=\"DSN=s;UID=u;PWD=inner;x\"", u"Provider=MSDASQL;Extended Properties=*****"},
        {u"Provider=MSDASQL;Extended Properties=\"DSN=s;UID=u;PWD='in;ner'\"",
         u"Provider=MSDASQL;Extended Properties=\"DSN=s;UID=u;PWD=*****\""},
        {u"Provider=X;Extended Properties='Excel 8.0;HDR=Yes;Pwd=abc'", u"Provider=X;Extended Properties=*****"},
        {u"Provider=X;Extended Properties='Excel 8.0;HDR=Yes'", u"Provider=X;Extended Properties=\"Excel 8.0;HDR=Yes\""},
        // A string that does not parse is not cut apart at all.
        {u"Provider=P;Password=Top;Secret", u"*****"},
        {u"Provider=P;Password=\"Top;Secret", u"*****"},
        {u"Provider=P;Password=a;password=b", u"*****"},
        // Keys with "=" keep it doubled; nothing secret stays as it is.
        {u"Provider=P;Data Source=srv,1433;A==B=c", u"Provider=P;Data Source=srv,1433;A==B=c"},
        {u"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tess::StringToUtf8(c.out), tess::StringToUtf8(MaskConnectionString(c.in))) << tess::StringToUtf8(c.in);
}
