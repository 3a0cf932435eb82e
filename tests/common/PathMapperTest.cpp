#include "common/PathMapper.h"

#include "tests/support/TestSupport.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace tess;
using tess::test::TempFolder;

namespace
{

std::string Narrow(const std::u16string& text)
{
    return ToUtf8(text);
}

const std::u16string kBase = u"/srv/products/p1";

PathMapper MakeMapper()
{
    PathMapper mapper;
    EXPECT_TRUE(mapper.SetDrive(u'C', u"/srv/c"));
    EXPECT_TRUE(mapper.SetDrive(u'd', u"/srv/d/"));
    return mapper;
}

bool IsInside(const std::u16string& path, const std::u16string& root)
{
    return path == root || path.rfind(root + u"/", 0) == 0;
}

} // namespace

TEST(PathMapper, MapsWindowsForms)
{
    struct Case
    {
        std::u16string text;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"C:\\Data\\x.txt", u"/srv/c/Data/x.txt"},
        {u"c:/Data/./y/../x.txt", u"/srv/c/Data/x.txt"},
        {u"D:\\", u"/srv/d"},
        {u"C:", u"/srv/c"},
        {u"C:\\a\\\\b\\", u"/srv/c/a/b"},
        {u"\\TR0007\\ToPDA\\f.txt", u"/srv/products/p1/TR0007/ToPDA/f.txt"},
        {u"/TR0007/ToPC", u"/srv/products/p1/TR0007/ToPC"},
        {u"rel\\a.txt", u"/srv/products/p1/rel/a.txt"},
        {u"a\\..\\b", u"/srv/products/p1/b"},
        {u"\\", u"/srv/products/p1"},
        {u"..x\\...", u"/srv/products/p1/..x/..."},
    };
    PathMapper mapper = MakeMapper();
    for (const Case& c : cases)
    {
        PathResult result = mapper.MapPath(c.text, kBase);
        EXPECT_TRUE(result.ok) << Narrow(c.text) << ": " << Narrow(result.error);
        EXPECT_EQ(result.path, c.expected) << Narrow(c.text);
    }
}

TEST(PathMapper, RefusesWhatLeavesItsRoot)
{
    std::u16string deep;
    for (int i = 0; i < 300; ++i)
    {
        deep += u"..\\";
    }
    const std::u16string refused[] = {
        u"x/../../etc/passwd",
        u"..\\..\\x",
        u"..",
        u"\\..\\p2\\secret",
        u"E:\\x", // no mapping for E
        u"C:\\..\\d\\x",
        u"C:x.txt", // drive-relative
        u"\\\\server\\share\\x",
        u"//server/share/x",
        u"\\/server",
        u"1:\\x",
        deep + u"etc\\passwd",
        u"C:\\" + deep + u"etc",
        std::u16string(u"a\0b", 3),
    };
    PathMapper mapper = MakeMapper();
    for (const std::u16string& text : refused)
    {
        PathResult result = mapper.MapPath(text, kBase);
        EXPECT_FALSE(result.ok) << Narrow(text) << " -> " << Narrow(result.path);
        EXPECT_TRUE(result.path.empty());
        EXPECT_FALSE(result.error.empty());
    }
    // Without a base nothing relative is mapped.
    EXPECT_FALSE(mapper.MapPath(u"\\x", u"").ok);
    EXPECT_FALSE(mapper.MapPath(u"x", u"").ok);
}

TEST(PathMapper, NoMixOfSegmentsLeavesTheBase)
{
    // Every path of up to six segments built from these pieces stays inside its root or is
    // refused.
    const std::u16string pieces[] = {u"..", u".", u"a", u"", u"..\\..", u"b/.."};
    const std::u16string separators[] = {u"\\", u"/"};
    const std::u16string prefixes[] = {u"", u"\\", u"C:\\", u"c:/"};
    PathMapper mapper = MakeMapper();
    size_t count = 0;
    for (const std::u16string& prefix : prefixes)
    {
        for (int combo = 0; combo < 6 * 6 * 6 * 6; ++combo)
        {
            std::u16string text = prefix;
            int n = combo;
            for (int i = 0; i < 4; ++i, n /= 6)
            {
                text += pieces[n % 6];
                text += separators[(combo + i) % 2];
            }
            PathResult result = mapper.MapPath(text, kBase);
            std::u16string root = prefix.size() > 1 ? u"/srv/c" : kBase;
            if (result.ok)
            {
                EXPECT_TRUE(IsInside(result.path, root)) << Narrow(text) << " -> " << Narrow(result.path);
                ++count;
            }
        }
    }
    EXPECT_GT(count, 0u);
}

