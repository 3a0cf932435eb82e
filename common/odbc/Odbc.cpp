#include "common/odbc/Odbc.h"

#include "common/TextHelpers.h"
#include "common/odbc/SqliteGuard.h"

#include <odbcinst.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <link.h>
#include <iterator>
#include <limits>
#include <langinfo.h>
#include <locale.h>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace
{
std::mutex& LocaleLock()
{
    static std::mutex lock;
    return lock;
}
} // namespace

// psqlODBC sets the process's LC_CTYPE from the environment in every connect, once its login is
// done, and reads the name setlocale answers afterwards: the C library's answer is its own copy,
// which the next setlocale of any thread frees. This one definition for the whole program
// (exported, so the drivers' calls land here too) takes turns and answers a copy of the calling
// thread's own. A connect never waits for another's login, only for its setlocale.
extern "C" char* setlocale(int category, const char* locale) noexcept
{
    using Real = char* (*)(int, const char*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "setlocale"));
    // Plain bytes: a setlocale after the thread's objects are destroyed still finds it.
    thread_local char answer[2048];
    if (real == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> turn(LocaleLock());
    char* name = real(category, locale);
    if (name == nullptr || std::strlen(name) >= sizeof answer)
        return name;
    return std::strcpy(answer, name);
}

namespace tess::odbc
{
namespace
{
SQLWCHAR* W(char16_t* text) { return reinterpret_cast<SQLWCHAR*>(text); }

// A PostgreSQL string constant that means the text whatever standard_conforming_strings says.
std::u16string TextLiteral(std::u16string_view text)
{
    std::u16string quoted = u"E'";
    for (char16_t c : text)
    {
        if (c == u'\\' || c == u'\'')
            quoted.push_back(c);
        quoted.push_back(c);
    }
    return quoted + u"'";
}

std::u16string QuotedIdentifier(std::u16string_view name)
{
    std::u16string quoted = u"\"";
    for (char16_t c : name)
    {
        if (c == u'"')
            quoted.push_back(c);
        quoted.push_back(c);
    }
    return quoted + u"\"";
}

struct ConnectionKeyword
{
    std::u16string Key, Value;
    size_t Begin = 0, End = 0; // the pair in the text, its ";" included
};

// The keywords of a connection string, names as written: KEY=value or KEY={value with ;}.
std::vector<ConnectionKeyword> ConnectionKeywordSpans(std::u16string_view text)
{
    std::vector<ConnectionKeyword> pairs;
    size_t i = 0;
    while (i < text.size())
    {
        const size_t begin = i;
        const size_t equals = text.find(u'=', i);
        if (equals == std::u16string_view::npos)
            break;
        std::u16string key(text.substr(i, equals - i));
        while (!key.empty() && key.front() == u' ')
            key.erase(key.begin());
        while (!key.empty() && key.back() == u' ')
            key.pop_back();
        std::u16string value;
        i = equals + 1;
        if (i < text.size() && text[i] == u'{')
        {
            for (++i; i < text.size(); ++i)
            {
                if (text[i] == u'}')
                {
                    if (i + 1 < text.size() && text[i + 1] == u'}')
                        ++i;
                    else
                        break;
                }
                value.push_back(text[i]);
            }
            i = text.find(u';', i);
        }
        else
        {
            const size_t end = text.find(u';', i);
            value = std::u16string(text.substr(i, end == std::u16string_view::npos ? std::u16string_view::npos : end - i));
            i = end;
        }
        const size_t end = i == std::u16string_view::npos ? text.size() : i + 1;
        pairs.push_back({std::move(key), std::move(value), begin, end});
        if (i == std::u16string_view::npos)
            break;
        ++i;
    }
    return pairs;
}

std::vector<std::pair<std::u16string, std::u16string>> ConnectionKeywords(std::u16string_view text)
{
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    for (ConnectionKeyword& k : ConnectionKeywordSpans(text))
        pairs.emplace_back(std::move(k.Key), std::move(k.Value));
    return pairs;
}

// One value of an ODBC ini file ("odbc.ini" or "odbcinst.ini") as the driver reads it.
std::optional<std::string> IniValue(const std::u16string& section, const char* key, const char* file)
{
    std::string name;
    for (char16_t c : section)
    {
        if (c == 0 || c >= 0x80)
            return std::nullopt;
        name.push_back(static_cast<char>(c));
    }
    char buffer[8192] = {};
    // odbcinst finds its files through static buffers: one reader at a time.
    static std::mutex reading;
    int length = 0;
    {
        const std::lock_guard<std::mutex> guard(reading);
        length = SQLGetPrivateProfileString(name.c_str(), key, "", buffer, sizeof buffer, file);
    }
    if (length < 0 || static_cast<size_t>(length) >= sizeof buffer - 1)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(length));
}

// The statements psqlODBC runs at connect for this connection string (empty: none). Nothing
// when they cannot be known for sure: a value the driver may decode (% and + escapes), one too
// long, or statements given for the whole driver.
std::optional<std::u16string> ConnectStatementsOf(std::u16string_view connectString)
{
    std::optional<std::u16string> statements = u"";
    std::u16string dsn, driver;
    bool given = false;
    for (const auto& [key, value] : ConnectionKeywords(connectString))
    {
        if (EqualsNoCase(key, u"ConnSettings") || EqualsNoCase(key, u"A6"))
            statements = value, given = true;
        else if (EqualsNoCase(key, u"DSN"))
            dsn = value;
        else if (EqualsNoCase(key, u"DRIVER"))
            driver = value;
    }
    if (!given && !dsn.empty())
    {
        const std::optional<std::string> text = IniValue(dsn, "ConnSettings", "odbc.ini");
        if (!text)
            return std::nullopt;
        statements = FromUtf8(*text);
        if (driver.empty())
            if (const std::optional<std::string> d = IniValue(dsn, "Driver", "odbc.ini"))
                driver = FromUtf8(*d);
    }
    if (!driver.empty())
    {
        const std::optional<std::string> common = IniValue(driver, "ConnSettings", "odbcinst.ini");
        if (!common || !common->empty())
            return std::nullopt;
    }
    if (statements->find_first_of(u"%+") != std::u16string::npos)
        return std::nullopt;
    return statements;
}

// Whether a driver's library brings libsqlite3 with it (the SQLite driver under any file name).
// Asked before the connect: that driver takes the rest of a value holding ";" as keywords of its
// own at once (a trace file, a library to load). unixODBC loads the same library to connect.
// A library is looked at once and stays loaded: unloading it would run the driver's clean-up
// while another thread's connect loads it again. Known by its file, not by how a connect string
// spells its path, so that many spellings of one library hold one entry.
bool BuiltOnSqlite(const std::u16string& library)
{
    static std::mutex lock;
    static std::map<std::string, bool> known;
    const std::string path = ToUtf8(library);
    if (path.empty())
        return false;
    std::string key = path; // a bare name is looked for where the loader looks
    if (path.find('/') != std::string::npos)
    {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0)
            return false;
        key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    const std::lock_guard guard(lock);
    if (const auto it = known.find(key); it != known.end())
        return it->second;
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
        return false;
    // Found in the library or the libraries it needs.
    const bool sqlite = ::dlsym(handle, "sqlite3_libversion") != nullptr;
    known.emplace(std::move(key), sqlite);
    return sqlite;
}

// The SQLite driver waits for another program's lock up to its Timeout (ms, 100 s unless the
// data source says otherwise) twice in one statement: its prepare tries again once. The connect
// string that driver gets, so that a statement on a locked database ends within the connection's
// time-out: the Timeout the connect string or data source names, at most half the login
// time-out, put first (the driver takes the first Timeout it finds and does not know braces, so
// one inside a braced value would otherwise win). That driver also cuts every value at ";", so
// the rest of it would be keywords of its own (a trace file, a library to load): UID and PWD,
// which it never reads, are left out, and any other value holding ";" refuses the connect
// (nothing). Other drivers get the connect string as it is. The driver manager picks the driver
// by rules of its own (the first of DSN and DRIVER, keys as written, a blank DRIVER ignored):
// the SQLite driver is taken to be the one whenever any DSN or DRIVER named leads to it.
// `busyBound`: whether the engine's Timeout went first. `sqliteDriver`: the connect is known to
// reach the SQLite driver (its guard saw it under another name).
std::optional<std::u16string> DriverConnectString(std::u16string_view connectString, int32_t loginTimeout,
                                                  bool& busyBound, bool sqliteDriver)
{
    busyBound = false;
    std::u16string dsn;
    std::vector<std::u16string> drivers;
    std::optional<int64_t> named;
    bool splits = false;
    std::u16string kept;
    size_t from = 0;
    for (const ConnectionKeyword& k : ConnectionKeywordSpans(connectString))
    {
        // Empty pairs before a key (";;PWD=") are skipped by the driver and its manager alike.
        const std::u16string_view key =
            std::u16string_view(k.Key).substr(std::min(k.Key.find_first_not_of(u"; "), k.Key.size()));
        if (EqualsNoCase(key, u"UID") || EqualsNoCase(key, u"PWD"))
        {
            kept.append(connectString.substr(from, k.Begin - from));
            from = k.End;
            continue;
        }
        splits = splits || k.Value.find(u';') != std::u16string::npos;
        if (EqualsNoCase(key, u"Timeout"))
            named = StringToInt(k.Value);
        else if (EqualsNoCase(key, u"DSN"))
        {
            dsn = k.Value;
            if (const std::optional<std::string> d = IniValue(k.Value, "Driver", "odbc.ini"))
                drivers.push_back(FromUtf8(*d));
        }
        else if (EqualsNoCase(key, u"DRIVER"))
            drivers.push_back(k.Value);
    }
    kept.append(connectString.substr(std::min(from, connectString.size())));
    if (!dsn.empty() && !named)
        if (const std::optional<std::string> t = IniValue(dsn, "Timeout", "odbc.ini"); t && !t->empty())
            named = std::strtoll(t->c_str(), nullptr, 10);
    bool sqlite = sqliteDriver;
    for (std::u16string driver : drivers)
    {
        if (driver.size() >= 2 && driver.front() == u'{' && driver.back() == u'}')
            driver = driver.substr(1, driver.size() - 2);
        // The driver's library: a path in the data source, or the driver's entry in odbcinst.ini.
        std::u16string library = driver;
        if (!driver.empty() && driver.find(u'/') == std::u16string::npos)
            if (const std::optional<std::string> l = IniValue(driver, "Driver", "odbcinst.ini"))
                library = FromUtf8(*l);
        const size_t slash = library.rfind(u'/');
        const std::u16string file =
            ToLower(slash == std::u16string::npos ? library : library.substr(slash + 1));
        sqlite = sqlite || file.find(u"sqlite") != std::u16string::npos || BuiltOnSqlite(library);
    }
    if (!sqlite)
        return std::u16string(connectString);
    if (splits)
        return std::nullopt;
    if (loginTimeout <= 0)
        return kept;
    const int64_t half = static_cast<int64_t>(loginTimeout) * 1000 / 2;
    const int32_t bound = static_cast<int32_t>(std::min<int64_t>(half, std::numeric_limits<int32_t>::max()));
    busyBound = true;
    return u"Timeout=" + IntToString(BoundedTimeout(named.value_or(100000), bound)) + u";" + kept;
}

// unixODBC converts the wide calls of a driver that has only narrow ones with iconv, to the
// character set of the locale in force when the connection handle was allocated; where that
// conversion fails it keeps the low byte of every unit (U+013D becomes "="). A UTF-8 locale for
// this thread alone while the handle is made gives every connection a conversion that carries
// all text, whatever the process's locale.
locale_t Utf8Locale()
{
    static const locale_t utf8 = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"})
            if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr)))
                return l;
        return static_cast<locale_t>(nullptr);
    }();
    return utf8;
}

