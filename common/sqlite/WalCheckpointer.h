// Moves a WAL database's checkpoints off the threads that commit. SQLite's automatic checkpoint
// runs inside whichever commit first finds the WAL over its limit, and with synchronous=NORMAL it
// waits for the disk twice: every writer queued behind that commit waits with it. Here a commit
// only signals, and a thread of this object copies the WAL back through a connection of its own,
// which blocks neither readers nor writers. When steady writing has made the WAL four times the
// limit, the thread copies the last few pages once more while it holds the connection, so that
// the next commit starts the WAL over instead of letting it grow without end.
//
//     CWalCheckpointer checkpointer;
//     checkpointer.Start(connection);   // after the connection is open in WAL mode
//     ...
//     checkpointer.Stop();              // before the connection closes (its close checkpoints)
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace tess
{

class CDataBaseConnection;

class CWalCheckpointer
{
public:
    // A checkpoint starts once the WAL holds `pages` pages (SQLite's own default is 1000).
    explicit CWalCheckpointer(int pages = 1000);
    ~CWalCheckpointer();
    CWalCheckpointer(const CWalCheckpointer&) = delete;
    CWalCheckpointer& operator=(const CWalCheckpointer&) = delete;

    // False (and the connection keeps SQLite's automatic checkpoints) when the second connection
    // or the thread cannot be made.
    bool Start(CDataBaseConnection& connection);
    // Waits for a running checkpoint, ends the thread and gives the connection back its
    // automatic checkpoints. Safe to call twice.
    void Stop();

    // Checkpoints of this thread that copied pages back (for tests and benchmarks).
    long Checkpoints() const { return m_Checkpoints.load(); }

private:
    static int OnCommit(void* self, sqlite3* handle, const char* database, int pages);
    void Run();

    const int m_Pages;
    CDataBaseConnection* m_Connection = nullptr; // set before the thread starts, cleared after it ends
    sqlite3* m_Handle = nullptr; // the thread's own connection
    std::thread m_Thread;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::atomic<bool> m_Pending{false};
    int m_Signalled = 0; // the WAL's size at the last signal; only in OnCommit
    bool m_Stopping = false; // under m_Lock
    std::atomic<long> m_Checkpoints{0};
};

} // namespace tess