TEST(PathMapper, LoadsDrivesFromIni)
{
    TempFolder folder;
    std::string ini = folder / "Configurations.ini";
    tess::test::WriteFile(ini,
                           "[General]\r\nC=/wrong\r\n[Drives]\r\nc = /srv/tess/c\r\nD=relative\r\nXY=/x\r\n"
                           "E=/srv/e/../e2\r\nF=\r\n");
    PathMapper mapper;
    EXPECT_EQ(mapper.LoadDrives(FromUtf8(ini)), 2);
    EXPECT_EQ(mapper.GetDrive(u'C'), u"/srv/tess/c");
    EXPECT_EQ(mapper.GetDrive(u'e'), u"/srv/e2");
    EXPECT_EQ(mapper.GetDrive(u'D'), u"");
    EXPECT_EQ(mapper.MapPath(u"c:\\x", u"").path, u"/srv/tess/c/x");
    EXPECT_FALSE(mapper.MapPath(u"D:\\x", u"").ok);
    EXPECT_FALSE(mapper.SetDrive(u'1', u"/x"));
    EXPECT_FALSE(mapper.SetDrive(u'G', u"/.."));
}

TEST(PathMapper, ConvertsBackForTerminals)
{
    PathMapper mapper = MakeMapper();
    ASSERT_TRUE(mapper.SetDrive(u'E', u"/srv/c/deeper"));
    EXPECT_EQ(mapper.ToTerminalPath(u"/srv/c/x/y.txt", kBase).path, u"C:\\x\\y.txt");
    EXPECT_EQ(mapper.ToTerminalPath(u"/srv/c/deeper/z", kBase).path, u"E:\\z");
    EXPECT_EQ(mapper.ToTerminalPath(u"/srv/d", kBase).path, u"D:\\");
    EXPECT_EQ(mapper.ToTerminalPath(u"/srv/products/p1/TR1/ToPDA/f", kBase).path, u"\\TR1\\ToPDA\\f");
    EXPECT_FALSE(mapper.ToTerminalPath(u"/srv/cc/x", kBase).ok);
    EXPECT_FALSE(mapper.ToTerminalPath(u"/etc/passwd", kBase).ok);
}

TEST(PathMapper, SafeFileNames)
{
    const std::u16string safe[] = {u"a.txt", u"TRF_B_A.TXT", u"..a", u"a..", u"...", u" x", u"é€"};
    const std::u16string unsafe[] = {u"",    u".",   u"..", u"a\\b",
                                     u"a/b", u"C:x", u"x:", std::u16string(u"a\0", 2)};
    for (const auto& name : safe)
    {
        EXPECT_TRUE(IsSafeFileName(name)) << Narrow(name);
    }
    for (const auto& name : unsafe)
    {
        EXPECT_FALSE(IsSafeFileName(name)) << Narrow(name);
    }
}

TEST(PathMapper, ContainmentResolvesLinks)
{
    TempFolder folder;
    std::string permitted = folder / "permitted";
    std::string outside = folder / "outside";
    ASSERT_TRUE(
        tess::test::RunCommand("mkdir -p '" + permitted + "/sub' '" + outside + "' '" + permitted + "2'") == 0);
    tess::test::WriteFile(outside + "/secret", "s");
    tess::test::WriteFile(permitted + "/sub/f.txt", "f");
    ASSERT_EQ(::symlink(outside.c_str(), (permitted + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (permitted + "/inner").c_str()), 0);
    ASSERT_EQ(::symlink(permitted.c_str(), (folder / "alias").c_str()), 0);

    std::u16string p = FromUtf8(permitted);
    struct Case
    {
        std::string path;
        bool ok;
        std::string real;
    };
    const Case cases[] = {
        {permitted + "/sub/f.txt", true, permitted + "/sub/f.txt"},
        {permitted + "/inner/f.txt", true, permitted + "/sub/f.txt"},
        {permitted + "/sub/new/deeper.txt", true, permitted + "/sub/new/deeper.txt"},
        {permitted, true, permitted},
        {permitted + "/out/secret", false, ""},
        {permitted + "/out/new.txt", false, ""},
        {permitted + "2/x", false, ""},
        {permitted + "/sub/../../outside/secret", false, ""},
        {"relative/x", false, ""},
    };
    for (const Case& c : cases)
    {
        PathResult result = CheckInside(FromUtf8(c.path), p);
        EXPECT_EQ(result.ok, c.ok) << c.path << ": " << Narrow(result.error);
        if (c.ok)
        {
            EXPECT_EQ(Narrow(result.path), c.real);
        }
    }
    // A permitted folder reached through a link is compared by its real path.
    EXPECT_TRUE(CheckInside(FromUtf8(permitted + "/sub/f.txt"), FromUtf8(folder / "alias")).ok);
    EXPECT_FALSE(CheckInside(FromUtf8(permitted + "/sub/f.txt"), FromUtf8(folder / "missing")).ok);
}
