// CTessalineMonitorWorker: one watchdog thread per active TCP connection of Connections.ini. Every
// interval a thread asks its connection "HELLO"; when every attempt fails it stops the engine's
// unit (waiting until it is really down), waits, starts it again and pauses so the engine can
// come up. One lock serialises all checks and restarts; TessalineMonitor_Log.txt records them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tess
{

inline constexpr const char16_t* kMonitorLogName = u"TessalineMonitor_Log.txt";
// StartMonitoring's result when a thread cannot be created.
inline constexpr int kMonitorThreadFailed = 155;

// The pauses of the watchdog; tests shorten them.
struct MonitorTiming
{
    int attemptPauseMs = 1000;   // after each failed attempt
    int restartPauseMs = 5000;   // between the stop and the start of the engine
    int settlePauseMs = 60000;   // after a restart, before any thread checks again
};

// What a watchdog thread reads of its connection, once.
struct WatchedConnection
{
    uint32_t Number = 0;
    int Port = 0;
    int TimeoutSeconds = 10;
    int Tries = 1;
    bool Tls = false;
};

class CTessalineMonitorWorker
{
  public:
    CTessalineMonitorWorker(std::u16string engineServiceName, std::u16string monitorServiceName,
                            std::u16string programFolder, int intervalSeconds);
    // Stops and joins every thread.
    virtual ~CTessalineMonitorWorker();
    CTessalineMonitorWorker(const CTessalineMonitorWorker&) = delete;
    CTessalineMonitorWorker& operator=(const CTessalineMonitorWorker&) = delete;

    void SetTiming(const MonitorTiming& timing) { m_timing = timing; }

    // Reads Connections.ini and starts one thread per active TCP connection. 0, or
    // kMonitorThreadFailed when a thread cannot be created (the started ones are stopped again).
    int StartMonitoring();
    // Sets the stop flag, wakes every wait and joins the threads. A thread inside a restart
    // finishes the start of the engine first, so the engine is never left stopped.
    void Stop();

    // Appends one entry (date, time, text) in Windows-1252 with one write.
    void WriteLog(std::u16string_view text);

    std::u16string LogPath() const;
    const std::vector<WatchedConnection>& Watched() const { return m_watched; }

  private:
    void MonitorConnection(WatchedConnection connection);
    void RestartEngineService();
    // False when the stop flag ended the wait.
    bool Pause(std::chrono::milliseconds duration);

    std::u16string m_engineServiceName;
    std::u16string m_monitorServiceName;
    int m_interval;
    std::u16string m_programFolder;
    MonitorTiming m_timing;

    std::mutex m_checkLock; // one check or restart at a time
    std::mutex m_logLock;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::atomic<bool> m_stop{false};
    std::vector<WatchedConnection> m_watched;
    std::vector<std::thread> m_threads;
};

} // namespace tess
