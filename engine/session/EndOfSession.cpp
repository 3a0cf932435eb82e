#include "engine/session/EndOfSession.h"

#include "common/TextHelpers.h"
#include "engine/services/RunApplication.h"

namespace tess
{

std::vector<Application2Entry> ParseApplication2List(const Application2List& list)
{
    std::vector<Application2Entry> entries;
    if (list.Commands.empty())
        return entries;
    for (int32_t i = 0;; ++i) {
        Application2Entry entry;
        entry.Command = GetField(list.Commands, i, u'\x08');
        if (entry.Command.empty())
            break;
        entry.TimeoutSeconds = StringToInt(GetField(list.Timeouts, i, u'\x08'));
        entry.Parallel = StringToInt(GetField(list.Parallel, i, u'\x08')) == 1;
        entry.IgnoreExitCode = StringToInt(GetField(list.IgnoreExitCode, i, u'\x08')) == 1;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::u16string ShowCommand(std::u16string_view command, const CommandPlaceholders& values)
{
    CommandPlaceholders shown = values;
    shown.version = ReplaceAll(values.version, u" ", u"_");
    return SubstitutePlaceholders(command, shown);
}

namespace
{

// False when the command stopped the lists.
bool RunOne(const Application2Entry& entry, bool connectionList, const CommandPlaceholders& values,
            const Application2Host& host)
{
    const std::u16string shown = ShowCommand(entry.Command, values);
    if (connectionList)
        host.log(u"1.94", u"Executing connection application 2: " + LogExcerpt(shown), u"");
    else
        host.log(u"1.95", u"Executing product application 2: " + LogExcerpt(shown), u"");
    host.setStatus(u"Executing:", shown);

    std::u16string exitCode;
    std::u16string error;
    std::u16string refusal;
    const std::vector<std::u16string> argv = PrepareCommand(entry.Command, values, &refusal);
    if (!refusal.empty()) {
        host.log(u"1.97", u"Error executing application!", refusal);
        return false;
    }
    const int32_t result = host.run(argv, entry, exitCode, error);
    switch (result) {
    case RunStarted:
        host.log(u"1.99", u"Application exited with code " + exitCode, u"");
        host.setStatus(u"Finished application.", shown);
        return entry.IgnoreExitCode || StringToInt(exitCode) == 0;
    case RunTimedOut:
        host.log(u"1.98", u"Timeout waiting for application to exit!", u"");
        return false;
    case RunLinkLost:
        host.log(u"1.96", u"Communication error or connetion lost!", u"");
        return false;
    default:
        host.log(u"1.97", u"Error executing application!", error);
        return false;
    }
}

} // namespace

int32_t RunApplication2Lists(const Application2List& connection, const Application2List& product,
                             const CommandPlaceholders& values, const Application2Host& host)
{
    for (const Application2Entry& entry : ParseApplication2List(connection))
        if (!RunOne(entry, true, values, host))
            return -1;
    for (const Application2Entry& entry : ParseApplication2List(product))
        if (!RunOne(entry, false, values, host))
            return -1;
    return 0;
}

} // namespace tess
