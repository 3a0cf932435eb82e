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
    CSharedHold::Take take = hold.TryTake(bytes, Ms(0));
    if (take != CSharedHold::Take::NoRoom)
        return take == CSharedHold::Take::Taken ? HttpHoldEnd::Taken : HttpHoldEnd::BeyondShare;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until)
        return HttpHoldEnd::OutOfTime;
    const Ms patience = Ms(int64_t(wait.TimeoutSeconds()) * 1000);
    const Ms left = std::chrono::ceil<Ms>(until - now);
    bool gone = false;
    const SessionWaitEnd end = pacer.Until(
        [&](Ms slice) {
            take = hold.TryTake(bytes, slice);
            if (take != CSharedHold::Take::NoRoom)
                return true;
            // Room that only this terminal needs is not waited for once it has gone.
            gone = wait.TerminalLeft();
            return gone;
        },
        std::min(patience, left));
    if (take == CSharedHold::Take::Taken)
        return HttpHoldEnd::Taken;
    if (take == CSharedHold::Take::BeyondShare)
        return HttpHoldEnd::BeyondShare;
    if (gone || end == SessionWaitEnd::Stopped || end == SessionWaitEnd::LinkLost)
        return HttpHoldEnd::Ended;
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
