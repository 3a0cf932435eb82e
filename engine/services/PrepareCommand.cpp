#include "common/CommandLine.h"
#include "common/TextHelpers.h"
#include "engine/host/CommandLinePaths.h"
#include "engine/services/RunApplication.h"

#include <algorithm>

namespace tess
{

namespace
{

// The values come from the terminal: what one becomes in the command must not depend on it.
// Why `value`, put into argument `index` after `filledBefore` (what comes before it there, values
// in) where the argument is `use` to its program, would change what the command does; empty
// when it cannot.
std::u16string WhyNot(std::u16string_view value, size_t index, std::u16string_view filledBefore,
                      ArgumentUse use)
{
    if (value.find(u'\0') != std::u16string_view::npos)
        return u"it would cut the argument short";
    // The program's own path: one file name in the folder the operator wrote (a ":" would name a
    // drive).
    if (index == 0)
        return value == u"." || value == u".." || value.find_first_of(u"/\\:") != std::u16string_view::npos
                   ? u"it is no single file name"
                   : u"";
    // A value names no path, neither as a whole argument ("/etc/x", "..") nor inside one
    // ("/srv/out/[USER].txt", "--out=[USER]"), and makes no option of an argument.
    if (value.find(u'/') != std::u16string_view::npos || value == u"." || value == u"..")
        return u"it would name another path";
    if (filledBefore.empty() && value.starts_with(u'-'))
        return u"the program would read it as an option";
    if (use == ArgumentUse::ShellText && !IsPlainShellWord(value))
        return u"the shell would read it as more than a plain word (it may hold only letters, digits, "
               u"\".\", \"_\", \"@\" and \"-\", not first)";
    // An interpreter's code is given numbers only: any name there is code.
    if (use == ArgumentUse::InlineCode &&
        !std::all_of(value.begin(), value.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
        return u"it would be code the program runs (only digits go there)";
    return {};
}

} // namespace

std::vector<std::u16string> PrepareCommand(std::u16string_view commandLine, const CommandPlaceholders& values,
                                           std::u16string* refusal)
{
    CommandPlaceholders prepared = values;
    prepared.version = ReplaceAll(values.version, u" ", u"_");
    const std::vector<std::u16string> argv = SplitCommandLine(commandLine);
    const std::vector<std::u16string> filled = SubstitutePlaceholders(argv, prepared);
    // What an argument is to its program, as the line reads before the values are in and after:
    // a value must not make a program of its own that takes what follows as code.
    std::vector<ArgumentUse> uses = ArgumentUses(argv);
    const std::vector<ArgumentUse> filledUses = ArgumentUses(filled);
    for (size_t i = 0; i < uses.size() && i < filledUses.size(); ++i)
        uses[i] = std::max(uses[i], filledUses[i]);
    const std::pair<std::u16string_view, const std::u16string*> placeholders[] = {
        {u"[TERMINAL]", &prepared.terminal},
        {u"[PRODUCT]", &prepared.product},
        {u"[VERSION]", &prepared.version},
        {u"[USER]", &prepared.user},
    };
    for (size_t i = 0; i < argv.size(); ++i)
        for (const auto& [name, value] : placeholders)
            for (size_t at = argv[i].find(name); at != std::u16string::npos; at = argv[i].find(name, at + 1))
            {
                const std::u16string filledBefore =
                    SubstitutePlaceholders(std::u16string_view(argv[i]).substr(0, at), prepared);
                const std::u16string why = WhyNot(*value, i, filledBefore, uses[i]);
                if (why.empty())
                    continue;
                if (refusal)
                    *refusal = u"The value of " + std::u16string(name) + u" (" + LogExcerpt(*value) +
                               u") cannot be " +
                               (i == 0 ? std::u16string(u"part of the program's path")
                                       : u"put into argument " + IntToString(static_cast<int32_t>(i))) +
                               u": " + why + u"!";
                return {};
            }
    return filled;
}

} // namespace tess
