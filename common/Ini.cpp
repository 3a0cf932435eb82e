#include "common/Ini.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

bool IsWhite(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f';
}

// A header: first character "[", last "]"; the name lies between "[" and the first "]".
bool ParseHeader(std::u16string_view line, std::u16string_view& name)
{
    if (line.size() < 2 || line.front() != u'[' || line.back() != u']')
    {
        return false;
    }
    size_t close = line.find(u']', 1);
    name = line.substr(1, close - 1);
    return true;
}

bool ParseEntry(std::u16string_view line, std::u16string_view& key, std::u16string_view& value)
{
    size_t equal = line.find(u'=');
    if (equal == std::u16string_view::npos)
    {
        return false;
    }
    size_t keyEnd = equal;
    while (keyEnd > 0 && IsWhite(line[keyEnd - 1]))
    {
        --keyEnd;
    }
    size_t valueStart = equal + 1;
    while (valueStart < line.size() && IsWhite(line[valueStart]))
    {
        ++valueStart;
    }
    key = line.substr(0, keyEnd);
    value = line.substr(valueStart);
    return true;
}

} // namespace

bool ParseIniHeader(std::u16string_view line, std::u16string_view& name) { return ParseHeader(line, name); }

bool ParseIniEntry(std::u16string_view line, std::u16string_view& key, std::u16string_view& value)
{
    return ParseEntry(line, key, value);
}

namespace
{

bool HasLineBreakOrNul(std::u16string_view text)
{
    return text.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos;
}

// The bytes of a text in a file's encoding; false when the encoding cannot hold it.
bool Encode(std::u16string_view text, IniEncoding encoding, std::string& out)
{
    switch (encoding)
    {
    case IniEncoding::Utf16:
        for (char16_t unit : text)
        {
            out += static_cast<char>(unit & 0xFF);
            out += static_cast<char>(unit >> 8);
        }
        return true;
    case IniEncoding::Utf8:
    {
        std::string bytes = ToUtf8(text);
        if (FromUtf8(bytes) != text)
        {
            return false;
        }
        out += bytes;
        return true;
    }
    case IniEncoding::Ansi:
    {
        std::string bytes = ToAnsi(text);
        if (FromAnsi(bytes) != text)
        {
            return false;
        }
        out += bytes;
        return true;
    }
    }
    return false;
}

std::string Mark(IniEncoding encoding)
{
    switch (encoding)
    {
    case IniEncoding::Utf16:
        return "\xFF\xFE";
    case IniEncoding::Utf8:
        return "\xEF\xBB\xBF";
    case IniEncoding::Ansi:
        break;
    }
    return {};
}

// The whole of an open INI file; false (errno EINVAL) when it is no regular file.
bool ReadOpenFile(int fd, std::string& data)
{
    data.clear();
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        errno = EINVAL;
        return false;
    }
    if (st.st_size > kMaxIniFileSize)
    {
        errno = EFBIG;
        return false;
    }
    // Straight into the string: a large buffer on the stack would be faulted in afresh by
    // every new session thread that reads an INI file.
    size_t chunk = 4096;
    if (st.st_size > 0)
        chunk = static_cast<size_t>(st.st_size) + 1;
    constexpr size_t kLimit = static_cast<size_t>(kMaxIniFileSize);
    bool ok = true;
    size_t used = 0;
    for (;;)
    {
        if (used > kLimit)
        {
            // It grew while being read.
            errno = EFBIG;
            ok = false;
            break;
        }
        chunk = std::min(chunk, kLimit + 1 - used);
        if (data.size() < used + chunk)
            data.resize(used + chunk);
        ssize_t n = ::read(fd, data.data() + used, chunk);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            ok = false;
            break;
        }
        if (n == 0)
        {
            break;
        }
        used += static_cast<size_t>(n);
    }
    data.resize(used);
    return ok;
}

// The INI file reached as its writers reach it (FilePlace: a link planted in a folder others may
// write is refused, ELOOP) and opened without waiting: a FIFO (or a device) put in place of an INI
// file would hold the open, deaf to a stop, until a writer came. -1 with errno.
int OpenIniFile(const std::string& path)
{
    FilePlace place;
    if (!place.Open(path))
        return -1;
    return place.OpenForReading();
}

