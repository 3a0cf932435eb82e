#include "driver/DriverIni.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess::driver
{

CIni::~CIni()
{
    CloseFile();
}

void CIni::CloseFile()
{
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

bool CIni::OpenRead(std::u16string_view path)
{
    CloseFile();
    Problem.clear();
    // Each key rescans the file: one far larger than any INI file would be read whole again
    // and again. A FIFO in its place must not hold the run.
    const int fd = ::open(StringToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
    {
        if (errno != ENOENT)
            Problem = u"Unable to read " + std::u16string(path) + u": " + GetLastErrorText(errno) + u"!";
        return false;
    }
    struct stat st{};
    std::u16string problem;
    if (::fstat(fd, &st) != 0)
        problem = GetLastErrorText(errno);
    else if (S_ISDIR(st.st_mode))
        problem = GetLastErrorText(EISDIR);
    else if (!S_ISREG(st.st_mode))
        problem = u"not a regular file";
    else if (st.st_size > kMaxIniFileSize)
        problem = GetLastErrorText(EFBIG);
    if (problem.empty() && (m_file = ::fdopen(fd, "rb")) == nullptr)
        problem = GetLastErrorText();
    if (!m_file)
    {
        ::close(fd);
        Problem = u"Unable to read " + std::u16string(path) + u": " + problem + u"!";
        return false;
    }
    unsigned char mark[2];
    if (std::fread(mark, 1, 2, m_file) == 2 && mark[0] == 0xFF && mark[1] == 0xFE)
        m_utf16 = true;
    else
    {
        m_utf16 = false;
        std::fseek(m_file, 0, SEEK_SET);
    }
    m_eof = false;
    return true;
}

bool CIni::ReadUnit(char16_t& unit)
{
    if (m_utf16)
    {
        unsigned char b[2];
        if (std::fread(b, 1, 2, m_file) != 2)
            return false;
        unit = static_cast<char16_t>(b[0] | (b[1] << 8));
        return true;
    }
    int c = std::fgetc(m_file);
    if (c == EOF)
        return false;
    unit = static_cast<char16_t>(c);
    return true;
}

void CIni::UnreadUnit()
{
    std::fseek(m_file, m_utf16 ? -2 : -1, SEEK_CUR);
}

std::u16string CIni::ReadLine()
{
    std::u16string line;
    if (!m_file || m_eof)
        return line;
    m_terminator.clear();
    std::string ansi;
    auto flush = [&] {
        if (!ansi.empty())
            line += FromAnsi(ansi);
        ansi.clear();
    };
    for (;;)
    {
        char16_t unit = 0;
        if (!ReadUnit(unit))
        {
            m_eof = true;
            break;
        }
        if (unit == u'\n')
        {
            m_terminator += unit;
            break;
        }
        if (!m_terminator.empty())
        {
            // Anything after a carriage return (another one included) starts the next line.
            UnreadUnit();
            break;
        }
        if (unit == u'\r')
        {
            m_terminator += unit;
            continue;
        }
        if (unit == 0)
            continue;
        if (m_utf16)
            line += unit;
        else
            ansi += static_cast<char>(unit);
    }
    flush();
    return line;
}

std::u16string CIni::GetString(std::u16string_view section, std::u16string_view key, std::u16string_view def)
{
    if (!OpenRead(Path))
        return std::u16string(def);
    bool inSection = false;
    bool found = false;
    std::u16string value;
    while (!m_eof)
    {
        std::u16string line = ReadLine();
        bool header = !line.empty() && line[0] == u'[' && line.find(u']') != std::u16string::npos;
        if (!inSection)
        {
            if (header && EqualsNoCase(std::u16string_view(line).substr(1, line.find(u']') - 1), section))
                inSection = true;
            continue;
        }
        if (header)
            break; // the section ends here
        size_t eq = line.find(u'=');
        if (line.empty() || eq == std::u16string::npos)
            continue;
        std::u16string name = line.substr(0, eq);
        while (!name.empty() && (name.back() == u' ' || name.back() == u'\t'))
            name.pop_back();
        if (!EqualsNoCase(name, key))
            continue;
        size_t start = eq + 1;
        while (start < line.size() && (line[start] == u' ' || line[start] == u'\t'))
            ++start;
        value = line.substr(start);
        found = true;
        break;
    }
    CloseFile();
    return found ? value : std::u16string(def);
}

CMyToken::CMyToken(std::u16string_view source, char16_t separator) : m_separator(separator), m_source(source)
{
    if (m_source.empty())
        return;
    size_t at = m_source.find(separator);
    if (at == std::u16string::npos)
        m_token = m_source;
    else
    {
        m_token = m_source.substr(0, at);
        m_rest = m_source.substr(at + 1);
    }
}

std::u16string CMyToken::GetNextToken()
{
    std::u16string result = m_token;
    if (!m_rest.empty())
    {
        size_t at = m_rest.find(m_separator);
        if (at == std::u16string::npos)
        {
            m_token = m_rest;
            m_rest.clear();
        }
        else
        {
            m_token = m_rest.substr(0, at);
            m_rest = m_rest.substr(at + 1);
        }
    }
    else
        m_token.clear();
    return result;
}

} // namespace tess::driver
