// A private CUPS scheduler for the tests of one test program: cupsd on a free loopback port
// with its own configuration, spool, state and cache folders in a temporary folder; raw queues
// that keep their job files (PreserveJobFiles), so a test reads exactly what a queue received.
// It starts at the first Get() of the process, sets CUPS_SERVER for the process (libcups and the
// command-line tools then talk to it), and stops at exit. A server that cannot start fails the
// test that asked for it.
//
//     CupsServer& cups = CupsServer::Get();
//     ASSERT_TRUE(cups.Ok()) << cups.Error();
//     ASSERT_TRUE(cups.AddQueue("Labels", true));
//     std::string pdf = cups.WaitJobFile(cups.LastJobId("Labels"));
#pragma once

#include "tests/support/FreePort.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>


namespace tess::test
{

class CupsServer
{
  public:
    static CupsServer& Get()
    {
        static CupsServer server;
        return server;
    }

    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    int Port() const { return m_port; }
    std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string Spool() const { return m_folder.Path() + "/spool"; }
    std::string Folder() const { return m_folder.Path(); }

    // A shell command with this server's address in front.
    std::string Command(const std::string& command) const { return "CUPS_SERVER=" + Server() + " " + command; }

    // A raw queue (the document is kept as sent); `makeDefault` makes it the server's default.
    bool AddQueue(const std::string& name, bool makeDefault = false)
    {
        int status = RunCommand(Command("lpadmin -p '" + name + "' -E -v file:///dev/null -m raw >/dev/null 2>&1"));
        if (status == 0 && makeDefault)
            status = RunCommand(Command("lpadmin -d '" + name + "' >/dev/null 2>&1"));
        return status == 0;
    }

    // Job ids of a queue, any state, in ascending order.
    std::vector<int> JobIds(const std::string& queue) const
    {
        std::istringstream lines(CommandOutput(Command("lpstat -W all -o '" + queue + "' 2>/dev/null")));
        std::vector<int> ids;
        std::string line;
        while (std::getline(lines, line)) {
            const std::string head = queue + "-";
            if (line.compare(0, head.size(), head) == 0)
                ids.push_back(std::atoi(line.c_str() + head.size()));
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    int LastJobId(const std::string& queue) const
    {
        std::vector<int> ids = JobIds(queue);
        return ids.empty() ? 0 : ids.back();
    }

    // The document of a job once the queue has finished it; "" after the time-out.
    std::string WaitJobFile(int job, int timeoutMs = kHangCeilingMs) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/d%05d-001", job);
        const std::string path = Spool() + name;
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (JobAttribute(job, "job-state") == "completed") {
                data = ReadFile(path);
                if (!data.empty())
                    return data;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return data;
    }

    // One attribute of a job as ipptool shows it ("2", "completed"); "" when it has none.
    std::string JobAttribute(int job, const std::string& attribute) const
    {
        const std::string test = m_folder.Path() + "/get-job.test";
        const std::string out = CommandOutput("ipptool -tv -d job_id=" + std::to_string(job) + " ipp://" + Server() +
                                              "/ '" + test + "' 2>/dev/null");
        const std::string key = "        " + attribute + " (";
        const size_t at = out.find(key);
        if (at == std::string::npos)
            return "";
        const size_t eq = out.find(" = ", at);
        const size_t end = out.find('\n', at);
        if (eq == std::string::npos || eq > end)
            return "";
        return out.substr(eq + 3, end - eq - 3);
    }

    ~CupsServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

  private:
    CupsServer()
    {
        const std::string root = m_folder.Path();
        for (const char* sub : {"/spool", "/state", "/cache", "/log", "/ppd"})
            std::filesystem::create_directories(root + sub);
        // The scheduler drops to the lp user for its helpers; they must reach the folders.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
        m_port = FreePort();
        if (m_port <= 0) {
            m_error = "no free port";
            return;
        }
        WriteFile(root + "/cupsd.conf",
                  "Listen 127.0.0.1:" + std::to_string(m_port) +
                      "\nLogLevel warn\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                      "PreserveJobFiles Yes\nPreserveJobHistory Yes\nMaxJobs 0\n"
                      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                      "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                      "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        WriteFile(root + "/cups-files.conf", "ServerRoot " + root + "\nRequestRoot " + root + "/spool\nStateDir " +
                                                 root + "/state\nCacheDir " + root + "/cache\nTempDir " + root +
                                                 "/spool\nErrorLog " + root + "/log/error_log\nAccessLog " + root +
                                                 "/log/access_log\nPageLog " + root + "/log/page_log\n");
        WriteFile(root + "/get-job.test",
                  "{\n OPERATION Get-Job-Attributes\n GROUP operation-attributes-tag\n"
                  " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
                  " ATTR uri printer-uri $uri\n ATTR integer job-id $job_id\n"
                  " ATTR name requesting-user-name $user\n STATUS successful-ok\n}\n");
        const std::string conf = root + "/cupsd.conf";
        const std::string files = root + "/cups-files.conf";
        std::vector<std::string> args = {"cupsd", "-f", "-c", conf, "-s", files};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The scheduler dies with the test program, however that ends, and keeps none of its
        // output streams (a pipe reader would otherwise wait for it).
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp("cupsd", argv.data());
            ::_exit(127);
        }
        if (m_pid < 0) {
            m_error = "cupsd cannot be started";
            return;
        }
        ::setenv("CUPS_SERVER", Server().c_str(), 1);
        // cupsd starts at the pace of the machine's whole load; an end of it is seen at once.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kOtherProcessCeilingMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (CommandLine(Command("lpstat -r 2>/dev/null")) == "scheduler is running") {
                m_ok = true;
                return;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_error = "cupsd ended at start: " + ReadFile(root + "/log/error_log");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        m_error = "cupsd did not answer: " + ReadFile(root + "/log/error_log");
    }

    TempFolder m_folder;
    pid_t m_pid = -1;
    int m_port = 0;
    bool m_ok = false;
    std::string m_error;
};

} // namespace tess::test