struct DriverCalls
{
    bool Wide = false;                        // its own SQLExecDirectW and SQLPrepareW
    SQLRETURN (*Cancel)(SQLHSTMT) = nullptr; // its own SQLCancel
};

// What the connection's driver offers itself. With wide calls unixODBC hands it the text as it
// is. unixODBC does not say; the driver names its file (SQL_DRIVER_NAME), which is found among the
// loaded objects and asked for its own symbols. Nothing when unsure.
DriverCalls FindDriverCalls(SQLHDBC dbc)
{
    char16_t buffer[256] = {};
    SQLSMALLINT length = 0;
    if (!Succeeded(SQLGetInfoW(dbc, SQL_DRIVER_NAME, buffer, sizeof buffer - sizeof(char16_t), &length)))
        return {};
    struct Search
    {
        std::string file, path;
    } search;
    for (size_t i = 0; i < std::size(buffer) && buffer[i] != 0; ++i)
    {
        if (buffer[i] >= 0x80 || buffer[i] == u'/')
            return {};
        search.file.push_back(static_cast<char>(buffer[i]));
    }
    if (search.file.empty())
        return {};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const char* slash = std::strrchr(name, '/');
            const std::string base = slash != nullptr ? slash + 1 : name;
            if (base == s->file || base == "lib" + s->file)
            {
                s->path = name;
                return 1;
            }
            return 0;
        },
        &search);
    if (search.path.empty())
        return {};
    void* handle = ::dlopen(search.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return {};
    // Only the driver's own symbols count, not those of a library it links (the driver manager).
    auto own = [&](const char* symbol) {
        void* address = ::dlsym(handle, symbol);
        Dl_info where{};
        return address != nullptr && ::dladdr(address, &where) != 0 && where.dli_fname != nullptr &&
               search.path == where.dli_fname;
    };
    DriverCalls calls;
    calls.Wide = own("SQLExecDirectW") && own("SQLPrepareW");
    // The driver manager holds the driver loaded while the connection is open.
    if (own("SQLCancel"))
        calls.Cancel = reinterpret_cast<SQLRETURN (*)(SQLHSTMT)>(::dlsym(handle, "SQLCancel"));
    ::dlclose(handle);
    return calls;
}

