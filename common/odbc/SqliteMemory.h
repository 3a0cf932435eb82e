// What SQLite allocates for a SQLite ODBC driver's connection, counted against the bound of the
// work it does it for. The driver reads a whole result into memory of its own before its first
// row is fetched; it allocates only through SQLite, and the engine, the data-exchange program
// and the driver share one libsqlite3, so SQLite's own allocator is wrapped (SQLITE_CONFIG_MALLOC)
// before SQLite starts: an allocation made on a thread where a charge is armed is taken from that
// charge, and a refusal is SQLite's "out of memory". Every block remembers its charge, so a free
// or a realloc on any thread, at any later time, gives back to the right one.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace tess::odbc
{

// Whom a SQLite allocation is counted against. Refcounted: each block made under it keeps it, so
// it outlives its owner while the driver still holds memory made for it.
class SqliteCharge
{
  public:
    SqliteCharge() = default;
    SqliteCharge(const SqliteCharge&) = delete;
    SqliteCharge& operator=(const SqliteCharge&) = delete;

    // `bytes` more for an allocation. Runs inside SQLite, under its mutexes, on the allocating
    // thread: it must never wait for room nor call SQLite. False refuses the allocation.
    virtual bool Take(int64_t bytes) = 0;
    // `bytes` of what was taken come back (any thread).
    virtual void Give(int64_t bytes) = 0;

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

  protected:
    virtual ~SqliteCharge() = default;

  private:
    std::atomic<int64_t> m_refs{0};
};

// A reference that keeps a charge.
class SqliteChargeRef
{
  public:
    SqliteChargeRef() = default;
    explicit SqliteChargeRef(SqliteCharge* charge) : m_charge(charge)
    {
        if (m_charge != nullptr)
            m_charge->AddRef();
    }
    SqliteChargeRef(const SqliteChargeRef& other) : SqliteChargeRef(other.m_charge) {}
    SqliteChargeRef(SqliteChargeRef&& other) noexcept : m_charge(std::exchange(other.m_charge, nullptr)) {}
    SqliteChargeRef& operator=(SqliteChargeRef other) noexcept
    {
        std::swap(m_charge, other.m_charge);
        return *this;
    }
    ~SqliteChargeRef()
    {
        if (m_charge != nullptr)
            m_charge->Release();
    }
    SqliteCharge* get() const { return m_charge; }
    SqliteCharge* operator->() const { return m_charge; }
    explicit operator bool() const { return m_charge != nullptr; }

  private:
    SqliteCharge* m_charge = nullptr;
};

// A charge with a fixed number of bytes for a whole process (the data-exchange program's results).
class CappedSqliteCharge final : public SqliteCharge
{
  public:
    explicit CappedSqliteCharge(int64_t cap) : m_cap(cap) {}
    bool Take(int64_t bytes) override;
    void Give(int64_t bytes) override { m_held.fetch_sub(bytes, std::memory_order_relaxed); }
    int64_t Held() const { return m_held.load(std::memory_order_relaxed); }
    // Allocations refused so far.
    int64_t Refusals() const { return m_refusals.load(std::memory_order_relaxed); }

  private:
    const int64_t m_cap;
    std::atomic<int64_t> m_held{0};
    std::atomic<int64_t> m_refusals{0};
};

// Whether SQLite's allocations in this process go through the counting allocator. It is put in
// place before main (SQLite refuses a new allocator once it has started); false means something
// started SQLite earlier, and no charge counts anything.
bool SqliteMemoryCounted();

// What each allocation adds to its charge beyond its size: the block's note of its charge.
inline constexpr int64_t kSqliteBlockOverhead = 16;

// Around driver calls on one thread: SQLite's allocations meanwhile are taken from `charge`
// (null: counted against nothing). Scopes nest; the outer charge comes back at the end.
class SqliteChargeScope
{
  public:
    explicit SqliteChargeScope(SqliteCharge* charge);
    ~SqliteChargeScope();
    SqliteChargeScope(const SqliteChargeScope&) = delete;
    SqliteChargeScope& operator=(const SqliteChargeScope&) = delete;

  private:
    SqliteCharge* m_previous;
};

} // namespace tess::odbc
