// Another program holding a SQLite database's exclusive lock: the sqlite3 shell in a process of
// its own, which says on its output once it holds the lock, so a test waits for that and nothing
// else. Release (or destruction) ends the shell's input: it rolls back and ends, freeing the lock.
#pragma once

#include "tests/support/HangCeiling.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

extern char** environ;

namespace tess::test
{

class SqliteLockHolder
{
  public:
    // Starts the shell on `path` and waits (up to `ceilingMs`) until it holds the lock; Held()
    // tells whether it does. The shell waits for a lock someone else still holds.
    explicit SqliteLockHolder(const std::string& path, int ceilingMs = kOtherProcessCeilingMs)
    {
        int input[2] = {-1, -1}, output[2] = {-1, -1};
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        {
            CloseAll(input, output);
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string file = path;
        char shell[] = "sqlite3";
        char* argv[] = {shell, file.data(), nullptr};
        const bool started = ::posix_spawnp(&m_pid, "sqlite3", &actions, nullptr, argv, environ) == 0;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
        if (!started)
        {
            m_pid = -1;
            return;
        }
        const std::string script = ".timeout " + std::to_string(ceilingMs) + "\nBEGIN EXCLUSIVE;\nSELECT 'held';\n";
        if (::write(m_input, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
            return;
        // The answer to the SELECT comes only once BEGIN EXCLUSIVE has succeeded.
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ceilingMs);
        while (seen.find("held\n") == std::string::npos)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd p{m_output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return;
            char bytes[64];
            const ssize_t n = ::read(m_output, bytes, sizeof bytes);
            if (n <= 0)
                return; // the shell ended without the lock
            seen.append(bytes, static_cast<size_t>(n));
        }
        m_held = true;
    }
    ~SqliteLockHolder() { Release(); }
    SqliteLockHolder(const SqliteLockHolder&) = delete;
    SqliteLockHolder& operator=(const SqliteLockHolder&) = delete;

    bool Held() const { return m_held; }

    // Ends the shell and waits for it: the lock is free when this returns.
    void Release()
    {
        if (m_input >= 0)
            ::close(m_input);
        m_input = -1;
        if (m_pid > 0)
        {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        }
        m_pid = -1;
        if (m_output >= 0)
            ::close(m_output);
        m_output = -1;
        m_held = false;
    }

  private:
    static void CloseAll(int (&a)[2], int (&b)[2])
    {
        for (int fd : {a[0], a[1], b[0], b[1]})
            if (fd >= 0)
                ::close(fd);
    }

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    bool m_held = false;
};

} // namespace tess::test
