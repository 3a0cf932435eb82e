#include "common/TextHelpers.h"

#include <gtest/gtest.h>

using namespace tess;

TEST(TextHelpers, Utf8RoundTrip)
{
    std::u16string text = u"Olá \u20AC \U0001F600";
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
    EXPECT_EQ(IntToString(-2147483647 - 1), u"-2147483648");
}
