// The engine's one object of settings and shared state: program folder, the settings of
// Configurations.ini read once, the log writer, the status rows and the engine-wide locks.
#pragma once

#include "common/BatchGate.h"
#include "engine/database/ResultMemory.h"
#include "engine/host/CredentialLock.h"
#include "engine/host/RefusalDigest.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tess
{

class CDataBaseConnection;
class CODBC_Manager;
class CGroupCommit;

// The most of one text a log entry holds; callers cut what a terminal sent shorter still.
inline constexpr size_t kLogFieldLength = 2048;

class CDadosCarregados
{
public:
    // Reads Configurations.ini in programFolder (no trailing separator), creates the Log folder
    // and empties RemoteControlTemp. Build it only once the single-instance lock is held.
    explicit CDadosCarregados(std::u16string programFolder);
    virtual ~CDadosCarregados();
    CDadosCarregados(const CDadosCarregados&) = delete;
    CDadosCarregados& operator=(const CDadosCarregados&) = delete;

    // --- log writer (any thread) -------------------------------------------------------------
    // internalId is the message number ("1.93"); additional is often empty. Writes nothing when
    // LogMode is 0; callers test LogMode before they build an entry. False when the entry could
    // not be stored everywhere the log goes (a full disk, say); GetLastLogError tells why. A
    // text log line is written whole or not at all. A description or additional text longer
    // than kLogFieldLength is kept as its excerpt: no entry is larger than a few KB.
    bool WriteLog(std::u16string_view sessionId, int32_t terminal, std::u16string_view internalId,
                  std::u16string_view description, std::u16string_view additional);
    std::u16string GetLastLogError() const;
    // A line of a terminal from `source` that has not identified yet: written through
    // RefusalDigest, so a network's flood writes a few lines an interval.
    void WriteEarlyLog(std::string_view source, std::u16string_view sessionId, int32_t terminal,
                       std::u16string_view internalId, std::u16string_view description,
                       std::u16string_view additional);
    // Writes the counts of lines held back in intervals that have ended (`all`: in every one,
    // at the stop).
    void WriteHeldBackLines(bool all);
    // Deletes log files and rows older than NumberOfDays days (today and the N days before stay).
    void PurgeLog();
    // Holds the text log and the log table within their shares of LogMaxSizeBytes. Lines written
    // before identification (IsEarlyLogNumber) go first, oldest first, as far as identified
    // sessions' lines need the room (they keep at least a quarter); then the oldest day files, the
    // start of the oldest remaining file, and the oldest rows.
    void HoldLogSize();
    // Starts the purge thread once for the given day (YYYYMMDD); no-op when NumberOfDays < 1.
    void StartPurgeIfNewDay(const std::u16string& date);

    // --- status rows (any thread) ------------------------------------------------------------
    // Writes the session's CurrentStatus row; keeps its IsRemoteControl mark. Returns false when
    // the row could not be written (or there is no status database).
    bool SetSessionStatus(const std::u16string& sessionId, int32_t terminal, const std::u16string& product,
                          const std::u16string& description, const std::u16string& status,
                          const std::u16string& progress, const std::u16string& speed, const std::u16string& file);
    // Deletes the session's CurrentStatus row (three attempts, 1 s apart).
    void RemoveSessionStatus(const std::u16string& sessionId);
    // Writes a connection's state and text; keeps its ActiveSessions count. Returns false when
    // the row could not be written.
    bool SetConnectionStatus(int32_t connectionId, int32_t state, const std::u16string& text);
    // Adds delta (+1 when a session starts, -1 when it ends) to the connection's ActiveSessions.
    bool ChangeActiveSessions(int32_t connectionId, int32_t delta);

    // Waits for the purge thread and lets no new one start. Call before the databases close.
    void StopBackgroundWork();

    // The day's text log path for a date YYYYMMDD.
    std::u16string GetLogFilePath(const std::u16string& date) const;

    // --- settings (written only by the constructor) ------------------------------------------
    // Started as a service ("SERVICE" on the command line), not from a desktop.
    bool ServiceMode = false;
    std::u16string ProgramFolder;
    bool SendDateTimeToNVX = false;
    bool LogToDatabase = true;
    bool LogToFile = false;
    int32_t LogMode = 1; // 0 none, 1 table, 2 text file, 3 both
    bool LogKeepAlive = false;
    int32_t NumberOfDays = 0;
    // [Log] MaxSizeMB: the most disk the log takes, the text log and the log table each half of
    // it when both are kept; beyond it the oldest entries go first.
    static constexpr int64_t kDefaultLogMaxSizeMB = 512;
    int64_t LogMaxSizeBytes = kDefaultLogMaxSizeMB << 20;
    // The largest result one database request holds before sending ([Database] MaxResultMB).
    int64_t DatabaseResultLimitBytes = int64_t{256} << 20;
    // What database results hold engine-wide and per terminal while they are read and sent
    // ([Database] ResultMemoryMB and TerminalResultMemoryMB).
    CResultMemory DatabaseResultMemory{kDefaultResultMemoryMiB << 20, kDefaultTerminalResultMemoryMiB << 20};
    int32_t ODBCMaxConnections = 0; // pool size for the office-database pool (never negative)
    bool RefreshCursorAfterLongDataColumn = false;
    std::u16string LogFolder;
    std::u16string LogFilePattern;   // ".../Log/Log_[DATE].txt"
    std::u16string LogDatabasePath;  // ".../Log/LogDB.sdf"
    std::u16string StatusDatabasePath; // ".../TessalineStatus.sdf"
    std::u16string RemoteControlTempFolder;
    // The print session's temporary files (the PDF while it is drawn, received pictures): a
    // folder of this program folder's own in the system's temporary folder, emptied at start.
    // Empty when none could be made: the temporary folder itself.
    std::u16string PrintTempFolder;
    std::u16string ConfigurationsIniPath;

    // --- shared state ------------------------------------------------------------------------
    // Set by the worker once each database is open; cleared before it closes them.
    std::atomic<CDataBaseConnection*> StatusDatabase{nullptr};
    std::atomic<CDataBaseConnection*> LogDatabase{nullptr};
    // Writers over the two connections: rows of many sessions at one moment share a commit.
    std::atomic<CGroupCommit*> StatusCommit{nullptr};
    std::atomic<CGroupCommit*> LogCommit{nullptr};

    // The credential checks' turns ([General] MaxQueuedCredentialChecks, CredentialFailureDelayMs).
    CCredentialLock CredentialLock;
    std::mutex LogLock;              // purge-date check and each append to the text log
    std::mutex ApplicationStartLock;
    std::mutex InUseLock;            // guards InUseList
    std::mutex UniqueIdLock;         // held by every MakeUniqueId call
    std::u16string InUseList;
    // The office-database pool (engine/database), sized from ODBCMaxConnections by
    // StartConnectionPool before any connection is served; it outlives every session's use.
    std::shared_ptr<CODBC_Manager> ConnectionPool;
    std::u16string LastPurgeDate;    // under LogLock
    // Refusals of connections, written a few times an interval per source and kind.
    CRefusalDigest RefusalDigest;

private:
    bool AppendToTextLog(const std::string& path, const std::string& bytes);
    void WriteLogBatch(const std::vector<void*>& entries);
    void SetLastLogError(std::u16string text);
    void WriteHeldBack(const std::vector<CRefusalDigest::HeldBack>& ended);
    void HoldTextLogSize(int64_t share);
    // Bytes of early lines in a text log file; with `drop` above 0, the oldest early entries
    // are removed from it (shifted in place) until `drop` bytes are gone. What was dropped.
    int64_t EarlyTextLines(const std::string& path, int64_t drop, int64_t& earlyBytes);
    void HoldLogTableSize(int64_t share);

    mutable std::mutex m_LogErrorLock;
    std::u16string m_LastLogError;   // under m_LogErrorLock

    CBatchGate m_LogGate;            // every entry of WriteLog passes through it
    std::thread m_PurgeThread;       // under LogLock
    bool m_Stopping = false;         // under LogLock
    // Bytes written since the size was last held (only inside the log gate); the first batch
    // looks at once, so a log left too large by an earlier run is held too.
    int64_t m_LogBytesSinceHold = INT64_MAX / 2;
};

// Log-file line of one entry, Windows-1252, CR LF ended (a second line for a non-empty
// additional text). CR and LF inside the texts become blanks so an entry is never split.
std::string FormatLogLine(const std::u16string& sessionId, int32_t terminal, const std::u16string& internalId,
                          const std::u16string& date, const std::u16string& time,
                          const std::u16string& description, const std::u16string& additional);

} // namespace tess
