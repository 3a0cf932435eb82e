// The memory that print pictures hold, engine-wide. A picture takes its bytes (its file while it
// is decoded, its pixels and their page-out copy) before it holds them and gives them back when
// the page that shows it is out, so parallel print sessions with large pictures wait for each
// other instead of growing the engine without bound.
//
//     CMemoryReservation held;
//     if (PrintImageMemory().TryTake(bytes, slice)) held = CMemoryReservation(PrintImageMemory(), bytes);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tess
{

// [General] PrintImageMemory: MiB that print pictures may hold together.
inline constexpr int64_t kDefaultPrintImageMemoryMiB = 256;
// [General] PrintImageSessionMemory: MiB that the pictures of one terminal may hold, all its print
// sessions together, so that one terminal's open pages leave room for the others (held within
// PrintImageMemory).
inline constexpr int64_t kDefaultPrintImageSessionMemoryMiB = 64;
// What a picture on a PDF page holds beside its 4-byte pixels while the page goes out: cairo's
// RGB rows and the compressed stream beside them come to about 4 bytes a pixel, measured.
inline constexpr int64_t kPageOutBytesPerPixel = 4;
// What a UTF-16 unit of text drawn on a PDF page holds until the page is out (the page's glyph
// runs and their text), counted like a picture's pixels.
inline constexpr int64_t kPageTextBytesPerUnit = 16;

class CMemoryBudget
{
public:
    explicit CMemoryBudget(int64_t capacity) : m_capacity(capacity) {}
    CMemoryBudget(const CMemoryBudget&) = delete;
    CMemoryBudget& operator=(const CMemoryBudget&) = delete;

    // A new capacity applies to the next take; what is held stays held.
    void SetCapacity(int64_t bytes);
    int64_t Capacity() const;
    int64_t InUse() const;
    // Takes `bytes` once they fit, waiting at most `wait`. False when they did not fit by then;
    // at once when they never can (above the capacity).
    bool TryTake(int64_t bytes, std::chrono::milliseconds wait);
    void Give(int64_t bytes);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_freed;
    int64_t m_capacity;
    int64_t m_inUse = 0;
};

// Bytes taken from a budget, given back when this goes.
class CMemoryReservation
{
public:
    CMemoryReservation() = default;
    CMemoryReservation(CMemoryBudget& budget, int64_t bytes) : m_budget(&budget), m_bytes(bytes) {}
    CMemoryReservation(CMemoryReservation&& other) noexcept : m_budget(other.m_budget), m_bytes(other.m_bytes)
    {
        other.m_budget = nullptr;
        other.m_bytes = 0;
    }
    CMemoryReservation& operator=(CMemoryReservation&& other) noexcept;
    ~CMemoryReservation() { Reset(); }

    int64_t Bytes() const { return m_bytes; }
    // Adds `bytes` already taken from `budget` (the one this holds, when it holds any).
    void Grow(CMemoryBudget& budget, int64_t bytes);
    // Keeps only `bytes` of what is held.
    void Shrink(int64_t bytes);
    void Reset();

private:
    CMemoryBudget* m_budget = nullptr;
    int64_t m_bytes = 0;
};

// The engine's one budget for print pictures.
CMemoryBudget& PrintImageMemory();

// What the print pictures of one terminal (by its number) hold, all its sessions together; the
// same counter for every session of the terminal while any of them keeps it.
std::shared_ptr<std::atomic<int64_t>> TerminalPictureMemory(int terminal);

} // namespace tess