const std::u16string kCannotCarry = u"The statement holds characters that cannot reach the driver unchanged.";
} // namespace

std::vector<Diagnostic> ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle)
{
    std::vector<Diagnostic> records;
    if (handle == nullptr)
        return records;
    for (SQLSMALLINT i = 1; i <= 20; ++i)
    {
        char16_t state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        std::u16string message(1024, u'\0');
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, i, W(state), &native, W(message.data()),
                                      static_cast<SQLSMALLINT>(message.size()), &length);
        if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size()))
        {
            message.assign(static_cast<size_t>(length) + 1, u'\0');
            rc = SQLGetDiagRecW(handleType, handle, i, W(state), &native, W(message.data()),
                                static_cast<SQLSMALLINT>(message.size()), &length);
        }
        if (!Succeeded(rc))
            break;
        Diagnostic d;
        for (int k = 0; k < 5 && state[k] != 0; ++k)
            d.SqlState.push_back(static_cast<char>(state[k]));
        d.NativeError = native;
        message.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), message.size()));
        while (!message.empty() && (message.back() == u'\0' || message.back() == u'\n'))
            message.pop_back();
        d.Message = std::move(message);
        records.push_back(std::move(d));
    }
    return records;
}

std::u16string DiagnosticsText(const std::vector<Diagnostic>& records)
{
    std::u16string text;
    for (const Diagnostic& d : records)
    {
        if (!text.empty())
            text += u"\r\n";
        text += d.Message;
        text += u"\r\nSQLSTATE: ";
        text.append(d.SqlState.begin(), d.SqlState.end());
        // SQLite's busy error (5) names the lock, not who holds it.
        if (d.NativeError == 5 && d.Message.find(u"database is locked") != std::u16string::npos)
            text += u"\r\nThe database is locked by another program.";
    }
    return text;
}

bool HasConnectionFailure(const std::vector<Diagnostic>& records)
{
    for (const Diagnostic& d : records)
        if (d.SqlState.size() == 5 && d.SqlState[0] == '0' && d.SqlState[1] == '8')
            return true;
    return false;
}

bool SaysNoTransactionOpen(const std::vector<Diagnostic>& records)
{
    if (records.empty())
        return false;
    // Every record must say so: anything else may mean the rollback did not happen.
    for (const Diagnostic& d : records)
    {
        const bool sqlite = d.Message.find(u"no transaction is active") != std::u16string::npos;
        if (!sqlite && d.NativeError != 3903 && d.SqlState != "25P01")
            return false;
    }
    return true;
}

std::optional<std::u16string> QuoteConnectionValue(std::u16string_view value)
{
    std::u16string quoted = u"{";
    for (char16_t c : value)
    {
        if (c == u'\0')
            return std::nullopt;
        quoted.push_back(c);
        if (c == u'}')
            quoted.push_back(u'}');
    }
    quoted.push_back(u'}');
    return quoted;
}

std::optional<std::u16string> ConnectionValue(std::u16string_view value)
{
    bool plain = value.empty() || (value.front() != u' ' && value.back() != u' ');
    for (char16_t c : value)
    {
        if (c == u'\0')
            return std::nullopt;
        if (c == u';' || c == u'{' || c == u'}' || c == u'=')
            plain = false;
    }
    if (plain)
        return std::u16string(value);
    return QuoteConnectionValue(value);
}

int32_t BoundedTimeout(int64_t named, int32_t bound)
{
    return named > 0 && named < bound ? static_cast<int32_t>(named) : bound;
}

bool IsPlainDataSourceName(std::u16string_view name)
{
    if (name.empty() || name.size() > SQL_MAX_DSN_LENGTH)
        return false;
    for (char16_t c : name)
    {
        if (c < 0x20 || c == 0x7F)
            return false;
        if (std::u16string_view(u"[]{}(),;?*=!@\\").find(c) != std::u16string_view::npos)
            return false;
    }
    // Leading or trailing blanks would be cut by the driver manager and name another source.
    return name.front() != u' ' && name.back() != u' ';
}

SQLSMALLINT ToOdbc2Type(SQLSMALLINT sqlType)
{
    switch (sqlType)
    {
    case SQL_TYPE_DATE:
        return SQL_DATE;
    case SQL_TYPE_TIME:
        return SQL_TIME;
    case SQL_TYPE_TIMESTAMP:
        return SQL_TIMESTAMP;
    default:
        return sqlType;
    }
}

SQLHENV SharedEnvironment()
{
    static SQLHENV env = [] {
        SQLHENV h = SQL_NULL_HENV;
        if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h)))
            return static_cast<SQLHENV>(SQL_NULL_HENV);
        SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return h;
    }();
    // Never freed: connections may still be closing while static objects go away.
    return env;
}

namespace
{
// Runs one statement of the connection's own; its result is not read.
bool Runs(Connection& connection, std::u16string_view sql)
{
    Statement statement(connection);
    return statement.IsValid() && Succeeded(statement.ExecDirect(sql));
}

// Every row of a query of the connection's own with `columns` columns, as texts (NULL as empty).
bool QueryTexts(Connection& connection, std::u16string_view sql, std::vector<std::vector<std::u16string>>& rows,
                int32_t columns)
{
    Statement statement(connection);
    if (!statement.IsValid() || !Succeeded(statement.ExecDirect(sql)) || statement.ResultColumns() != columns)
        return false;
    for (;;)
    {
        const SQLRETURN rc = statement.Fetch();
        if (rc == SQL_NO_DATA)
            return true;
        if (!Succeeded(rc))
            return false;
        auto& row = rows.emplace_back(static_cast<size_t>(columns));
        for (int32_t i = 0; i < columns; ++i)
        {
            bool isNull = false;
            if (statement.GetText(i + 1, row[static_cast<size_t>(i)], isNull) == SQL_ERROR)
                return false;
        }
    }
}
} // namespace

namespace
{
// A file's path with its links resolved (the folder's only, when the file is not there).
std::string RealFile(const std::string& path)
{
    if (char* real = ::realpath(path.c_str(), nullptr))
    {
        std::string out(real);
        std::free(real);
        return out;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    char* folder = ::realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), nullptr);
    if (folder == nullptr)
        return path;
    std::string out = std::string(folder) + path.substr(slash);
    std::free(folder);
    return out;
}

// Which SQLite database a connect string may open: when it names a data source and a database
// of its own, only the data source's own file (a terminal's database field never takes a SQLite
// source elsewhere). Null: any the program's file rule allows.
std::function<bool(const std::string&)> OwnDatabaseRule(std::u16string_view connectString)
{
    std::u16string dsn;
    bool database = false;
    for (const auto& [key, value] : ConnectionKeywords(connectString))
    {
        if (EqualsNoCase(key, u"DSN") && dsn.empty())
            dsn = value;
        else if (EqualsNoCase(key, u"Database"))
            database = true;
    }
    if (dsn.empty() || !database)
        return {};
    const std::optional<std::string> own = IniValue(dsn, "Database", "odbc.ini");
    const std::string ownFile = own && !own->empty() ? RealFile(*own) : std::string();
    return [ownFile](const std::string& path) { return !ownFile.empty() && RealFile(path) == ownFile; };
}

} // namespace

