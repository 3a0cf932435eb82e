// The memory that forwarded HTTP requests hold, engine-wide: a request's copied fields and body,
// and its answer as the bytes arrive, until the answer's pieces are out. Each terminal has a
// share, so one terminal's large answers leave room for the others; a request that finds no
// room waits for it (with keep-alives) for up to the terminal's time-out and is refused then.
//
//     CSharedHold hold(HttpAnswerMemory(), terminal);
//     if (TakeHttpMemory(hold, bytes, pacer, waits.Waits, exchangeEnd) != HttpHoldEnd::Taken) refuse();
#pragma once

#include "common/MemoryBudget.h"
#include "engine/services/ForwardWait.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace tess
{

// [General] HttpAnswerMemory: MiB that all forwarded requests and answers may hold together.
inline constexpr int64_t kDefaultHttpAnswerMemoryMiB = 512;
// [General] HttpTerminalMemory: MiB of it that the requests of one terminal may hold together.
inline constexpr int64_t kDefaultHttpTerminalMemoryMiB = 256;
// Answer bytes are taken in steps of this many bytes, each before its bytes are kept.
inline constexpr int64_t kHttpMemoryStep = 256 * 1024;

// The engine's one budget for forwarded HTTP requests and answers.
CSharedBudget& HttpAnswerMemory();

enum class HttpHoldEnd
{
    Taken,
    BeyondShare, // more than the terminal's share can hold: refused at once
    NoRoom,      // no room engine-wide within the terminal's time-out
    Ended,       // the engine stops, the terminal left or its link is lost
    OutOfTime,   // the request's whole exchange is over
};

// Takes `bytes` more for `hold`, waiting for room in slices (keep-alives at the session's pace)
// until the terminal's time-out or `until`, whichever comes first.
HttpHoldEnd TakeHttpMemory(CSharedHold& hold, int64_t bytes, CForwardPacer& pacer, const CSessionWait& wait,
                           std::chrono::steady_clock::time_point until);

// What one forwarding took of its request's hold: given back when the forwarding ends, but for
// the answer bytes it hands on (Kept).
struct HttpCounting
{
    CSharedHold* Hold = nullptr;
    int64_t Bytes = 0;
    int64_t Kept = 0;
    HttpCounting(CSharedHold* hold) : Hold(hold) {}
    HttpCounting(const HttpCounting&) = delete;
    HttpCounting& operator=(const HttpCounting&) = delete;
    ~HttpCounting()
    {
        if (Hold)
            Hold->Give(Bytes - std::min(Kept, Bytes));
    }
};

// Why a take other than Taken failed, for the request's failure answer.
std::u16string HttpHoldText(HttpHoldEnd end, int64_t bytes, const CSessionWait& wait);

// The text of a request whose whole exchange took longer than `seconds`.
std::u16string HttpExchangeOverText(int32_t seconds);

} // namespace tess
