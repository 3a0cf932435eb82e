// The lists inside one connection or product: the two application lists (command line, time-out,
// Parallel, Ignore Exit Code) and the permission list (type, detail), each stored as texts whose
// fields are joined by U+0008. Shared by the connections and the products editors.
//
// Loading never drops or rewrites what it cannot show: every field becomes a row (an empty field
// an empty row, a permission type that is no type a row that says so), each row keeps its stored
// texts, and a row that was not edited is collected with exactly those texts. A list that was not
// changed at all is collected as the texts it was loaded from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

inline constexpr char16_t kListSeparator = u'\x08';

// The fields of a list text: none for an empty text, else one more than the separators.
std::vector<std::u16string> SplitListText(std::u16string_view text);
std::u16string JoinListText(const std::vector<std::u16string>& fields);

// ---- Application lists ----

struct ApplicationEntry
{
    std::u16string CommandLine;
    std::u16string Timeout;        // as stored (decimal seconds)
    std::u16string Parallel;       // as stored; "1"/"0" once edited
    std::u16string IgnoreExitCode; // as stored; "1"/"0" once edited

    bool IsParallel() const;       // the stored flag's integer value is not 0
    bool IsIgnoreExitCode() const;
};

struct ApplicationListTexts
{
    std::u16string Application;
    std::u16string Timeout;
    std::u16string Parallel;
    std::u16string IgnoreExitCode;
};

// One row per field of the command-line text up to its first empty field; a missing companion
// field is empty.
std::vector<ApplicationEntry> LoadApplicationList(const ApplicationListTexts& texts);
ApplicationListTexts CollectApplicationList(const std::vector<ApplicationEntry>& entries);

// The default parameters a new entry of list 1 or 2 starts with (the command line of New).
std::u16string NewApplicationCommandLine(int list);

struct CommandLineParts
{
    std::u16string Application;
    std::u16string Parameters;
    std::u16string DefaultParameters;
};

// Program, the operator's parameters and the default parameter words (from the first of
// " P1 ", " P2 ", " [TERMINAL] ", " [PRODUCT] ", " [VERSION] ", " [USER] " found, in that order).
CommandLineParts SplitCommandLine(std::u16string_view commandLine);
// The program (quoted when it holds a blank), then the parameters and the defaults, trimmed.
std::u16string JoinCommandLine(const CommandLineParts& parts);

// The stored form of a time-out box: decimal digits only, no more than 32 bits.
std::optional<int32_t> ParseBoxNumber(std::u16string_view text);

// ---- Permission lists ----

struct PermissionRow
{
    std::u16string TypeText; // as stored; the decimal type once edited
    std::u16string Detail;

    // The type the engine reads from TypeText, -1 when it reads none.
    int32_t Type() const;
    // The permission's name, or a text that shows the stored type as it stands.
    std::u16string DisplayName() const;
};

// One row per field of the type text up to its first empty field.
std::vector<PermissionRow> LoadPermissionList(std::u16string_view types, std::u16string_view details);
// Both texts: {Permissions, Permissions_Details}.
std::pair<std::u16string, std::u16string> CollectPermissionList(const std::vector<PermissionRow>& rows);

} // namespace tess