// Ends executions at their bound: one thread for the program, sleeping until the nearest end.
class BoundTimer
{
  public:
    static BoundTimer& Get()
    {
        // Never destroyed: statements may still end while static objects go away.
        static BoundTimer* timer = new BoundTimer;
        return *timer;
    }
    uint64_t Add(std::chrono::steady_clock::time_point end, Connection* connection, SQLHSTMT stmt)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const uint64_t id = ++m_next;
        m_due.emplace(id, Due{end, connection, stmt});
        m_wake.notify_one();
        return id;
    }
    // Once this returns the timer no longer touches the connection for `id`.
    void Remove(uint64_t id)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_due.erase(id);
    }

  private:
    struct Due
    {
        std::chrono::steady_clock::time_point End;
        Connection* Owner;
        SQLHSTMT Stmt;
    };
    BoundTimer()
    {
        std::thread([this] { Run(); }).detach();
    }
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;)
        {
            auto next = std::chrono::steady_clock::time_point::max();
            const auto now = std::chrono::steady_clock::now();
            for (auto it = m_due.begin(); it != m_due.end();)
            {
                if (it->second.End <= now)
                {
                    // Under the lock: Remove waits for this to end.
                    it->second.Owner->Expire(it->second.Stmt);
                    it = m_due.erase(it);
                    continue;
                }
                next = std::min(next, it->second.End);
                ++it;
            }
            if (next == std::chrono::steady_clock::time_point::max())
                m_wake.wait(lock);
            else
                m_wake.wait_until(lock, next);
        }
    }
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<uint64_t, Due> m_due;
    uint64_t m_next = 0;
};

namespace
{
const std::u16string kPastBound = u"The statement ran past the engine's bound of ";
} // namespace

// --- Connection ------------------------------------------------------------------------------

Connection::Connection() = default;

Connection::~Connection()
{
    Close();
}

bool Connection::Allocate()
{
    if (m_dbc != SQL_NULL_HDBC)
        return true;
    SQLHENV env = SharedEnvironment();
    locale_t utf8 = Utf8Locale();
    locale_t previous = utf8 != nullptr ? ::uselocale(utf8) : nullptr;
    bool allocated = env != SQL_NULL_HENV && Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env, &m_dbc));
    m_utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
    if (utf8 != nullptr)
        ::uselocale(previous);
    if (!allocated)
    {
        m_dbc = SQL_NULL_HDBC;
        m_diag = {Diagnostic{"HY001", 0, u"Cannot allocate an ODBC connection handle."}};
        return false;
    }
    return true;
}

bool Connection::Open(std::u16string_view connectString, int32_t loginTimeout)
{
    return Open(connectString, loginTimeout, false);
}

bool Connection::Open(std::u16string_view connectString, int32_t loginTimeout, bool sqliteDriver)
{
    Close();
    m_diag.clear();
    bool busyBound = false; // the SQLite driver's own lock wait bounded in its connect string
    std::optional<std::u16string> in =
        DriverConnectString(connectString, loginTimeout, busyBound, sqliteDriver);
    if (!in)
    {
        m_diag = {
            Diagnostic{"HY000", 0, u"A connection value holds \";\", which the SQLite driver cannot take."}};
        return false;
    }
    if (!Allocate())
        return false;
    if (loginTimeout > 0)
        SQLSetConnectAttrW(m_dbc, SQL_ATTR_LOGIN_TIMEOUT,
                           reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeout)), 0);
    char16_t out[1024];
    SQLSMALLINT outLength = 0;
    std::unique_ptr<SqliteGuard> sqlite;
    bool refused = false;
    SQLRETURN rc;
    {
        SqliteGuardScope scope(OwnDatabaseRule(connectString));
        // Any connection may turn out to be SQLite's: its open is counted from the start.
        const SqliteChargeScope charged(m_charge.get());
        rc = SQLDriverConnectW(m_dbc, nullptr, W(in->data()), static_cast<SQLSMALLINT>(in->size()), W(out),
                               static_cast<SQLSMALLINT>(std::size(out)), &outLength, SQL_DRIVER_NOPROMPT);
        sqlite = scope.Taken();
        refused = scope.Refused();
    }
    if (!Succeeded(rc))
    {
        m_diag = ReadDiagnostics(SQL_HANDLE_DBC, m_dbc);
        if (refused)
            m_diag.insert(m_diag.begin(),
                          Diagnostic{"28000", 0, u"The database named is not this data source's own."});
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        m_dbc = SQL_NULL_HDBC;
        return false;
    }
    m_open = true;
    m_quote = 0;
    m_dbms.clear();
    if (sqlite && !busyBound && loginTimeout > 0 && !sqliteDriver)
    {
        // The SQLite driver under a name that does not say so: connected again as that driver,
        // its lock wait bounded and no value of ours cut into keywords of its own.
        Close();
        return Open(connectString, loginTimeout, true);
    }
    if (sqlite)
    {
        const SqliteChargeScope charged(m_charge.get());
        sqlite->Settle(loginTimeout > 0 ? static_cast<int32_t>(std::min<int64_t>(
                                              static_cast<int64_t>(loginTimeout) * 1000 / 2, INT32_MAX))
                                        : 0);
    }
    else if (DbmsName() == u"SQLite")
    {
        // Opened where the guard could not see it: nothing of it is run.
        Close();
        m_diag = {
            Diagnostic{"HY000", 0, u"A SQLite connection opened outside the engine's guard is refused."}};
        return false;
    }
    m_connectStatements = ConnectStatementsOf(*in);
    const DriverCalls calls = FindDriverCalls(m_dbc);
    m_wide = calls.Wide;
    {
        std::lock_guard<std::mutex> guard(m_cancelLock);
        m_driverCancel = calls.Cancel;
        m_sqlite = std::move(sqlite);
    }
    if (!SettleEncoding())
    {
        Close();
        return false;
    }
    // After the driver's and the data source's own settings, the encoding included.
    NoteBaseline();
    return true;
}

bool Connection::SettleEncoding()
{
    if (m_wide || DbmsName() != u"PostgreSQL")
        return true;
    Statement set(*this);
    if (set.IsValid() && Succeeded(set.ExecDirect(u"SET client_encoding TO 'UTF8'")))
        return true;
    m_diag = set.LastDiagnostics();
    return false;
}

