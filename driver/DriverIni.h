// The data-exchange program's own read-only INI reader and its field tokenizer. Unlike the
// shared CIni it reads one key per call, rescanning the file, and has no comment syntax.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tess::driver
{

class CIni
{
  public:
    CIni() = default;
    virtual ~CIni();
    CIni(const CIni&) = delete;
    CIni& operator=(const CIni&) = delete;

    // The file to read; set by the owner.
    std::u16string Path;
    // Why the last open of a file that is there failed ("Unable to read <path>: File too
    // large(27)!"); empty when it opened or there is none. Its defaults apply meanwhile.
    std::u16string Problem;

    // The key's value in the section, or the default. The search for the key ends at the next
    // section header, so a key missing from its section never comes from the one below.
    std::u16string GetString(std::u16string_view section, std::u16string_view key, std::u16string_view def);

    // True when the file is open and its encoding (UTF-16LE with FF FE, else Windows-1252) known.
    // Only a regular file of at most kMaxIniFileSize bytes, opened without waiting.
    bool OpenRead(std::u16string_view path);
    // The next line without its terminator; empty at the end.
    std::u16string ReadLine();
    bool AtEnd() const { return m_eof; }

  private:
    void CloseFile();
    bool ReadUnit(char16_t& unit);
    void UnreadUnit();

    bool m_utf16 = false;
    std::u16string m_terminator;
    bool m_eof = false;
    std::FILE* m_file = nullptr;
};

// Splits a text at one separator character; successive calls give the fields, then empty texts.
class CMyToken
{
  public:
    CMyToken(std::u16string_view source, char16_t separator);
    virtual ~CMyToken() = default;
    std::u16string GetNextToken();

  private:
    char16_t m_separator;
    std::u16string m_token;
    std::u16string m_rest;
    std::u16string m_source;
};

} // namespace tess::driver
