#include "driver/ExchangeDriver.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "common/oledb/OleDbConnectionString.h"
#include "driver/DriverIni.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess::driver
{
namespace
{

std::string Native(std::u16string_view path)
{
    return StringToUtf8(path);
}

// A positive decimal number of bytes; anything else gives the default.
int64_t ParseByteCount(std::u16string_view text, int64_t fallback)
{
    const std::string digits = StringToUtf8(Trim(text));
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value <= 0 ||
        value > (int64_t{1} << 56))
        return fallback;
    return value;
}

void AppendUtf16(std::string& out, std::u16string_view text)
{
    for (char16_t c : text)
    {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
}

} // namespace

CExchangeDriver::CExchangeDriver() : CExchangeDriver(GetProgramFolder())
{
}

CExchangeDriver::CExchangeDriver(std::u16string_view programFolder) : ProgramFolder(programFolder)
{
    Utf8Buffer.resize(static_cast<size_t>(Utf8BufferSize));
    LoadProductPath();
    if (!ProgramFolder.empty())
        ::mkdir(Native(LogFolder()).c_str(), 0775);
}

void CExchangeDriver::LoadProductPath()
{
    BaseFolder.clear();
    BaseFolderProblem.clear();
    IniProblems.clear();
    DriverKey = std::u16string(kDefaultDriverKey);
    if (ProgramFolder.empty())
    {
        BaseFolderProblem = u"The program's folder cannot be read!";
        return;
    }
    const std::u16string above = FolderAbove(ProgramFolder);
    const std::u16string configurations = (above == u"/" ? u"" : above) + u"/Configurations.ini";
    m_mapper.LoadDrives(configurations);
    tess::CIni settings;
    settings.SetFileName(configurations);
    DriverKey = LoadSecuritySettings([&settings](std::u16string_view s, std::u16string_view k, std::u16string_view d) {
                    return settings.GetString(s, k, d);
                }).Settings.DriverKey;
    {
        CIni own;
        own.Path = configurations;
        AllowedSqlExpressions = SplitListSetting(own.GetString(u"Ferrowell", u"AllowedSqlExpressions", u""));
        AllowedDataSources = SplitListSetting(own.GetString(u"Ferrowell", u"AllowedDataSources", u"*"));
        AllowedUsers = SplitListSetting(own.GetString(u"Ferrowell", u"AllowedUsers", u"*"));
        MaxRecordBytes = ParseByteCount(own.GetString(u"Ferrowell", u"MaxRecordBytes", u""), kDefaultMaxRecordBytes);
        if (!own.Problem.empty())
            IniProblems.push_back(own.Problem);
        // Only values with "(" and ")" are ever taken as expressions; quotes and comments never.
        std::erase_if(AllowedSqlExpressions, [](const std::u16string& e) {
            return e.find_first_of(u"'\"") != std::u16string::npos || e.find(u"--") != std::u16string::npos ||
                   e.find(u"/*") != std::u16string::npos || e.find(u'(') == std::u16string::npos ||
                   e.find(u')') == std::u16string::npos;
        });
    }

    CIni products;
    products.Path = (above == u"/" ? u"" : above) + u"/Products.ini";
    std::u16string path;
    for (int32_t n = 1;; ++n)
    {
        const std::u16string section = u"Product_" + IntToString(n);
        std::u16string code = products.GetString(section, u"Code", u"");
        if (code.empty())
            break;
        if (code == ProductCode)
        {
            path = products.GetString(section, u"Path", u"");
            break;
        }
        if (code == FallbackProductCode)
            path = products.GetString(section, u"Path", u"");
    }
    if (!products.Problem.empty())
        IniProblems.push_back(products.Problem);
    if (!path.empty() && path.back() == u'\\')
        path.pop_back();
    if (path.empty())
    {
        BaseFolderProblem = u"No product path for " + ProductCode + u" or " + FallbackProductCode + u" in \"" +
                            products.Path + u"\" !";
        return;
    }
    // Never the file-system root or the working folder: the path must map to a real folder.
    PathResult mapped = m_mapper.MapPath(path, u"/");
    if (!mapped.ok || mapped.path == u"/")
    {
        BaseFolderProblem = u"The product path \"" + path + u"\" does not name a local folder!";
        return;
    }
    BaseFolder = mapped.path;
}

std::vector<std::u16string> SplitListSetting(std::u16string_view text)
{
    std::vector<std::u16string> out;
    size_t pos = 0;
    while (pos <= text.size())
    {
        size_t end = text.find(u';', pos);
        if (end == std::u16string_view::npos)
            end = text.size();
        std::u16string entry = Trim(text.substr(pos, end - pos));
        if (!entry.empty())
            out.push_back(std::move(entry));
        pos = end + 1;
    }
    return out;
}

namespace
{

bool Listed(const std::vector<std::u16string>& list, std::u16string_view value, bool caseMatters)
{
    for (const std::u16string& entry : list)
        if (entry == u"*" || (caseMatters ? entry == value : EqualsNoCase(entry, value)))
            return true;
    return false;
}

bool AllowsAll(const std::vector<std::u16string>& list)
{
    return std::find(list.begin(), list.end(), u"*") != list.end();
}

} // namespace

bool CExchangeDriver::ConnectionAllowed(int32_t databaseType, int32_t providerType, std::u16string_view dataSource,
                                        std::u16string_view user) const
{
    // An OLE DB connection string names its server inside itself: only an operator who allows
    // every data source and user lets a terminal use one.
    if (databaseType == 2 && providerType != 1)
        return AllowsAll(AllowedDataSources) && AllowsAll(AllowedUsers);
    return Listed(AllowedDataSources, dataSource, false) && Listed(AllowedUsers, user, true);
}

bool CExchangeDriver::ExpressionAllowed(std::u16string_view value) const
{
    const std::u16string trimmed = Trim(value);
    for (const std::u16string& entry : AllowedSqlExpressions)
        if (EqualsNoCase(entry, trimmed))
            return true;
    return false;
}

void GetDateTimeStrings(std::u16string& date, std::u16string& time)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char d[48];
    char t[48];
    std::snprintf(d, sizeof(d), "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::snprintf(t, sizeof(t), "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
    date = Widen(d);
    time = Widen(t);
}

std::u16string FormatTerminalNumber(int32_t terminal)
{
    std::u16string text = u"000000000" + IntToString(terminal);
    return text.substr(text.size() - 4);
}

void CExchangeDriver::WriteLog(std::u16string_view message, int32_t kind, int32_t terminal, int32_t code)
{
    std::u16string date;
    std::u16string time;
    GetDateTimeStrings(date, time);
    const std::string path = Native(LogFolder() + u"/Log_" + date + u".txt");
    std::u16string entry;
    if (terminal >= 0)
    {
        entry = u"T" + FormatTerminalNumber(terminal) + u"-" + time + u"-";
        if (kind == kProcessToPC)
            entry += u"ToPC";
        else if (kind == kProcessToPDA)
            entry += u"ToPDA";
        entry += u": ";
        if (code != 0)
            entry += u"(" + IntToString(code) + u")";
        entry += message;
    }
    else
        entry = u"\r\n***** " + time + u": " + std::u16string(message);
    if (entry.empty() || (entry.back() != u'\n' && entry.back() != u'\r'))
        entry += u"\r\n";

    // The log folder is the group's: a FIFO there must not hold the run, a link must not lead
    // the entries elsewhere.
    const int fd = OpenLogForAppend(path, O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
        return;
    std::string bytes;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size == 0)
        bytes = "\xFF\xFE";
    AppendUtf16(bytes, entry);
    WriteFully(fd, bytes);
    ::close(fd);
}

void CExchangeDriver::WriteLastError(int32_t code)
{
    // The log folder is the group's: reached as FilePlace does, and the file made anew, so that
    // neither a link nor a FIFO a member put there is written through or waited on.
    FilePlace place;
    if (!place.Open(Native(LastErrorPath()), false))
        return;
    ::unlinkat(place.Folder(), place.Name().c_str(), 0);
    if (code == 0)
        return;
    const int fd = ::openat(place.Folder(), place.Name().c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    std::string bytes = "\xFF\xFE";
    AppendUtf16(bytes, IntToString(code) + u"\r\n" + LastErrorText);
    WriteFully(fd, bytes);
    ::close(fd);
}

std::string_view CExchangeDriver::ToUtf8(std::u16string_view text)
{
    const int64_t need = 4 * static_cast<int64_t>(text.size()) + 4;
    if (Utf8BufferSize < need)
    {
        Utf8BufferSize = 2 * need + 2000;
        Utf8Buffer.assign(static_cast<size_t>(Utf8BufferSize), 0);
    }
    // Every unit by its length: a NUL character is a zero byte inside the text, not its end.
    char* out = Utf8Buffer.data();
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        if (c < 0x80)
            out[n++] = static_cast<char>(c);
        else if (c < 0x800)
        {
            out[n++] = static_cast<char>(0xC0 | (c >> 6));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            out[n++] = static_cast<char>(0xE0 | (c >> 12));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            out[n++] = static_cast<char>(0xF0 | (c >> 18));
            out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[n] = 0;
    return std::string_view(out, n);
}

int64_t GrowRecordCapacity(int64_t capacity, int64_t limit)
{
    if (capacity >= limit || capacity > (std::numeric_limits<int64_t>::max() - 2000) / 2)
        return limit;
    return std::min(2 * capacity + 2000, limit);
}

CExchangeDriver::RecordRead CExchangeDriver::ReadDefinitionRecord(std::FILE* file)
{
    int c;
    do
    {
        c = std::fgetc(file);
        if (c == EOF)
            return RecordRead::End;
    } while (c != static_cast<unsigned char>(RecordStartByte));
    RecordLength = 0;
    // Room for MaxRecordBytes and the NUL after them, never more.
    const int64_t limit = MaxRecordBytes + 1;
    for (;;)
    {
        if (RecordLength >= RecordCapacity)
        {
            if (RecordCapacity >= limit)
                return RecordRead::TooLong;
            try
            {
                const int64_t next = GrowRecordCapacity(RecordCapacity, limit);
                RecordBuffer.resize(static_cast<size_t>(next));
                RecordCapacity = next;
            }
            catch (const std::bad_alloc&)
            {
                return RecordRead::NoMemory;
            }
            catch (const std::length_error&)
            {
                return RecordRead::NoMemory;
            }
        }
        c = std::fgetc(file);
        if (c == EOF)
            return RecordRead::End;
        if (c == static_cast<unsigned char>(RecordEndByte))
        {
            RecordBuffer[static_cast<size_t>(RecordLength)] = 0;
            return RecordRead::Record;
        }
        if (RecordLength >= MaxRecordBytes)
            return RecordRead::TooLong;
        RecordBuffer[static_cast<size_t>(RecordLength++)] = static_cast<char>(c);
    }
}

int32_t CExchangeDriver::TerminalFolder(int32_t terminal, std::u16string& folder)
{
    folder.clear();
    if (terminal < 0 || terminal > 9999)
    {
        LastErrorText = u"Invalid terminal number " + IntToString(terminal) + u" (0 to 9999)!";
        return kTerminalNumberError;
    }
    if (BaseFolder.empty())
    {
        LastErrorText = BaseFolderProblem;
        return kBaseFolderError;
    }
    folder = BaseFolder + u"/TR" + FormatTerminalNumber(terminal);
    return 0;
}

int32_t CExchangeDriver::ReadProjectFile(std::u16string_view toPcFolder, std::optional<std::u16string>& name)
{
    name.reset();
    const std::string path = Native(std::u16string(toPcFolder) + u"/FerrowellProject.FWP");
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // Judged on the opened file, and opened without waiting for a writer (a FIFO).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        if (fd >= 0)
            ::close(fd);
        LastErrorText = u"Error opening file \"FerrowellProject.FWP\" !";
        return kProjectFileError;
    }
    char buffer[1001];
    size_t n = 0;
    while (n < 1000)
    {
        const ssize_t got = ::read(fd, buffer + n, 1000 - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
    }
    ::close(fd);
    // Text mode: a CR LF pair arrives as one LF.
    std::string bytes;
    for (size_t i = 0; i < n; ++i)
    {
        if (buffer[i] == '\r' && i + 1 < n && buffer[i + 1] == '\n')
            continue;
        bytes += buffer[i];
    }
    std::u16string text = Utf8ToString(bytes.data(), static_cast<int32_t>(bytes.size()));
    // The name comes from the terminal: a plain name only, never a path.
    if (!text.empty() && (text.find(u'\n') != std::u16string::npos || text.find(u'\r') != std::u16string::npos))
    {
        // A name with a line end names no existing file: nothing to handle.
        name = text;
        return 0;
    }
    if (!IsSafeFileName(text))
    {
        LastErrorText = u"Error opening file \"FerrowellProject.FWP\" !";
        return kProjectFileError;
    }
    name = text;
    return 0;
}

int32_t CExchangeDriver::Run(const Process& process, int32_t terminal)
{
    std::u16string folder;
    int32_t rc = TerminalFolder(terminal, folder);
    if (rc != 0)
        return rc;
    if (!process)
        return 0;
    return process(*this, terminal);
}

int32_t CExchangeDriver::RunToPC(int32_t terminal)
{
    return Run(ToPCProcess, terminal);
}

int32_t CExchangeDriver::RunToPDA(int32_t terminal)
{
    return Run(ToPDAProcess, terminal);
}

std::u16string DecodePassword(std::u16string_view stored, std::u16string_view key)
{
    const size_t groups = stored.size() / 5;
    DescrambleResult r = Descramble(stored.substr(0, groups * 5), key);
    return r.Ok ? r.Text : std::u16string();
}

std::u16string CExchangeDriver::DecodeSecret(std::u16string_view stored) const
{
    return DecodePassword(stored, DriverKey);
}

namespace
{

constexpr std::u16string_view kMask = u"*****";

bool Contains(std::u16string_view text, std::u16string_view word)
{
    if (word.size() > text.size())
        return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (EqualsNoCase(text.substr(i, word.size()), word))
            return true;
    return false;
}

// Password, PWD, Jet OLEDB:Database Password, Passwd, PassPhrase, Client Secret, ...
bool NamesASecret(std::u16string_view key)
{
    return Contains(key, u"pass") || Contains(key, u"pwd") || Contains(key, u"secret");
}

// A key as it is written in a connection string: "=" doubled.
std::u16string KeyText(std::u16string_view key)
{
    std::u16string out;
    for (char16_t c : key)
    {
        out += c;
        if (c == u'=')
            out += u'=';
    }
    return out;
}

// The connection string rebuilt from its parsed pairs with every secret masked, or nullopt when
// it does not parse by the OLE DB rules. A value that is itself a connection string (Extended
// Properties) is masked the same way; one that does not parse but mentions a secret goes whole.
std::optional<std::u16string> MaskParsed(std::u16string_view text, int depth)
{
    std::vector<oledb::Property> properties;
    std::u16string error;
    if (depth > 4 || !oledb::ParseConnectionString(text, properties, error))
        return std::nullopt;
    std::u16string out;
    for (const oledb::Property& p : properties)
    {
        if (!out.empty())
            out += u';';
        out += KeyText(p.Key) + u'=';
        if (NamesASecret(p.Key))
            out += kMask;
        else if (p.Value.find(u'=') == std::u16string::npos && !NamesASecret(p.Value))
            out += oledb::ConnectionStringValue(p.Value);
        else if (std::optional<std::u16string> inner = MaskParsed(p.Value, depth + 1))
            out += oledb::ConnectionStringValue(*inner);
        else
            out += NamesASecret(p.Value) ? std::u16string(kMask) : oledb::ConnectionStringValue(p.Value);
    }
    return out;
}

} // namespace

std::u16string MaskConnectionString(std::u16string_view text)
{
    // A string that does not parse cannot be cut safely: none of it goes to the log.
    return MaskParsed(text, 0).value_or(std::u16string(kMask));
}

std::u16string DescribeConnection(const FileConnection& c)
{
    std::u16string text;
    if (c.databaseType == 2 && c.providerType == 1)
    {
        text += u"\r\nOLEDB Provider: SQL Server\r\nOLEDB Server: " + c.server;
        if (c.port != 0)
            text += u"\r\nOLEDB Port: " + IntToString(c.port);
        if (!c.database.empty())
            text += u"\r\nOLEDB Database: " + c.database;
        text += u"\r\nOLEDB User: " + c.user + u"\r\nOLEDB Pass: *****";
    }
    else if (c.databaseType == 2)
        // Passwords never reach the log, not even inside a connection string.
        text += u"\r\nOLEDB: " + MaskConnectionString(c.connectionString);
    else
    {
        text += u"\r\nODBC: " + c.dataSource;
        if (!c.database.empty())
            text += u"\r\nODBC Database: " + c.database;
        text += u"\r\nODBC User: " + c.user + u"\r\nODBC Pass: *****";
    }
    return text;
}

} // namespace tess::driver
