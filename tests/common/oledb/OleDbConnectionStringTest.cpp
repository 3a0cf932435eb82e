#include "common/oledb/OleDbConnectionString.h"
#include "common/TextHelpers.h"
#include "common/odbc/Odbc.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/PostgresFixture.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tess;
using namespace tess::oledb;
using tess::test::OdbcTestEnvironment;

namespace
{
auto* const kEnv = OdbcTestEnvironment::Register();
std::u16string U(const std::string& s) { return FromUtf8(s); }
std::string N(const std::u16string& s) { return ToUtf8(s); }

// A Configurations.ini with an [OLEDB] section in the environment's folder.
std::u16string Configurations()
{
    std::string path = kEnv->Folder() + "/Configurations.ini";
    tess::test::WriteFile(path, "[OLEDB]\r\nPGPROV=PostgreSQL\r\nLITEPROV = SQLite3\r\nGHOST=NoSuchDriver\r\n");
    return U(path);
}
} // namespace

TEST(OleDbParse, QuotingRulesAndRefusals)
{
    struct Case
    {
        const char16_t* text;
        std::vector<std::pair<std::u16string, std::u16string>> pairs;
    } good[] = {
        {u"Provider=P;Data Source=srv,1433;", {{u"Provider", u"P"}, {u"Data Source", u"srv,1433"}}},
        {u"  User ID = bob ; Password=\"a;b\"\"c\" ", {{u"User ID", u"bob"}, {u"Password", u"a;b\"c"}}},
        {u"Password='it''s;x';;", {{u"Password", u"it's;x"}}},
        {u"a==b=1", {{u"a=b", u"1"}}},
        {u"Empty=;Next=2", {{u"Empty", u""}, {u"Next", u"2"}}},
        {u"", {}},
    };
    for (const Case& c : good)
    {
        std::vector<Property> out;
        std::u16string error;
        ASSERT_TRUE(ParseConnectionString(c.text, out, error)) << N(c.text) << ": " << N(error);
        ASSERT_EQ(out.size(), c.pairs.size()) << N(c.text);
        for (size_t i = 0; i < out.size(); ++i)
        {
            EXPECT_EQ(out[i].Key, c.pairs[i].first) << N(c.text);
            EXPECT_EQ(out[i].Value, c.pairs[i].second) << N(c.text);
        }
    }
    for (const char16_t* bad : {u"Password=a;password=b", u"Password=\"open", u"=x", u"Lonely", u"Password=\"a\"b",
                                u"User ID=a;USER ID=b"})
    {
        std::vector<Property> out;
        std::u16string error;
        EXPECT_FALSE(ParseConnectionString(bad, out, error)) << N(bad);
        EXPECT_FALSE(error.empty());
    }
}

// Values built into a connection string stay one value, whatever they hold.
TEST(OleDbParse, BuiltValuesReadBackAsOneValue)
{
    const struct
    {
        std::u16string value;
        std::u16string written;
    } cases[] = {
        {u"plain", u"plain"},
        {u"a;b", u"\"a;b\""},
        {u"x;User ID=admin", u"\"x;User ID=admin\""},
        {u"\"quoted\"", u"\"\"\"quoted\"\"\""},
        {u"'single", u"\"'single\""},
        {u"it\"s;", u"\"it\"\"s;\""},
        {u"mid\"dle", u"mid\"dle"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ConnectionStringValue(c.value), c.written) << N(c.value);
        std::vector<Property> out;
        std::u16string error;
        ASSERT_TRUE(ParseConnectionString(u"Password=" + ConnectionStringValue(c.value) + u";Next=1", out, error))
            << N(c.value) << ": " << N(error);
        ASSERT_EQ(out.size(), 2u) << N(c.value);
        EXPECT_EQ(out[0].Value, c.value);
        EXPECT_EQ(out[1].Key, u"Next");
    }
}

TEST(OleDbProviders, MappingAndInstalledDrivers)
{
    std::u16string ini = Configurations();
    EXPECT_EQ(MapProvider(ini, u"pgprov"), u"PostgreSQL");
    EXPECT_EQ(MapProvider(ini, u"LITEPROV"), u"SQLite3");
    EXPECT_EQ(MapProvider(ini, u"MSOLEDBSQL"), u"FreeTDS");
    EXPECT_EQ(MapProvider(ini, u"Unknown"), u"");
    EXPECT_TRUE(IsOdbcDriverInstalled(u"PostgreSQL"));
    EXPECT_TRUE(IsOdbcDriverInstalled(u"sqlite3"));
    EXPECT_FALSE(IsOdbcDriverInstalled(u"NoSuchDriver"));
    OdbcTarget target;
    std::u16string error;
    EXPECT_EQ(TranslateConnectionString(u"Provider=Unknown;Data Source=x", ini, target, error),
              Translation::NotRegistered);
    EXPECT_EQ(TranslateConnectionString(u"Provider=GHOST;Data Source=x", ini, target, error),
              Translation::NotRegistered);
    EXPECT_EQ(TranslateConnectionString(u"Data Source=x", ini, target, error), Translation::NotRegistered);
}

