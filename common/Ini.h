// CIni: reader and writer of the system's INI files (Configurations.ini, Connections.ini,
// Products.ini, UserProducts.ini).
//
//     CIni ini;
//     ini.SetFileName(u"/srv/tessaline/Configurations.ini");      // a POSIX path
//     std::u16string mode = ini.GetString(u"General", u"Mode", u"0");
//     int32_t port = ini.GetInt(u"General", u"Port", 5000);
//     if (!ini.WriteString(u"General", u"Mode", u"1")) { log(ini.GetLastError()); }
//
// File format:
// - Encoding: UTF-16LE with the mark FF FE; UTF-8 with the mark EF BB BF; otherwise 8-bit
//   Windows-1252, each byte on its own. A NUL byte or unit adds nothing to a line.
// - Lines end with CR LF, LF or a lone CR.
// - A section header is a line whose first character is "[" and whose last is "]"; the name
//   is the text between "[" and the first "]", not trimmed. Reader and writer use this one rule.
// - An entry is key=value inside a section: the key is the text before the first "=" with
//   trailing white space removed; the value is the text after it with leading white space
//   removed (trailing white space stays). A line with white space before its key never matches.
// - Sections and keys compare without regard to case. Lines before the first section and
//   lines without "=" are ignored; there is no comment syntax.
//
// Reading: every lookup reads the file again (no cache), so a value saved by another program
// is seen at once (unless ReadFromOpenFile gave the bytes). A missing file, section or key gives the caller's default.
// The file is reached as the writer reaches it (FilePlace: never through a link planted in a
// folder others may write) and only a regular file is read, without waiting on a FIFO.
//
// Writing: the whole file is written to a temporary file in the INI's own folder, synced and
// renamed over the INI (keeping its mode), so a reader sees the old or the new file, never a
// half-written one. A link is written through only where FilePlace (common/FileHelpers.h)
// follows it, and only the file that was read is replaced. Every untouched line keeps its bytes
// and its line break; the file keeps its encoding; new lines end with CR LF. Sections, keys and
// values holding CR, LF or NUL are refused, as are keys holding "=", sections holding "]" and,
// in an 8-bit file, characters that Windows-1252 cannot hold (each of these would store
// something other than was asked).
//
// Size: a file above kMaxIniFileSize is not read at all (its defaults apply, a write to it is
// refused): it is judged by its declared size before anything is allocated.
//
// One object per use and per thread; several processes may read while one writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess
{

// Far above any INI file of ours; a bigger one (a sparse file declaring gigabytes) would take
// memory in proportion to that size at every lookup.
inline constexpr int64_t kMaxIniFileSize = 4 * 1024 * 1024;

enum class IniEncoding
{
    Ansi,  // 8-bit Windows-1252, no mark
    Utf16, // UTF-16LE with FF FE
    Utf8,  // UTF-8 with EF BB BF
};

// One key to write.
struct IniEntry
{
    std::u16string section;
    std::u16string key;
    std::u16string value;
};

// The line rules above, for readers that walk a file's lines themselves (the list editors):
// one rule for every reader. A header gives its name; an entry its key and value.
bool ParseIniHeader(std::u16string_view line, std::u16string_view& name);
bool ParseIniEntry(std::u16string_view line, std::u16string_view& key, std::u16string_view& value);

class CIni
{
  public:
    CIni();
    virtual ~CIni();

    // The path of the INI file (POSIX, UTF-16; reaches the file system as UTF-8).
    void SetFileName(std::u16string_view path);
    const std::u16string& GetFileName() const { return m_fileName; }
    // Reads the open file `fd` (not taken) once; every later lookup reads these bytes instead of
    // the file, so what was checked of that open file is what is read. False (lookups give the
    // defaults) when it is no regular file or cannot be read.
    bool ReadFromOpenFile(int fd);
    // The bytes ReadFromOpenFile gave (empty without them).
    const std::string& OpenFileBytes() const { return m_openFileBytes; }

    // The value of the first matching entry, or the default.
    std::u16string GetString(std::u16string_view section, std::u16string_view key,
                             std::u16string_view defaultValue);
    // The value as a number (StringToInt: blanks, sign, digits; no digits give 0), or the
    // default when the key is missing.
    int32_t GetInt(std::u16string_view section, std::u16string_view key, int32_t defaultValue);
    // Every entry of the section (all sections of that name, in file order), key as written.
    std::vector<std::pair<std::u16string, std::u16string>> GetSectionEntries(std::u16string_view section);

    // Sets the key. Every entry of that key in the first section of that name is replaced;
    // a missing key is added at the end of that section (before the next header); a missing
    // section is added at the end of the file after an empty line; a missing file is created
    // with the header and the entry. True when the file holds the new value; on false the
    // file is unchanged and GetLastError tells why.
    bool WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    // Several keys in one rewrite: the file ends as the same WriteString calls in this order
    // would leave it, but is replaced once, so a reader sees all of them or none. Every entry is
    // checked before anything is written; on false the file is unchanged.
    bool WriteStrings(std::span<const IniEntry> entries);

    // Encoding of a file this object creates: Ansi for a new object, afterwards the encoding
    // of the file it last read or rewrote.
    IniEncoding GetOutputEncoding() const { return m_outputEncoding; }
    void SetOutputEncoding(IniEncoding encoding) { m_outputEncoding = encoding; }

    // Permission bits of a file this object creates (the umask applies); default 0666.
    // Connections.ini and other files with secrets pass 0600.
    void SetCreateMode(unsigned mode) { m_createMode = mode; }

    // Text of the last failed WriteString (ends with "!"); empty after a success.
    const std::u16string& GetLastError() const { return m_lastError; }

    // Line-by-line reading, used by the lookups. OpenRead loads the file (one consistent
    // snapshot) and detects its encoding; false when it cannot be read.
    bool OpenRead(std::u16string_view path);
    // The next line without its break; empty without an open input or at the end.
    std::u16string ReadLine();
    bool IsEndOfFile() const { return m_endOfFile; }
    // The break of the last line read: CR LF, LF, CR, or empty at the end of the file.
    const std::u16string& GetLineBreak() const { return m_lineBreak; }
    bool CloseRead();
    IniEncoding GetInputEncoding() const { return m_inputEncoding; }

  private:
    // ReadLine that also gives the line's raw bytes, break included.
    std::u16string ReadRawLine(std::string* raw);
    bool OpenReadNative(const std::string& path);
    // Makes data the open input (encoding from its mark).
    void LoadInput(std::string data);
    // The loaded input with one entry set, into output (the WriteString rules).
    bool EditLoaded(const IniEntry& entry, std::string& output);
    bool Fail(std::u16string text);

    IniEncoding m_outputEncoding = IniEncoding::Ansi;
    IniEncoding m_inputEncoding = IniEncoding::Ansi;
    std::u16string m_lineBreak;
    bool m_endOfFile = false;
    bool m_inputOpen = false;
    std::string m_input; // the whole file as read
    size_t m_inputPos = 0;
    std::u16string m_fileName;
    std::u16string m_lastError;
    unsigned m_createMode = 0666;
    bool m_fromOpenFile = false;
    std::string m_openFileBytes;
};

// Why the INI file at `path` cannot be read: empty when it can, and when there is none (a
// dangling link counts as none); else the reason ("Permission denied(13)", "Is a
// directory(21)", "not a regular file", "File too large(27)" above kMaxIniFileSize, "Too many
// levels of symbolic links(40)" for a link that FilePlace does not follow). Never blocks,
// whatever the path names.
std::u16string IniReadProblem(std::u16string_view path);

// Reads the INI file at `path` once into `ini` (ReadFromOpenFile), from the one open file that
// was checked. Empty when it was read, and when there is none (`exists` false); else the reason,
// as IniReadProblem gives it.
std::u16string LoadIniFile(std::u16string_view path, CIni& ini, bool& exists);

} // namespace tess
