#include "engine/database/ODBCManager.h"

#include "common/PathMapper.h"
#include "common/TextHelpers.h"
#include "common/odbc/SqliteGuard.h"
#include "common/oledb/OleDbConnectionString.h"
#include "engine/database/OLEDBInterface.h"
#include "engine/host/DadosCarregados.h"
#include "engine/services/EngineFiles.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tess
{

namespace
{
// Runner threads the pools left to their drivers at their end (see the destructor).
std::atomic<int32_t> g_AbandonedRunners{0};
std::atomic<int32_t> g_DriverWork{0};
} // namespace

int32_t AbandonedRunnerThreads()
{
    return g_AbandonedRunners.load();
}

DriverWork::DriverWork()
{
    ++g_DriverWork;
}

DriverWork::~DriverWork()
{
    --g_DriverWork;
}

int32_t DriverWork::Running()
{
    return g_DriverWork.load();
}

PoolOwner CurrentThreadOwner()
{
    thread_local char marker;
    return reinterpret_cast<PoolOwner>(&marker);
}

namespace
{
// Shuts down the socket thread `tid` of this process is blocked on, so that the blocked call
// returns: a driver that waits for a server which no longer answers then fails with a link
// error. Drivers keep their sockets to themselves; the kernel shows which call the thread is in
// and on what. False when the thread waits on no socket (it runs, or waits on something else).
// What /proc shows of the call thread `tid` is blocked in ("number args..."); empty when unknown.
std::string BlockedCall(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[256] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// The descriptors of the pollfd array at `address` (it lives in this process: read as the kernel
// would), the first 8 of `count`.
bool PolledDescriptors(unsigned long long address, unsigned long long count, std::vector<int>& fds)
{
    pollfd entries[8];
    const size_t n = std::min<unsigned long long>(count, std::size(entries));
    iovec local{entries, n * sizeof(pollfd)};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), n * sizeof(pollfd)};
    if (n == 0 || ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n * sizeof(pollfd)))
        return false;
    fds.clear();
    for (size_t i = 0; i < n; ++i)
        fds.push_back(entries[i].fd);
    return true;
}

// A server's name as a key: letter case and blanks do not name another server.
std::u16string LowerServerName(const std::u16string& name)
{
    std::u16string key;
    for (char16_t c : ToLower(name))
        if (c != u' ' && c != u'\t')
            key += c;
    return key;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool EndSocketWait(pid_t tid)
{
    if (tid <= 0)
        return false;
    const std::string call = BlockedCall(tid);
    long number = -1;
    unsigned long long args[3] = {};
    if (std::sscanf(call.c_str(), "%ld %llx %llx %llx", &number, &args[0], &args[1], &args[2]) < 3)
        return false;
    std::vector<int> fds;
    switch (number)
    {
    case SYS_read:
    case SYS_write:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_sendto:
    case SYS_sendmsg:
    case SYS_connect:
        fds.push_back(static_cast<int>(args[0]));
        break;
    case SYS_poll:
    case SYS_ppoll:
    {
        if (!PolledDescriptors(args[0], args[1], fds))
            return false;
        break;
    }
    default:
        return false;
    }
    bool ended = false;
    for (int socket : fds)
    {
        if (socket < 0)
            continue;
        // A copy of the descriptor, used only once the thread is seen still blocked in the same
        // call on the same number (for a poll: the same array holding the same numbers), and that
        // number still names the copy's file. The number may have been closed and given to
        // another session's socket between the first look and the copy: the thread then waits on
        // another number, or the number names another file by now, and nothing is shut down.
        // The driver's descriptor is only copied and looked at, never used; raw calls, as the
        // driver owns it (the copy is ours alone).
        const long copy = ::syscall(SYS_fcntl, socket, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            continue;
        struct stat st{}, now{};
        std::vector<int> polled = fds;
        const bool polls = number == SYS_poll || number == SYS_ppoll;
        if (BlockedCall(tid) == call && (!polls || (PolledDescriptors(args[0], args[1], polled) && polled == fds)) &&
            ::syscall(SYS_fstat, copy, &st) == 0 && S_ISSOCK(st.st_mode) &&
            ::syscall(SYS_fstat, socket, &now) == 0 && SameFile(st, now) && BlockedCall(tid) == call &&
            ::syscall(SYS_shutdown, copy, SHUT_RDWR) == 0)
            ended = true;
        ::syscall(SYS_close, copy);
    }
    return ended;
}

// Whether thread `tid` waits for a lock rather than for a server: it sleeps between tries (SQLite
// retrying a busy database) or blocks on a file lock. A running thread is looked at again for a
// moment, since a retrying driver runs only briefly between its sleeps.
bool WaitsForLock(pid_t tid)
{
    if (tid <= 0)
        return false;
    for (int look = 0; look < 20; ++look)
    {
        long number = -1;
        unsigned long long first = 0;
        const std::string call = BlockedCall(tid);
        if (std::sscanf(call.c_str(), "%ld %llx", &number, &first) == 2)
        {
            switch (number)
            {
            case SYS_nanosleep:
            case SYS_clock_nanosleep:
            case SYS_flock:
                return true;
            case SYS_fcntl: // F_SETLKW
            case SYS_select:
            case SYS_pselect6:
                return number == SYS_fcntl || first == 0; // a select on no descriptor sleeps
            default:
                return false;
            }
        }
        if (call.rfind("running", 0) != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}
} // namespace

// The thread that runs a slot's bounded work, kept for the next work: the drivers set up each
// thread they are first called on, which costs more than the work itself.
struct CODBC_Manager::Runner
{
    std::mutex Lock;
    std::condition_variable Wake;
    std::function<void()> Task;
    bool Quit = false;
    bool Abandoned = false; // detached at the pool's end with its work still running
    std::atomic<pid_t> Tid{0};
    std::thread Thread;

    static std::shared_ptr<Runner> Start()
    {
        auto runner = std::make_shared<Runner>();
        // The thread keeps its runner: a runner given up goes when its thread ends.
        runner->Thread = std::thread(
            [r = runner]
            {
                r->Tid = static_cast<pid_t>(::syscall(SYS_gettid));
                for (;;)
                {
                    std::function<void()> task;
                    {
                        std::unique_lock<std::mutex> guard(r->Lock);
                        r->Wake.wait(guard, [&] { return r->Task || r->Quit; });
                        if (!r->Task)
                        {
                            if (r->Abandoned)
                                --g_AbandonedRunners;
                            return;
                        }
                        task = std::move(r->Task);
                        r->Task = nullptr;
                    }
                    task();
                }
            });
        return runner;
    }
    void Post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Task = std::move(task);
        }
        Wake.notify_one();
    }
    // Ends the thread after its task and waits for that.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Quit = true;
        }
        Wake.notify_one();
        if (Thread.joinable())
            Thread.join();
    }
    // Ends the thread after its task without waiting: the task keeps what it works on (its
    // connection and the thread's runner), so the driver may go on safely after the pool is gone.
    void Abandon()
    {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Quit = true;
            Abandoned = true;
            ++g_AbandonedRunners;
        }
        Wake.notify_one();
        Thread.detach();
    }
};

