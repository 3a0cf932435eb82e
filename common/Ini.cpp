#include "common/Ini.h"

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

mode_t CurrentUmask()
{
    // umask() itself would change the mask for a moment under other threads.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("Umask:", 0) == 0)
        {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
        }
    }
    return 022;
}

bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size())
    {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(const std::string& path, std::string& data)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    data.clear();
    // Straight into the string: a large buffer on the stack would be faulted in afresh by
    // every new session thread that reads an INI file.
    struct stat st{};
    size_t chunk = 4096;
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        chunk = static_cast<size_t>(st.st_size) + 1;
    bool ok = true;
    size_t used = 0;
    for (;;)
    {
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
    ::close(fd);
    return ok;
}

bool AllDigitsText(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Temporary files are named "." + name + "." + pid + "." + counter + "." + ticks + ".tmp". A
// writer killed between creating and renaming one leaves it behind; the next write removes
// those whose process no longer exists.
void RemoveStaleTemporaries(const std::string& folder, const std::string& name)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
    {
        return;
    }
    const std::string prefix = "." + name + ".";
    const std::string suffix = ".tmp";
    while (dirent* entry = ::readdir(dir))
    {
        std::string_view file(entry->d_name);
        if (file.size() <= prefix.size() + suffix.size() || file.substr(0, prefix.size()) != prefix ||
            file.substr(file.size() - suffix.size()) != suffix)
        {
            continue;
        }
        std::string_view middle = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
        size_t first = middle.find('.');
        size_t second = first == std::string_view::npos ? first : middle.find('.', first + 1);
        if (second == std::string_view::npos || !AllDigitsText(middle.substr(0, first)) ||
            !AllDigitsText(middle.substr(first + 1, second - first - 1)) || !AllDigitsText(middle.substr(second + 1)) ||
            first > 9)
        {
            continue;
        }
        pid_t pid = static_cast<pid_t>(std::strtol(std::string(middle.substr(0, first)).c_str(), nullptr, 10));
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)
        {
            continue; // a live writer (or one we may not signal) may still rename it
        }
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// "text" + the system's reason + "!", e.g. "Error writing temporary INI file: No space left on device (28)!"
std::u16string WithReason(std::u16string_view text, int error)
{
    return std::u16string(text) + u": " + FromUtf8(std::strerror(error)) + u" (" + IntToString(error) + u")!";
}

// Writes `data` to a new temporary file next to `target`, syncs it, gives it `mode` and
// renames it over `target`. The target is never seen half-written.
bool ReplaceFile(const std::string& target, const std::string& data, mode_t mode, const struct stat* owner,
                 std::u16string& error)
{
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    static std::atomic<unsigned> counter{0};

    RemoveStaleTemporaries(folder, name);

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        temp = folder + "/." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) +
               "." + std::to_string(ticks % 1000000) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
        {
            break;
        }
    }
    if (fd < 0)
    {
        error = WithReason(u"Error creating temporary INI file", errno);
        return false;
    }
    bool ok = WriteAll(fd, data);
    if (ok && owner != nullptr)
    {
        // Keeps the owner when we may (root); otherwise the file stays ours.
        if (::fchown(fd, owner->st_uid, owner->st_gid) != 0)
        {
            (void)0;
        }
    }
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int reason = ok ? 0 : errno;
    if (::close(fd) != 0 && ok)
    {
        ok = false;
        reason = errno;
    }
    if (!ok)
    {
        ::unlink(temp.c_str());
        error = WithReason(u"Error writing temporary INI file", reason);
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0)
    {
        reason = errno;
        ::unlink(temp.c_str());
        error = WithReason(u"Error replacing INI file", reason);
        return false;
    }
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
    {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

CIni::CIni() = default;

CIni::~CIni() = default;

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
    if (!ReadAll(path, m_input))
    {
        m_input.clear();
        return false;
    }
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

bool CIni::Fail(std::u16string text)
{
    CloseRead();
    m_lastError = std::move(text);
    return false;
}

bool CIni::WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view value)
{
    m_lastError.clear();
    if (HasLineBreakOrNul(section) || HasLineBreakOrNul(key) || HasLineBreakOrNul(value))
    {
        return Fail(u"INI section, key or value holds a line break or NUL!");
    }
    if (key.find(u'=') != std::u16string_view::npos)
    {
        return Fail(u"INI key holds \"=\"!");
    }
    if (section.find(u']') != std::u16string_view::npos)
    {
        return Fail(u"INI section holds \"]\"!");
    }
    if (m_fileName.empty())
    {
        return Fail(u"No INI file name!");
    }

    // Write through a link to the file it names, as a copy over it would.
    std::string target = ToUtf8(m_fileName);
    struct stat st
    {
    };
    bool exists = ::lstat(target.c_str(), &st) == 0;
    int statError = errno;
    if (exists && S_ISLNK(st.st_mode))
    {
        char resolved[PATH_MAX];
        if (::realpath(target.c_str(), resolved) != nullptr)
        {
            target = resolved;
        }
        exists = ::stat(target.c_str(), &st) == 0;
        statError = errno;
    }

    const std::u16string entry = std::u16string(key) + u"=" + std::u16string(value) + u"\r\n";
    std::string output;
    if (!exists)
    {
        if (statError != ENOENT)
        {
            return Fail(u"Error reading INI file!");
        }
        std::u16string text = u"[" + std::u16string(section) + u"]\r\n" + entry;
        output = Mark(m_outputEncoding);
        if (!Encode(text, m_outputEncoding, output))
        {
            return Fail(u"INI text cannot be written in the file's encoding!");
        }
        mode_t mode = static_cast<mode_t>(m_createMode & ~CurrentUmask() & 07777);
        return ReplaceFile(target, output, mode, nullptr, m_lastError);
    }
    if (!S_ISREG(st.st_mode) || !OpenReadNative(target))
    {
        return Fail(u"Error reading INI file!");
    }
    m_outputEncoding = m_inputEncoding;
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
            if (!sectionFound && header && EqualsNoCase(name, section))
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
        else if (ParseEntry(line, entryKey, entryValue) && EqualsNoCase(entryKey, key))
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
        if (!Encode(u"\r\n[" + std::u16string(section) + u"]\r\n", m_outputEncoding, output))
        {
            return Fail(u"INI text cannot be written in the file's encoding!");
        }
        output += encodedEntry;
    }
    output += tail;
    return ReplaceFile(target, output, st.st_mode & 07777, &st, m_lastError);
}

} // namespace tess
