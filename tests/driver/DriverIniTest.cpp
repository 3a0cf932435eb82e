// The program's own INI reader against files written by printf, and the field tokenizer.
#include "driver/DriverIni.h"

#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using tess::driver::CIni;
using tess::driver::CMyToken;
using tess::test::TempFolder;

namespace
{

std::u16string Lookup(const TempFolder& dir, const std::string& printfText, const std::u16string& section,
                      const std::u16string& key, const std::u16string& def = u"<default>")
{
    const std::string path = dir / "t.ini";
    std::string cmd = "printf '" + printfText + "' > '" + path + "'";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    CIni ini;
    ini.Path = std::u16string(path.begin(), path.end());
    return ini.GetString(section, key, def);
}

} // namespace

TEST(DriverIni, SectionsSpacingAndLineEnds)
{
    TempFolder dir;
    struct Case
    {
        const char* file;
        std::u16string section, key, expected;
    } cases[] = {
        {"[Product_1]\\r\\nCode=VT\\r\\nPath=D:\\\\Data\\r\\n", u"Product_1", u"Path", u"D:\\Data"},
        {"[product_1]\\r\\nCode=VT\\r\\n", u"PRODUCT_1", u"code", u"VT"},              // case-blind names
        {" [Product_1]\\r\\nCode=VT\\r\\n", u"Product_1", u"Code", u"<default>"},       // blank before [
        {"[P]\\r\\nCode   =   VT40  \\r\\n", u"P", u"Code", u"VT40  "},                 // blanks around =
        {"[P]\\r\\n  Code=VT\\r\\n", u"P", u"Code", u"<default>"},                      // blank before the key
        {"[P]\\r\\nCode=VT", u"P", u"Code", u"VT"},                                     // last line, no break
        {"[P]\\rA=1\\rCode=VT\\r", u"P", u"Code", u"VT"},                               // lone CR lines
        {"[P]\\nCode=\\n", u"P", u"Code", u""},                                         // empty value, not default
        {"Code=X\\n[P]\\nOther=1\\n", u"P", u"Code", u"<default>"},                     // key before the header
        {"[P]\\n;Code=commented\\n", u"P", u";Code", u"commented"},                     // no comment syntax
        {"[P]\\nCode=a=b\\n", u"P", u"Code", u"a=b"},                                   // first = splits
        // The search ends at the next header: a missing key never comes from the section below.
        {"[Product_2]\\nCode=VT\\n[Product_3]\\nPath=/srv/three\\n", u"Product_2", u"Path", u"<default>"},
        {"[P]\\nCode=\\351t\\351\\n", u"P", u"Code", u"\u00e9t\u00e9"},                  // ANSI code page
        {"[P]\\nCode=\\303\\251\\n", u"P", u"Code", u"\u00c3\u00a9"},                   // UTF-8 read as ANSI
        {"\\377\\376[\\000P\\000]\\000\\r\\000\\n\\000K\\000=\\000\\351\\000\\042\\001", u"P", u"K",
         u"\u00e9\u0122"}, // UTF-16LE with its mark
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, Lookup(dir, c.file, c.section, c.key)) << c.file;
}

TEST(DriverIni, MissingFileGivesDefault)
{
    CIni ini;
    ini.Path = u"/nonexistent/folder/x.ini";
    EXPECT_EQ(u"d", ini.GetString(u"S", u"K", u"d"));
}

// A file far larger than any INI file (each key would read it again, whole) and one that is no
// regular file are not read: the defaults apply and Problem says why, as the engine says it.
TEST(DriverIni, OversizeOrNonRegularFilesAreNotRead)
{
    TempFolder dir;
    const std::string big = dir / "big.ini";
    tess::test::WriteSparseFile(big, 64u << 20, "\r\n[S]\r\nK=found\r\n");
    const std::string fifo = dir / "fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case
    {
        std::string path;
        std::string problem;
    } cases[] = {
        {big, "Unable to read " + big + ": File too large(27)!"},
        {fifo, "Unable to read " + fifo + ": not a regular file!"},
        {dir.Path(), "Unable to read " + dir.Path() + ": Is a directory(21)!"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        CIni ini;
        ini.Path = tess::FromUtf8(c.path);
        EXPECT_EQ(u"d", ini.GetString(u"S", u"K", u"d"));
        EXPECT_EQ(tess::FromUtf8(c.problem), ini.Problem);
    }
    // At the bound it is still read.
    const std::string edge = dir / "edge.ini";
    tess::test::WriteSparseFile(edge, static_cast<std::uintmax_t>(tess::kMaxIniFileSize), "\r\n[S]\r\nK=found\r\n");
    CIni ini;
    ini.Path = tess::FromUtf8(edge);
    EXPECT_EQ(u"found", ini.GetString(u"S", u"K", u"d"));
    EXPECT_EQ(u"", ini.Problem);
}

TEST(DriverIni, TokenizerFields)
{
    CMyToken t(u"a\b\bc", u'\b');
    EXPECT_EQ(u"a", t.GetNextToken());
    EXPECT_EQ(u"", t.GetNextToken());
    EXPECT_EQ(u"c", t.GetNextToken());
    EXPECT_EQ(u"", t.GetNextToken());
    EXPECT_EQ(u"", t.GetNextToken());

    CMyToken empty(u"", u'\b');
    EXPECT_EQ(u"", empty.GetNextToken());

    CMyToken trailing(u"x\x04y\x04", u'\x04');
    EXPECT_EQ(u"x", trailing.GetNextToken());
    EXPECT_EQ(u"y", trailing.GetNextToken());
    EXPECT_EQ(u"", trailing.GetNextToken());
}
