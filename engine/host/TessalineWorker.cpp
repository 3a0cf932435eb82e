#include "engine/host/TessalineWorker.h"

#include "common/DateHelpers.h"
#include "common/TextHelpers.h"
#include "engine/host/DadosCarregados.h"
#include "common/sqlite/Schema.h"
#include "common/sqlite/SqliteFiles.h"

#include <cstdio>
#include <sys/stat.h>

#include <thread>

namespace tess
{

namespace
{

constexpr int BusyTimeoutMs = 1000;

bool Run(CDataBaseConnection& db, const std::u16string& sql, std::u16string* error = nullptr)
{
    CDataBaseRecordset rs(db);
    bool ok = rs.Execute(sql, true);
    if (!ok && error != nullptr)
        *error = rs.GetLastError();
    return ok;
}

// Whether every named table or index is in the file's schema.
bool HasSchemaObjects(CDataBaseConnection& db, std::initializer_list<const char16_t*> names)
{
    for (const char16_t* name : names)
    {
        CDataBaseRecordset rs(db);
        if (!rs.Execute(u"Select Count(*) From sqlite_master Where name=?", {std::u16string(name)}, true) ||
            !rs.MoveNext() || rs.GetFieldValue(0) != u"1")
            return false;
    }
    return true;
}

// SQLite's words for a file that is no (longer a) database: power loss under synchronous=OFF,
// a stray file in its place.
bool IsBrokenDatabase(const std::u16string& error)
{
    return error.find(u"not a database") != std::u16string::npos ||
           error.find(u"malformed") != std::u16string::npos;
}

// Moves a broken database file (with the files SQLite keeps beside it) aside under a name with the
// time; the new name, or "" when it is no regular file or cannot be moved. Nothing is deleted.
std::u16string SetAside(const std::u16string& path)
{
    const std::string file = ToUtf8(path);
    struct stat info
    {
    };
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return u"";
    std::u16string date;
    std::u16string time;
    GetLocalDateTimeText(&date, &time);
    const std::string aside = file + ".broken-" + ToUtf8(date) + "-" + ToUtf8(time);
    if (::rename(file.c_str(), aside.c_str()) != 0)
        return u"";
    // Its journal goes with it: left behind, a hot one would be played back into the new file.
    for (const char* suffix : kSqliteSideFileSuffixes)
        ::rename((file + suffix).c_str(), (aside + suffix).c_str());
    return FromUtf8(aside);
}

} // namespace

CTessalineWorker::CTessalineWorker(CDadosCarregados* owner) : m_Owner(owner)
{
}

CTessalineWorker::~CTessalineWorker()
{
    if (!m_ThreadsLeft)
        Stop(std::chrono::seconds(10));
}

void CTessalineWorker::SetConnectionRunner(std::unique_ptr<IConnectionRunner> runner)
{
    m_Runner = std::move(runner);
}

int CTessalineWorker::OpenStatusDatabase()
{
    const std::u16string& statusPath = m_Owner->StatusDatabasePath;
    m_StatusConnection.SetBusyTimeout(BusyTimeoutMs);
    if (!m_StatusConnection.Open(statusPath, u"", false))
    {
        m_StartError = u"Unable to open the status database " + statusPath + u": " +
                       m_StatusConnection.GetLastOpenError();
        return StatusDatabaseFailed;
    }
    std::u16string error;
    for (const char16_t* table : {u"CurrentStatus", u"ConnectionsStatus", u"RemoteControllerEvents"})
    {
        // A table that is not there yet is no failure; anything else gets one more try.
        std::u16string drop = u"Drop Table If Exists " + std::u16string(table);
        if (!Run(m_StatusConnection, drop, &error))
        {
            if (IsBrokenDatabase(error) || StartStopAsked())
                break;
            for (int slice = 0; slice < 10 && !StartStopAsked(); ++slice)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            Run(m_StatusConnection, drop);
        }
    }
    for (const char16_t* create : {CreateCurrentStatusTable, CreateConnectionsStatusTable, CreateRemoteControllerEventsTable})
        Run(m_StatusConnection, create, &error);
    Run(m_StatusConnection, u"PRAGMA journal_mode=WAL");
    // The rows live only as long as this run and the file is rebuilt at every start: a commit
    // need not wait for the disk (every session writes several rows).
    Run(m_StatusConnection, u"PRAGMA synchronous=OFF");
    if (!HasSchemaObjects(m_StatusConnection, {u"CurrentStatus", u"ConnectionsStatus", u"RemoteControllerEvents"}))
    {
        m_StartError = u"Unable to create the tables of the status database " + statusPath + u": " + error;
        return StatusDatabaseFailed;
    }
    return 0;
}

int CTessalineWorker::OpenLogDatabase()
{
    const std::u16string& logPath = m_Owner->LogDatabasePath;
    m_LogConnection.SetBusyTimeout(BusyTimeoutMs);
    if (!m_LogConnection.Open(logPath, u"", false))
    {
        m_StartError = u"Unable to open the log database " + logPath + u": " + m_LogConnection.GetLastOpenError();
        return LogDatabaseFailed;
    }
    std::u16string error;
    for (const char16_t* create : {CreateLogTable, CreateLogIndex1, CreateLogIndex2})
    {
        std::u16string text;
        if (!Run(m_LogConnection, create, &text) && error.empty())
            error = text;
    }
    Run(m_LogConnection, u"PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL never corrupts the file; only the last entries before a power loss
    // can go. FULL waited for the disk on every entry, a few milliseconds per log line.
    Run(m_LogConnection, u"PRAGMA synchronous=NORMAL");
    if (!HasSchemaObjects(m_LogConnection, {u"Log", u"Log1", u"Log2"}))
    {
        m_StartError = u"Unable to create the table of the log database " + logPath + u": " + error;
        return LogDatabaseFailed;
    }
    return 0;
}

bool CTessalineWorker::StartStopAsked() const
{
    return m_StartStop != nullptr && m_StartStop->load();
}

int CTessalineWorker::Start(const std::atomic<bool>* stop)
{
    StopFlag = false;
    m_StartError.clear();
    m_StartStop = stop;
    m_StatusConnection.SetStopFlag(stop);
    m_LogConnection.SetStopFlag(stop);
    const int result = StartSteps();
    m_StatusConnection.SetStopFlag(nullptr);
    m_LogConnection.SetStopFlag(nullptr);
    m_StartStop = nullptr;
    if (result != 0 && stop != nullptr && stop->load())
    {
        m_StartError = u"Stopped during the start.";
        return StartStopped;
    }
    return result;
}

int CTessalineWorker::StartSteps()
{
    // Status database: its content lives only as long as this run. A file that is not a
    // database any more is moved aside and made anew.
    const std::u16string& statusPath = m_Owner->StatusDatabasePath;
    int result = OpenStatusDatabase();
    std::u16string statusAside;
    if (result != 0 && IsBrokenDatabase(m_StartError))
    {
        m_StatusConnection.Close();
        statusAside = SetAside(statusPath);
        if (!statusAside.empty())
        {
            m_StartError.clear();
            result = OpenStatusDatabase();
        }
    }
    if (result != 0 || StartStopAsked())
        return result != 0 ? result : StartStopped;
    // A session's commit never waits for a checkpoint; without the second connection SQLite
    // checkpoints inside the commits as before.
    m_StatusCheckpointer.Start(m_StatusConnection);
    m_Owner->StatusDatabase = &m_StatusConnection;
    m_Owner->StatusCommit = &m_StatusCommit;

    // Log database: kept across runs. A broken one holds the operator's history: it is moved
    // aside, never deleted, and a new one takes its place.
    const std::u16string& logPath = m_Owner->LogDatabasePath;
    result = OpenLogDatabase();
    std::u16string logAside;
    if (result != 0 && IsBrokenDatabase(m_StartError))
    {
        m_LogConnection.Close();
        logAside = SetAside(logPath);
        if (!logAside.empty())
        {
            m_StartError.clear();
            result = OpenLogDatabase();
        }
    }
    if (result != 0 || StartStopAsked())
        return result != 0 ? result : StartStopped;
    m_LogCheckpointer.Start(m_LogConnection);
    m_Owner->LogDatabase = &m_LogConnection;
    m_Owner->LogCommit = &m_LogCommit;
    for (const std::u16string& aside : {statusAside, logAside})
        if (!aside.empty())
            std::fprintf(stderr, "A database file that was not a database was kept as %s and made anew.\n",
                         ToUtf8(aside).c_str());
    if (!statusAside.empty())
        m_Owner->WriteLog(u"", 0, kDatabaseSetAsideLog, u"The status database was not a database and was made anew!",
                          u"The broken file was kept as " + statusAside);
    if (!logAside.empty())
        m_Owner->WriteLog(u"", 0, kDatabaseSetAsideLog, u"The log database was not a database and was made anew!",
                          u"The broken file was kept as " + logAside);

    // Old entries go at start-up too, not only when the first entry of the day is written.
    std::u16string today;
    std::u16string now;
    GetLocalDateTimeText(&today, &now);
    if (m_Owner->LogMode != 0)
        m_Owner->StartPurgeIfNewDay(today);

    if (StartStopAsked())
        return StartStopped;
    result = StartConnections();
    if (result != 0)
        m_StartError = u"Unable to start the connections (code " + IntToString(result) + u")!";
    return result;
}

int CTessalineWorker::StartConnections()
{
    if (!m_Runner)
        return 0;
    return m_Runner->StartConnections(*this);
}

bool CTessalineWorker::Stop(std::chrono::milliseconds bound)
{
    StopFlag = true;
    if (m_Runner && !m_Runner->StopConnections(bound))
    {
        // Threads still use the databases and the configuration object: leave everything be.
        m_ThreadsLeft = true;
        return false;
    }
    // The last counts of lines held back are written while the log is still open.
    m_Owner->WriteHeldBackLines(true);
    m_Owner->StopBackgroundWork();
    if (m_Owner->LogDatabase.load() == &m_LogConnection)
        m_Owner->LogDatabase = nullptr;
    if (m_Owner->LogCommit.load() == &m_LogCommit)
        m_Owner->LogCommit = nullptr;
    if (m_Owner->StatusDatabase.load() == &m_StatusConnection)
        m_Owner->StatusDatabase = nullptr;
    if (m_Owner->StatusCommit.load() == &m_StatusCommit)
        m_Owner->StatusCommit = nullptr;
    m_LogCheckpointer.Stop();
    m_StatusCheckpointer.Stop();
    m_LogConnection.Close();
    m_StatusConnection.Close();
    return true;
}

} // namespace tess
