#include "common/ConnectionList.h"
#include "common/Ini.h"

#include <gtest/gtest.h>

using namespace tess;

namespace
{

struct ActiveCase
{
    const char16_t* Active;
    bool Listed;
    bool Served;
};

// The Active values a hand-edited file may hold, as the engine, the monitor and the editor read them.
TEST(ConnectionList, ActiveValues)
{
    const ActiveCase cases[] = {
        {kAbsentActive.data(), false, false}, {u" -1", false, false}, {u"-1x", false, false},
        {u"1", true, true},   {u"01", true, true},   {u"+1", true, true}, {u"1 ", true, true},
        {u"0", true, false},  {u"", true, false},    {u"2", true, false}, {u"yes", true, false},
    };
    for (const ActiveCase& c : cases) {
        EXPECT_EQ(ContinuesConnectionList(c.Active), c.Listed) << std::u16string(c.Active).size();
        EXPECT_EQ(IsServedConnection(c.Active), c.Served) << std::u16string(c.Active).size();
    }
    EXPECT_EQ(ConnectionSectionName(12), u"Connection_12");
}

// The line rules the list editors share with CIni: white space is blank, tab, vertical tab and
// form feed around "=", never before the key.
TEST(ConnectionList, EntryLines)
{
    struct Line
    {
        const char16_t* Text;
        bool Entry;
        const char16_t* Key;
        const char16_t* Value;
    };
    const Line lines[] = {
        {u"Permissions=\v15", true, u"Permissions", u"15"},
        {u"Permissions\f=15", true, u"Permissions", u"15"},
        {u"Permissions \t= a=b ", true, u"Permissions", u"a=b "},
        {u" Permissions=15", true, u" Permissions", u"15"},
        {u"no equals sign", false, u"", u""},
    };
    for (const Line& line : lines) {
        std::u16string_view key, value;
        ASSERT_EQ(ParseIniEntry(line.Text, key, value), line.Entry);
        if (line.Entry) {
            EXPECT_EQ(key, line.Key);
            EXPECT_EQ(value, line.Value);
        }
    }
    std::u16string_view name;
    EXPECT_TRUE(ParseIniHeader(u"[Connection_1]", name));
    EXPECT_EQ(name, u"Connection_1");
    EXPECT_FALSE(ParseIniHeader(u" [Connection_1]", name));
}

} // namespace
