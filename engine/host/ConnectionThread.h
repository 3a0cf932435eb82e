// Connection threads (one per active section of Connections.ini) and their session threads.
#pragma once

#include "engine/host/ConnectionGate.h"
#include "engine/link/ConnectionLoop.h"
#include "engine/link/ConnectionSettings.h"
#include "engine/link/FrameLayer.h"
#include "engine/link/Link.h"
#include "engine/link/SessionInfo.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tess
{

// What the connection and session threads need from the engine; the worker provides it.
class IConnectionHost
{
public:
    virtual ~IConnectionHost() = default;
    virtual void SetConnectionStatus(int connection, int state, std::u16string_view text) = 0;
    // The connection's live session count (never below 0).
    virtual void SetActiveSessions(int connection, int count) = 0;
    virtual void RemoveSessionStatus(std::u16string_view sessionId) = 0;
    virtual std::u16string MakeSessionId() = 0;
    virtual void WriteLog(std::u16string_view sessionId, int terminal, std::u16string_view internalId,
                          std::u16string_view description, std::u16string_view additional) = 0;
    // Log mode on and [Log] LogKeepAlive set.
    virtual bool LogKeepAlive() const = 0;
    virtual int64_t MaxFrameLength() const { return kDefaultMaxFrameLength; }
    // Bounds on connections waiting for identification (all connections together).
    virtual ConnectionLimits Limits() const { return {}; }
};

// One terminal's conversation; the session core implements it.
class ISessionRunner
{
public:
    virtual ~ISessionRunner() = default;
    virtual int RunSession(CSessionInfo& session, CFrameLayer& frames) = 0;
};
using SessionRunnerFactory = std::function<std::unique_ptr<ISessionRunner>(const CConnectionSettings&)>;

class CConnectionThread : public IConnectionLoop
{
public:
    CConnectionThread(IConnectionHost& host, int number, IniLookup lookup, Descrambler descramble,
                      SessionRunnerFactory factory, CTransportHooks hooks, const std::atomic<bool>& stop,
                      const std::atomic<bool>& halt, CConnectionGate& gate);
    ~CConnectionThread();
    CConnectionThread(const CConnectionThread&) = delete;
    CConnectionThread& operator=(const CConnectionThread&) = delete;

    bool Start();
    // Waits for the thread, which ends its sessions once the stop flag is set.
    void Join();

    int Number() const { return number_; }
    // The thread has ended its sessions and left (Join will not wait).
    bool Finished() const { return finished_.load(); }
    // The TCP port really listened on (useful with Port=0); 0 until listening.
    int BoundPort() const { return boundPort_.load(); }
    int ActiveSessions() const;
    bool StopRequested() const { return stop_.load(); }
    const std::atomic<bool>& StopFlag() const override { return stop_; }
    const CConnectionSettings* Settings() const override { return settings_.get(); }
    void SetStatus(int state, std::u16string_view text) override;

    // Runs one session on the calling thread: counter, identity, frames, runner, clean-up.
    int RunSessionOn(ILink* link) override;

    static constexpr int kPollMs = kConnectionPollMs;
    static constexpr size_t kSessionStackSize = 256 * 1024;

private:
    struct SessionSlot
    {
        pthread_t Thread{};
        bool Started = false;
        CConnectionThread* Owner = nullptr;
        void Join()
        {
            if (Started)
                ::pthread_join(Thread, nullptr);
            Started = false;
        }
        std::mutex LinkLock;
        std::unique_ptr<ILink> Link;
        const CSessionInfo* Info = nullptr; // while the session runs (under LinkLock)
        std::atomic<bool> Done{false};
        // Its place among connections waiting for identification (given back once identified).
        std::shared_ptr<CGatePlace> Place;
    };

    void RunConnection();
    void ServeListener(IListener& listener);
    void StartSession(std::unique_ptr<ILink> link);
    // Counts the accepted link at the gate; null (link closed, refusal logged) when it has no
    // place.
    std::shared_ptr<CGatePlace> AdmitLink(ILink& link);
    static void* SessionEntry(void* slot);
    void SessionMain(SessionSlot& slot);
    int RunSession(ILink* link, SessionSlot* slot);
    // Shuts the slot's link unless its session is storing a file; true when shut.
    static bool ShutUnlessFinishing(SessionSlot& slot);
    void ReapSessions();
    void EndSessions();
    void ChangeSessionCount(int delta);

    IConnectionHost& host_;
    const int number_;
    IniLookup lookup_;
    Descrambler descramble_;
    SessionRunnerFactory factory_;
    CTransportHooks hooks_;
    const std::atomic<bool>& stop_;
    const std::atomic<bool>& halt_;
    CConnectionGate& gate_;
    std::shared_ptr<CConnectionSettings> settings_;
    std::thread thread_;
    std::atomic<int> boundPort_{0};
    std::atomic<bool> finished_{false};

    mutable std::mutex countLock_;
    int activeSessions_ = 0;
    bool countDirty_ = false;   // the row does not show activeSessions_ yet
    bool countWriting_ = false; // a thread is writing the row

    std::mutex slotsLock_;
    std::list<std::unique_ptr<SessionSlot>> slots_;

    // Memory of ended sessions goes back to the system (connection thread only).
    static constexpr std::chrono::seconds kTrimPause{1};
    bool trimPending_ = false;
    std::chrono::steady_clock::time_point lastTrim_{};
};

// The connections loader: one CConnectionThread per active section, until the first missing one.
class CConnections
{
public:
    CConnections(IConnectionHost& host, SessionRunnerFactory factory, CTransportHooks hooks = {});
    ~CConnections();
    CConnections(const CConnections&) = delete;
    CConnections& operator=(const CConnections&) = delete;

    // 0, or 155 when a connection thread cannot be created (those started keep running).
    int StartConnections(const IniLookup& lookup, const Descrambler& descramble);
    // Sets the stop flag and waits up to `bound` for every connection (and through it every
    // session). A session storing a received file may finish it and its "06" until a margin
    // before the bound. False when some are still running: they stay owned here.
    bool Stop(std::chrono::milliseconds bound = std::chrono::seconds(30));
    bool StopRequested() const { return stop_.load(); }

    CConnectionThread* Find(int number);
    const CConnectionGate& Gate() const { return gate_; }

private:
    IConnectionHost& host_;
    SessionRunnerFactory factory_;
    CTransportHooks hooks_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> halt_{false}; // the stop's grace for files being stored is spent
    CConnectionGate gate_;          // shared by every connection
    std::vector<std::unique_ptr<CConnectionThread>> threads_;
};

} // namespace tess