bool ReadAll(const std::string& path, std::string& data)
{
    int fd = OpenIniFile(path);
    if (fd < 0)
    {
        return false;
    }
    const bool ok = ReadOpenFile(fd, data);
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return ok;
}

// The open INI file's fault, as IniReadProblem names it; empty when it can be read.
std::u16string OpenFileProblem(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return GetLastErrorText(errno);
    if (S_ISDIR(st.st_mode))
        return GetLastErrorText(EISDIR);
    if (!S_ISREG(st.st_mode))
        return u"not a regular file";
    if (st.st_size > kMaxIniFileSize)
        return GetLastErrorText(EFBIG);
    return {};
}

} // namespace

std::u16string IniReadProblem(std::u16string_view path)
{
    const int fd = OpenIniFile(ToUtf8(path));
    if (fd < 0)
        return errno == ENOENT ? std::u16string() : GetLastErrorText(errno);
    std::u16string problem = OpenFileProblem(fd);
    ::close(fd);
    return problem;
}

std::u16string LoadIniFile(std::u16string_view path, CIni& ini, bool& exists)
{
    const int fd = OpenIniFile(ToUtf8(path));
    exists = fd >= 0 || errno != ENOENT;
    if (fd < 0)
        return exists ? GetLastErrorText(errno) : std::u16string();
    std::u16string problem = OpenFileProblem(fd);
    if (problem.empty() && !ini.ReadFromOpenFile(fd))
        problem = GetLastErrorText(errno);
    ::close(fd);
    return problem;
}

CIni::CIni() = default;

CIni::~CIni() = default;

bool CIni::ReadFromOpenFile(int fd)
{
    m_fromOpenFile = ReadOpenFile(fd, m_openFileBytes);
    if (!m_fromOpenFile)
        m_openFileBytes.clear();
    return m_fromOpenFile;
}

void CIni::SetFileName(std::u16string_view path)
{
    m_fileName = path;
}

bool CIni::OpenRead(std::u16string_view path)
{
    return OpenReadNative(ToUtf8(path));
}

bool CIni::OpenReadNative(const std::string& path)
{
    CloseRead();
    std::string data;
    if (m_fromOpenFile)
    {
        data = m_openFileBytes;
    }
    else if (!ReadAll(path, data))
    {
        return false;
    }
    LoadInput(std::move(data));
    return true;
}

bool CIni::CloseRead()
{
    bool wasOpen = m_inputOpen;
    m_inputOpen = false;
    m_input.clear();
    m_input.shrink_to_fit();
    m_inputPos = 0;
    return wasOpen;
}

std::u16string CIni::ReadLine()
{
    return ReadRawLine(nullptr);
}

std::u16string CIni::ReadRawLine(std::string* raw)
{
    m_lineBreak.clear();
    if (raw != nullptr)
    {
        raw->clear();
    }
    if (!m_inputOpen || m_endOfFile)
    {
        return {};
    }
    const size_t unit = m_inputEncoding == IniEncoding::Utf16 ? 2 : 1;
    const size_t start = m_inputPos;
    size_t contentEnd = start;
    bool sawCr = false;
    for (;;)
    {
        if (m_inputPos + unit > m_input.size())
        {
            // A lone odd byte at the end of a UTF-16 file is no character: it stays unread
            // (and out of the raw line) so that a rewrite keeps it after everything it adds.
            m_endOfFile = true;
            break;
        }
        char16_t c = static_cast<unsigned char>(m_input[m_inputPos]);
        if (unit == 2)
        {
            c = static_cast<char16_t>(c | (static_cast<unsigned char>(m_input[m_inputPos + 1]) << 8));
        }
        if (c == u'\n')
        {
            m_lineBreak += u'\n';
            m_inputPos += unit;
            break;
        }
        if (c == u'\r')
        {
            if (sawCr)
            {
                break; // the next line begins with this CR
            }
            sawCr = true;
            m_lineBreak += u'\r';
            m_inputPos += unit;
            continue;
        }
        if (sawCr)
        {
            break; // a lone CR ended the line
        }
        m_inputPos += unit;
        contentEnd = m_inputPos;
    }
    if (raw != nullptr)
    {
        raw->assign(m_input, start, m_inputPos - start);
    }
    std::string_view bytes(m_input.data() + start, contentEnd - start);
    std::u16string line;
    switch (m_inputEncoding)
    {
    case IniEncoding::Utf16:
        line.reserve(bytes.size() / 2);
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        {
            char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8));
            if (c != 0)
            {
                line += c;
            }
        }
        return line;
    case IniEncoding::Utf8:
        line = FromUtf8(bytes);
        break;
    case IniEncoding::Ansi:
        line = FromAnsi(bytes);
        break;
    }
    std::erase(line, u'\0');
    return line;
}