CODBC_Manager::CODBC_Manager() : m_Signal(std::make_shared<Signal>())
{
    m_Signal->Pool = this;
}

void CODBC_Manager::Signal::Wake()
{
    std::lock_guard<std::mutex> guard(Lock);
    if (Pool == nullptr)
        return;
    std::lock_guard<std::mutex> lock(Pool->m_Lock);
    Pool->WakeWaiters();
}

CODBC_Manager::~CODBC_Manager()
{
    {
        // Not under the pool's lock: a work's end takes this one first.
        std::lock_guard<std::mutex> guard(m_Signal->Lock);
        m_Signal->Pool = nullptr;
    }
    Shutdown();
    std::unique_lock<std::mutex> lock(m_Lock);
    // Never pull connections from under their holders, nor the lock from under a waiter.
    m_Idle.wait(lock, [this] {
        if (m_Waiting > 0)
            return false;
        for (bool used : m_InUse)
            if (used)
                return false;
        return true;
    });
    DestroySlots();
    // Work outside the count ends once its socket is shut down, and its thread is joined. A
    // driver that waits on something else (a lock, a sleep) is left its thread after the end
    // bound: the pool's end must not hang on it.
    const Clock::time_point giveUpAt = Clock::now() + m_EndBound;
    for (;;)
    {
        ReapOutside();
        for (const OutsideWork& o : m_Outside)
            EndSocketWait(o.Thread->Tid.load());
        if (m_Outside.empty())
            break;
        if (Clock::now() >= giveUpAt)
        {
            for (const OutsideWork& o : m_Outside)
                o.Thread->Abandon();
            m_Outside.clear();
            break;
        }
        m_Idle.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void CODBC_Manager::DestroySlots()
{
    for (auto& slot : m_Slots)
        slot->Disconnect();
    m_Slots.clear();
    m_InUse.clear();
    m_HeldFor.clear();
    m_LastUser.clear();
    m_ResetAt.clear();
    for (auto& runner : m_Runners)
        if (runner)
            runner->Stop();
    m_Runners.clear();
}

std::unique_ptr<CDB_Interface> CODBC_Manager::NewSlot() const
{
    auto slot = std::make_unique<CDB_Interface>();
    slot->m_RefreshAfterLongData = m_RefreshAfterLongData;
    slot->m_ConfigurationsIni = m_ConfigurationsIni;
    return slot;
}

void CODBC_Manager::SetCheckBound(std::chrono::milliseconds bound)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_CheckBound = bound;
}

int32_t CODBC_Manager::CheckBoundSeconds() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    const int64_t seconds = (m_CheckBound.count() + 999) / 1000;
    return static_cast<int32_t>(std::clamp<int64_t>(seconds, 1, std::numeric_limits<int32_t>::max()));
}

void CODBC_Manager::SetEndBound(std::chrono::milliseconds bound)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_EndBound = bound;
}

void CODBC_Manager::SetDisplaceAfter(std::chrono::milliseconds after)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_DisplaceAfter = after;
    // Their next look comes sooner or later now.
    for (WaitRecord* w : m_Queue)
    {
        w->Changed = true;
        w->Event.notify_one();
    }
}

int32_t CODBC_Manager::OutsideCount() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    int32_t n = 0;
    for (const OutsideWork& o : m_Outside)
    {
        std::lock_guard<std::mutex> guard(o.Job->Lock);
        n += o.Job->Ended ? 0 : 1;
    }
    return n;
}

