#include "engine/link/KeepAlive.h"

#include <chrono>
#include <system_error>

namespace tess
{

void CStopSignal::Reset()
{
    std::lock_guard<std::mutex> guard(lock_);
    raised_.store(false);
}

void CStopSignal::Raise()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        raised_.store(true);
    }
    wake_.notify_all();
}

bool CStopSignal::WaitFor(int ms)
{
    std::unique_lock<std::mutex> guard(lock_);
    return wake_.wait_for(guard, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return raised_.load(); });
}

bool CKeepAliveThread::Start()
{
    if (thread_.joinable())
        return false;
    stop_.Reset();
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CKeepAliveThread::Stop()
{
    if (!thread_.joinable())
        return;
    stop_.Raise();
    thread_.join();
}

void CKeepAliveThread::Run()
{
    while (!stop_.Raised()) {
        if (stop_.WaitFor(100))
            break;
        // The session's own time-out sets the pace: about 100 ms + Timeout / 4 a cycle.
        int stepMs = frames_.Session().Timeout() * 1000 / 400;
        if (stop_.WaitFor(stepMs * 100))
            break;
        if (log_)
            log_(u"1.152", u"Sent Keep Alive.");
        // A failed send is left to the session thread, which notices at its next frame.
        frames_.SendCode(KeepAliveCode, u"", 0);
    }
}

bool CStatusThread::Start()
{
    if (thread_.joinable())
        return false;
    stop_.Reset();
    try {
        thread_ = std::thread([this] {
            while (!stop_.WaitFor(kPeriodMs)) {
                if (writeRow_)
                    writeRow_();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CStatusThread::Stop()
{
    if (!thread_.joinable())
        return;
    stop_.Raise();
    thread_.join();
}

} // namespace tess
