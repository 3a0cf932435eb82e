// The command-line splitter and placeholder substitution on any line, and QuoteArgument as the
// inverse of the split. The first byte picks UTF-8 or UTF-16LE input.
#include "common/CommandLine.h"
#include "common/TextHelpers.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

using namespace tess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::u16string line = (data[0] & 1) != 0 ? fuzz::BytesToUnits(bytes) : FromUtf8(bytes);

    std::vector<std::u16string> argv = SplitCommandLine(line);
    fuzz::Check(argv.empty() == line.empty(), "empty split of a non-empty line");
    size_t total = 0;
    for (const auto& a : argv)
    {
        total += a.size();
    }
    fuzz::Check(total <= line.size(), "split made text up");

    // Values that hold placeholder names and separators must stay inside their element.
    CommandPlaceholders values{u"7", u"[PRODUCT] x", u"5.1 \"beta\"", u"[USER]"};
    std::vector<std::u16string> filled = SubstitutePlaceholders(argv, values);
    fuzz::Check(filled.size() == argv.size(), "substitution changed the element count");

    // Quoting every argument and splitting again gives the same arguments.
    std::u16string joined = u"prog";
    for (size_t i = 1; i < filled.size(); ++i)
    {
        joined += u' ';
        joined += QuoteArgument(filled[i]);
    }
    std::vector<std::u16string> again = SplitCommandLine(joined);
    fuzz::Check(again.size() == filled.size() || (filled.empty() && again.size() == 1), "quoted split count");
    for (size_t i = 1; i < filled.size() && i < again.size(); ++i)
    {
        fuzz::Check(again[i] == filled[i], "quoted argument does not split back");
    }
    return 0;
}