void CODBC_Manager::ReapOutside()
{
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < m_Outside.size();)
    {
        OutsideWork& o = m_Outside[i];
        bool ended;
        {
            std::lock_guard<std::mutex> guard(o.Job->Lock);
            ended = o.Job->Ended;
        }
        if (ended)
        {
            o.Thread->Stop(); // its task is over: the join is immediate
            m_Outside.erase(m_Outside.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // Past the bound (its requester has given it up by then): its server does not answer.
        if (now - o.Job->Started > m_CheckBound)
            EndSocketWait(o.Thread->Tid.load());
        ++i;
    }
}

void CODBC_Manager::GiveUp(size_t index, const std::shared_ptr<Work>& job)
{
    job->Orphan = std::move(m_Slots[index]);
    m_Slots[index] = NewSlot();
    m_LastUser[index] = PoolOwner{};
    m_Outside.push_back(OutsideWork{m_Runners[index], job});
    m_Runners[index].reset();
}

CODBC_Manager::Ran CODBC_Manager::RunBounded(size_t index, std::function<bool(CDB_Interface&)> work,
                                             std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                             std::unique_ptr<CDB_Interface>* carry, const std::u16string* source,
                                             bool* locked)
{
    ReapOutside();
    auto job = std::make_shared<Work>();
    job->Slot = index;
    job->Started = Clock::now();
    job->Displaceable = carry != nullptr;
    job->Stop = m_ShutDown;
    if (source != nullptr)
        job->Source = *source;
    CDB_Interface* connection = m_Slots[index].get();
    if (!m_Runners[index])
        m_Runners[index] = Runner::Start();
    std::shared_ptr<Runner> runner = m_Runners[index];
    job->Thread = runner;
    m_Active.push_back(job);
    lock.unlock();
    runner->Post(
        [job, connection, work = std::move(work), signal = m_Signal]
        {
            const bool result = work(*connection);
            std::unique_ptr<CDB_Interface> orphan;
            {
                std::lock_guard<std::mutex> guard(job->Lock);
                job->Finished = true;
                job->Result = result;
                orphan = std::move(job->Orphan);
            }
            job->Done.notify_all();
            // Before `Ended`: the pool joins this thread under its lock only once that is set.
            signal->Wake();
            if (orphan)
            {
                orphan->Disconnect();
                orphan.reset();
            }
            {
                std::lock_guard<std::mutex> guard(job->Lock);
                job->Ended = true;
            }
            job->Done.notify_all();
        });
    {
        std::unique_lock<std::mutex> guard(job->Lock);
        job->Done.wait_until(guard, deadline, [&] { return job->Finished || job->Stop; });
    }
    lock.lock();
    m_Active.erase(std::find(m_Active.begin(), m_Active.end(), job));
    WakeWaiters(); // requests for this data source may go on now
    std::unique_lock<std::mutex> guard(job->Lock);
    if (source != nullptr)
    {
        const bool inTime = job->Finished && !job->Displaced && Clock::now() - job->Started < m_DisplaceAfter;
        NoteAnswer(*source, inTime, job->Finished && job->Result);
    }
    if (job->Displaced)
    {
        // The place went to a waiter; the runner is outside the count already.
        if (job->Finished)
            *carry = std::move(job->Held);
        else
        {
            job->Orphan = std::move(job->Held);
            guard.unlock();
            if (!EndSocketWait(runner->Tid.load()) && locked != nullptr)
                *locked = WaitsForLock(runner->Tid.load());
        }
        m_Idle.notify_all();
        return Ran::Displaced;
    }
    if (job->Finished)
        return job->Result ? Ran::True : Ran::False;
    // Its server does not answer in time: the connection leaves the count and its socket wait
    // ends, so that its work and thread end too.
    GiveUp(index, job);
    guard.unlock();
    if (!EndSocketWait(runner->Tid.load()) && locked != nullptr)
        *locked = WaitsForLock(runner->Tid.load());
    return Ran::GivenUp;
}

std::u16string CODBC_Manager::SourceKey(const Request& r)
{
    // One dead server stalls as one source, whatever user, database or option names it: the
    // key is the server (host and port) where the request names one, its whole target where not.
    const char16_t s = u'\x1f';
    // The driver manager finds a DSN whatever its letter case.
    if (r.Type == 1)
        return u"1" + std::u16string(1, s) + ToLower(r.DataSource);
    if (r.Type != 2)
        return IntToString(r.Type);
    const std::u16string text = COLEDB_Interface::BuildConnectionString(r.Mode, r.Server, r.Port, r.Database, r.User,
                                                                        r.Password, r.ConnectionString, false);
    std::vector<oledb::Property> properties;
    std::u16string error;
    if (!oledb::ParseConnectionString(text, properties, error))
        return u"2" + std::u16string(1, s) + text;
    std::u16string key = u"2";
    for (const char16_t* name : {u"Data Source", u"Server", u"Address", u"Addr", u"Network Address"})
        if (const oledb::Property* p = oledb::FindProperty(properties, name))
            return key + s + u"server" + s + LowerServerName(p->Value);
    // No server named (a file database): the provider and its database are the target.
    for (const char16_t* name : {u"Provider", u"Initial Catalog", u"Database"})
    {
        const oledb::Property* p = oledb::FindProperty(properties, name);
        key += s + (p != nullptr ? p->Value : std::u16string());
    }
    return key;
}

std::shared_ptr<CODBC_Manager::Work> CODBC_Manager::Stalled(const std::u16string& source, Clock::time_point now) const
{
    auto stalls = [&](const std::shared_ptr<Work>& job) {
        if (job->Source.empty() || job->Source != source || now - job->Started < m_DisplaceAfter)
            return false;
        std::lock_guard<std::mutex> guard(job->Lock);
        return !job->Finished;
    };
    for (const auto& job : m_Active)
        if (stalls(job))
            return job;
    for (const OutsideWork& o : m_Outside)
        if (stalls(o.Job))
            return o.Job;
    return nullptr;
}

bool CODBC_Manager::MayTakePlace(const std::u16string& source, bool carrying, Clock::time_point now) const
{
    return carrying || !Stalled(source, now);
}

bool CODBC_Manager::Overdue(const WaitRecord& w, Clock::time_point now) const
{
    // A grace and a half: a place may need a grace to come free, and a few ends outside the
    // count; requests that came together with those to silent servers are past it by the next.
    // Not for a configured data source: a terminal can spell a silent server anew in every
    // request (each then a data source not seen yet), and those would pass it until its bound.
    return !w.Configured && WaitedLong(w, now);
}

bool CODBC_Manager::WaitedLong(const WaitRecord& w, Clock::time_point now) const
{
    return now - w.Asked >= m_DisplaceAfter + m_DisplaceAfter / 2;
}

CODBC_Manager::WaitRecord* CODBC_Manager::FirstEligible(Clock::time_point now) const
{
    WaitRecord* answering = nullptr;
    WaitRecord* other = nullptr;   // not known to answer, asked within the grace and a half
    WaitRecord* overdue = nullptr; // waited past that: the one asked last
    WaitRecord* oldest = nullptr;  // of those: the one asked first
    WaitRecord* served = nullptr;  // of those: the first whose data source has served work before
    WaitRecord* silent = nullptr;  // its data source's last work ran past the grace
    for (WaitRecord* w : m_Queue)
    {
        const bool carrying = w->Source == nullptr || w->Carrying;
        if (carrying)
        {
            if (w->Source == nullptr || MayTakePlace(*w->Source, w->Carrying, now))
                return w;
            continue;
        }
        // A data source silent once may answer now: its request goes last only for a grace and
        // a half, then as one not seen yet would (else terminals naming new servers all the
        // time keep it out until its bound).
        WaitRecord*& kind = w->Answering                         ? answering
                            : w->KnownSilent && !WaitedLong(*w, now) ? silent
                            : Overdue(*w, now)                     ? overdue
                                                                   : other;
        if (!MayTakePlace(*w->Source, w->Carrying, now))
            continue;
        if (&kind == &overdue)
        {
            // Among the overdue, turn about the latest and the first: a request that waited out
            // its grace behind untried servers must not queue behind all of them, nor may the
            // later ones (a terminal can name a new server each time) keep out the first.
            if (overdue == nullptr || w->Asked >= overdue->Asked)
                overdue = w;
            if (oldest == nullptr || w->Asked < oldest->Asked)
                oldest = w;
            if (w->HasServed && served == nullptr)
                served = w;
            continue;
        }
        if (kind == nullptr)
            kind = w; // the first in arrival order
    }
    // A data source that has served work (and was slow once since) has the latest's turn: a
    // request between older and newer untried ones could otherwise wait for all the older. Not
    // the first's too: terminals can keep asking there, each time refused, and keep it out.
    if (m_OldestOverdueTurn && oldest != nullptr)
        overdue = oldest;
    else if (served != nullptr)
        overdue = served;
    // Fresh requests go first, but not for ever: terminals can keep one always freshly asked
    // (a new spelling each time), so after a place for each slot the overdue have a turn.
    if (other == nullptr || (overdue != nullptr && m_FreshInARow >= std::max<int32_t>(m_SlotCount, 1)))
        other = overdue != nullptr ? overdue : other != nullptr ? other : silent;
    if (answering != nullptr && other != nullptr)
        return m_OthersTurn ? other : answering;
    return answering != nullptr ? answering : other;
}

void CODBC_Manager::Took(const WaitRecord& w)
{
    if (w.Source != nullptr && !w.Carrying)
        m_OthersTurn = w.Answering;
    const Clock::time_point now = Clock::now();
    if (w.Source == nullptr || w.Carrying || w.Answering || (w.KnownSilent && !WaitedLong(w, now)))
        return;
    if (Overdue(w, now))
    {
        m_OldestOverdueTurn = !m_OldestOverdueTurn;
        m_FreshInARow = 0;
        return;
    }
    // A fresh request went before overdue ones that could have had the place.
    for (const WaitRecord* q : m_Queue)
        if (q->Source != nullptr && !q->Carrying && !q->Answering && Overdue(*q, now) &&
            (!q->KnownSilent || WaitedLong(*q, now)) && MayTakePlace(*q->Source, false, now))
        {
            ++m_FreshInARow;
            break;
        }
}

namespace
{
// Data sources remembered as answering: a terminal may name any number of them.
constexpr size_t kAnsweringKept = 1024;
} // namespace

bool CODBC_Manager::Answers(const std::u16string& source) const
{
    return m_Answering.count(source) != 0;
}

bool CODBC_Manager::KnownSilent(const std::u16string& source) const
{
    return m_Silent.count(source) != 0;
}

namespace
{
// Keeps at most `kept` sources, the oldest dropped first.
void Remember(std::map<std::u16string, std::chrono::steady_clock::time_point>& seen, const std::u16string& source,
              size_t kept)
{
    if (seen.size() >= kept && seen.count(source) == 0)
        seen.erase(std::min_element(seen.begin(), seen.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
    seen[source] = std::chrono::steady_clock::now();
}
} // namespace

void CODBC_Manager::NoteAnswer(const std::u16string& source, bool inTime, bool served)
{
    if (source.empty())
        return;
    if (served)
        Remember(m_Served, source, kAnsweringKept);
    if (!inTime)
    {
        m_Answering.erase(source);
        Remember(m_Silent, source, kAnsweringKept);
        return;
    }
    m_Silent.erase(source);
    // Only work that got what it asked for makes a source one that answers: a refusal costs a
    // terminal nothing, and closed ports by the thousand would push real sources out of the list.
    if (served)
        Remember(m_Answering, source, kAnsweringKept);
}

void CODBC_Manager::WakeWaiters()
{
    if (WaitRecord* w = FirstEligible(Clock::now()))
    {
        w->Changed = true;
        w->Event.notify_one();
    }
}

CODBC_Manager::Clock::time_point CODBC_Manager::NextOutsideBound(Clock::time_point now) const
{
    Clock::time_point next = Clock::time_point::max();
    for (const OutsideWork& o : m_Outside)
        if (o.Job->Started + m_CheckBound > now)
            next = std::min(next, o.Job->Started + m_CheckBound);
    return next;
}

int32_t CODBC_Manager::Displace(bool* full)
{
    if (m_ShutDown)
        return -1;
    const Clock::time_point now = Clock::now();
    // Connections outside the count per data source: one server that does not answer must not
    // use up what lets the others' requests take a place.
    auto outsideFor = [&](const std::u16string& source) {
        int32_t n = 0;
        for (const OutsideWork& o : m_Outside)
        {
            if (o.Job->Source != source)
                continue;
            std::lock_guard<std::mutex> guard(o.Job->Lock);
            n += o.Job->Finished ? 0 : 1;
        }
        return n;
    };
    // All of them together: names of servers cost a terminal nothing, links and threads do.
    std::vector<const OutsideWork*> running;
    for (const OutsideWork& o : m_Outside)
    {
        std::lock_guard<std::mutex> guard(o.Job->Lock);
        if (!o.Job->Finished)
            running.push_back(&o);
    }
    if (running.size() >= static_cast<size_t>(2 * std::max<int32_t>(m_SlotCount, 1)))
    {
        // The oldest that waits on its server ends, and its requester is answered; the place
        // goes once it has ended (the waiters look again meanwhile).
        std::sort(running.begin(), running.end(),
                  [](const OutsideWork* a, const OutsideWork* b) { return a->Job->Started < b->Job->Started; });
        for (const OutsideWork* o : running)
            if (!o->Job->Source.empty() && EndSocketWait(o->Thread->Tid.load()))
                break;
        if (full != nullptr)
            *full = true;
        return -1;
    }
    std::shared_ptr<Work> oldest;
    for (const auto& job : m_Active)
    {
        // A work displaced already stays here until its requester stops waiting for it.
        if (!job->Displaceable || job->Displaced || now - job->Started < m_DisplaceAfter ||
            (oldest && job->Started >= oldest->Started) ||
            outsideFor(job->Source) >= std::max<int32_t>(m_SlotCount, 1))
            continue;
        std::lock_guard<std::mutex> guard(job->Lock);
        if (!job->Finished)
            oldest = job;
    }
    if (!oldest)
        return -1;
    std::lock_guard<std::mutex> guard(oldest->Lock);
    if (oldest->Finished || oldest->Displaced)
        return -1;
    const size_t index = oldest->Slot;
    oldest->Held = std::move(m_Slots[index]);
    oldest->Displaced = true;
    m_Slots[index] = NewSlot();
    m_LastUser[index] = PoolOwner{};
    m_Outside.push_back(OutsideWork{m_Runners[index], oldest});
    m_Runners[index].reset();
    return static_cast<int32_t>(index);
}

CODBC_Manager::Clock::time_point CODBC_Manager::NextDisplacement(Clock::time_point now) const
{
    Clock::time_point next = Clock::time_point::max();
    for (const auto& job : m_Active)
        if (!job->Source.empty() && job->Started + m_DisplaceAfter > now)
            next = std::min(next, job->Started + m_DisplaceAfter);
    return next;
}

void CODBC_Manager::SwapIn(size_t index, std::unique_ptr<CDB_Interface> carry)
{
    std::unique_ptr<CDB_Interface> old = std::move(m_Slots[index]);
    m_Slots[index] = std::move(carry);
    m_LastUser[index] = PoolOwner{};
    if (!old->IsConnected())
        return;
    // The slot's own connection closes outside the count, on a runner of its own.
    auto job = std::make_shared<Work>();
    job->Started = Clock::now();
    job->Orphan = std::move(old);
    auto runner = Runner::Start();
    runner->Post(
        [job]
        {
            std::unique_ptr<CDB_Interface> orphan;
            {
                std::lock_guard<std::mutex> guard(job->Lock);
                job->Finished = true;
                orphan = std::move(job->Orphan);
            }
            orphan->Disconnect();
            orphan.reset();
            {
                std::lock_guard<std::mutex> guard(job->Lock);
                job->Ended = true;
            }
            job->Done.notify_all();
        });
    m_Outside.push_back(OutsideWork{runner, job});
}

void CODBC_Manager::CloseBounded(size_t index, std::unique_lock<std::mutex>& lock)
{
    if (!m_Slots[index]->IsConnected())
        return;
    RunBounded(
        index,
        [](CDB_Interface& connection)
        {
            connection.Disconnect();
            return true;
        },
        lock, Clock::now() + m_CheckBound);
}

void CODBC_Manager::Initialize(int32_t slotCount, bool refreshAfterLongData)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_RefreshAfterLongData = refreshAfterLongData;
    DestroySlots();
    m_SlotCount = slotCount < 0 ? 0 : slotCount;
    for (int32_t i = 0; i < m_SlotCount; ++i)
        m_Slots.push_back(NewSlot());
    m_ResetAt.assign(static_cast<size_t>(m_SlotCount), Clock::time_point{});
    m_Runners.assign(static_cast<size_t>(m_SlotCount), nullptr);
    m_InUse.assign(static_cast<size_t>(m_SlotCount), false);
    m_HeldFor.assign(static_cast<size_t>(m_SlotCount), PoolOwner{});
    m_LastUser.assign(static_cast<size_t>(m_SlotCount), PoolOwner{});
}

namespace
{
// A session that named nobody: its state is nobody else's either.
constexpr PoolOwner kUnknownUser = ~PoolOwner{};
PoolOwner UserMark(PoolOwner owner) { return owner == 0 ? kUnknownUser : owner; }
// How long after its reset a connection is handed out without a check of its own.
constexpr std::chrono::milliseconds kFreshAfterReset{100};
} // namespace

CODBC_Manager::Ran CODBC_Manager::CleanFor(size_t index, PoolOwner owner, std::unique_lock<std::mutex>& lock,
                                           Clock::time_point deadline, std::unique_ptr<CDB_Interface>* carry,
                                           const std::u16string& source, bool* locked)
{
    const PoolOwner last = m_LastUser[index];
    m_LastUser[index] = PoolOwner{};
    CDB_Interface& slot = *m_Slots[index];
    if ((owner != 0 && last == owner) || !slot.IsConnected())
        return Ran::True; // the session's own connection, with its state, lost server or not
    // Both close the connection when it cannot serve; the reset speaks to the server anyway.
    if (last != PoolOwner{})
    {
        const Ran ran =
            RunBounded(index, [](CDB_Interface& c) { return c.ResetSession(); }, lock, deadline, carry, &source, locked);
        if (ran == Ran::True)
            m_ResetAt[index] = Clock::now();
        return ran;
    }
    // It may have sat idle while its server restarted; one reset a moment ago has shown that
    // the server answers.
    if (Clock::now() - m_ResetAt[index] < kFreshAfterReset)
        return Ran::True;
    return RunBounded(index, [](CDB_Interface& c) { return c.CheckAlive(); }, lock, deadline, carry, &source, locked);
}

void CODBC_Manager::CleanAfter(PoolOwner owner, bool closing, std::unique_lock<std::mutex>& lock)
{
    const PoolOwner mark = UserMark(owner);
    std::vector<size_t> taken;
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        if (m_InUse[i] || m_LastUser[i] != mark)
            continue;
        m_LastUser[i] = PoolOwner{};
        if (!m_Slots[i]->IsConnected())
            continue;
        m_InUse[i] = true;
        taken.push_back(i);
    }
    for (size_t i : taken)
    {
        if (closing)
            CloseBounded(i, lock);
        else if (RunBounded(i, [](CDB_Interface& c) { return c.ResetSession(); }, lock,
                            Clock::now() + m_CheckBound) == Ran::True)
            m_ResetAt[i] = Clock::now();
    }
    for (size_t i : taken)
        PassOn(i);
}

void CODBC_Manager::SetConfigurationsIni(const std::u16string& path)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_ConfigurationsIni = path;
    for (auto& slot : m_Slots)
        slot->m_ConfigurationsIni = path;
}