void Connection::Close()
{
    if (m_dbc == SQL_NULL_HDBC)
        return;
    const SqliteChargeScope charged(ArmedCharge());
    if (m_open)
    {
        // Anything the caller left open is rolled back, never committed by the disconnect.
        SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_ROLLBACK);
        SQLDisconnect(m_dbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    m_dbc = SQL_NULL_HDBC;
    m_open = false;
    m_endOwner = nullptr;
    std::lock_guard<std::mutex> guard(m_cancelLock);
    m_driverCancel = nullptr;
    m_sqlite.reset();
}

bool Connection::IsDead() const
{
    if (!m_open)
        return true;
    SQLUINTEGER dead = SQL_CD_FALSE;
    SQLRETURN rc = SQLGetConnectAttrW(m_dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return Succeeded(rc) && dead == SQL_CD_TRUE;
}

char16_t Connection::IdentifierQuote()
{
    if (m_quote != 0)
        return m_quote;
    m_quote = u'"';
    if (!m_open)
        return m_quote;
    char16_t buffer[8] = {};
    SQLSMALLINT length = 0;
    if (Succeeded(SQLGetInfoW(m_dbc, SQL_IDENTIFIER_QUOTE_CHAR, buffer, sizeof buffer, &length)) && buffer[0] != 0)
        m_quote = buffer[0] == u' ' ? u' ' : buffer[0];
    return m_quote;
}

bool Connection::EndTransaction(bool commit)
{
    if (!m_open)
        return false;
    ClearStatementEnd(m_endOwner);
    const SqliteChargeScope charged(ArmedCharge());
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, m_dbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
    if (!Succeeded(rc))
    {
        m_diag = ReadDiagnostics(SQL_HANDLE_DBC, m_dbc);
        return false;
    }
    return true;
}

const std::u16string& Connection::DbmsName()
{
    if (!m_dbms.empty() || !m_open)
        return m_dbms;
    char16_t buffer[128] = {};
    SQLSMALLINT length = 0;
    if (Succeeded(SQLGetInfoW(m_dbc, SQL_DBMS_NAME, buffer, sizeof buffer - sizeof(char16_t), &length)))
        m_dbms.assign(buffer, std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)) / sizeof(char16_t),
                                               std::size(buffer) - 1));
    return m_dbms;
}

void Connection::NoteBaseline()
{
    m_baseline = Baseline{};
    if (DbmsName() != u"PostgreSQL")
        return;
    // DISCARD ALL takes the settings back to the server's defaults for the database and role,
    // undoing what the driver (DateStyle, client_encoding, ...) and the data source's own
    // statements set at connect; those are put back after it, in the form current_setting
    // gives, which set_config takes.
    std::vector<std::vector<std::u16string>> rows;
    if (!QueryTexts(*this,
                    u"SELECT name, CASE WHEN source IN ('session', 'client') THEN 's' ELSE '' END, "
                    u"pg_catalog.current_setting(name) FROM pg_catalog.pg_settings "
                    u"WHERE source IN ('session', 'client') OR name LIKE '%.%' "
                    u"UNION ALL SELECT 'current', 'u', CURRENT_USER::text "
                    u"UNION ALL SELECT 'session', 'u', SESSION_USER::text",
                    rows, 3))
        return;
    for (const auto& row : rows)
    {
        if (row[1] == u"u")
        {
            (row[0] == u"current" ? m_baseline.CurrentUser : m_baseline.SessionUser) = row[2];
            continue;
        }
        if (row[1] == u"s")
            m_baseline.Settings.emplace_back(row[0], row[2]);
        if (row[0].find(u'.') != std::u16string::npos)
            m_baseline.LibrarySettings.push_back(row[0]);
    }
    m_baseline.ConnectStatements = m_connectStatements;
    m_baseline.Known = !m_baseline.CurrentUser.empty() && !m_baseline.SessionUser.empty();
}

bool Connection::ResetSession()
{
    if (!m_open || DbmsName() != u"PostgreSQL" || !m_baseline.Known || !m_baseline.ConnectStatements ||
        !Runs(*this, u"DISCARD ALL"))
        return false;
    // The reset made the login user the session and current user again and set every setting
    // back to the server's default; the data source's statements make the session theirs again.
    if (!m_baseline.ConnectStatements->empty())
    {
        Statement connect(*this);
        if (!connect.IsValid() || !Succeeded(connect.ExecDirect(*m_baseline.ConnectStatements)) ||
            !connect.DrainResults())
            return false;
    }
    // One statement after that: the connect's settings put back (only those that differ: a
    // value set again would change nothing but its source; a failure fails the statement), the
    // users compared with the connect's, the settings of loaded libraries, and the extensions
    // whose links the reset leaves open: dblink, and postgres_fdw where its library is loaded
    // (it shows by its settings from version 15 on).
    std::u16string values;
    for (const auto& [name, value] : m_baseline.Settings)
        values += u", (" + TextLiteral(name) + u", " + TextLiteral(value) + u")";
    std::u16string sql =
        u"SELECT 'users', (CURRENT_USER::text = " + TextLiteral(m_baseline.CurrentUser) +
        u" AND SESSION_USER::text = " + TextLiteral(m_baseline.SessionUser) +
        u")::text UNION ALL SELECT 'setting', name FROM pg_catalog.pg_settings WHERE name LIKE '%.%' "
        u"UNION ALL SELECT e.extname, n.nspname FROM pg_catalog.pg_extension e "
        u"JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace "
        u"WHERE e.extname IN ('dblink', 'postgres_fdw') "
        u"UNION ALL SELECT 'version', pg_catalog.current_setting('server_version_num')";
    if (!values.empty())
        sql += u" UNION ALL SELECT 'restored', pg_catalog.count(pg_catalog.set_config(b.n, b.v, false))::text "
               u"FROM (VALUES " + values.substr(2) + u") AS b(n, v) "
               u"WHERE pg_catalog.current_setting(b.n, true) IS DISTINCT FROM b.v";
    std::vector<std::vector<std::u16string>> rows;
    if (!QueryTexts(*this, sql, rows, 2))
        return false;
    bool fdwClosed = false, usersKept = false, fdwLoaded = false;
    std::u16string close, fdwSchema;
    std::vector<std::u16string> loaded;
    for (const auto& row : rows)
    {
        if (row[0] == u"setting" && row[1].starts_with(u"postgres_fdw."))
            fdwLoaded = true;
        // Before version 15 postgres_fdw has no settings to show it is loaded.
        if (row[0] == u"version" && (row[1].size() < 6 || row[1] < u"150000"))
            fdwLoaded = true;
    }
    for (const auto& row : rows)
    {
        const std::u16string schema = QuotedIdentifier(row[1]);
        if (row[0] == u"users")
            usersKept = row[1] == u"true";
        else if (row[0] == u"setting")
            loaded.push_back(row[1]);
        else if (row[0] == u"dblink")
        {
            // The named links, then the unnamed one, which has no name to list it by: its
            // disconnect fails when there is none, caught here so that the server logs no error.
            close += u"PERFORM " + schema + u".dblink_disconnect(c) FROM pg_catalog.unnest(" + schema +
                     u".dblink_get_connections()) AS c; BEGIN PERFORM " + schema +
                     u".dblink_disconnect(); EXCEPTION WHEN connection_does_not_exist THEN NULL; END; ";
        }
        else if (row[0] == u"postgres_fdw" && fdwLoaded)
        {
            close += u"PERFORM " + schema + u".postgres_fdw_disconnect_all(); ";
            fdwClosed = true;
        }
    }
    if (!usersKept)
        return false;
    if (!close.empty() && !Runs(*this, u"DO $reset$ BEGIN " + close + u"END $reset$"))
        return false;
    // A library loaded since the login (LOAD, or the first call of one of its functions) stays
    // in the server process with whatever it holds; it shows by its settings. PL/pgSQL keeps
    // only compiled functions, postgres_fdw only the links closed above.
    for (const std::u16string& name : loaded)
    {
        if (std::find(m_baseline.LibrarySettings.begin(), m_baseline.LibrarySettings.end(), name) !=
                m_baseline.LibrarySettings.end() ||
            name.starts_with(u"plpgsql.") || (fdwClosed && name.starts_with(u"postgres_fdw.")))
            continue;
        return false;
    }
    return true;
}

