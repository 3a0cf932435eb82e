// Group commit: statements that many threads write to one database at the same moment share one
// transaction. No thread of its own: the first waiting writer commits the batch for all.
//
//     CGroupCommit log(connection);
//     if (!log.Execute(u"Insert Into Log(...) Values(?, ?)", {a, b}, &error)) report(error);
//     // returned true: the row is committed (a crash after this loses nothing)
#pragma once

#include "common/BatchGate.h"
#include "common/sqlite/DataBase.h"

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

    // One statement of a batch and, once the batch has run, its outcome.
    struct Statement
    {
        const std::u16string* Sql = nullptr;
        const std::vector<SqlValue>* Values = nullptr;
        bool Ok = false;
        std::u16string Error;
    };
    // Runs the statements in order in one transaction, for a caller that gathers its own batches
    // (with other work that goes with each row). A failing statement fails alone; when the
    // transaction itself fails, every statement reports it.
    void RunTogether(const std::vector<Statement*>& batch);

    CDataBaseConnection& Connection() { return m_Connection; }

private:
    void RunAlone(Statement& statement);

    CDataBaseConnection& m_Connection;
    CBatchGate m_Gate;
};

} // namespace tess
