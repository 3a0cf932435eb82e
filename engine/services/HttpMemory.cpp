#include "engine/services/HttpMemory.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <string>

namespace tess
{

CSharedBudget& HttpAnswerMemory()
{
    static CSharedBudget budget(kDefaultHttpAnswerMemoryMiB * 1024 * 1024, kDefaultHttpTerminalMemoryMiB * 1024 * 1024);
    return budget;
}

HttpHoldEnd TakeHttpMemory(CSharedHold& hold, int64_t bytes, CForwardPacer& pacer, const CSessionWait& wait,
                           std::chrono::steady_clock::time_point until)
{
    using Ms = CSessionWait::Ms;
    const Ms patience = Ms(int64_t(wait.TimeoutSeconds()) * 1000);
    const Ms left = std::max(Ms::zero(), std::chrono::ceil<Ms>(until - std::chrono::steady_clock::now()));
    const RoomSlice slice = [&](Ms within, const RoomTry& tryFor)
    {
        const SessionWaitEnd end = pacer.Until(tryFor, within);
        // Room that only this terminal needs is not waited for once it has gone.
        return end == SessionWaitEnd::Stopped || end == SessionWaitEnd::LinkLost || wait.TerminalLeft();
    };
    switch (hold.TakeWaiting(bytes, std::min(patience, left), slice))
    {
    case CSharedHold::Take::Taken:
        return HttpHoldEnd::Taken;
    case CSharedHold::Take::BeyondShare:
        return HttpHoldEnd::BeyondShare;
    case CSharedHold::Take::Ended:
        return HttpHoldEnd::Ended;
    case CSharedHold::Take::NoRoom:
        break;
    }
    return left < patience ? HttpHoldEnd::OutOfTime : HttpHoldEnd::NoRoom;
}

std::u16string HttpHoldText(HttpHoldEnd end, int64_t bytes, const CSessionWait& wait)
{
    const std::u16string size = FromUtf8(std::to_string(bytes));
    switch (end) {
    case HttpHoldEnd::BeyondShare:
        return u"No room for " + size + u" more bytes within the terminal's HttpTerminalMemory!";
    case HttpHoldEnd::NoRoom:
        return u"No room for " + size + u" more bytes in HttpAnswerMemory within " +
               IntToString(wait.TimeoutSeconds()) + u" s!";
    case HttpHoldEnd::Ended:
        return u"The request was stopped!";
    case HttpHoldEnd::OutOfTime:
    case HttpHoldEnd::Taken:
        break;
    }
    return u"The request's time is over!";
}

std::u16string HttpExchangeOverText(int32_t seconds)
{
    return u"The exchange with the server took longer than " + IntToString(seconds) + u" s!";
}

} // namespace tess
