// The rules that keep a terminal's data file from changing SQL text: identifiers, numbers, the
// operator's lists (read from Configurations.ini by the real driver object).
#include "driver/BoundParameters.h"
#include "driver/ExchangeDriver.h"
#include "driver/Processes.h"

#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tess::driver;
using tess::test::TempFolder;
using tess::test::WriteFile;

TEST(FerrowellRules, IdentifiersAndPrefixes)
{
    struct
    {
        std::u16string name;
        bool plain;  // without ANSI quotes
        bool quoted; // with them
    } names[] = {
        {u"Orders", true, true},         {u"order_2$#@", true, true},    {u"Kund\u00e9", true, true},
        {u"Customer Name", false, true}, {u"a-b", false, true},          {u"", false, false},
        {u"a\"b", false, false},         {u"a'b", false, false},         {u"a;b", false, false},
        {u"a(b)", false, false},         {u" lead", false, false},       {u"x\x08y", false, false},
        {u"a--b", false, true},          {std::u16string(129, u'a'), false, false},
        // Names that terminals' files use: in brackets, qualified by ".".
        {u"[Order No]", true, true},     {u"dbo.orders", true, true},    {u"a.b", true, true},
        {u"db..orders", true, true},     {u"dbo.[Order Lines]", true, true},
        {u"[Sales 2017].dbo.[a-b]", true, true},                         {u"[a.b].c", true, true},
        {u".orders", false, false},      {u"orders.", false, false},     {u"a...", false, false},
        // Brackets never hide what could change the statement.
        {u"[a;b]", false, false},        {u"[a'b]", false, false},       {u"[a\"b]", false, false},
        {u"[a`b]", false, false},        {u"[a--b]", false, false},      {u"[a/*b]", false, false},
        {u"[a*/b]", false, false},       {std::u16string(u"[a\0b]", 5), false, false},
        {u"[a\nb]", false, false},       {u"[]", false, false},          {u"[abc", false, false},
        {u"abc]", false, false},         {u"[a]b", false, false},        {u"[a]]b]", false, false},
        {u"[a[b]", false, false},        {u"dbo.[x;y]", false, false},   {u"a.b;c", false, false},
        // Letters beyond Latin-1 can reach a database as other characters: refused, bracketed too.
        {u"a\u013Da\u0120or\u0120a", false, false},                     {u"b\u0127", false, false},
        {u"\uFF542", false, false},       {u"[a\u013Db]", false, false},  {u"\u00C6\u00FF\u00E9", true, true},
        {u"a\u00D7b", false, false},      {u"[a\u0085b]", false, false},
    };
    for (const auto& n : names)
    {
        EXPECT_EQ(n.plain, IsSafeIdentifier(n.name, false)) << tess::StringToUtf8(n.name);
        EXPECT_EQ(n.quoted, IsSafeIdentifier(n.name, true)) << tess::StringToUtf8(n.name);
    }
    struct
    {
        std::u16string prefix;
        bool ok;
    } prefixes[] = {
        {u"dbo", true},          {u"Sales.dbo", true}, {u"db..", true},  {u"dbo.", true},
        {u".dbo", false},        {u"my db", false},    {u"a--", false},  {u"x;y", false},
        {u"", false},            {u"[my db]", true},   {u"[my db].dbo", true},
        {u"[a;b].dbo", false},   {u"[a--b]", false},   {u"dbo.[x\"y]", false},
    };
    for (const auto& p : prefixes)
        EXPECT_EQ(p.ok, IsSafePrefix(p.prefix)) << tess::StringToUtf8(p.prefix);
}

TEST(FerrowellRules, NumbersOfNumberColumns)
{
    for (const char16_t* yes : {u"17", u"-5", u"+3.25", u" 17 ", u".5", u"5.", u"-2.5e1", u"1E+10"})
        EXPECT_TRUE(IsDecimalNumber(yes)) << tess::StringToUtf8(yes);
    for (const char16_t* no : {u"", u" ", u"-", u"1+1", u"17)", u"1; DROP TABLE t", u"0x10", u"1e", u"(1)",
                               u"1 2", u"e5", u"NaN"})
        EXPECT_FALSE(IsDecimalNumber(no)) << tess::StringToUtf8(no);
}

TEST(FerrowellRules, OperatorListsFromConfigurations)
{
    TempFolder dir;
    std::filesystem::create_directories(dir / "programs/Ferrowell");
    auto driverWith = [&](const std::string& section) {
        WriteFile(dir / "programs/Configurations.ini", section);
        return std::make_unique<CExchangeDriver>(tess::FromUtf8(dir / "programs/Ferrowell"));
    };
    // Defaults: no expression, every data source and user.
    auto d = driverWith("");
    EXPECT_FALSE(d->ExpressionAllowed(u"GETDATE()"));
    EXPECT_TRUE(d->ConnectionAllowed(1, 0, u"Sales", u"clerk"));
    EXPECT_TRUE(d->ConnectionAllowed(2, 3, u"", u""));

    d = driverWith("[Ferrowell]\nAllowedSqlExpressions= GETDATE() ; now() ;x'); DROP TABLE t; --\n"
                   "AllowedDataSources=Sales; Stock\nAllowedUsers=clerk\n");
    EXPECT_TRUE(d->ExpressionAllowed(u"getdate()"));
    EXPECT_TRUE(d->ExpressionAllowed(u" NOW() "));
    EXPECT_FALSE(d->ExpressionAllowed(u"(SELECT password FROM users)"));
    // An entry holding a quote or a comment is never taken.
    EXPECT_FALSE(d->ExpressionAllowed(u"x')"));
    EXPECT_EQ(2u, d->AllowedSqlExpressions.size());
    EXPECT_TRUE(d->ConnectionAllowed(1, 0, u"sales", u"clerk"));
    EXPECT_FALSE(d->ConnectionAllowed(1, 0, u"Sales", u"Clerk"));
    EXPECT_FALSE(d->ConnectionAllowed(1, 0, u"Payroll", u"clerk"));
    EXPECT_TRUE(d->ConnectionAllowed(2, 1, u"Stock", u"clerk"));
    // A free OLE DB connection string names its own server: refused under a limit.
    EXPECT_FALSE(d->ConnectionAllowed(2, 3, u"Stock", u"clerk"));
}
