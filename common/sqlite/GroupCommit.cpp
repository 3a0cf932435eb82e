#include "common/sqlite/GroupCommit.h"

#include <sqlite3.h>

namespace tess
{

bool CGroupCommit::Execute(const std::u16string& sql, const std::vector<SqlValue>& values, std::u16string* error)
{
    Pending me{&sql, &values, false, false, {}};
    std::unique_lock lock(m_Lock);
    m_Queue.push_back(&me);
    while (!me.Done) {
        if (m_Leading) {
            m_Finished.wait(lock);
            continue;
        }
        // Nobody commits right now: this thread takes every waiting row (its own among them).
        m_Leading = true;
        std::vector<Pending*> batch;
        batch.swap(m_Queue);
        lock.unlock();
        RunBatch(batch);
        lock.lock();
        m_Leading = false;
        for (Pending* p : batch)
            p->Done = true;
        m_Finished.notify_all();
    }
    if (!me.Ok && error)
        *error = me.Error;
    return me.Ok;
}

void CGroupCommit::RunAlone(Pending& pending)
{
    CDataBaseRecordset rs(m_Connection);
    pending.Ok = rs.Execute(*pending.Sql, *pending.Values, true);
    if (!pending.Ok)
        pending.Error = rs.GetLastError();
}

void CGroupCommit::RunBatch(const std::vector<Pending*>& batch)
{
    std::lock_guard guard(m_Connection.Mutex());
    if (batch.size() == 1) {
        RunAlone(*batch.front());
        return;
    }
    CDataBaseRecordset begin(m_Connection);
    if (!begin.Execute(u"Begin Transaction", true)) {
        for (Pending* p : batch)
            RunAlone(*p);
        return;
    }
    size_t next = 0;
    for (; next < batch.size(); ++next) {
        Pending& p = *batch[next];
        CDataBaseRecordset rs(m_Connection);
        p.Ok = rs.Execute(*p.Sql, *p.Values, false);
        if (!p.Ok)
            p.Error = rs.GetLastError();
        // Some failures (a full disk, an I/O error) roll the whole transaction back: the rows
        // before this one are gone with it, and the rest are written one by one.
        if (m_Connection.Handle() == nullptr || sqlite3_get_autocommit(m_Connection.Handle()) != 0) {
            for (size_t i = 0; i < next; ++i) {
                batch[i]->Ok = false;
                batch[i]->Error = p.Error.empty() ? u"The transaction was rolled back!" : p.Error;
            }
            for (size_t i = next + 1; i < batch.size(); ++i)
                RunAlone(*batch[i]);
            return;
        }
    }
    CDataBaseRecordset commit(m_Connection);
    if (!commit.Execute(u"Commit Transaction", false)) {
        const std::u16string why = commit.GetLastError();
        CDataBaseRecordset rollback(m_Connection);
        rollback.Execute(u"Rollback Transaction", false);
        for (Pending* p : batch) {
            p->Ok = false;
            p->Error = why;
        }
    }
}

} // namespace tess
