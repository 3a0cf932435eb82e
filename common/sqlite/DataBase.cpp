#include "common/sqlite/DataBase.h"

#include "common/FileHelpers.h"
#include "common/sqlite/SqliteFiles.h"
#include "common/TextHelpers.h"

#include <sqlite3.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace tess
{

namespace
{

constexpr const char16_t* InjectionText = u"Unauthorized SQL Injection detected!";
constexpr int ReopenTries = 11;

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

std::u16string TrimLeft(const std::u16string& text)
{
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    return text.substr(i);
}

bool OnlyBlanks(const char* text)
{
    for (; text != nullptr && *text != 0; ++text)
        if (!IsBlank(static_cast<unsigned char>(*text)))
            return false;
    return true;
}

} // namespace

bool PassesInjectionGuard(std::u16string_view sql)
{
    std::u16string_view s = sql;
    for (;;)
    {
        size_t semicolon = s.find(u';');
        if (semicolon == std::u16string_view::npos)
            return true;
        size_t quotes = 0;
        for (size_t i = 0; i < semicolon; ++i)
            if (s[i] == u'\'')
                ++quotes;
        if (quotes % 2 == 0)
            return false;
        // The semicolon lies inside a literal: skip to the apostrophe that closes it.
        s = s.substr(semicolon + 1);
        if (s.empty())
            return true;
        size_t closing = s.find(u'\'');
        if (closing == std::u16string_view::npos || closing + 1 >= s.size())
            return true;
        s = s.substr(closing + 1);
    }
}

// ---------------------------------------------------------------------------------------------

CDataBaseConnection::CDataBaseConnection() = default;

CDataBaseConnection::~CDataBaseConnection()
{
    Close();
}

bool CDataBaseConnection::Open(const std::u16string& path, const std::u16string& key, bool exclusive)
{
    std::lock_guard lock(m_Mutex);
    if (m_Open)
        return true;
    m_Path = path;
    m_Key = key;
    m_Exclusive = exclusive;
    m_ReadOnly = false;
    if (!OpenLocked())
        return false;
    if (m_Exclusive)
    {
        CDataBaseRecordset transaction(*this);
        if (!transaction.Execute(u"Begin Exclusive Transaction", false))
        {
            m_LastOpenError = transaction.GetLastError();
            m_Exclusive = false;
            Close();
            return false;
        }
    }
    return true;
}

bool CDataBaseConnection::OpenReadOnly(const std::u16string& path)
{
    std::lock_guard lock(m_Mutex);
    if (m_Open)
        return m_ReadOnly;
    m_Path = path;
    m_Key.clear();
    m_Exclusive = false;
    m_ReadOnly = true;
    return OpenLocked();
}

bool CDataBaseConnection::IsReadOnly() const
{
    std::lock_guard lock(m_Mutex);
    return m_ReadOnly;
}

bool CDataBaseConnection::OpenLocked()
{
    m_LastOpenError.clear();
    if (!m_Key.empty())
    {
        m_LastOpenError = u"Database encryption is not available: this SQLite has no page-encryption codec!";
        return false;
    }
    if (m_Path.empty())
    {
        m_LastOpenError = u"No database path!";
        return false;
    }
    // The database is reached as FilePlace does (the installed program folder's links into the
    // data folder are followed, a link planted in a folder others write never is), and SQLite is
    // given the path so reached with NOFOLLOW: a link swapped in meanwhile is refused.
    FilePlace place;
    if (!place.Open(ToUtf8(m_Path)))
    {
        m_LastOpenError = u"Unable to open " + m_Path + u": " + GetLastErrorText();
        return false;
    }
    const std::string path = place.Path();
    // SQLite would wait in open() or read() for ever on a FIFO or device put in place of the file
    // or any file it opens beside it: only regular files (or none yet) are let through, here with
    // the reason and, for a file planted later, by the guard on SQLite's own opens.
    GuardSqliteOpens();
    if (m_LastOpenError = SqliteFilesProblem(m_Path); !m_LastOpenError.empty())
        return false;
    // Created here so that the file (and the -wal/-shm files, which copy its mode) are
    // group-writable; the process umask keeps it from being world-accessible. Only a new file:
    // closing a descriptor of a file this process already has open in SQLite would drop every
    // POSIX lock the process holds on it, and another process's last close would then delete
    // the -wal and -shm files our other connections still read.
    if (!m_ReadOnly)
    {
        int fd = ::openat(place.Folder(), place.Name().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0660);
        if (fd >= 0)
            ::close(fd);
    }
    sqlite3* handle = nullptr;
    TakeSqliteOpenRefusal();
    // Every call on the handle runs under m_Mutex already; SQLite's own mutex would only be a
    // second lock taken and released around each call.
    int rc = sqlite3_open_v2(path.c_str(), &handle,
                             (m_ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK)
    {
        m_LastOpenError = TakeSqliteOpenRefusal();
        if (m_LastOpenError.empty())
            m_LastOpenError = FromAnsi(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        sqlite3_close_v2(handle);
        return false;
    }
    // Double-quoted texts are identifiers only, never string literals.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    if (m_BusyTimeout > 0)
        sqlite3_busy_handler(handle, &CDataBaseConnection::BusyWait, this);
    if (m_WalHook != nullptr)
        sqlite3_wal_hook(handle, m_WalHook, m_WalHookContext);
    m_Handle = handle;
    m_Open = true;
    return true;
}

bool CDataBaseConnection::EnsureOpen()
{
    std::lock_guard lock(m_Mutex);
    if (!m_Path.empty())
        m_Open = m_ReadOnly ? OpenReadOnly(m_Path) : Open(m_Path, m_Key, m_Exclusive);
    return m_Open;
}

void CDataBaseConnection::Close()
{
    std::lock_guard lock(m_Mutex);
    if (!m_Open)
        return;
    if (m_Exclusive)
    {
        CDataBaseRecordset transaction(*this);
        transaction.Execute(u"Commit Transaction", false);
    }
    FinalizeCachedStatements();
    sqlite3_close_v2(m_Handle);
    m_Handle = nullptr;
    m_Open = false;
}

bool CDataBaseConnection::IsOpen() const
{
    std::lock_guard lock(m_Mutex);
    return m_Open;
}

void CDataBaseConnection::SetBusyTimeout(int milliseconds)
{
    std::lock_guard lock(m_Mutex);
    m_BusyTimeout = milliseconds < 0 ? 0 : milliseconds;
    if (m_Open)
        sqlite3_busy_handler(m_Handle, m_BusyTimeout > 0 ? &CDataBaseConnection::BusyWait : nullptr, this);
}

void CDataBaseConnection::SetStopFlag(const std::atomic<bool>* stop)
{
    m_Stop = stop;
}

bool CDataBaseConnection::StopAsked() const
{
    const std::atomic<bool>* stop = m_Stop.load();
    return stop != nullptr && stop->load();
}

int CDataBaseConnection::BusyWait(void* context, int count)
{
    // SQLite's own busy time-out, in the same steps, and over as soon as a stop is asked for.
    static constexpr int Steps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int StepCount = static_cast<int>(sizeof(Steps) / sizeof(Steps[0]));
    auto* connection = static_cast<CDataBaseConnection*>(context);
    if (connection->StopAsked())
        return 0;
    int waited = 0;
    for (int i = 0; i < count && i < StepCount; ++i)
        waited += Steps[i];
    if (count >= StepCount)
        waited += (count - StepCount) * Steps[StepCount - 1];
    const int timeout = connection->m_BusyTimeout;
    int step = count < StepCount ? Steps[count] : Steps[StepCount - 1];
    if (waited >= timeout)
        return 0;
    if (waited + step > timeout)
        step = timeout - waited;
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    return connection->StopAsked() ? 0 : 1;
}

void CDataBaseConnection::SetWalHook(WalHook hook, void* context)
{
    std::lock_guard lock(m_Mutex);
    m_WalHook = hook;
    m_WalHookContext = hook != nullptr ? context : nullptr;
    if (!m_Open)
        return;
    if (hook != nullptr)
        sqlite3_wal_hook(m_Handle, hook, context);
    else
        sqlite3_wal_autocheckpoint(m_Handle, 1000); // SQLite's default
}

std::u16string CDataBaseConnection::GetLastOpenError() const
{
    std::lock_guard lock(m_Mutex);
    return m_LastOpenError;
}

std::u16string CDataBaseConnection::GetPath() const
{
    std::lock_guard lock(m_Mutex);
    return m_Path;
}

sqlite3_stmt* CDataBaseConnection::TakeCachedStatement(const std::u16string& sql)
{
    std::lock_guard lock(m_Mutex);
    auto it = m_Statements.find(sql);
    if (it == m_Statements.end())
        return nullptr;
    sqlite3_stmt* statement = it->second;
    m_Statements.erase(it);
    return statement;
}

void CDataBaseConnection::ReturnCachedStatement(const std::u16string& sql, sqlite3_stmt* statement)
{
    if (statement == nullptr)
        return;
    std::lock_guard lock(m_Mutex);
    // Reset at once: a statement left mid-step would keep its read transaction open.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (!m_Open || sqlite3_db_handle(statement) != m_Handle || m_Statements.size() >= MaxCachedStatements ||
        !m_Statements.emplace(sql, statement).second)
        sqlite3_finalize(statement);
}

size_t CDataBaseConnection::CachedStatementCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Statements.size();
}

void CDataBaseConnection::FinalizeCachedStatements()
{
    for (auto& entry : m_Statements)
        sqlite3_finalize(entry.second);
    m_Statements.clear();
}

// ---------------------------------------------------------------------------------------------

CDataBaseRecordset::CDataBaseRecordset(CDataBaseConnection& connection) : m_Connection(connection)
{
}

CDataBaseRecordset::~CDataBaseRecordset() = default;

bool CDataBaseRecordset::Execute(std::u16string sql, bool reopen)
{
    return Run(sql, {}, reopen);
}

bool CDataBaseRecordset::Execute(std::u16string sql, const std::vector<SqlValue>& values, bool reopen)
{
    return Run(sql, values, reopen);
}

bool CDataBaseRecordset::Run(const std::u16string& text, const std::vector<SqlValue>& values, bool reopen)
{
    m_LastError.clear();
    m_LastResultCode = 0;
    if (m_Connection.InjectionGuard() && !PassesInjectionGuard(text))
    {
        m_LastError = InjectionText;
        return false;
    }

    std::u16string sql = TrimLeft(text);
    bool query = EqualsNoCase(std::u16string_view(sql).substr(0, 6), u"select");
    // Converted before the lock, so other threads wait only for SQLite itself.
    std::vector<std::string> texts(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        if (const auto* value = std::get_if<std::u16string>(&values[i]))
            texts[i] = ToUtf8(*value);

    std::lock_guard lock(m_Connection.Mutex());
    if (!m_Connection.IsOpen() && !m_Connection.EnsureOpen())
    {
        m_LastError = u"Error connecting to database!\r\n" + text;
        return false;
    }

    m_RowCount = 0;
    m_ColumnCount = 0;
    m_HasTable = false;
    m_Table.clear();
    m_ColumnNames.clear();
    m_CurrentRow = 0;
    if (query)
    {
        m_EndOfFile = false;
        m_CurrentRow = -1;
    }

    sqlite3* db = m_Connection.Handle();
    TakeSqliteOpenRefusal();
    int rc = SQLITE_OK;
    sqlite3_stmt* statement = m_Connection.TakeCachedStatement(sql);
    if (statement == nullptr)
    {
        std::string utf8 = ToUtf8(sql);
        const char* tail = nullptr;
        rc = sqlite3_prepare_v2(db, utf8.c_str(), static_cast<int>(utf8.size() + 1), &statement, &tail);
        if (rc == SQLITE_OK && !OnlyBlanks(tail))
        {
            // One statement per text, whatever the guard let through.
            sqlite3_finalize(statement);
            m_LastError = InjectionText;
            return false;
        }
    }
    if (rc == SQLITE_OK && statement != nullptr)
    {
        if (static_cast<size_t>(sqlite3_bind_parameter_count(statement)) != values.size())
        {
            m_Connection.ReturnCachedStatement(sql, statement);
            m_LastError = u"Wrong number of values for the statement!\r\n" + sql;
            return false;
        }
        for (size_t i = 0; i < values.size() && rc == SQLITE_OK; ++i)
        {
            int index = static_cast<int>(i + 1);
            if (const auto* number = std::get_if<int64_t>(&values[i]))
                rc = sqlite3_bind_int64(statement, index, *number);
            else if (std::holds_alternative<std::u16string>(values[i]))
                rc = sqlite3_bind_text64(statement, index, texts[i].data(), texts[i].size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
            else
                rc = sqlite3_bind_null(statement, index);
        }
        bool columnsKnown = !query;
        while (rc == SQLITE_OK)
        {
            int step = sqlite3_step(statement);
            if (step != SQLITE_ROW && step != SQLITE_DONE)
            {
                rc = step;
                break;
            }
            if (!columnsKnown)
            {
                // Read after the first step: a kept statement re-prepared for a changed schema
                // may have other columns than it had before.
                columnsKnown = true;
                m_ColumnCount = sqlite3_column_count(statement);
                for (int c = 0; c < m_ColumnCount; ++c)
                {
                    const char* name = sqlite3_column_name(statement, c);
                    m_ColumnNames.emplace_back(name != nullptr ? name : "");
                }
            }
            if (step == SQLITE_DONE)
                break;
            if (!query)
                continue;
            for (int c = 0; c < m_ColumnCount; ++c)
            {
                const unsigned char* value = sqlite3_column_text(statement, c);
                if (value == nullptr)
                    m_Table.emplace_back(std::nullopt);
                else
                    m_Table.emplace_back(std::string(reinterpret_cast<const char*>(value),
                                                     static_cast<size_t>(sqlite3_column_bytes(statement, c))));
            }
            ++m_RowCount;
        }
    }
    if (rc == SQLITE_OK)
    {
        // Reset (and the SQLITE_STATIC texts unbound) before `texts` goes out of scope.
        m_Connection.ReturnCachedStatement(sql, statement);
        m_HasTable = query;
        return true;
    }

    int primary = rc & 0xFF;
    m_LastResultCode = primary;
    // A journal or WAL planted after the open: the file and why, before SQLite's own words.
    const std::u16string refused = TakeSqliteOpenRefusal();
    m_LastError = (refused.empty() ? refused : refused + u"\r\n") + FromAnsi(sqlite3_errmsg(db)) + u"\r\n" + IntToString(rc) + u":" +
                  IntToString(sqlite3_extended_errcode(db)) + u"\r\n" + sql;
    // A failed statement is not kept: the next run prepares afresh against the current schema.
    sqlite3_finalize(statement);
    m_Table.clear();
    m_RowCount = 0;

    if (reopen && primary == SQLITE_IOERR)
    {
        for (int attempt = 0; attempt < ReopenTries && !m_Connection.StopAsked(); ++attempt)
        {
            m_Connection.Close();
            if (m_Connection.EnsureOpen())
                return Run(sql, values, false);
            for (int slice = 0; slice < 10 && !m_Connection.StopAsked(); ++slice)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return false;
}

bool CDataBaseRecordset::MoveNext()
{
    if (!m_HasTable || m_CurrentRow == m_RowCount)
        return false;
    ++m_CurrentRow;
    if (m_CurrentRow >= m_RowCount)
    {
        m_EndOfFile = true;
        return false;
    }
    return true;
}

const std::optional<std::string>* CDataBaseRecordset::Cell(int32_t column) const
{
    if (!m_HasTable || m_EndOfFile || m_CurrentRow < 0 || m_CurrentRow >= m_RowCount || column < 0 || column >= m_ColumnCount)
        return nullptr;
    size_t index = static_cast<size_t>(m_CurrentRow) * static_cast<size_t>(m_ColumnCount) + static_cast<size_t>(column);
    return index < m_Table.size() ? &m_Table[index] : nullptr;
}

std::u16string CDataBaseRecordset::GetFieldValue(int32_t column) const
{
    const auto* cell = Cell(column);
    if (cell == nullptr || !cell->has_value())
        return {};
    return FromUtf8(**cell);
}

bool CDataBaseRecordset::IsFieldNull(int32_t column) const
{
    const auto* cell = Cell(column);
    return cell != nullptr && !cell->has_value();
}

std::u16string CDataBaseRecordset::GetColumnName(int32_t column) const
{
    if (column < 0 || column >= static_cast<int32_t>(m_ColumnNames.size()))
        return {};
    return FromUtf8(m_ColumnNames[static_cast<size_t>(column)]);
}

} // namespace tess
