#include "interface/core/SectionListFile.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"

#include <algorithm>
#include <limits>

namespace tess
{

namespace
{

bool IsHeader(std::u16string_view line, std::u16string& name)
{
    std::u16string_view parsed;
    if (!ParseIniHeader(line, parsed))
        return false;
    name = std::u16string(parsed);
    return true;
}

void DropTrailingEmpty(std::vector<std::u16string>& lines)
{
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
}

const char16_t* const kLineBreak = u"\r\n";

} // namespace

std::u16string ReadEditedIni(std::u16string_view path, CIni& ini, bool& exists)
{
    std::u16string problem = LoadIniFile(path, ini, exists);
    if (!problem.empty() || !exists)
        return problem;
    const std::string& bytes = ini.OpenFileBytes();
    if (bytes.starts_with("\xFF\xFE")) {
        for (size_t at = 2; at + 1 < bytes.size(); at += 2)
            if (bytes[at] == 0 && bytes[at + 1] == 0)
                return u"not a text file";
    } else if (bytes.find('\0') != std::string::npos) {
        return u"not a text file";
    }
    return {};
}

std::u16string UnreadableFileMessage(std::u16string_view path, std::u16string_view problem)
{
    return u"Unable to read " + std::u16string(path) + u": " + std::u16string(problem) + u"!";
}

std::u16string UnwritableSettingsMessage(std::u16string_view path, std::u16string_view reason)
{
    std::u16string text = u"Unable to write settings to ini file:\r\n" + std::u16string(path);
    if (!reason.empty())
        text += u"\r\n" + std::u16string(reason);
    return text;
}

IniFileBlocks ReadIniBlocks(std::u16string_view path)
{
    IniFileBlocks blocks;
    CIni reader;
    bool exists = false;
    blocks.Problem = ReadEditedIni(path, reader, exists);
    if (!blocks.Problem.empty())
        blocks.Exists = true;
    if (!exists || !blocks.Problem.empty() || !reader.OpenRead(path))
        return blocks;
    blocks.Exists = true;
    do {
        std::u16string line = reader.ReadLine();
        if (reader.IsEndOfFile() && line.empty() && reader.GetLineBreak().empty())
            break;
        std::u16string name;
        if (IsHeader(line, name))
            blocks.Sections.push_back({line, name, {}});
        else if (blocks.Sections.empty())
            blocks.Preamble.push_back(std::move(line));
        else
            blocks.Sections.back().Lines.push_back(std::move(line));
    } while (!reader.IsEndOfFile());
    reader.CloseRead();
    return blocks;
}

std::optional<std::u16string> EntryKey(std::u16string_view line)
{
    std::u16string_view key, value;
    if (!ParseIniEntry(line, key, value))
        return std::nullopt;
    return std::u16string(key);
}

namespace
{

std::u16string EntryValue(std::u16string_view line)
{
    std::u16string_view key, value;
    ParseIniEntry(line, key, value);
    return std::u16string(value);
}

} // namespace

std::optional<std::u16string> FindEntry(const IniSectionBlock& section, std::u16string_view key)
{
    for (const auto& line : section.Lines) {
        auto entryKey = EntryKey(line);
        if (entryKey && EqualsNoCase(*entryKey, key))
            return EntryValue(line);
    }
    return std::nullopt;
}

SectionListFile ReadSectionList(std::u16string_view path, const SectionListLayout& layout)
{
    IniFileBlocks blocks = ReadIniBlocks(path);
    SectionListFile file;
    file.Existed = blocks.Exists;
    file.Problem = std::move(blocks.Problem);
    file.Preamble = std::move(blocks.Preamble);
    DropTrailingEmpty(file.Preamble);
    std::vector<bool> used(blocks.Sections.size(), false);
    for (int n = 1;; ++n) {
        const std::u16string name = layout.Prefix + IntToString(n);
        // Every section of the name, in file order, as one: the programs that read the file find
        // a key in any of them (the first entry wins), so the item shows and keeps what they use.
        IniSectionBlock section;
        std::vector<size_t> parts;
        for (size_t at = 0; at < blocks.Sections.size(); ++at) {
            if (!EqualsNoCase(blocks.Sections[at].Name, name))
                continue;
            if (parts.empty()) {
                section.Header = blocks.Sections[at].Header;
                section.Name = blocks.Sections[at].Name;
            }
            parts.push_back(at);
            std::vector<std::u16string> lines = blocks.Sections[at].Lines;
            DropTrailingEmpty(lines);
            section.Lines.insert(section.Lines.end(), lines.begin(), lines.end());
        }
        if (parts.empty() || (layout.Continues && !layout.Continues(section)))
            break;
        for (size_t at : parts)
            used[at] = true;
        ListedSection item;
        std::vector<bool> taken(layout.Keys.size(), false);
        item.Values.resize(layout.Keys.size());
        for (const auto& line : section.Lines) {
            auto key = EntryKey(line);
            bool consumed = false;
            for (size_t k = 0; key && k < layout.Keys.size() && !consumed; ++k)
                if (!taken[k] && EqualsNoCase(*key, layout.Keys[k])) {
                    taken[k] = true;
                    item.Values[k] = EntryValue(line);
                    consumed = true;
                }
            if (!consumed)
                item.ExtraLines.push_back(line);
        }
        for (size_t k = 0; k < layout.Keys.size(); ++k)
            if (!taken[k])
                item.Values[k] = std::u16string(k < layout.Absent.size() ? layout.Absent[k] : std::u16string_view());
        DropTrailingEmpty(item.ExtraLines);
        file.Items.push_back(std::move(item));
    }
    for (size_t i = 0; i < blocks.Sections.size(); ++i)
        if (!used[i]) {
            IniSectionBlock kept = std::move(blocks.Sections[i]);
            DropTrailingEmpty(kept.Lines);
            file.Kept.push_back(std::move(kept));
        }
    return file;
}

int KeptSectionNumber(std::u16string_view name, std::u16string_view prefix)
{
    if (name.size() <= prefix.size() || !StartsWithNoCase(name, prefix))
        return 0;
    std::u16string_view digits = name.substr(prefix.size());
    if (digits.size() > 9 || digits.front() == u'0' ||
        digits.find_first_not_of(u"0123456789") != std::u16string_view::npos)
        return 0;
    return StringToInt(digits);
}

std::vector<std::u16string> KeptSectionNames(const SectionListFile& file, const SectionListLayout& layout,
                                             size_t itemCount)
{
    // Kept numbered sections must stay above n + 1: the readers end the list at its first gap.
    std::vector<std::u16string> names;
    int next = static_cast<int>(itemCount) + 2;
    for (const auto& kept : file.Kept) {
        const int number = KeptSectionNumber(kept.Name, layout.Prefix);
        if (number == 0) {
            names.push_back(kept.Name);
            continue;
        }
        const int given = std::max(number, next);
        next = given + 1;
        names.push_back(layout.Prefix + IntToString(given));
    }
    return names;
}

std::u16string BuildSectionListText(const SectionListFile& file, const SectionListLayout& layout)
{
    std::u16string text;
    bool first = true;
    auto startSection = [&](std::u16string_view header) {
        if (!first)
            text += kLineBreak;
        first = false;
        text += header;
        text += kLineBreak;
    };
    for (const auto& line : file.Preamble) {
        text += line;
        text += kLineBreak;
    }
    for (size_t i = 0; i < file.Items.size(); ++i) {
        startSection(u"[" + layout.Prefix + IntToString(static_cast<int32_t>(i + 1)) + u"]");
        const ListedSection& item = file.Items[i];
        for (size_t k = 0; k < layout.Keys.size(); ++k) {
            text += layout.Keys[k];
            text += u'=';
            if (k < item.Values.size())
                text += item.Values[k];
            text += kLineBreak;
        }
        for (const auto& line : item.ExtraLines) {
            text += line;
            text += kLineBreak;
        }
    }
    const std::vector<std::u16string> names = KeptSectionNames(file, layout, file.Items.size());
    for (size_t i = 0; i < file.Kept.size(); ++i) {
        const IniSectionBlock& kept = file.Kept[i];
        startSection(names[i] == kept.Name ? kept.Header : u"[" + names[i] + u"]");
        for (const auto& line : kept.Lines) {
            text += line;
            text += kLineBreak;
        }
    }
    return text;
}

std::string EncodeUtf16File(std::u16string_view text)
{
    std::string bytes = "\xFF\xFE";
    bytes.reserve(2 + text.size() * 2);
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

bool WriteSectionListFile(std::u16string_view path, const SectionListFile& file, const SectionListLayout& layout,
                          std::u16string& error)
{
    if (!file.Problem.empty()) {
        error = UnreadableFileMessage(path, file.Problem);
        return false;
    }
    return ReplaceFileKeepingAccess(ToUtf8(path), EncodeUtf16File(BuildSectionListText(file, layout)), layout.WidestMode, error,
                                    GetFileNameFromPath(path));
}

bool HasUnstorableCharacter(std::u16string_view text)
{
    return text.find_first_of(std::u16string_view(u"\x08\r\n\0", 4)) != std::u16string_view::npos;
}

} // namespace tess
