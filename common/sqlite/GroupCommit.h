// Group commit: statements that many threads write to one database at the same moment share one
// transaction. No thread of its own: the first waiting writer commits the batch for all.
//
//     CGroupCommit log(connection);
//     if (!log.Execute(u"Insert Into Log(...) Values(?, ?)", {a, b}, &error)) report(error);
//     // returned true: the row is committed (a crash after this loses nothing)
#pragma once

#include "common/sqlite/DataBase.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tess
{

class CGroupCommit
{
public:
    explicit CGroupCommit(CDataBaseConnection& connection) : m_Connection(connection) {}
    CGroupCommit(const CGroupCommit&) = delete;
    CGroupCommit& operator=(const CGroupCommit&) = delete;

    // Runs one statement in a transaction shared with whatever other threads hand in meanwhile;
    // returns once that transaction has committed (true) or the statement failed (false, with
    // `error`). Statements run in the order they came, so one thread's rows keep their order.
    bool Execute(const std::u16string& sql, const std::vector<SqlValue>& values, std::u16string* error = nullptr);

    CDataBaseConnection& Connection() { return m_Connection; }

private:
    struct Pending
    {
        const std::u16string* Sql;
        const std::vector<SqlValue>* Values;
        bool Done = false;
        bool Ok = false;
        std::u16string Error;
    };

    void RunBatch(const std::vector<Pending*>& batch);
    void RunAlone(Pending& pending);

    CDataBaseConnection& m_Connection;
    std::mutex m_Lock;
    std::condition_variable m_Finished;
    std::vector<Pending*> m_Queue;
    bool m_Leading = false;
};

} // namespace tess