std::u16string CIni::GetString(std::u16string_view section, std::u16string_view key,
                               std::u16string_view defaultValue)
{
    if (!OpenRead(m_fileName))
    {
        return std::u16string(defaultValue);
    }
    bool inSection = false;
    do
    {
        std::u16string line = ReadLine();
        std::u16string_view name, entryKey, value;
        if (ParseHeader(line, name))
        {
            inSection = EqualsNoCase(name, section);
        }
        else if (inSection && ParseEntry(line, entryKey, value) && EqualsNoCase(entryKey, key))
        {
            std::u16string result(value);
            CloseRead();
            return result;
        }
    } while (!m_endOfFile);
    CloseRead();
    return std::u16string(defaultValue);
}

int32_t CIni::GetInt(std::u16string_view section, std::u16string_view key, int32_t defaultValue)
{
    // A NUL cannot be in a file's key, so it marks "missing" without a second read.
    static const std::u16string missing(1, u'\0');
    std::u16string text = GetString(section, key, missing);
    return text == missing ? defaultValue : StringToInt(text);
}

std::vector<std::pair<std::u16string, std::u16string>> CIni::GetSectionEntries(std::u16string_view section)
{
    std::vector<std::pair<std::u16string, std::u16string>> entries;
    if (!OpenRead(m_fileName))
    {
        return entries;
    }
    bool inSection = false;
    do
    {
        std::u16string line = ReadLine();
        std::u16string_view name, key, value;
        if (ParseHeader(line, name))
        {
            inSection = EqualsNoCase(name, section);
        }
        else if (inSection && ParseEntry(line, key, value))
        {
            entries.emplace_back(key, value);
        }
    } while (!m_endOfFile);
    CloseRead();
    return entries;
}

namespace
{
// Why the file to be rewritten could not be read, for the operator.
std::u16string ReadFailure(int error)
{
    if (error == 0)
        return u"Error reading INI file!";
    return u"Error reading INI file: " + FromUtf8(std::strerror(error)) + u" (" + IntToString(error) + u")!";
}
} // namespace

bool CIni::Fail(std::u16string text)
{
    CloseRead();
    m_lastError = std::move(text);
    return false;
}

bool CIni::WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view value)
{
    const IniEntry entry{std::u16string(section), std::u16string(key), std::u16string(value)};
    return WriteStrings(std::span<const IniEntry>(&entry, 1));
}