bool Connection::IsAlive()
{
    if (!m_open || IsDead())
        return false;
    return DbmsName() != u"PostgreSQL" || Runs(*this, u"SELECT 1");
}

bool Connection::Carries(std::u16string_view text) const
{
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char16_t c = text[i];
        if (c < 0x80)
            continue;
        // The driver manager converts from UCS-2: no surrogate pair reaches a narrow driver.
        if (!m_wide && (!m_utf8 || (c >= 0xD800 && c <= 0xDFFF)))
            return false;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            ++i;
        else if (c >= 0xD800 && c <= 0xDFFF)
            return false;
    }
    return true;
}

std::optional<std::string> Connection::NarrowText(std::u16string_view text) const
{
    if (!Carries(text))
        return std::nullopt;
    return ToUtf8(text);
}

void Connection::Cancel()
{
    std::lock_guard<std::mutex> guard(m_cancelLock);
    m_cancelled = true;
    if (m_sqlite)
        m_sqlite->Cancel();
    if (m_executingInDriver != SQL_NULL_HSTMT)
        m_driverCancel(m_executingInDriver);
    else if (m_executing != SQL_NULL_HSTMT)
        SQLCancel(m_executing);
}

void Connection::ClearCancel()
{
    std::lock_guard<std::mutex> guard(m_cancelLock);
    m_cancelled = false;
    if (m_sqlite)
        m_sqlite->ClearCancel();
}

void Connection::Expire(SQLHSTMT stmt)
{
    std::lock_guard<std::mutex> guard(m_cancelLock);
    if (m_executing != stmt)
        return;
    if (m_executingInDriver != SQL_NULL_HSTMT)
        m_driverCancel(m_executingInDriver);
    else
        SQLCancel(m_executing);
}

void Connection::SetStatementEnd(const void* owner, std::chrono::steady_clock::time_point end)
{
    m_endOwner = owner;
    if (!m_sqlite)
        return;
    if (end == std::chrono::steady_clock::time_point::max())
        m_sqlite->ClearDeadline();
    else
        m_sqlite->SetDeadline(end);
}

void Connection::ClearStatementEnd(const void* owner)
{
    if (owner == nullptr || owner != m_endOwner)
        return;
    m_endOwner = nullptr;
    if (m_sqlite)
        m_sqlite->ClearDeadline();
}

bool Connection::BeginExecution(SQLHSTMT stmt)
{
    // The driver's own handle, asked here on the executing thread, never while it executes.
    SQLHANDLE inDriver = SQL_NULL_HSTMT;
    if (m_driverCancel != nullptr)
    {
        inDriver = stmt;
        if (!Succeeded(SQLGetInfo(m_dbc, SQL_DRIVER_HSTMT, &inDriver, sizeof inDriver, nullptr)) || inDriver == stmt)
            inDriver = SQL_NULL_HSTMT;
    }
    std::lock_guard<std::mutex> guard(m_cancelLock);
    if (m_cancelled)
        return false;
    m_executing = stmt;
    m_executingInDriver = inDriver;
    return true;
}

void Connection::EndExecution()
{
    std::lock_guard<std::mutex> guard(m_cancelLock);
    m_executing = SQL_NULL_HSTMT;
    m_executingInDriver = SQL_NULL_HSTMT;
}

// --- Statement -------------------------------------------------------------------------------

Statement::Statement(Connection& connection) : m_connection(&connection)
{
    const SqliteChargeScope charged(connection.ArmedCharge());
    if (!connection.IsOpen() || !Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection.Handle(), &m_stmt)))
    {
        m_diag = connection.IsOpen() ? ReadDiagnostics(SQL_HANDLE_DBC, connection.Handle())
                                     : std::vector<Diagnostic>{Diagnostic{"08003", 0, u"Connection not open."}};
        m_stmt = SQL_NULL_HSTMT;
    }
}

Statement::~Statement()
{
    m_connection->ClearStatementEnd(this);
    const SqliteChargeScope charged(m_connection->ArmedCharge());
    if (m_stmt != SQL_NULL_HSTMT)
        SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
}

void Statement::Record(SQLRETURN rc)
{
    if (rc == SQL_ERROR)
        m_diag = ReadDiagnostics(SQL_HANDLE_STMT, m_stmt);
    else if (rc == SQL_INVALID_HANDLE)
        m_diag = {Diagnostic{"HY000", 0, u"Invalid ODBC handle."}};
}

bool Statement::SetQueryTimeout(int32_t seconds)
{
    m_bound = std::max(seconds, 0);
    SQLRETURN rc = SQLSetStmtAttrW(m_stmt, SQL_ATTR_QUERY_TIMEOUT,
                                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
    Record(rc);
    return Succeeded(rc);
}

bool Statement::SetCursorType(SQLULEN cursorType)
{
    SQLRETURN rc = SQLSetStmtAttrW(m_stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursorType), 0);
    Record(rc);
    return Succeeded(rc);
}

bool Statement::Admits(std::u16string_view text)
{
    if (!m_connection->Carries(text))
        m_diag = {Diagnostic{"22021", 0, kCannotCarry}};
    else
        return true;
    return false;
}

SQLRETURN Statement::ExecDirect(std::u16string_view text)
{
    if (!Admits(text))
        return SQL_ERROR;
    std::u16string copy(text);
    return Run([&] { return SQLExecDirectW(m_stmt, W(copy.data()), static_cast<SQLINTEGER>(copy.size())); });
}

SQLRETURN Statement::Execute()
{
    return Run([&] { return SQLExecute(m_stmt); });
}

SQLRETURN Statement::Run(const std::function<SQLRETURN()>& execute)
{
    const auto start = std::chrono::steady_clock::now();
    m_end = m_bound > 0 ? start + std::chrono::seconds(m_bound) : std::chrono::steady_clock::time_point::max();
    m_connection->NoteExecution();
    return Bounded(execute, true);
}

