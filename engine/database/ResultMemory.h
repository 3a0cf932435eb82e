// The memory that database results hold, engine-wide with a share per terminal: a request takes
// the bytes of its rows and of the values being read as they arrive, before it holds them, and
// gives them back when its answer is sent. A request that finds no room waits for it in slices
// within its terminal's time-out; one that can never have it is answered like a result beyond
// [Database] MaxResultMB.
#pragma once

#include "common/MemoryBudget.h"
#include "common/odbc/SqliteMemory.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tess
{

// [Database] ResultMemoryMB: MiB that the results of all database requests hold together.
inline constexpr int64_t kDefaultResultMemoryMiB = 1024;
// [Database] TerminalResultMemoryMB: MiB that the results of one terminal's requests hold
// together (within ResultMemoryMB), so that one terminal's large results leave room for others.
inline constexpr int64_t kDefaultTerminalResultMemoryMiB = 512;

// One engine's budget for database results.
class CResultMemory
{
  public:
    CResultMemory(int64_t capacity, int64_t share) : m_budget(capacity, share) {}
    CSharedBudget& Budget() { return m_budget; }
    // The most all results held at once since the start (tests and benchmarks).
    int64_t Peak() const { return m_peak.load(); }
    void NotePeak();
    // Tests: runs on the request's thread after each take, with what all results hold then.
    // Set before any request runs.
    std::function<void(int64_t)> AfterTake;

  private:
    CSharedBudget m_budget;
    std::atomic<int64_t> m_peak{0};
};

// What one request's result holds. Not for two threads at once.
class CResultHold
{
  public:
    enum class Refusal
    {
        None,
        TooLarge, // beyond `limit` (MaxResultMB) or the terminal's share
        NoRoom,   // no room engine-wide within the terminal's time-out
        Ended,    // the terminal left or the engine stops
    };
    // `ended` is asked between the slices of a wait.
    CResultHold(CResultMemory& memory, int terminal, int64_t limit, std::chrono::seconds timeout,
                std::function<bool()> ended);
    ~CResultHold();
    CResultHold(const CResultHold&) = delete;
    CResultHold& operator=(const CResultHold&) = delete;

    // Takes `bytes` more for the result; false with Why() set.
    bool Take(int64_t bytes);
    // The rows kept so far hold `bytes`: what was taken beyond them (values read) goes back.
    void Keep(int64_t bytes);
    // One more row of `units` UTF-16 units is kept: its text counts against `limit`, and what
    // it holds replaces what its values' reads took. False with Why() set.
    bool AddRow(size_t units);
    // Text that belongs to the result without being a row (titles): counted against `limit`.
    void AddText(size_t units) { m_resultBytes += static_cast<int64_t>(units) * 2; }
    void Release();
    int64_t Held() const { return m_hold.Held(); }
    int64_t Kept() const { return m_kept; }
    Refusal Why() const { return m_why; }
    // The reason of a refusal as the terminal and the log are told.
    std::u16string WhyText() const;
    // A meter for odbc::Statement::SetReadMeter.
    std::function<bool(int64_t)> Meter();
    // The charge for odbc::Connection::SetSqliteCharge: what the SQLite driver allocates for the
    // request (its copy of the whole result among it) is taken from the same budget and share,
    // never waiting, and within the values' allowance of `limit`. It counts until this hold goes;
    // what the driver still keeps then (a pooled connection's page cache) is the pool's.
    odbc::SqliteChargeRef SqliteCharge();
    // Hands the charge to whoever keeps what the driver still holds for the request once this
    // hold goes (a database session's temporary views); it counts until DetachSqliteCharge.
    odbc::SqliteChargeRef KeepSqliteCharge() { return std::move(m_charge); }
    // After a failed driver call: true when the driver failed because its memory was refused,
    // Why() then saying why.
    bool DriverRefused();

    // What a kept row of `units` UTF-16 units holds: its text and its string.
    static int64_t RowBytes(size_t units);

  private:
    CResultMemory& m_memory;
    int m_terminal;
    CSharedHold m_hold;
    odbc::SqliteChargeRef m_charge;
    int64_t m_limit;
    std::chrono::seconds m_timeout;
    std::function<bool()> m_ended;
    int64_t m_kept = 0;
    int64_t m_resultBytes = 0; // text bytes of the kept rows, against the limit
    Refusal m_why = Refusal::None;
    bool m_beyondShare = false; // TooLarge for the terminal's share, not the limit
    bool m_noRoomAtOnce = false; // NoRoom for the driver's memory, which never waits
};

// What the SQLite driver still holds under a charge of CResultHold::SqliteCharge.
int64_t SqliteChargeHeld(const odbc::SqliteChargeRef& charge);
// The charge counts no more: what it held goes back to the budget and the terminal's share.
void DetachSqliteCharge(const odbc::SqliteChargeRef& charge);

} // namespace tess
