#include "common/sqlite/GroupCommit.h"

#include <sqlite3.h>

namespace tess
{

bool CGroupCommit::Execute(const std::u16string& sql, const std::vector<SqlValue>& values, std::u16string* error)
{
    Statement me{&sql, &values, false, {}};
    m_Gate.Pass(&me, [this](const std::vector<void*>& items) {
        std::vector<Statement*> batch;
        batch.reserve(items.size());
        for (void* item : items)
            batch.push_back(static_cast<Statement*>(item));
        RunTogether(batch);
    });
    if (!me.Ok && error)
        *error = me.Error;
    return me.Ok;
}

void CGroupCommit::RunAlone(Statement& statement)
{
    CDataBaseRecordset rs(m_Connection);
    statement.Ok = rs.Execute(*statement.Sql, *statement.Values, true);
    if (!statement.Ok)
        statement.Error = rs.GetLastError();
}

void CGroupCommit::RunTogether(const std::vector<Statement*>& batch)
{
    if (batch.empty())
        return;
    std::lock_guard guard(m_Connection.Mutex());
    if (batch.size() == 1) {
        RunAlone(*batch.front());
        return;
    }
    CDataBaseRecordset begin(m_Connection);
    if (!begin.Execute(u"Begin Transaction", true)) {
        for (Statement* s : batch)
            RunAlone(*s);
        return;
    }
    for (size_t next = 0; next < batch.size(); ++next) {
        Statement& s = *batch[next];
        CDataBaseRecordset rs(m_Connection);
        s.Ok = rs.Execute(*s.Sql, *s.Values, false);
        if (!s.Ok)
            s.Error = rs.GetLastError();
        // Some failures (a full disk, an I/O error) roll the whole transaction back: the rows
        // before this one are gone with it, and the rest are written one by one.
        if (m_Connection.Handle() == nullptr || sqlite3_get_autocommit(m_Connection.Handle()) != 0) {
            for (size_t i = 0; i < next; ++i) {
                batch[i]->Ok = false;
                batch[i]->Error = s.Error.empty() ? u"The transaction was rolled back!" : s.Error;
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
        for (Statement* s : batch) {
            s->Ok = false;
            s->Error = why;
        }
    }
}

} // namespace tess
