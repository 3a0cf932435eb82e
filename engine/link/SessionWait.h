// Every wait inside a session goes through here. Its keep-alive pace comes from the time-out
// the terminal negotiated (the session's CSessionInfo, never the connection's settings), and it
// ends within kStopSlice once the engine stops. Program runs, the in-use list, the "99" pause
// and every later session service (file transfer, database, printing, HTTP, remote control)
// take their pauses from one CSessionWait.
#pragma once

#include "common/MemoryBudget.h"
#include "engine/link/SessionInfo.h"

#include <atomic>
#include <chrono>
#include <functional>

namespace tess
{

enum class SessionWaitEnd
{
    Done,     // what was awaited happened
    TimedOut, // the wait's own limit passed
    Stopped,  // the engine stops: end the session without a further frame
    LinkLost  // a keep-alive could not go out
};

class CSessionWait
{
public:
    using Ms = std::chrono::milliseconds;

    // Outside a session (tools, tests): a 10 s time-out and no stop.
    CSessionWait() = default;
    // The session's negotiated time-out (read at every call) and the engine's stop flag.
    explicit CSessionWait(const CSessionInfo& session) : session_(&session), stop_(session.EngineStop) {}
    // A fixed time-out; `stop` may be null.
    CSessionWait(int timeoutSeconds, const std::atomic<bool>* stop) : fixedTimeout_(timeoutSeconds), stop_(stop) {}

    // The negotiated time-out in seconds, held within 1..3600.
    int TimeoutSeconds() const;
    // A quarter of the time-out: the pace of "96" while a program or a service works.
    Ms KeepAlivePace() const;
    // A tenth of the time-out, never below 100 ms: the pace of "99" while the session waits
    // for a resource another session holds, and the pause a terminal's "99" asks for.
    Ms WaitPace() const;

    bool Stopping() const { return stop_ && stop_->load(std::memory_order_relaxed); }
    // The session's terminal hung up. A wait for what only this terminal's work needs (memory,
    // a turn) gives its place up then instead of holding it until its own limit.
    bool TerminalLeft() const;
    // Sleeps `pause`; false when the engine stops first.
    bool Sleep(Ms pause) const;

    // Calls `poll(slice)` until it returns true; `poll` may block up to `slice` (never more
    // than kStopSlice) on what it awaits. Once per KeepAlivePace() (or `pace` when given)
    // `keepAlive` is called (when set); false from it ends the wait as LinkLost. `limit`
    // (when positive) bounds the whole wait.
    SessionWaitEnd Until(const std::function<bool(Ms slice)>& poll, const std::function<bool()>& keepAlive,
                         Ms limit = Ms::zero(), Ms pace = Ms::zero()) const;

    // One slice of a wait for memory (WaitForRoom) without keep-alives: ends the wait when the
    // engine stops or the terminal left. Lives as long as this.
    RoomSlice RoomSlices() const;

    // How long a wait may go without looking at the stop flag.
    static constexpr Ms kStopSlice{50};

private:
    const CSessionInfo* session_ = nullptr;
    int fixedTimeout_ = 10;
    const std::atomic<bool>* stop_ = nullptr;
};

} // namespace tess
