// The engine's root object: owns the status and log database connections and the stop flag,
// and starts and stops the connections through a runner that the connection layer provides.
#pragma once

#include "common/sqlite/DataBase.h"
#include "common/sqlite/GroupCommit.h"
#include "common/sqlite/WalCheckpointer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tess
{

// Logged when a database file that SQLite cannot read is moved aside and made anew.
inline constexpr char16_t kDatabaseSetAsideLog[] = u"1.291";
// Logged when Connections.ini exists but cannot be read (the engine then serves nothing).
inline constexpr char16_t kConnectionsUnreadableLog[] = u"1.292";

class CDadosCarregados;
class CTessalineWorker;

// What the worker needs of the connection layer. Without one the engine runs with no connection.
class IConnectionRunner
{
public:
    virtual ~IConnectionRunner() = default;
    // Reads Connections.ini and starts the connection threads: 0, or 155 when a thread cannot be
    // created (threads already started keep running until StopConnections).
    virtual int StartConnections(CTessalineWorker& worker) = 0;
    // The stop flag is already set: stop accepting, end the sessions, and join every connection
    // and session thread. Returns false when some thread is still running after `bound`; the
    // worker then leaves the databases open and the caller ends the process.
    virtual bool StopConnections(std::chrono::milliseconds bound) = 0;
};

class CTessalineWorker
{
public:
    // Result codes of Start.
    static constexpr int StatusDatabaseFailed = -101;
    static constexpr int LogDatabaseFailed = -201;
    static constexpr int ConnectionThreadFailed = 155;
    // A stop was asked for while the start ran: nothing is wrong, the caller stops.
    static constexpr int StartStopped = -301;

    explicit CTessalineWorker(CDadosCarregados* owner);
    virtual ~CTessalineWorker();
    CTessalineWorker(const CTessalineWorker&) = delete;
    CTessalineWorker& operator=(const CTessalineWorker&) = delete;

    void SetConnectionRunner(std::unique_ptr<IConnectionRunner> runner);

    // Recreates the status database, opens the log database, then starts the connections.
    // 0, -101 (status database), -201 (log database), -301 (`stop` became true: the start ended
    // between its steps, its waits on other processes' locks cut short) or the runner's result.
    int Start(const std::atomic<bool>* stop = nullptr);
    // Why Start failed, for the caller to report (empty after success).
    const std::u16string& GetStartError() const { return m_StartError; }

    // Sets the stop flag, stops the connections within `bound`, waits for the log purge and
    // closes both databases. Returns false when threads were still running after the bound (the
    // databases then stay open, since those threads may still use them).
    bool Stop(std::chrono::milliseconds bound);

    bool IsStopping() const { return StopFlag.load(); }

    CDadosCarregados* Owner() const { return m_Owner; }
    CDataBaseConnection& StatusConnection() { return m_StatusConnection; }
    CDataBaseConnection& LogConnection() { return m_LogConnection; }

    // Polled by the connection threads.
    std::atomic<bool> StopFlag{false};

private:
    int OpenStatusDatabase();
    int OpenLogDatabase();
    int StartSteps();
    int StartConnections();
    bool StartStopAsked() const;

    CDadosCarregados* m_Owner;
    CDataBaseConnection m_StatusConnection;
    CDataBaseConnection m_LogConnection;
    CGroupCommit m_StatusCommit{m_StatusConnection};
    CGroupCommit m_LogCommit{m_LogConnection};
    // After the connections: they stop (and unhook) before the connections close.
    CWalCheckpointer m_StatusCheckpointer;
    CWalCheckpointer m_LogCheckpointer;
    std::unique_ptr<IConnectionRunner> m_Runner;
    std::u16string m_StartError;
    const std::atomic<bool>* m_StartStop = nullptr;
    bool m_ThreadsLeft = false;
};

} // namespace tess
