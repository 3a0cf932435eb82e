#include "common/CommandLine.h"
#include "common/TextHelpers.h"
#include "engine/services/RunApplication.h"

namespace tess
{

namespace
{

// A value that lands in the program's own path must stay one file name: it may not climb out
// of the folder the operator wrote or name another one.
bool SafeFileName(std::u16string_view value)
{
    if (value == u"." || value == u"..")
        return false;
    return value.find_first_of(u"/\\") == std::u16string_view::npos;
}

} // namespace

std::vector<std::u16string> PrepareCommand(std::u16string_view commandLine, const CommandPlaceholders& values,
                                           std::u16string* refusal)
{
    CommandPlaceholders prepared = values;
    prepared.version = ReplaceAll(values.version, u" ", u"_");
    std::vector<std::u16string> argv = SplitCommandLine(commandLine);
    if (!argv.empty()) {
        const std::pair<std::u16string_view, const std::u16string*> placeholders[] = {
            {u"[TERMINAL]", &prepared.terminal},
            {u"[PRODUCT]", &prepared.product},
            {u"[VERSION]", &prepared.version},
            {u"[USER]", &prepared.user},
        };
        for (const auto& [name, value] : placeholders) {
            if (argv[0].find(name) != std::u16string::npos && !SafeFileName(*value)) {
                if (refusal)
                    *refusal = u"The value of " + std::u16string(name) + u" (" + *value +
                               u") cannot be part of the program's path!";
                return {};
            }
        }
    }
    return SubstitutePlaceholders(argv, prepared);
}

} // namespace tess