void CODBC_Manager::Shutdown()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_ShutDown = true;
    for (const auto& job : m_Active)
    {
        std::lock_guard<std::mutex> guard(job->Lock);
        job->Stop = true;
        job->Done.notify_all();
    }
    while (!m_Queue.empty())
    {
        WaitRecord* w = m_Queue.front();
        m_Queue.pop_front();
        w->ShutDown = true;
        w->Served = true;
        w->Event.notify_one();
    }
}

void CODBC_Manager::CancelWait(PoolOwner owner)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto it = m_Queue.begin(); it != m_Queue.end(); ++it)
    {
        if ((*it)->Owner != owner)
            continue;
        WaitRecord* w = *it;
        m_Queue.erase(it);
        w->Served = true;
        w->Event.notify_one();
        return;
    }
}

int64_t CODBC_Manager::WaiterLooks() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Looks;
}

int32_t CODBC_Manager::SlotCount() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_SlotCount;
}

int32_t CODBC_Manager::UseCount() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_UseCount;
}

int32_t CODBC_Manager::WaitingCount() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return static_cast<int32_t>(m_Queue.size());
}

int32_t CODBC_Manager::SlotIndex(const CDB_Interface* connection) const
{
    for (size_t i = 0; i < m_Slots.size(); ++i)
        if (m_Slots[i].get() == connection)
            return static_cast<int32_t>(i);
    return -1;
}