SQLRETURN Statement::Bounded(const std::function<SQLRETURN()>& call, bool execution)
{
    if (!m_connection->BeginExecution(m_stmt))
    {
        m_diag = {Diagnostic{"HY008", 0, u"Operation canceled."}};
        return SQL_ERROR;
    }
    const auto end = m_end;
    if (execution)
        m_connection->SetStatementEnd(this, end);
    // SQLite's statement stops at its end by the guard; any other driver's is cancelled. A result
    // read in blocks runs on the server as it is fetched, so its fetches keep the same end.
    const uint64_t timer = m_bound > 0 && end != std::chrono::steady_clock::time_point::max() &&
                                   !m_connection->IsSqlite()
                               ? BoundTimer::Get().Add(end, m_connection, m_stmt) : 0;
    SQLRETURN rc;
    {
        const SqliteChargeScope charged(m_connection->ArmedCharge());
        rc = call();
    }
    if (timer != 0)
        BoundTimer::Get().Remove(timer);
    m_connection->EndExecution();
    Record(rc);
    if (rc == SQL_ERROR && m_bound > 0 && std::chrono::steady_clock::now() >= end &&
        !m_connection->CancelRequested())
        m_diag.insert(m_diag.begin(),
                      Diagnostic{"HYT00", 0, kPastBound + IntToString(m_bound) + u" s and was ended."});
    return rc == SQL_NO_DATA && execution ? SQL_SUCCESS : rc;
}

SQLRETURN Statement::Prepare(std::u16string_view text)
{
    if (!Admits(text))
        return SQL_ERROR;
    std::u16string copy(text);
    const SqliteChargeScope charged(m_connection->ArmedCharge());
    SQLRETURN rc = SQLPrepareW(m_stmt, W(copy.data()), static_cast<SQLINTEGER>(copy.size()));
    Record(rc);
    return rc;
}

int32_t Statement::ResultColumns()
{
    SQLSMALLINT count = 0;
    const SqliteChargeScope charged(m_connection->ArmedCharge());
    SQLRETURN rc = SQLNumResultCols(m_stmt, &count);
    Record(rc);
    return Succeeded(rc) ? count : -1;
}

bool Statement::Describe(int32_t column1, ColumnInfo& info)
{
    char16_t name[512] = {};
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT scale = 0;
    SQLSMALLINT nullable = 0;
    const SqliteChargeScope charged(m_connection->ArmedCharge());
    SQLRETURN rc = SQLDescribeColW(m_stmt, static_cast<SQLUSMALLINT>(column1), W(name),
                                   static_cast<SQLSMALLINT>(std::size(name)), &nameLength, &type, &size, &scale,
                                   &nullable);
    Record(rc);
    if (!Succeeded(rc))
        return false;
    info.Name.assign(name, std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(nameLength, 0)),
                                            std::size(name) - 1));
    // For a narrow driver unixODBC reports the length in bytes of the driver's text.
    if (size_t end = info.Name.find(u'\0'); end != std::u16string::npos)
        info.Name.resize(end);
    info.SqlType = ToOdbc2Type(type);
    info.Precision = size;
    info.Scale = scale;
    info.Nullable = nullable;
    return true;
}

bool Connection::ReadResultsInBlocks(bool on)
{
    if (!m_open)
        return false;
    if (DbmsName() != u"PostgreSQL")
        return true;
    // psqlODBC's own connection attributes (UseDeclareFetch and Fetch of a data source); a
    // smaller block the data source names stays.
    constexpr SQLINTEGER kUseDeclareFetch = 65539;
    constexpr SQLINTEGER kFetchRows = 65541;
    SQLINTEGER rows = 0;
    if (!Succeeded(SQLGetConnectAttrW(m_dbc, kFetchRows, &rows, sizeof rows, nullptr)) || rows <= 0 ||
        rows > kBlockRows)
        rows = kBlockRows;
    return Succeeded(SQLSetConnectAttrW(m_dbc, kUseDeclareFetch,
                                        reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(on ? 1 : 0)), 0)) &&
           Succeeded(SQLSetConnectAttrW(m_dbc, kFetchRows, reinterpret_cast<SQLPOINTER>(SQLLEN{rows}), 0));
}

bool Statement::SetForwardInBlocks()
{
    return SetCursorType(SQL_CURSOR_FORWARD_ONLY) && m_connection->ReadResultsInBlocks();
}

SQLRETURN Statement::ExecDirectForward(std::u16string_view text)
{
    const bool blocks = SetForwardInBlocks();
    SQLRETURN rc = ExecDirect(text);
    if (rc != SQL_ERROR || !blocks || m_connection->DbmsName() != u"PostgreSQL")
        return rc;
    // What PostgreSQL answers a cursor it cannot declare, before anything of it ran.
    const bool noCursor =
        std::any_of(m_diag.begin(), m_diag.end(),
                    [](const Diagnostic& d)
                    { return d.SqlState == "42601" || d.SqlState == "0A000" || d.SqlState == "42P11"; });
    if (!noCursor)
        return rc;
    m_connection->ReadResultsInBlocks(false);
    rc = ExecDirect(text);
    m_connection->ReadResultsInBlocks(true);
    return rc;
}

bool Statement::Meter(size_t bytes)
{
    if (!m_meter || m_meter(static_cast<int64_t>(std::min<size_t>(bytes, INT64_MAX))))
        return true;
    m_diag = {Diagnostic{"HY001", 0, u"The value is larger than the memory this result may hold."}};
    return false;
}

SQLRETURN Statement::Fetch()
{
    return Bounded([&] { return SQLFetch(m_stmt); }, false);
}

SQLRETURN Statement::FetchScroll(SQLSMALLINT orientation, SQLLEN offset)
{
    return Bounded([&] { return SQLFetchScroll(m_stmt, orientation, offset); }, false);
}

bool Statement::DrainResults()
{
    const SqliteChargeScope charged(m_connection->ArmedCharge());
    for (;;)
    {
        SQLRETURN rc = SQLMoreResults(m_stmt);
        if (rc == SQL_NO_DATA)
            return true;
        Record(rc);
        if (!Succeeded(rc))
            return false;
    }
}

bool Statement::CloseCursor()
{
    m_connection->ClearStatementEnd(this);
    const SqliteChargeScope charged(m_connection->ArmedCharge());
    SQLRETURN rc = SQLFreeStmt(m_stmt, SQL_CLOSE);
    Record(rc);
    return Succeeded(rc);
}

