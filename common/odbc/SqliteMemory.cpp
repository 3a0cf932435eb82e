#include "common/odbc/SqliteMemory.h"

#include <sqlite3.h>

namespace tess::odbc
{
namespace
{

// In front of every block: the charge it was made under and its size. Sixteen bytes keep the
// alignment SQLite's default allocator gives (8 or 16).
struct Block
{
    SqliteCharge* Charge;
    int64_t Size;
};
static_assert(sizeof(Block) == kSqliteBlockOverhead);

sqlite3_mem_methods g_default{};
bool g_counted = false;
thread_local SqliteCharge* t_charge = nullptr;

Block* BlockOf(void* p)
{
    return static_cast<Block*>(p) - 1;
}

void* Malloc(int n)
{
    SqliteCharge* charge = t_charge;
    const int64_t bytes = int64_t{n} + kSqliteBlockOverhead;
    if (charge != nullptr && !charge->Take(bytes))
        return nullptr;
    // SQLite asks for less than 2^31 - 256 bytes at once: the header fits beside it in an int.
    auto* block = static_cast<Block*>(g_default.xMalloc(n + static_cast<int>(kSqliteBlockOverhead)));
    if (block == nullptr)
    {
        if (charge != nullptr)
            charge->Give(bytes);
        return nullptr;
    }
    if (charge != nullptr)
        charge->AddRef();
    block->Charge = charge;
    block->Size = n;
    return block + 1;
}

void Free(void* p)
{
    Block* block = BlockOf(p);
    SqliteCharge* charge = block->Charge;
    const int64_t bytes = block->Size + kSqliteBlockOverhead;
    g_default.xFree(block);
    if (charge != nullptr)
    {
        charge->Give(bytes);
        charge->Release();
    }
}

// The block goes to the charge armed now (none: to nothing); on a refusal the old block stays as
// it was, with its charge.
void* Realloc(void* p, int n)
{
    Block* old = BlockOf(p);
    SqliteCharge* from = old->Charge;
    const int64_t oldSize = old->Size;
    SqliteCharge* to = t_charge;
    const int64_t take = to == from ? int64_t{n} - oldSize : int64_t{n} + kSqliteBlockOverhead;
    if (to != nullptr && take > 0 && !to->Take(take))
        return nullptr;
    auto* block = static_cast<Block*>(g_default.xRealloc(old, n + static_cast<int>(kSqliteBlockOverhead)));
    if (block == nullptr)
    {
        if (to != nullptr && take > 0)
            to->Give(take);
        return nullptr;
    }
    block->Charge = to;
    block->Size = n;
    if (to == from)
    {
        if (to != nullptr && take < 0)
            to->Give(-take);
        return block + 1;
    }
    if (to != nullptr)
        to->AddRef();
    if (from != nullptr)
    {
        from->Give(oldSize + kSqliteBlockOverhead);
        from->Release();
    }
    return block + 1;
}

int Size(void* p)
{
    return static_cast<int>(BlockOf(p)->Size);
}

int Roundup(int n)
{
    return g_default.xRoundup(n);
}

int Init(void*)
{
    return g_default.xInit(g_default.pAppData);
}

void Shutdown(void*)
{
    g_default.xShutdown(g_default.pAppData);
}

bool Install()
{
    sqlite3_mem_methods methods{};
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &methods) != SQLITE_OK || methods.xMalloc == nullptr)
        return false;
    g_default = methods;
    sqlite3_mem_methods counting{&Malloc, &Free, &Realloc, &Size, &Roundup, &Init, &Shutdown, nullptr};
    // SQLITE_MISUSE once SQLite has started: then nothing is counted, which SqliteMemoryCounted says.
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &counting) == SQLITE_OK;
}

// Before main and every static object of the program's own (priority 101 runs first): nothing has
// started SQLite yet, and no thread runs.
__attribute__((constructor(101))) void InstallAtStart()
{
    g_counted = Install();
}

} // namespace

bool CappedSqliteCharge::Take(int64_t bytes)
{
    int64_t held = m_held.load(std::memory_order_relaxed);
    do
    {
        if (held + bytes > m_cap)
        {
            m_refusals.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!m_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

bool SqliteMemoryCounted()
{
    return g_counted;
}

SqliteChargeScope::SqliteChargeScope(SqliteCharge* charge) : m_previous(t_charge)
{
    t_charge = charge;
}

SqliteChargeScope::~SqliteChargeScope()
{
    t_charge = m_previous;
}

} // namespace tess::odbc
