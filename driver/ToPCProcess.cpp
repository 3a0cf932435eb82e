#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "driver/BoundParameters.h"
#include "driver/DBInterface.h"
#include "driver/DriverIni.h"
#include "driver/Processes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tess::driver
{
namespace
{

std::string Native(std::u16string_view path)
{
    return StringToUtf8(path);
}

std::u16string FolderOf(std::u16string_view path)
{
    const size_t slash = path.rfind(u'/');
    return slash == std::u16string_view::npos ? std::u16string(u".") : std::u16string(path.substr(0, slash));
}

bool IsRegular(std::u16string_view path)
{
    struct stat st{};
    return ::lstat(Native(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::u16string YesNo(bool value)
{
    return value ? u"True" : u"False";
}

// Letters of the Latin-1 block. A name must mean the same to every driver: one beyond Latin-1
// can arrive as another name (a code page that narrows it, ｔ2 folded to t2 by a database), so
// the check never passes what it cannot see as the driver will.
bool LatinLetter(char16_t c)
{
    return c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7;
}

bool IdentifierChar(char16_t c, bool ansiQuotes)
{
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
        return true;
    if (c == u'_' || c == u'$' || c == u'#' || c == u'@')
        return true;
    if (ansiQuotes && (c == u' ' || c == u'-'))
        return true;
    return LatinLetter(c);
}

// The data file read one byte at a time through a buffer, with the position of every byte.
class CDataFileReader
{
  public:
    explicit CDataFileReader(int fd) : m_fd(fd), m_buffer(1 << 16) {}
    int Get()
    {
        if (m_pos == m_length)
        {
            m_start += static_cast<off_t>(m_length);
            m_pos = 0;
            m_length = 0;
            ssize_t n;
            do
                n = ::read(m_fd, m_buffer.data(), m_buffer.size());
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return EOF;
            m_length = static_cast<size_t>(n);
        }
        return static_cast<unsigned char>(m_buffer[m_pos++]);
    }
    off_t Tell() const { return m_start + static_cast<off_t>(m_pos); }

  private:
    int m_fd;
    std::vector<char> m_buffer;
    size_t m_length = 0;
    size_t m_pos = 0;
    off_t m_start = 0;
};

// One column of the current table.
struct Column
{
    std::u16string name;
    int32_t type = 0;
    bool key = false;
    bool written = true;
};

struct Table : FileConnection
{
    std::u16string name;
    bool checkDuplicates = false;
    bool ansiQuotes = false;
    std::u16string prefix;
    bool noLock = false;
    int32_t fieldCount = 0;
    std::vector<Column> columns;
    int32_t keyCount = 0;
    std::u16string insertSql, selectHead, updateHead;
};

class CDataFileRun
{
  public:
    CDataFileRun(CExchangeDriver& driver, int32_t terminal, std::u16string_view folder, std::u16string_view name,
                 std::u16string_view workingPath)
        : m_driver(driver), m_terminal(terminal), m_folder(folder), m_name(name), m_workingPath(workingPath),
          m_location(u"\r\n" + m_folder + u"/" + m_name),
          m_db(FolderOf(driver.ProgramFolder) + u"/Configurations.ini")
    {
    }
    ~CDataFileRun()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int32_t Run();

  private:
    void Log(std::u16string_view text, int32_t code) { m_driver.WriteLog(text, kProcessToPC, m_terminal, code); }
    int32_t Fail(int32_t logged, int32_t result, std::u16string text)
    {
        // Whatever field was being read: one that passed the bound fails the file with its own code.
        if (m_fieldTooLong)
        {
            logged = result = kRecordTooLongError;
            text = u"Error reading data file!\r\nA field is longer than " +
                   FromUtf8(std::to_string(m_driver.MaxRecordBytes)) + u" bytes ([Ferrowell] MaxRecordBytes)." +
                   m_location;
        }
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_db.Close();
        m_driver.LastErrorText = std::move(text);
        Log(m_driver.LastErrorText, logged);
        return result;
    }
    bool ReadField(std::u16string& out);
    bool Mark(off_t position);
    int32_t ReadHeader();
    int32_t ReadAdd();
    std::u16string Q(std::u16string_view name) const
    {
        return m_table.ansiQuotes ? u"\"" + std::u16string(name) + u"\"" : std::u16string(name);
    }
    std::u16string Describe() const;

    CExchangeDriver& m_driver;
    int32_t m_terminal;
    std::u16string m_folder, m_name, m_workingPath, m_location;
    CDB_Interface m_db;
    int m_fd = -1;
    std::unique_ptr<CDataFileReader> m_reader;
    std::string m_field;
    bool m_fieldTooLong = false;
    off_t m_recordPosition = 0;
    off_t m_headerPosition = 0;
    bool m_firstHeader = true;
    bool m_haveTable = false;
    Table m_table;
    int32_t m_exported = 0;
};

bool CDataFileRun::ReadField(std::u16string& out)
{
    m_field.clear();
    for (;;)
    {
        const int c = m_reader->Get();
        if (c == EOF)
            return false;
        if (c == 0x08 || c == 0x03)
            break;
        if (static_cast<int64_t>(m_field.size()) >= m_driver.MaxRecordBytes)
        {
            m_fieldTooLong = true;
            return false;
        }
        m_field += static_cast<char>(c);
    }
    // A NUL ends the text.
    const size_t nul = m_field.find('\0');
    if (nul != std::string::npos)
        m_field.resize(nul);
    out = Utf8ToString(m_field.data(), static_cast<int32_t>(m_field.size()));
    return true;
}

bool CDataFileRun::Mark(off_t position)
{
    // The only change to the file: the record's start byte becomes an end byte, on disk before
    // the next record is read.
    const char end = CExchangeDriver::RecordEndByte;
    return ::pwrite(m_fd, &end, 1, position) == 1 && ::fdatasync(m_fd) == 0;
}

std::u16string CDataFileRun::Describe() const
{
    const Table& t = m_table;
    std::u16string text = u"Processing table \"" + t.name + u"\"\r\nCheck Duplicates: " + YesNo(t.checkDuplicates);
    text += DescribeConnection(t);
    text += u"\r\nUse Ansi Quotes: " + YesNo(t.ansiQuotes) + u"\r\nTable Prefix: " + t.prefix +
            u"\r\nUse NoLock: " + YesNo(t.noLock) + u"\r\nN\u00BA of Fields: " + IntToString(t.fieldCount) +
            u"\r\nField Defenition: ";
    for (size_t i = 0; i < t.columns.size(); ++i)
    {
        const std::u16string n = IntToString(static_cast<int32_t>(i + 1));
        text += u"\r\n\tField Name   (" + n + u"): " + t.columns[i].name + u"\r\n\tField Type   (" + n +
                u"): " + IntToString(t.columns[i].type) + u"\r\n\tField Is Key (" + n + u"): " +
                YesNo(t.columns[i].key) + u"\r\n";
    }
    return text;
}

int32_t CDataFileRun::ReadHeader()
{
    if (!m_firstHeader)
    {
        Log(u"Exported " + IntToString(m_exported) + u" records to database", 0);
        if (!Mark(m_headerPosition))
            return Fail(-607, -607, u"Error updating data file!\r\n");
    }
    m_firstHeader = false;
    m_headerPosition = m_recordPosition;
    m_haveTable = false;

    Table t;
    std::u16string text;
    auto field = [&](std::u16string& out, int32_t logged, int32_t result, std::u16string_view what) -> int32_t {
        if (ReadField(out))
            return 0;
        return Fail(logged, result, u"Error reading " + std::u16string(what) + u" from file!" + m_location);
    };
    if (int32_t rc = field(t.name, -608, -608, u"table name"); rc != 0)
        return rc;
    if (int32_t rc = field(text, -609, -609, u"check duplicates parameter"); rc != 0)
        return rc;
    t.checkDuplicates = text == u"1";
    std::u16string typeText;
    if (int32_t rc = field(typeText, -610, -609, u"DB Type parameter"); rc != 0)
        return rc;
    t.databaseType = StringToInt(typeText);
    std::u16string secret;
    if (t.databaseType == 1)
    {
        if (int32_t rc = field(t.dataSource, -611, -610, u"odbc parameter"); rc != 0)
            return rc;
        if (int32_t rc = field(t.database, -612, -610, u"database parameter"); rc != 0)
            return rc;
        if (int32_t rc = field(t.user, -613, -611, u"user parameter"); rc != 0)
            return rc;
        if (int32_t rc = field(secret, -614, -612, u"password parameter"); rc != 0)
            return rc;
        t.password = m_driver.DecodeSecret(secret);
    }
    else if (t.databaseType == 2)
    {
        if (int32_t rc = field(text, -605, -609, u"Provider Type parameter"); rc != 0)
            return rc;
        t.providerType = StringToInt(text);
        if (int32_t rc = field(t.server, -616, -610, u"server parameter"); rc != 0)
            return rc;
        if (int32_t rc = field(text, -617, -610, u"port parameter"); rc != 0)
            return rc;
        t.port = StringToInt(text);
        if (int32_t rc = field(t.database, -618, -610, u"database parameter"); rc != 0)
            return rc;
        if (int32_t rc = field(t.user, -619, -611, u"user parameter"); rc != 0)
            return rc;
        if (int32_t rc = field(secret, -620, -612, u"password parameter"); rc != 0)
            return rc;
        t.password = m_driver.DecodeSecret(secret);
        if (int32_t rc = field(secret, -621, -611, u"Connection String parameter"); rc != 0)
            return rc;
        t.connectionString = m_driver.DecodeSecret(secret);
    }
    else
    {
        t.databaseType = 1;
        t.dataSource = typeText;
        if (int32_t rc = field(t.user, -622, -611, u"user parameter"); rc != 0)
            return rc;
        if (int32_t rc = field(secret, -623, -612, u"password parameter"); rc != 0)
            return rc;
        t.password = m_driver.DecodeSecret(secret);
    }
    if (int32_t rc = field(text, -624, -613, u"useAnsiQuotes parameter"); rc != 0)
        return rc;
    t.ansiQuotes = text == u"1";
    if (int32_t rc = field(t.prefix, -625, -614, u"tablePrefix parameter"); rc != 0)
        return rc;
    if (int32_t rc = field(text, -626, -615, u"useNoLock parameter"); rc != 0)
        return rc;
    t.noLock = text == u"1";
    if (int32_t rc = field(text, -627, -616, u"fieldCount parameter"); rc != 0)
        return rc;
    t.fieldCount = StringToInt(text);
    // A count below 1 is refused like 0.
    if (t.fieldCount <= 0)
        return Fail(-628, -617, u"Field count is 0, this is not allowed!" + m_location);
    // Names become SQL text: only plain identifiers are taken.
    if (!IsSafeIdentifier(t.name, t.ansiQuotes))
        return Fail(-608, -608, u"Invalid table name \"" + t.name + u"\"!" + m_location);
    if (!t.prefix.empty() && !IsSafePrefix(t.prefix))
        return Fail(-625, -614, u"Invalid table prefix \"" + t.prefix + u"\"!" + m_location);
    if (!t.prefix.empty())
        t.prefix += u'.';

    for (int32_t i = 0; i < t.fieldCount; ++i)
    {
        if (!ReadField(text))
            return Fail(-629, -618,
                        u"Error reading fieldList from file or incorrect number of field defenitions!" + m_location);
        CMyToken parts(text, u'\x04');
        Column c;
        c.name = parts.GetNextToken();
        c.type = StringToInt(parts.GetNextToken());
        c.key = parts.GetNextToken() == u"1";
        c.written = parts.GetNextToken() != u"0";
        if (!IsSafeIdentifier(c.name, t.ansiQuotes))
            return Fail(-629, -618, u"Invalid column name \"" + c.name + u"\"!" + m_location);
        if (c.key)
            ++t.keyCount;
        t.columns.push_back(std::move(c));
    }
    m_table = std::move(t);
    Table& tb = m_table;
    const std::u16string target = tb.prefix + Q(tb.name);
    std::u16string names;
    std::u16string marks;
    for (const Column& c : tb.columns)
    {
        if (!c.written)
            continue;
        if (!names.empty())
        {
            names += u", ";
            marks += u", ";
        }
        names += Q(c.name);
        marks += u"?";
    }
    tb.insertSql = names.empty() ? u") Values ()" : u"Insert Into " + target + u" (" + names + u") Values (" + marks + u")";
    tb.selectHead = u"Select " + Q(tb.columns[0].name) + u" From " + target + (tb.noLock ? u" (nolock)" : u"");
    tb.updateHead = u"Update " + target + u" Set ";
    Log(Describe(), 0);
    m_exported = 0;

    if (!m_driver.ConnectionAllowed(tb.databaseType, tb.providerType,
                                    tb.databaseType == 2 ? tb.server : tb.dataSource, tb.user))
        return Fail(-101, -101,
                    u"Error connecting to database!\r\n-1 - The data source and user of this data file are not "
                    u"allowed for terminal data files ([Ferrowell] AllowedDataSources, AllowedUsers)!" +
                        m_location);
    const int32_t r = tb.databaseType == 2 ? m_db.ConnectOLEDB(tb.providerType, tb.server, tb.port, tb.database,
                                                               tb.user, tb.password, tb.connectionString)
                                           : m_db.ConnectODBC(tb.dataSource, tb.database, tb.user, tb.password);
    if (r != 0)
    {
        m_db.Close();
        return Fail(r, r, u"Error connecting to database!\r\n" + m_db.GetLastErrorText());
    }
    m_haveTable = true;
    return 0;
}

int32_t CDataFileRun::ReadAdd()
{
    std::u16string table;
    if (!ReadField(table))
        return Fail(-630, -630, u"Error reading table name from file!" + m_location);
    if (!m_haveTable || table != m_table.name)
        return Fail(-631, -631,
                    u"Encoutered record for table \"" + table + u"\" and the current defenition is for table \"" +
                        m_table.name + u"\"!" + m_location);
    const Table& t = m_table;
    std::vector<std::u16string> values(t.columns.size());
    for (size_t i = 0; i < t.columns.size(); ++i)
    {
        if (!ReadField(values[i]))
            return Fail(-632, -632, u"Error reading field value from file or incorrect number of fields!" + m_location);
        const int32_t type = t.columns[i].type;
        if (type == 2 || type == 3)
        {
            // A number column takes a number only; the value never becomes SQL text.
            if (!IsDecimalNumber(values[i]))
                return Fail(-634, -634,
                            u"Error executing SQL query!\r\n" + t.insertSql + u"\r\nThe value \"" + values[i] +
                                u"\" of column \"" + t.columns[i].name + u"\" is not a number!" + m_location);
            values[i] = Trim(values[i]);
        }
    }

    std::vector<std::u16string> insertValues;
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (t.columns[i].written)
            insertValues.push_back(values[i]);

    const bool check = t.checkDuplicates && t.keyCount > 0;
    bool update = false;
    std::u16string updateSql;
    std::vector<std::u16string> updateValues;
    if (check)
    {
        // An expression the operator allows stands as SQL text (update and key lookup only);
        // every other value is bound.
        auto term = [&](size_t i, std::vector<std::u16string>& bound) -> std::u16string {
            const int32_t type = t.columns[i].type;
            const std::u16string& v = values[i];
            if ((type == 4 || type == 5 || type == 6) && v.find(u'(') != std::u16string::npos &&
                v.find(u')') != std::u16string::npos && m_driver.ExpressionAllowed(v))
                return Trim(v);
            bound.push_back(v);
            return u"?";
        };
        std::u16string where;
        std::vector<std::u16string> whereValues;
        for (size_t i = 0; i < t.columns.size(); ++i)
        {
            if (!t.columns[i].key)
                continue;
            where += where.empty() ? u" Where " : u" And ";
            where += Q(t.columns[i].name) + u"=" + term(i, whereValues);
        }
        const std::u16string selectSql = t.selectHead + where;
        int32_t rc = 0;
        try
        {
            rc = m_db.ExecuteBound(selectSql, whereValues, true);
        }
        catch (const std::exception& e)
        {
            std::u16string message = FromUtf8(e.what());
            if (message.size() > 1999)
                message.resize(1999);
            return Fail(-643, -643, u"Error executing SQL query!\r\n" + selectSql + u"\r\n" + message);
        }
        if (rc != 0)
            return Fail(-633, -633, u"Error executing SQL query!\r\n" + selectSql + u"\r\n" + m_db.GetLastErrorText());
        m_db.IsRecordsetEmpty();
        update = m_db.IsEOF() == 0;
        if (update)
        {
            updateSql = t.updateHead;
            bool first = true;
            for (size_t i = 0; i < t.columns.size(); ++i)
            {
                if (!t.columns[i].written)
                    continue;
                if (!first)
                    updateSql += u", ";
                first = false;
                updateSql += Q(t.columns[i].name) + u"=" + term(i, updateValues);
            }
            updateSql += where;
            updateValues.insert(updateValues.end(), whereValues.begin(), whereValues.end());
        }
    }
    const std::u16string& sql = update ? updateSql : t.insertSql;
    if (m_db.ExecuteBound(sql, update ? updateValues : insertValues, false) != 0)
        return Fail(-634, -634, u"Error executing SQL query!\r\n" + sql + u"\r\n" + m_db.GetLastErrorText());
    if (!Mark(m_recordPosition))
        return Fail(-635, -635, u"Error updating data file!\r\n");
    ++m_exported;
    return 0;
}

int32_t CDataFileRun::Run()
{
    Log(u"Processing data file \"" + m_folder + u"/" + m_name + u"\"", 0);
    m_fd = ::open(Native(m_workingPath).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(-601, -601, u"Error opening file!" + m_location);
    // One run at a time per file; an append the engine is making finishes first.
    bool locked = false;
    for (int i = 0; i < 200 && !locked; ++i)
    {
        locked = ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!locked)
        return Fail(-601, -601, u"Error opening file!" + m_location + u"\r\nThe file is in use by another run!");
    m_reader = std::make_unique<CDataFileReader>(m_fd);

    int current = 0;
    for (;;)
    {
        while (current != CExchangeDriver::RecordStartByte)
        {
            m_recordPosition = m_reader->Tell();
            current = m_reader->Get();
            if (current == EOF)
                break;
        }
        if (current == EOF)
            break;
        const int operation = m_reader->Get();
        if (operation == EOF)
            return Fail(-605, -605, u"Error reading operation from file!" + m_location);
        current = m_reader->Get();
        if (current == EOF)
            return Fail(-606, -606, u"Error reading separator after operation from file!" + m_location);
        int32_t rc = 0;
        if (operation == 'T')
            rc = ReadHeader();
        else if (operation == CExchangeDriver::AddOperationByte)
            rc = ReadAdd();
        if (rc != 0)
            return rc;
    }

    if (!m_firstHeader)
    {
        Log(u"Exported " + IntToString(m_exported) + u" records to database", 0);
        if (!Mark(m_headerPosition))
            return Fail(-603, -603, u"Error updating data file!\r\n");
    }
    ::close(m_fd);
    m_fd = -1;
    m_db.Close();

    std::u16string date, time;
    GetDateTimeStrings(date, time);
    const std::u16string source = m_folder + u"/" + m_name;
    // A backup that exists is never replaced: a second file of the same name in the same
    // second gets a numbered name.
    std::u16string backup = m_folder + u"/Backup/" + date + u"_" + time + u"_" + m_name;
    int moved = ::renameat2(AT_FDCWD, Native(m_workingPath).c_str(), AT_FDCWD, Native(backup).c_str(), RENAME_NOREPLACE);
    for (int n = 1; moved != 0 && errno == EEXIST && n < 100; ++n)
    {
        backup = m_folder + u"/Backup/" + date + u"_" + time + u"_" + IntToString(n) + u"_" + m_name;
        moved = ::renameat2(AT_FDCWD, Native(m_workingPath).c_str(), AT_FDCWD, Native(backup).c_str(), RENAME_NOREPLACE);
    }
    if (moved != 0)
    {
        const std::u16string reason = GetLastErrorText();
        m_driver.LastErrorText = u"Error moving file \"" + source + u"\" to \"" + backup + u"\"!" + reason;
        Log(m_driver.LastErrorText, -604);
        return -604;
    }
    Log(u"File \"" + source + u"\" renamed to \"" + backup + u"\"!\r\n", -641);
    return 0;
}

bool EndsWithWorkingSuffix(std::u16string_view name)
{
    return name.size() > kWorkingSuffix.size() && name.substr(name.size() - kWorkingSuffix.size()) == kWorkingSuffix;
}

} // namespace

namespace
{

// One part of a name: between brackets Latin-1 text but brackets, quotes, ";", controls and comment
// markers; else identifier characters only.
bool IsSafeNamePart(std::u16string_view part, bool ansiQuotes)
{
    if (part.size() >= 2 && part.front() == u'[' && part.back() == u']')
    {
        const std::u16string_view inner = part.substr(1, part.size() - 2);
        if (inner.empty() || inner.size() > 128)
            return false;
        if (inner.find(u"--") != std::u16string_view::npos || inner.find(u"/*") != std::u16string_view::npos ||
            inner.find(u"*/") != std::u16string_view::npos)
            return false;
        return std::none_of(inner.begin(), inner.end(), [](char16_t c) {
            return c == u'[' || c == u']' || c == u'"' || c == u'\'' || c == u'`' || c == u';' || c < 0x20 ||
                   (c >= 0x7F && c < 0xA0) || c > 0xFF;
        });
    }
    if (part.empty() || part.size() > 128)
        return false;
    if (ansiQuotes && (part.front() == u' ' || part.back() == u' '))
        return false;
    return std::all_of(part.begin(), part.end(), [&](char16_t c) { return IdentifierChar(c, ansiQuotes); });
}

// Parts joined by "."; a "." between brackets belongs to its part. Empty parts ("db..t") only
// after the first, and at the end only where `emptyLast` allows it (a prefix such as "dbo.").
bool IsSafeName(std::u16string_view name, bool ansiQuotes, bool emptyLast)
{
    if (name.empty() || name.size() > 512)
        return false;
    size_t start = 0;
    for (bool first = true;; first = false)
    {
        size_t end;
        if (start < name.size() && name[start] == u'[')
        {
            end = name.find(u']', start);
            if (end == std::u16string_view::npos)
                return false;
            ++end;
        }
        else
        {
            end = name.find(u'.', start);
            if (end == std::u16string_view::npos)
                end = name.size();
        }
        const std::u16string_view part = name.substr(start, end - start);
        const bool last = end == name.size();
        if (part.empty() ? first || (last && !emptyLast) : !IsSafeNamePart(part, ansiQuotes))
            return false;
        if (last)
            return true;
        if (name[end] != u'.')
            return false;
        start = end + 1;
        if (start == name.size())
            return emptyLast;
    }
}

} // namespace

bool IsSafeIdentifier(std::u16string_view name, bool ansiQuotes)
{
    return IsSafeName(name, ansiQuotes, false);
}

bool IsSafePrefix(std::u16string_view prefix)
{
    return IsSafeName(prefix, false, true);
}

int32_t ProcessDataFile(CExchangeDriver& driver, int32_t terminal, std::u16string_view folder,
                        std::u16string_view name, std::u16string_view workingPath)
{
    CDataFileRun run(driver, terminal, folder, name, workingPath);
    return run.Run();
}

int32_t RunToPCProcess(CExchangeDriver& driver, int32_t terminal)
{
    driver.WriteLog(u"ToPC Process started", kProcessToPC, terminal, 0);
    std::u16string terminalFolder;
    if (int32_t rc = driver.TerminalFolder(terminal, terminalFolder); rc != 0)
        return rc;
    const std::u16string folder = terminalFolder + u"/ToPC";
    ::mkdir(Native(folder + u"/Backup").c_str(), 0775);
    std::optional<std::u16string> project;
    if (int32_t rc = driver.ReadProjectFile(folder, project); rc != 0)
        return rc;

    // Files a run left half-done come first (their working names), then new ones.
    std::vector<std::u16string> working;
    std::vector<std::u16string> fresh;
    if (project)
    {
        const std::u16string name = *project + u".FWF";
        if (IsRegular(folder + u"/" + name + std::u16string(kWorkingSuffix)))
            working.push_back(name);
        if (IsRegular(folder + u"/" + name))
            fresh.push_back(name);
    }
    else
    {
        const std::u16string list = ListFiles(folder + u"/*", false);
        size_t start = 0;
        while (start < list.size())
        {
            size_t end = list.find(u'\r', start);
            if (end == std::u16string::npos)
                end = list.size();
            std::u16string_view path = std::u16string_view(list).substr(start, end - start);
            start = end + 1;
            const size_t slash = path.rfind(u'/');
            const std::u16string name(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
            if (!IsRegular(folder + u"/" + name))
                continue;
            if (EndsWithWorkingSuffix(name))
            {
                const std::u16string original = name.substr(0, name.size() - kWorkingSuffix.size());
                if (EndsWithNoCase(original, u".FWF"))
                    working.push_back(original);
            }
            else if (EndsWithNoCase(name, u".FWF"))
                fresh.push_back(name);
        }
    }
    for (const std::u16string& name : working)
    {
        if (int32_t rc = ProcessDataFile(driver, terminal, folder, name, folder + u"/" + name + std::u16string(kWorkingSuffix));
            rc != 0)
            return rc;
    }
    for (const std::u16string& name : fresh)
    {
        // Taken by its new name first: a file the engine stores later under the same name is a
        // new file, never bytes added to one that is being handled.
        const std::u16string from = folder + u"/" + name;
        const std::u16string to = from + std::u16string(kWorkingSuffix);
        if (::renameat2(AT_FDCWD, Native(from).c_str(), AT_FDCWD, Native(to).c_str(), RENAME_NOREPLACE) != 0)
        {
            const int error = errno;
            if (error == ENOENT)
                continue; // another run took it
            driver.LastErrorText = u"Error opening file!\r\n" + from + u"\r\n" + GetLastErrorText(error);
            driver.WriteLog(driver.LastErrorText, kProcessToPC, terminal, -601);
            return -601;
        }
        if (int32_t rc = ProcessDataFile(driver, terminal, folder, name, to); rc != 0)
            return rc;
    }
    driver.WriteLog(u"ToPC Process finished", kProcessToPC, terminal, 0);
    return 0;
}

void InstallProcesses(CExchangeDriver& driver)
{
    driver.ToPCProcess = RunToPCProcess;
    driver.ToPDAProcess = RunToPDAProcess;
}

} // namespace tess::driver
