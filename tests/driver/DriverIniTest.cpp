// The program's own INI reader against files written by printf, and the field tokenizer.
#include "driver/DriverIni.h"

#include "tests/support/TestSupport.h"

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
