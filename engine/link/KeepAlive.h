// Threads that run beside a session during long local work: the keep-alive sender ("96")
// and the status writer (the session's CurrentStatus row every 200 ms).
#pragma once

#include "engine/link/FrameLayer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tess
{

// A stop flag that sleeping threads wait on, so Stop never waits out a whole sleep.
class CStopSignal
{
public:
    void Reset();
    void Raise();
    bool Raised() const { return raised_.load(); }
    // True when raised before `ms` elapsed.
    bool WaitFor(int ms);

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> raised_{false};
};

class CKeepAliveThread
{
public:
    explicit CKeepAliveThread(CFrameLayer& frames) : frames_(frames) {}
    ~CKeepAliveThread() { Stop(); }
    CKeepAliveThread(const CKeepAliveThread&) = delete;
    CKeepAliveThread& operator=(const CKeepAliveThread&) = delete;

    // False when it already runs or the thread cannot be made (Stop is then harmless).
    bool Start();
    // Returns once the thread has ended (after a send under way, if any).
    void Stop();
    bool IsRunning() const { return thread_.joinable(); }

    // Called before each "96" ("1.152", "Sent Keep Alive.") when keep-alive logging is on.
    void SetLog(FrameLogSink sink) { log_ = std::move(sink); }

private:
    void Run();

    CFrameLayer& frames_;
    CStopSignal stop_;
    std::thread thread_;
    FrameLogSink log_;
};

class CStatusThread
{
public:
    // `writeRow` takes the session's lock and writes its status row.
    explicit CStatusThread(std::function<void()> writeRow) : writeRow_(std::move(writeRow)) {}
    ~CStatusThread() { Stop(); }
    CStatusThread(const CStatusThread&) = delete;
    CStatusThread& operator=(const CStatusThread&) = delete;

    bool Start();
    void Stop();
    bool IsRunning() const { return thread_.joinable(); }

    static constexpr int kPeriodMs = 200;

private:
    std::function<void()> writeRow_;
    CStopSignal stop_;
    std::thread thread_;
};

} // namespace tess