bool CODBC_Manager::Matches(const CDB_Interface& slot, const Request& r) const
{
    if (slot.IsConnectionBroken())
        return false;
    if (r.Type == 1)
        return slot.IsSameODBC(r.DataSource, r.Database, r.User, r.Password);
    if (r.Type == 2)
        return slot.IsSameOLEDB(r.Mode, r.Server, r.Port, r.Database, r.User, r.Password, r.ConnectionString);
    return false;
}

CDB_Interface* CODBC_Manager::AcquireConnection(int32_t type, const std::u16string& dataSource,
                                                const std::u16string& database, const std::u16string& user,
                                                const std::u16string& password, int32_t mode,
                                                const std::u16string& server, int32_t port,
                                                const std::u16string& connectionString, bool again,
                                                PoolOwner owner)
{
    std::u16string refusal;
    return AcquireConnection(type, dataSource, database, user, password, mode, server, port, connectionString, again,
                             owner, ConnectStep{}, refusal);
}

CDB_Interface* CODBC_Manager::AcquireConnection(int32_t type, const std::u16string& dataSource,
                                                const std::u16string& database, const std::u16string& user,
                                                const std::u16string& password, int32_t mode,
                                                const std::u16string& server, int32_t port,
                                                const std::u16string& connectionString, bool again,
                                                PoolOwner owner, const ConnectStep& connect,
                                                std::u16string& refusal, const std::atomic<bool>* ended)
{
    refusal.clear();
    std::unique_lock<std::mutex> lock(m_Lock);
    if (m_SlotCount == 0)
    {
        bool refresh = m_RefreshAfterLongData;
        std::u16string ini = m_ConfigurationsIni;
        lock.unlock();
        auto* own = new CDB_Interface();
        own->m_RefreshAfterLongData = refresh;
        own->m_ConfigurationsIni = std::move(ini);
        if (connect)
            connect(*own);
        return own;
    }
    if (m_ShutDown)
        return nullptr;
    if (!again)
        ++m_UseCount;
    Request request{type, dataSource, database, user, password, mode, server, port, connectionString};
    // The session's own connection with its open transaction.
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        if (owner != 0 && m_InUse[i] && m_HeldFor[i] == owner)
        {
            m_HeldFor[i] = PoolOwner{};
            CDB_Interface& slot = *m_Slots[i];
            if (!Matches(slot, request) && slot.IsConnected())
                CloseBounded(i, lock); // the disconnect rolls its transaction back
            return m_Slots[i].get();
        }
    }
    // One time-out in all for this request, whatever it waits for.
    const Clock::time_point asked = Clock::now();
    const Clock::time_point deadline = asked + m_CheckBound;
    const std::u16string within = u"No database connection could be had within " +
                                  IntToString(static_cast<int32_t>((m_CheckBound.count() + 999) / 1000)) + u" s: ";
    const std::u16string late = within + u"its server did not answer, or every pooled connection stayed in use.";
    const std::u16string lockedText = within + u"the database is locked by another program.";
    const std::u16string source = SourceKey(request);
    bool locked = false; // the work that kept this request waited for a lock, not a server
    // What a displaced check, reset or connect got: a connection outside the count.
    std::unique_ptr<CDB_Interface> carry;
    bool refused = false; // carry's connect was refused: that is the answer
    ReapOutside();
    // Looked at under the lock, as CancelWait looks at the queue: a session that ended before
    // its request queued (or while its request worked outside the queue) is never served.
    auto gone = [ended] { return ended != nullptr && ended->load(); };
    for (;;)
    {
        if (m_ShutDown || gone())
            return nullptr;
        int32_t taken = -1;
        bool fresh = false; // the slot's connection must not serve this request as it is
        // While this data source does not answer, its requests take no place from the others.
        const bool stalled = !MayTakePlace(source, carry != nullptr, Clock::now());
        // First pass: a free slot that is not connected, or connected with exactly these parameters.
        for (size_t i = 0; !stalled && taken < 0 && i < m_Slots.size(); ++i)
        {
            if (m_InUse[i])
                continue;
            CDB_Interface& slot = *m_Slots[i];
            if (slot.m_ConnectionType == 0 || !slot.IsConnected() || Matches(slot, request))
                taken = static_cast<int32_t>(i);
        }
        // Second pass: a free slot connected elsewhere, closed for the taker to reconnect.
        for (size_t i = 0; !stalled && taken < 0 && i < m_Slots.size(); ++i)
            if (!m_InUse[i])
                taken = static_cast<int32_t>(i), fresh = true;
        if (taken >= 0)
            m_InUse[static_cast<size_t>(taken)] = true;
        // None free: a place whose check, reset or connect runs long goes to this request,
        // unless a waiter that may take it came first.
        bool full = false; // the bound of work outside the count stopped a displacement
        if (taken < 0 && !stalled)
        {
            const WaitRecord* first = FirstEligible(Clock::now());
            const bool answers = Answers(source);
            if (first == nullptr || (answers && !m_OthersTurn && !first->Answering && !first->Carrying))
                taken = Displace(&full); // a new, unconnected slot
            if (taken >= 0 && first != nullptr)
                m_OthersTurn = answers;
        }
        if (taken < 0)
        {
            WaitRecord record;
            record.Owner = owner;
            record.Source = &source;
            record.Carrying = carry != nullptr;
            record.Answering = Answers(source);
            record.KnownSilent = KnownSilent(source);
            record.HasServed = m_Served.count(source) != 0;
            record.Configured = type == 1;
            record.Asked = asked;
            // A look at once: it may come before waiters that could not take what is there.
            record.Changed = true;
            m_Queue.push_back(&record);
            ++m_Waiting;
            bool retry = false; // a place was left free while only stalled requests waited
            for (;;)
            {
                Clock::time_point now = Clock::now();
                // Woken when a work ends (in its place or outside the count) and when a work
                // passes the grace or the check bound. Work outside the count may also end or
                // go on without a word to the pool: the one waiter that may act on that looks
                // again shortly, the others wait for their turn.
                Clock::time_point wake = std::min({deadline, NextDisplacement(now), NextOutsideBound(now)});
                if (full || (!m_Outside.empty() && FirstEligible(now) == &record))
                    wake = std::min(wake, now + std::chrono::milliseconds(100));
                full = false;
                record.Event.wait_until(lock, wake, [&] { return record.Served || record.Changed; });
                record.Changed = false;
                now = Clock::now();
                if (record.Served || now >= deadline || m_ShutDown)
                    break;
                ++m_Looks;
                ReapOutside();
                if (FirstEligible(now) != &record)
                {
                    // Meant for the one that may act by now; and the order changes with time
                    // alone (a grace and a half waited), so a look on time passes it on as well:
                    // that one may sleep until its bound otherwise.
                    WakeWaiters();
                    continue;
                }
                if (std::find(m_InUse.begin(), m_InUse.end(), false) != m_InUse.end())
                {
                    m_Queue.erase(std::find(m_Queue.begin(), m_Queue.end(), &record));
                    Took(record);
                    retry = true;
                    WakeWaiters(); // another place may be free, or displaceable, too
                    break;
                }
                const int32_t displaced = Displace(&full);
                if (displaced >= 0)
                {
                    m_Queue.erase(std::find(m_Queue.begin(), m_Queue.end(), &record));
                    Took(record);
                    record.Served = true;
                    record.Handed = m_Slots[static_cast<size_t>(displaced)].get();
                    WakeWaiters();
                    break;
                }
            }
            --m_Waiting;
            if (!record.Served && !retry)
                m_Queue.erase(std::find(m_Queue.begin(), m_Queue.end(), &record));
            WakeWaiters(); // the next one may act now
            m_Idle.notify_all();
            if (retry)
                continue;
            if (record.ShutDown || m_ShutDown || (record.Served && record.Handed == nullptr))
                return nullptr; // shut down, or the session ended while it waited
            if (!record.Served)
            {
                // Still kept by its data source's work: say what that work waits for.
                const std::shared_ptr<Work> blocking = carry ? nullptr : Stalled(source, Clock::now());
                std::shared_ptr<Runner> thread = blocking ? blocking->Thread.lock() : nullptr;
                refusal = locked || (thread && WaitsForLock(thread->Tid.load())) ? lockedText : late;
                return nullptr;
            }
            taken = SlotIndex(record.Handed);
            if (taken < 0)
                return record.Handed;
        }
        const size_t at = static_cast<size_t>(taken);
        if (carry)
        {
            // What this request got while displaced goes into its new place.
            SwapIn(at, std::move(carry));
            if (m_Slots[at]->IsConnected() || refused)
                return m_Slots[at].get();
        }
        CDB_Interface& slot = *m_Slots[at];
        if (slot.IsConnected() && (fresh || !Matches(slot, request) || slot.IsConnectionBroken()))
        {
            m_LastUser[at] = PoolOwner{};
            CloseBounded(at, lock);
        }
        Ran ran = CleanFor(at, owner, lock, deadline, connect ? &carry : nullptr, source, &locked);
        bool connecting = false;
        if ((ran == Ran::True || ran == Ran::False) && connect && !m_Slots[at]->IsConnected())
        {
            connecting = true;
            // The work may outlive this call (displaced or given up): it keeps its own copy.
            ran = RunBounded(at, [step = connect](CDB_Interface& c) { return step(c); }, lock, deadline, &carry,
                             &source, &locked);
            if (ran == Ran::False)
                return m_Slots[at].get(); // refused in time: the caller reports why
        }
        if (ran == Ran::GivenUp)
        {
            // Its place goes at once; this request has had its one time-out.
            PassOn(at);
            refusal = locked ? lockedText : late;
            return nullptr;
        }
        if (ran != Ran::Displaced)
            return m_Slots[at].get();
        // Displaced: the place is gone, and what the work got waits for one (nothing when the
        // work overran: this request has had its one time-out).
        if (!carry)
        {
            refusal = locked ? lockedText : late;
            return nullptr;
        }
        refused = connecting && !carry->IsConnected();
    }
}