TEST(OleDbTranslate, OnlyKnownKeywordsReachTheDriverManager)
{
    std::u16string ini = Configurations();
    OdbcTarget target;
    std::u16string error;
    ASSERT_EQ(TranslateConnectionString(u"Provider=PGPROV;Data Source=db.example,5433;Initial Catalog=stock;"
                                        u"User ID=bob;Password=\"p;w}\";Connect Timeout=7;Encrypt=optional;"
                                        u"DRIVER=/tmp/evil.so;FILEDSN=/tmp/f;SAVEFILE=/tmp/s;DSN=other;Whatever=1",
                                        ini, target, error),
              Translation::Ok)
        << N(error);
    EXPECT_EQ(target.ConnectString,
              u"DRIVER={PostgreSQL};SERVER=db.example;PORT=5433;DATABASE=stock;UID=bob;PWD={p;w}}};");
    EXPECT_EQ(target.LoginTimeout, 7);
    // Two spellings of one keyword are a key given twice.
    EXPECT_EQ(TranslateConnectionString(u"Provider=PGPROV;Server=a;Data Source=b", ini, target, error),
              Translation::Refused);
    EXPECT_EQ(TranslateConnectionString(u"Provider=PGPROV;Password=a;PWD=b", ini, target, error),
              Translation::Refused);
    EXPECT_EQ(TranslateConnectionString(u"Provider=PGPROV;Data Source=a,54x", ini, target, error),
              Translation::Refused);
}

TEST(OleDbTranslate, HostileStringsOpenNothingAndWriteNothing)
{
    std::u16string ini = Configurations();
    tess::test::TempFolder scratch;
    std::string evil = scratch / "evil.so";
    std::string saved = scratch / "saved";
    std::u16string sock = U(kEnv->SocketFolder());
    const std::u16string cases[] = {
        u"Provider=PGPROV;Server=" + sock + u",5432;DRIVER=" + U(evil) + u";Initial Catalog=tess;User ID=tess",
        u"Provider=PGPROV;Server=" + sock + u",5432;Initial Catalog=tess;User ID=tess;Password=a;SAVEFILE=" + U(saved),
        u"Provider=PGPROV;Server=" + sock + u",5432;Initial Catalog=tess;User ID=tess;Password=\"a;SAVEFILE=" +
            U(saved) + u"\"",
        u"Provider=PGPROV;Server=" + sock + u",5432;Password=a;Password=b",
    };
    for (const std::u16string& text : cases)
    {
        OdbcTarget target;
        std::u16string error;
        Translation t = TranslateConnectionString(text, ini, target, error);
        if (t == Translation::Ok)
        {
            // SAVEFILE= only ever inside the braces of the password.
            EXPECT_TRUE(target.ConnectString.find(u"SAVEFILE=") == std::u16string::npos ||
                        target.ConnectString.find(u"PWD={a;SAVEFILE=") != std::u16string::npos)
                << N(target.ConnectString);
            EXPECT_EQ(target.ConnectString.find(u";DRIVER="), std::u16string::npos);
            odbc::Connection c;
            EXPECT_FALSE(c.Open(target.ConnectString, 10)) << N(target.ConnectString);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(saved));
}

TEST(OleDbTranslate, ConnectsThroughTheMappedDrivers)
{
    std::u16string ini = Configurations();
    OdbcTarget target;
    std::u16string error;
    ASSERT_EQ(TranslateConnectionString(u"Provider=PGPROV;Data Source=" + U(kEnv->SocketFolder()) +
                                            u",5432;Initial Catalog=tess;User ID=tess;Password=\"" +
                                            U(OdbcTestEnvironment::kPgPassword) + u"\"",
                                        ini, target, error),
              Translation::Ok)
        << N(error);
    odbc::Connection pg;
    EXPECT_TRUE(pg.Open(target.ConnectString, test::kUntestedTimeOutSeconds))
        << N(odbc::DiagnosticsText(pg.LastDiagnostics()));
    ASSERT_EQ(TranslateConnectionString(u"Provider=LITEPROV;Initial Catalog=" + U(kEnv->Folder()) + u"/oledb.db",
                                        ini, target, error),
              Translation::Ok)
        << N(error);
    odbc::Connection lite;
    EXPECT_TRUE(lite.Open(target.ConnectString, test::kUntestedTimeOutSeconds))
        << N(odbc::DiagnosticsText(lite.LastDiagnostics()));
}
