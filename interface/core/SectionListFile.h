// The list files of the operator's program (Connections.ini, Products.ini): one numbered section
// per item (`Connection_1`, `Connection_2`, ...) in a fixed key order, rewritten whole after every
// change.
//
// Lines are read by CIni's rules (ParseIniHeader, ParseIniEntry), and the sections of one item's
// name read as one section in file order, as CIni finds a key in any of them; the item is written
// back as that one section.
//
// Reading keeps everything the editor does not show: lines of an item's section that are not
// among its keys stay after the keys and move with the item; other sections, and numbered
// sections beyond the end of the list, are kept after the list. A kept numbered section keeps its
// number unless the list grows into it; then it moves up so that it always lies above n + 1 and
// the programs that read the list up to its first gap never start it.
//
// Writing: UTF-16LE with FF FE, CR LF; the first header right after the mark, one empty line
// before every later section; the whole file replaced in one step (ReplaceFileKeepingAccess:
// a new file gets the layout's WidestMode with the program folder's group, a replaced one keeps owner,
// group and mode, never wider than WidestMode).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

class CIni;

// One section as read: its header line as written, its name and its lines (without breaks).
struct IniSectionBlock
{
    std::u16string Header;
    std::u16string Name;
    std::vector<std::u16string> Lines;
};

struct IniFileBlocks
{
    bool Exists = false;
    // Why the file could not be read (ReadEditedIni's text); empty when it was read or is missing.
    std::u16string Problem;
    std::vector<std::u16string> Preamble; // lines before the first header
    std::vector<IniSectionBlock> Sections;
};

// The file in sections, decoded as CIni decodes it (FF FE UTF-16LE, EF BB BF UTF-8, else 8-bit).
IniFileBlocks ReadIniBlocks(std::u16string_view path);

// Reads an INI file an editor rewrites into `ini` (LoadIniFile). Empty when it was read or is
// missing (`exists` false); else why not: LoadIniFile's reasons, or "not a text file" for a NUL
// character, which none of our INI files holds and which a rewrite would drop.
std::u16string ReadEditedIni(std::u16string_view path, CIni& ini, bool& exists);
// The refusal an editor shows for a file it could not read.
std::u16string UnreadableFileMessage(std::u16string_view path, std::u16string_view problem);
// What the program says when a settings file could not be written: its path and why (CIni's
// GetLastError).
std::u16string UnwritableSettingsMessage(std::u16string_view path, std::u16string_view reason);

// The key of an entry line as CIni matches it (text before the first "=", trailing blanks
// removed); nothing for a line without "=".
std::optional<std::u16string> EntryKey(std::u16string_view line);
// The value of the first entry of `key` in the section (leading blanks removed), as CIni reads it.
std::optional<std::u16string> FindEntry(const IniSectionBlock& section, std::u16string_view key);

// One item of the list: its values in key order, and the lines of its section the keys do not
// cover (unknown keys, repeated keys, other lines), kept after the keys.
struct ListedSection
{
    std::vector<std::u16string> Values;
    std::vector<std::u16string> ExtraLines;
};

struct SectionListFile
{
    bool Existed = false;
    // Why the file could not be read; while it is set the file is never written over.
    std::u16string Problem;
    std::vector<std::u16string> Preamble;
    std::vector<ListedSection> Items;
    std::vector<IniSectionBlock> Kept; // in file order
};

struct SectionListLayout
{
    std::u16string Prefix;                 // "Connection_"
    std::vector<std::u16string_view> Keys; // in the order they are written
    std::vector<std::u16string_view> Absent; // value of a missing key
    // True when the section continues the list (e.g. its Description is not empty).
    std::function<bool(const IniSectionBlock&)> Continues;
    // Widest mode of the file: a new file gets it, a replaced one is narrowed to it. Connections.ini
    // holds passwords (0640); Products.ini is 0660, as the engine makes it.
    mode_t WidestMode = 0640;
};

// Splits the file into the list (sections Prefix1, Prefix2, ... up to the first missing one or the
// first that does not continue it) and the kept rest.
SectionListFile ReadSectionList(std::u16string_view path, const SectionListLayout& layout);

// The number a kept section's name gives, when it is exactly Prefix + a number as the readers
// build it (no leading zeros); 0 otherwise.
int KeptSectionNumber(std::u16string_view name, std::u16string_view prefix);

// The names under which the kept sections are written for a list of `itemCount` items.
std::vector<std::u16string> KeptSectionNames(const SectionListFile& file, const SectionListLayout& layout,
                                             size_t itemCount);

// The whole file as text (no mark) and as the bytes that are written.
std::u16string BuildSectionListText(const SectionListFile& file, const SectionListLayout& layout);
std::string EncodeUtf16File(std::u16string_view text);

// Replaces the file with the list (see above). False with a reason in `error`; the old file then
// keeps its bytes. A file that could not be read (Problem) is refused with UnreadableFileMessage.
bool WriteSectionListFile(std::u16string_view path, const SectionListFile& file, const SectionListLayout& layout,
                          std::u16string& error);

// True when the text holds a character the list files cannot store: U+0008 (the list
// separator), CR, LF or NUL.
bool HasUnstorableCharacter(std::u16string_view text);

} // namespace tess
