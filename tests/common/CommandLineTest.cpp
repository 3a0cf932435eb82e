#include "common/CommandLine.h"

#include <gtest/gtest.h>

using namespace tess;

namespace
{

struct SplitCase
{
    std::u16string line;
    std::vector<std::u16string> argv;
};

// Results that Windows programs get for these lines (CommandLineToArgvW for the program name,
// the C run-time rules for the arguments, as Microsoft documents them).
const SplitCase kSplitCases[] = {
    {u"\"abc\" d e", {u"abc", u"d", u"e"}},
    {u"p a\\\\b d\"e f\"g h", {u"p", u"a\\\\b", u"de fg", u"h"}},
    {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
    {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
    {u"p a\"b\"\" c d", {u"p", u"ab\" c d"}},
    {u"\"C:\\Program Files\\App\\run.exe\" -x P1", {u"C:\\Program Files\\App\\run.exe", u"-x", u"P1"}},
    // The program name knows no escapes: a backslash before a quote stays, the quote ends it.
    {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
    {u"C:\\a\\\"b c", {u"C:\\a\\\"b", u"c"}},
    {u"\"a\"b c", {u"a", u"b", u"c"}},
    {u"\"a b", {u"a b"}},
    {u" x y", {u"", u"x", u"y"}},
    {u"p\t a \t b\t", {u"p", u"a", u"b"}},
    {u"p \"\"", {u"p", u""}},
    {u"p \"\" \"\"", {u"p", u"", u""}},
    {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
    {u"p \"\"\"\"", {u"p", u"\""}},
    {u"p a\"\"b", {u"p", u"ab"}},
    {u"p a\"b c\"d", {u"p", u"ab cd"}},
    {u"p \\\"", {u"p", u"\""}},
    {u"p \"a\\\\\"", {u"p", u"a\\"}},
    {u"p \"a b\\\" c\"", {u"p", u"a b\" c"}},
    {u"p a\\b\\\\c", {u"p", u"a\\b\\\\c"}},
    {u"p \"unclosed arg", {u"p", u"unclosed arg"}},
    {u"p trailing\\", {u"p", u"trailing\\"}},
    {u"p", {u"p"}},
    {u"", {}},
};

} // namespace

TEST(CommandLine, SplitsLikeWindows)
{
    for (const SplitCase& c : kSplitCases) {
        EXPECT_EQ(SplitCommandLine(c.line), c.argv) << std::string(c.line.begin(), c.line.end());
    }
}

TEST(CommandLine, QuoteArgumentRoundTrips)
{
    const std::u16string arguments[] = {u"", u"plain", u"a b", u"a\"b", u"a\\", u"a \\", u"a\\\"b",
                                        u"\\\\\"", u"tab\there", u"x\\\\"};
    for (const std::u16string& argument : arguments) {
        std::u16string line = u"p " + QuoteArgument(argument);
        auto argv = SplitCommandLine(line);
        ASSERT_EQ(argv.size(), 2u) << std::string(line.begin(), line.end());
        EXPECT_EQ(argv[1], argument);
    }
}

TEST(CommandLine, PlaceholdersFillSingleElements)
{
    CommandPlaceholders values{u"12", u"PROD", u"4.1_beta", u"ann lee"};
    auto argv = SubstitutePlaceholders(SplitCommandLine(u"import.exe [TERMINAL] [VERSION] P1 [USER] -p=[PRODUCT]x"), values);
    std::vector<std::u16string> expected{u"import.exe", u"12", u"4.1_beta", u"P1", u"ann lee", u"-p=PRODx"};
    EXPECT_EQ(argv, expected);

    // A value that looks like a placeholder or holds quotes stays what it is.
    CommandPlaceholders tricky{u"[USER]", u"\" x", u"", u"[TERMINAL]"};
    EXPECT_EQ(SubstitutePlaceholders(u"[TERMINAL]/[USER]/[PRODUCT]/[VERSION]/[terminal]/[USER", tricky),
              u"[USER]/[TERMINAL]/\" x//[terminal]/[USER");
}