SQLRETURN Statement::GetText(int32_t column1, std::u16string& out, bool& isNull, size_t chunkChars)
{
    out.clear();
    isNull = false;
    if (chunkChars < 2)
        chunkChars = 2;
    if (m_connection->IsNarrow())
        return GetNarrowText(column1, out, isNull, chunkChars);
    // Most values are short: the first piece goes to a small buffer on the stack.
    char16_t small[256];
    SQLLEN indicator = 0;
    SQLRETURN rc = GetPiece(column1, SQL_C_WCHAR, small, sizeof small, indicator, isNull);
    if (rc == SQL_NO_DATA || rc == SQL_ERROR || isNull)
        return isNull ? SQL_SUCCESS : rc;
    const size_t smallChars = std::size(small) - 1;
    bool cut = rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator >= SQLLEN(sizeof small));
    if (!cut)
    {
        size_t got = indicator >= 0 ? static_cast<size_t>(indicator) / sizeof(char16_t) : 0;
        out.assign(small, std::min(got, smallChars));
        return SQL_SUCCESS;
    }
    if (!Meter(sizeof small))
        return SQL_ERROR;
    out.assign(small, smallChars);
    size_t position = smallChars;
    size_t piece = chunkChars;
    if (indicator != SQL_NO_TOTAL)
    {
        // The driver knows the whole length: read the rest in one piece.
        size_t total = static_cast<size_t>(indicator) / sizeof(char16_t);
        if (total > position)
            piece = total - position;
    }
    for (;;)
    {
        if (!Meter((piece + 1) * sizeof(char16_t)))
        {
            out.clear();
            out.shrink_to_fit();
            return SQL_ERROR;
        }
        out.resize(position + piece + 1);
        SQLLEN bytes = static_cast<SQLLEN>((piece + 1) * sizeof(char16_t));
        const SqliteChargeScope charged(m_connection->ArmedCharge());
        do
            rc = SQLGetData(m_stmt, static_cast<SQLUSMALLINT>(column1), SQL_C_WCHAR, out.data() + position, bytes,
                            &indicator);
        while (rc == SQL_STILL_EXECUTING);
        if (rc == SQL_NO_DATA)
        {
            out.resize(position);
            return SQL_SUCCESS;
        }
        if (!Succeeded(rc))
        {
            Record(rc);
            out.resize(position);
            return SQL_ERROR;
        }
        cut = rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator >= bytes);
        if (!cut)
        {
            size_t got = indicator >= 0 ? static_cast<size_t>(indicator) / sizeof(char16_t) : 0;
            out.resize(position + std::min(got, piece));
            return SQL_SUCCESS;
        }
        if (indicator != SQL_NO_TOTAL)
        {
            size_t total = position + static_cast<size_t>(indicator) / sizeof(char16_t);
            position += piece;
            piece = total > position ? total - position : chunkChars;
        }
        else
            position += piece;
    }
}

SQLRETURN Statement::GetPiece(int32_t column1, SQLSMALLINT cType, void* target, SQLLEN size, SQLLEN& indicator,
                              bool& isNull)
{
    SQLRETURN rc;
    {
        const SqliteChargeScope charged(m_connection->ArmedCharge());
        do
            rc = SQLGetData(m_stmt, static_cast<SQLUSMALLINT>(column1), cType, target, size, &indicator);
        while (rc == SQL_STILL_EXECUTING);
    }
    if (rc == SQL_NO_DATA)
        return rc;
    if (!Succeeded(rc))
    {
        Record(rc);
        return SQL_ERROR;
    }
    isNull = indicator == SQL_NULL_DATA;
    return rc;
}

SQLRETURN Statement::GetNarrowText(int32_t column1, std::u16string& out, bool& isNull, size_t chunkBytes)
{
    // A narrow driver answers SQL_C_WCHAR with 07006 (psqlODBC) or through the driver manager's
    // conversion: its own UTF-8 is read and decoded here, pieces joined before decoding.
    std::string bytes;
    std::string buffer(256, '\0');
    for (bool first = true;; first = false)
    {
        SQLLEN indicator = 0;
        const SQLRETURN rc =
            GetPiece(column1, SQL_C_CHAR, buffer.data(), static_cast<SQLLEN>(buffer.size()), indicator, isNull);
        if (rc == SQL_NO_DATA && !first)
            break;
        if (rc == SQL_NO_DATA || rc == SQL_ERROR || isNull)
            return isNull ? SQL_SUCCESS : rc;
        const size_t room = buffer.size() - 1;
        const bool cut = rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator > SQLLEN(room));
        if (!cut)
        {
            bytes.append(buffer.data(), std::min(static_cast<size_t>(std::max<SQLLEN>(indicator, 0)), room));
            break;
        }
        // A driver may stop short of a character that does not fit: the piece ends at its NUL.
        const size_t got = ::strnlen(buffer.data(), room);
        const size_t rest = indicator == SQL_NO_TOTAL ? chunkBytes : static_cast<size_t>(indicator) - room;
        if (!Meter(got + std::max<size_t>(rest, 1) + 1))
            return SQL_ERROR;
        bytes.append(buffer.data(), got);
        buffer.assign(std::max<size_t>(rest, 1) + 1, '\0');
    }
    // The text in UTF-16 beside its bytes, until they go.
    if (bytes.size() > 256 && !Meter(bytes.size() * sizeof(char16_t)))
        return SQL_ERROR;
    out = FromUtf8(bytes);
    return SQL_SUCCESS;
}

SQLRETURN Statement::GetFixed(int32_t column1, SQLSMALLINT cType, void* target, SQLLEN size, bool& isNull)
{
    SQLLEN indicator = 0;
    SQLRETURN rc;
    {
        const SqliteChargeScope charged(m_connection->ArmedCharge());
        do
            rc = SQLGetData(m_stmt, static_cast<SQLUSMALLINT>(column1), cType, target, size, &indicator);
        while (rc == SQL_STILL_EXECUTING);
    }
    Record(rc);
    isNull = Succeeded(rc) && indicator == SQL_NULL_DATA;
    return rc == SQL_SUCCESS_WITH_INFO ? SQL_SUCCESS : rc;
}

SQLRETURN Statement::GetBinary(int32_t column1, std::string& out, bool& isNull)
{
    out.clear();
    isNull = false;
    char buffer[8192];
    bool first = true;
    for (;;)
    {
        SQLLEN indicator = 0;
        SQLRETURN rc;
        {
            const SqliteChargeScope charged(m_connection->ArmedCharge());
            do
                rc = SQLGetData(m_stmt, static_cast<SQLUSMALLINT>(column1), SQL_C_BINARY, buffer,
                                sizeof buffer, &indicator);
            while (rc == SQL_STILL_EXECUTING);
        }
        if (rc == SQL_NO_DATA)
            return first ? SQL_NO_DATA : SQL_SUCCESS;
        if (!Succeeded(rc))
        {
            Record(rc);
            return SQL_ERROR;
        }
        first = false;
        if (indicator == SQL_NULL_DATA)
        {
            isNull = true;
            return SQL_SUCCESS;
        }
        bool cut = rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator > SQLLEN(sizeof buffer));
        const size_t got = cut ? sizeof buffer : static_cast<size_t>(std::max<SQLLEN>(indicator, 0));
        if (!Meter(got))
        {
            out.clear();
            out.shrink_to_fit();
            return SQL_ERROR;
        }
        out.append(buffer, got);
        if (!cut)
            return SQL_SUCCESS;
    }
}

} // namespace tess::odbc