bool CIni::WriteStrings(std::span<const IniEntry> entries)
{
    m_lastError.clear();
    for (const IniEntry& e : entries)
    {
        if (HasLineBreakOrNul(e.section) || HasLineBreakOrNul(e.key) || HasLineBreakOrNul(e.value))
        {
            return Fail(u"INI section, key or value holds a line break or NUL!");
        }
        if (e.key.find(u'=') != std::u16string::npos)
        {
            return Fail(u"INI key holds \"=\"!");
        }
        if (e.section.find(u']') != std::u16string::npos)
        {
            return Fail(u"INI section holds \"]\"!");
        }
    }
    if (m_fileName.empty())
    {
        return Fail(u"No INI file name!");
    }
    if (entries.empty())
    {
        return true;
    }

    // Through a link only where its folder's owner alone put it (the installed program folder's
    // links into the data folder); the file replaced is the one read here, never one swapped in.
    FilePlace place;
    if (!place.Open(ToUtf8(m_fileName)))
    {
        return Fail(ReadFailure(errno));
    }
    struct stat st
    {
    };
    const int fd = place.OpenForReading();
    const bool exists = fd >= 0;
    const int statError = errno;
    std::string output;
    size_t first = 0;
    if (!exists)
    {
        if (statError != ENOENT)
        {
            return Fail(ReadFailure(statError));
        }
        const IniEntry& e = entries[0];
        std::u16string text = u"[" + e.section + u"]\r\n" + e.key + u"=" + e.value + u"\r\n";
        output = Mark(m_outputEncoding);
        if (!Encode(text, m_outputEncoding, output))
        {
            return Fail(u"INI text cannot be written in the file's encoding!");
        }
        first = 1;
    }
    else
    {
        errno = 0;
        const bool read = ::fstat(fd, &st) == 0 && ReadOpenFile(fd, output);
        const int readError = errno;
        ::close(fd);
        if (!read)
        {
            return Fail(ReadFailure(readError));
        }
    }
    // Each entry edits the text the previous one left, exactly as one write after another would,
    // and the file is replaced once.
    for (size_t i = first; i < entries.size(); ++i)
    {
        LoadInput(std::move(output));
        if (!exists && i == first)
        {
            // The new file's encoding is ours even when its first bytes look like no mark.
            m_inputEncoding = m_outputEncoding;
        }
        m_outputEncoding = m_inputEncoding;
        if (!EditLoaded(entries[i], output))
        {
            return false;
        }
    }
    if (!exists)
    {
        mode_t mode = static_cast<mode_t>(m_createMode & ~CurrentUmask() & 07777);
        return ReplaceOpenedFile(place, nullptr, output, mode, nullptr, m_lastError, u"INI file");
    }
    return ReplaceOpenedFile(place, &st, output, st.st_mode & 07777, &st, m_lastError, u"INI file");
}

void CIni::LoadInput(std::string data)
{
    CloseRead();
    m_input = std::move(data);
    m_inputPos = 0;
    m_inputEncoding = IniEncoding::Ansi;
    if (m_input.size() >= 2 && m_input.compare(0, 2, "\xFF\xFE") == 0)
    {
        m_inputEncoding = IniEncoding::Utf16;
        m_inputPos = 2;
    }
    else if (m_input.size() >= 3 && m_input.compare(0, 3, "\xEF\xBB\xBF") == 0)
    {
        m_inputEncoding = IniEncoding::Utf8;
        m_inputPos = 3;
    }
    m_inputOpen = true;
    m_endOfFile = false;
    m_lineBreak.clear();
}

bool CIni::EditLoaded(const IniEntry& e, std::string& output)
{
    const std::u16string entry = e.key + u"=" + e.value + u"\r\n";
    std::string encodedEntry;
    if (!Encode(entry, m_outputEncoding, encodedEntry))
    {
        return Fail(u"INI text cannot be written in the file's encoding!");
    }
    output.assign(m_input, 0, m_inputPos); // the mark, if any

    bool inSection = false;
    bool sectionFound = false;
    bool written = false;
    bool needBreak = false; // the output ends with a line that has no break
    std::string raw;
    do
    {
        std::u16string line = ReadRawLine(&raw);
        std::u16string_view name, entryKey, entryValue;
        bool header = ParseHeader(line, name);
        if (!inSection)
        {
            output += raw;
            if (!sectionFound && header && EqualsNoCase(name, e.section))
            {
                inSection = sectionFound = true;
            }
        }
        else if (header)
        {
            if (!written)
            {
                output += encodedEntry;
                written = true;
            }
            output += raw;
            inSection = false;
        }
        else if (ParseEntry(line, entryKey, entryValue) && EqualsNoCase(entryKey, e.key))
        {
            output += encodedEntry;
            written = true;
            needBreak = false;
            continue;
        }
        else
        {
            output += raw;
        }
        if (!raw.empty())
        {
            needBreak = m_lineBreak.empty();
        }
    } while (!m_endOfFile);
    const std::string tail = m_input.substr(m_inputPos); // the odd byte of a UTF-16 file, if any
    CloseRead();

    if (inSection && !written)
    {
        if (needBreak && !Encode(u"\r\n", m_outputEncoding, output))
        {
            return Fail(u"INI text cannot be written in the file's encoding!");
        }
        output += encodedEntry;
    }
    else if (!sectionFound)
    {
        if (!Encode(u"\r\n[" + e.section + u"]\r\n", m_outputEncoding, output))
        {
            return Fail(u"INI text cannot be written in the file's encoding!");
        }
        output += encodedEntry;
    }
    output += tail;
    return true;
}

} // namespace tess