bool CODBC_Manager::PassOn(size_t index)
{
    CDB_Interface* connection = m_Slots[index].get();
    if (connection->IsConnected() && connection->IsConnectionBroken())
        connection->Disconnect();
    WaitRecord* w = m_ShutDown ? nullptr : FirstEligible(Clock::now());
    if (w != nullptr)
    {
        m_Queue.erase(std::find(m_Queue.begin(), m_Queue.end(), w));
        Took(*w);
        w->Handed = connection;
        w->Served = true;
        w->Event.notify_one();
        return true; // stays in use: it moved to the waiter
    }
    m_InUse[index] = false;
    m_Idle.notify_all();
    return false;
}

void CODBC_Manager::ReleaseConnection(CDB_Interface* connection, PoolOwner owner)
{
    if (connection == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_SlotCount == 0)
        return;
    int32_t index = SlotIndex(connection);
    if (index < 0 || !m_InUse[static_cast<size_t>(index)])
        return;
    if (connection->IsInTransaction() && !connection->IsConnectionBroken())
    {
        // Its transaction is the session's: nobody else may run statements inside it.
        m_HeldFor[static_cast<size_t>(index)] = owner;
        return;
    }
    if (connection->IsConnected())
        m_LastUser[static_cast<size_t>(index)] = UserMark(owner);
    PassOn(static_cast<size_t>(index));
}

