#include "common/CommandLine.h"
#include "common/TextHelpers.h"
#include "engine/services/RunApplication.h"

namespace tess
{

namespace
{

// The values come from the terminal. One that lands in the program's own path must stay one
// file name: it may not climb out of the folder the operator wrote or name another one. Nor may
// it in an argument the operator wrote as a POSIX path around it ("/srv/out/[USER].txt"); a
// value that is an argument of its own reaches the program as it is. No value may cut its
// argument short (NUL).
enum class ValuePlace
{
    ProgramPath,
    PathArgument,
    Argument
};

bool SafeValue(std::u16string_view value, ValuePlace place)
{
    if (value.find(u'\0') != std::u16string_view::npos)
        return false;
    if (place == ValuePlace::Argument)
        return true;
    if (value == u"." || value == u"..")
        return false;
    return value.find_first_of(place == ValuePlace::ProgramPath ? u"/\\" : u"/") == std::u16string_view::npos;
}

} // namespace

std::vector<std::u16string> PrepareCommand(std::u16string_view commandLine, const CommandPlaceholders& values,
                                           std::u16string* refusal)
{
    CommandPlaceholders prepared = values;
    prepared.version = ReplaceAll(values.version, u" ", u"_");
    std::vector<std::u16string> argv = SplitCommandLine(commandLine);
    const std::pair<std::u16string_view, const std::u16string*> placeholders[] = {
        {u"[TERMINAL]", &prepared.terminal},
        {u"[PRODUCT]", &prepared.product},
        {u"[VERSION]", &prepared.version},
        {u"[USER]", &prepared.user},
    };
    for (size_t i = 0; i < argv.size(); ++i)
        for (const auto& [name, value] : placeholders) {
            const ValuePlace place = i == 0 ? ValuePlace::ProgramPath
                                     : argv[i].find(u'/') != std::u16string::npos ? ValuePlace::PathArgument
                                                                                  : ValuePlace::Argument;
            if (argv[i].find(name) != std::u16string::npos && !SafeValue(*value, place)) {
                if (refusal)
                    *refusal = u"The value of " + std::u16string(name) + u" (" + LogExcerpt(*value) +
                               (i == 0 ? u") cannot be part of the program's path!" : u") cannot be part of an argument!");
                return {};
            }
        }
    return SubstitutePlaceholders(argv, prepared);
}

} // namespace tess
