#include "interface/core/ConfigurationLists.h"

#include "common/PermissionTypes.h"
#include "common/TextHelpers.h"

#include <array>
#include <limits>

namespace tess
{

std::vector<std::u16string> SplitListText(std::u16string_view text)
{
    std::vector<std::u16string> fields;
    if (text.empty())
        return fields;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(kListSeparator, start);
        fields.emplace_back(text.substr(start, at == std::u16string_view::npos ? std::u16string_view::npos : at - start));
        if (at == std::u16string_view::npos)
            return fields;
        start = at + 1;
    }
}

std::u16string JoinListText(const std::vector<std::u16string>& fields)
{
    std::u16string text;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            text += kListSeparator;
        text += fields[i];
    }
    return text;
}

bool ApplicationEntry::IsParallel() const { return StringToInt(Parallel) != 0; }
bool ApplicationEntry::IsIgnoreExitCode() const { return StringToInt(IgnoreExitCode) != 0; }

std::vector<ApplicationEntry> LoadApplicationList(const ApplicationListTexts& texts)
{
    const auto commands = SplitListText(texts.Application);
    const auto timeouts = SplitListText(texts.Timeout);
    const auto parallel = SplitListText(texts.Parallel);
    const auto ignore = SplitListText(texts.IgnoreExitCode);
    auto field = [](const std::vector<std::u16string>& list, size_t i) {
        return i < list.size() ? list[i] : std::u16string();
    };
    std::vector<ApplicationEntry> entries;
    // The first empty command line ends the list.
    for (size_t i = 0; i < commands.size() && !commands[i].empty(); ++i)
        entries.push_back({commands[i], field(timeouts, i), field(parallel, i), field(ignore, i)});
    return entries;
}

ApplicationListTexts CollectApplicationList(const std::vector<ApplicationEntry>& entries)
{
    std::vector<std::u16string> commands, timeouts, parallel, ignore;
    for (const auto& entry : entries) {
        commands.push_back(entry.CommandLine);
        timeouts.push_back(entry.Timeout);
        parallel.push_back(entry.Parallel);
        ignore.push_back(entry.IgnoreExitCode);
    }
    return {JoinListText(commands), JoinListText(timeouts), JoinListText(parallel), JoinListText(ignore)};
}

std::u16string NewApplicationCommandLine(int list)
{
    return list == 2 ? u" P2 [TERMINAL] [PRODUCT] [VERSION] [USER]" : u" P1 [TERMINAL] [PRODUCT] [VERSION] [USER]";
}

CommandLineParts SplitCommandLine(std::u16string_view commandLine)
{
    CommandLineParts parts;
    std::u16string_view rest;
    if (!commandLine.empty() && commandLine.front() == u'"') {
        const size_t close = commandLine.find(u'"', 1);
        if (close != std::u16string_view::npos) {
            parts.Application = std::u16string(commandLine.substr(1, close - 1));
            rest = commandLine.substr(close + 1);
        } else {
            parts.Application = std::u16string(commandLine);
        }
    } else {
        const size_t blank = commandLine.find(u' ');
        parts.Application = std::u16string(commandLine.substr(0, blank));
        if (blank != std::u16string_view::npos)
            rest = commandLine.substr(blank);
    }
    static const std::array<std::u16string_view, 6> markers = {u" P1 ",        u" P2 ",        u" [TERMINAL] ",
                                                                u" [PRODUCT] ", u" [VERSION] ", u" [USER] "};
    size_t split = std::u16string_view::npos;
    for (auto marker : markers) {
        split = rest.find(marker);
        if (split != std::u16string_view::npos)
            break;
    }
    parts.Parameters = Trim(rest.substr(0, split));
    parts.DefaultParameters = split == std::u16string_view::npos ? std::u16string() : Trim(rest.substr(split));
    return parts;
}

std::u16string JoinCommandLine(const CommandLineParts& parts)
{
    const std::u16string application = Trim(parts.Application);
    std::u16string line = application.find(u' ') != std::u16string::npos ? u"\"" + application + u"\"" : application;
    const std::u16string parameters = Trim(parts.Parameters);
    const std::u16string defaults = Trim(parts.DefaultParameters);
    if (!parameters.empty())
        line += u" " + parameters;
    if (!defaults.empty())
        line += u" " + defaults;
    return line;
}

std::optional<int32_t> ParseBoxNumber(std::u16string_view text)
{
    if (text.empty() || text.find_first_not_of(u"0123456789") != std::u16string_view::npos)
        return std::nullopt;
    int64_t value = 0;
    for (char16_t c : text) {
        value = value * 10 + (c - u'0');
        if (value > std::numeric_limits<int32_t>::max())
            return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

int32_t PermissionRow::Type() const { return PermissionTypeFromText(TypeText); }

std::u16string PermissionRow::DisplayName() const
{
    const int32_t type = Type();
    if (type >= 0)
        return std::u16string(PermissionTypeNames[static_cast<size_t>(type)]);
    return u"Not a permission type: [" + TypeText + u"]";
}

std::vector<PermissionRow> LoadPermissionList(std::u16string_view types, std::u16string_view details)
{
    const auto typeFields = SplitListText(types);
    const auto detailFields = SplitListText(details);
    std::vector<PermissionRow> rows;
    // The first empty type ends the list.
    for (size_t i = 0; i < typeFields.size() && !typeFields[i].empty(); ++i)
        rows.push_back({typeFields[i], i < detailFields.size() ? detailFields[i] : std::u16string()});
    return rows;
}

std::pair<std::u16string, std::u16string> CollectPermissionList(const std::vector<PermissionRow>& rows)
{
    std::vector<std::u16string> types, details;
    for (const auto& row : rows) {
        types.push_back(row.TypeText);
        details.push_back(row.Detail);
    }
    return {JoinListText(types), JoinListText(details)};
}

} // namespace tess