void CODBC_Manager::EndConnectionUse(CDB_Interface* connection, PoolOwner owner)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    if (m_SlotCount == 0)
    {
        lock.unlock();
        if (connection != nullptr)
        {
            connection->RollbackOpenTransaction();
            connection->Disconnect();
            delete connection;
        }
        return;
    }
    // A slot still kept for this session's transaction is the session's connection.
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        if (owner != 0 && m_InUse[i] && m_HeldFor[i] == owner)
        {
            m_HeldFor[i] = PoolOwner{};
            connection = m_Slots[i].get();
        }
    }
    int32_t index = connection != nullptr ? SlotIndex(connection) : -1;
    if (connection != nullptr && index < 0)
        return; // no slot of this pool
    // The last session's connections are all closed below: no reset is owed to a connection
    // that closes (the server rolls back what it left).
    const bool closing = m_UseCount <= 1 && m_Queue.empty();
    if (index >= 0 && connection->IsConnected())
    {
        const size_t at = static_cast<size_t>(index);
        if (closing)
            CloseBounded(at, lock);
        // Whatever the session left uncommitted goes, however it was begun; a connection that
        // cannot roll back is closed. Its session state goes too before anyone else may have
        // it: reset, or closed.
        else if (RunBounded(
                     at, [](CDB_Interface& c) { return c.RollBackUncommittedWork() && c.ResetSession(); }, lock,
                     Clock::now() + m_CheckBound) == Ran::True)
            m_ResetAt[at] = Clock::now();
    }
    if (index >= 0)
        m_LastUser[static_cast<size_t>(index)] = PoolOwner{};
    // Connections the session gave back after its statements carry its state as well.
    CleanAfter(owner, closing, lock);
    if (m_UseCount > 0)
        --m_UseCount;
    if (index >= 0)
    {
        if (PassOn(static_cast<size_t>(index)))
            return;
    }
    if (m_UseCount == 0)
        CloseAllConnections();
}

void CODBC_Manager::CloseAllConnections()
{
    for (size_t i = 0; i < m_Slots.size(); ++i)
        if (!m_InUse[i])
            m_Slots[i]->Disconnect();
}

CODBC_Manager& StartConnectionPool(CDadosCarregados& configuration)
{
    // No data source of a terminal opens the engine's own databases or files.
    odbc::SetSqliteFileRule(
        [folder = configuration.ProgramFolder,
         ini = configuration.ConfigurationsIniPath](const std::string& path)
        {
            PathMapper drives;
            drives.LoadDrives(ini);
            return EngineOwnFiles(folder, drives).Holds(FromUtf8(path));
        });
    auto pool = std::make_shared<CODBC_Manager>();
    pool->SetConfigurationsIni(configuration.ConfigurationsIniPath);
    pool->Initialize(configuration.ODBCMaxConnections, configuration.RefreshCursorAfterLongDataColumn);
    configuration.ConnectionPool = pool;
    return *pool;
}

} // namespace tess
