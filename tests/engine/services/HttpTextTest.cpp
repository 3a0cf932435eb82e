// Body encodings of the HTTP forwarding, UTF-7 checked against python3's codec both ways.
#include "engine/services/HttpText.h"

#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace tess;
using namespace tess::test;

namespace
{

std::string HexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(HttpText, Utf7AgainstPython)
{
    const std::u16string texts[] = {
        u"plain text, (with) set-D chars: ok?",
        u"a+b=c; \"quoted\" & <tags> ~tilde~ 100%",
        u"Gr\u00fc\u00dfe \u263a \u65e5\u672c\u8a9e",
        u"emoji \U0001F600 and a lone end \u00e9",
        u"++--+-",
        u"tab\tcr\rlf\nend",
    };
    // One python3 run: for each text our UTF-7 decoded by Python (as UTF-8 hex), then
    // Python's own UTF-7 of the text (hex), one per line.
    std::string arguments;
    for (const std::u16string& text : texts)
        arguments += " " + HexOf(EncodeUtf7(text)) + " " + HexOf(ToUtf8(text));
    int status = 0;
    const std::string output = CommandOutput(
        "python3 -c 'import sys\n"
        "a = sys.argv[1:]\n"
        "for i in range(0, len(a), 2):\n"
        "    print(bytes.fromhex(a[i]).decode(\"utf-7\").encode(\"utf-8\").hex())\n"
        "    print(bytes.fromhex(a[i + 1]).decode(\"utf-8\").encode(\"utf-7\").hex())\n'" +
            arguments,
        &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(output);
    for (const std::u16string& text : texts) {
        const std::string utf8 = ToUtf8(text);
        SCOPED_TRACE(utf8);
        std::string decodedHex, theirsHex;
        ASSERT_TRUE(std::getline(lines, decodedHex) && std::getline(lines, theirsHex));
        // Python reads our bytes as the same text...
        EXPECT_EQ(decodedHex, HexOf(utf8));
        // ...and we read Python's bytes (which may leave runs open) as the same text.
        std::string theirs;
        for (size_t i = 0; i + 1 < theirsHex.size(); i += 2)
            theirs += static_cast<char>(std::stoi(theirsHex.substr(i, 2), nullptr, 16));
        EXPECT_EQ(ReadHttpResponseText(theirs.data(), static_cast<int64_t>(theirs.size())), text);
        EXPECT_EQ(DecodeHttpResponse(theirs, 2), utf8);
    }
    // A negative length reads up to the NUL.
    EXPECT_EQ(ReadHttpResponseText("+AOk-x\0yz", -1), u"\u00e9x");
}

TEST(HttpText, RequestBodies)
{
    EXPECT_EQ(EncodeHttpBody(u"ab", 3), std::string("a\0b\0", 4));
    EXPECT_EQ(EncodeHttpBody(u"\u20ac\u00e9\u0141", 0), "\x80\xe9?");
    EXPECT_EQ(EncodeHttpBody(u"\u20ac", 1), "\xe2\x82\xac");
    EXPECT_EQ(EncodeHttpBody(u"\u20ac", 9), "\xe2\x82\xac");
    EXPECT_EQ(EncodeHttpBody(u"AAEC\r\nAw==", 4), std::string("\0\1\2\3", 4));
    EXPECT_EQ(EncodeHttpBody(u"", 4), "");
}

} // namespace
