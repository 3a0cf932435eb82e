// Loopback web servers for the HTTP forwarding tests: certificates made with openssl (a test
// CA, server certificates that are good, expired or for another host, a client certificate as
// PKCS#12, once more with -legacy) and one python3 process (web_server.py) that listens on a
// free port per server. Start it once per test suite; a server that cannot start fails the test.
#pragma once

#include "tests/support/FreePort.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tess::test
{

class WebServers
{
public:
    // Servers: "http"; "https" (localhost and 127.0.0.1); "expired"; "wronghost" (a certificate
    // for other.example); "clientcert" (TLS, asks for a client certificate of the test CA).
    bool Start(std::string& error)
    {
        const std::string& d = folder_.Path();
        Ca = d + "/ca.pem";
        ClientP12 = d + "/certs/client.p12";
        LegacyP12 = d + "/certs/legacy.p12";
        // Relative to the folder the script runs in.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        auto signedCert = [&](const std::string& name, const std::string& cn, const std::string& san,
                              const std::string& days) {
            return "printf '" + (san.empty() ? std::string() : "subjectAltName=" + san) + "\\n' > " + name +
                   ".ext; openssl req -new" + ec + "-keyout " + name + ".key -out " + name + ".csr -subj /CN=" + cn +
                   "; openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " + days +
                   " -out " + name + ".pem" + (san.empty() ? "" : " -extfile " + name + ".ext");
        };
        const std::string script =
            "set -e; mkdir -p certs; openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 30 -subj /CN=TessTestCA; " +
            signedCert("server", "localhost", "DNS:localhost,IP:127.0.0.1", "30") + "; " +
            signedCert("expired", "localhost", "DNS:localhost,IP:127.0.0.1", "-1") + "; " +
            signedCert("wronghost", "other.example", "DNS:other.example", "30") + "; " +
            signedCert("client", "terminal-client", "", "30") + "; " +
            "openssl pkcs12 -export -in client.pem -inkey client.key -out certs/client.p12 -passout pass:" +
            P12Password + "; openssl pkcs12 -export -legacy -in client.pem -inkey client.key -out certs/legacy.p12 " +
            "-passout pass:" + P12Password;
        // Made once per build folder (test programs run in parallel, so under a lock) and copied;
        // made again when the good certificates have less than a day left.
        const std::string cache = std::string(TESS_BINARY_DIR) + "/tests/web-certificates";
        std::filesystem::create_directories(cache);
        const std::string command = "( flock 9; cd " + cache +
                                    " && { { test -f certs/legacy.p12 && openssl x509 -checkend 86400 -noout -in "
                                    "server.pem; } >/dev/null 2>&1 || ( rm -rf ./* && " + script + " ); } ) 9>" +
                                    cache + ".lock 2>&1 && cp -a " + cache + "/. " + d + "/";
        std::string output;
        if (RunCommand("( " + command + " ) 2>&1", &output) != 0) {
            error = "openssl failed: " + output;
            return false;
        }
        const std::string portsFile = d + "/ports";
        const std::string program = std::string(TESS_SOURCE_DIR) + "/tests/engine/services/web_server.py";
        std::vector<std::string> args = {"python3", program, portsFile, "http",
                                         "https:" + d + "/server.pem:" + d + "/server.key",
                                         "expired:" + d + "/expired.pem:" + d + "/expired.key",
                                         "wronghost:" + d + "/wronghost.pem:" + d + "/wronghost.key",
                                         "clientcert:" + d + "/server.pem:" + d + "/server.key:" + Ca};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            error = "fork failed";
            return false;
        }
        if (pid_ == 0) {
            // Ends with a test program that dies, instead of holding CTest's output pipe.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(127);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        // Python and its TLS set-up start at the pace of the machine's whole load; an end of it
        // is seen at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOtherProcessCeilingMs);
        while (!std::filesystem::exists(portsFile) && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error = "web_server.py ended at start";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::istringstream lines(ReadFile(portsFile));
        std::string name;
        int port = 0;
        while (lines >> name >> port)
            ports_[name] = port;
        if (ports_.size() != 5) {
            error = "web_server.py did not report its ports";
            return false;
        }
        return true;
    }

    ~WebServers()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    int Port(const std::string& name) const
    {
        auto it = ports_.find(name);
        return it == ports_.end() ? -1 : it->second;
    }
    const std::string& Folder() const { return folder_.Path(); }

    std::string Ca;
    std::string ClientP12;
    std::string LegacyP12;
    std::string P12Password = "p12-Secret";

private:
    TempFolder folder_;
    pid_t pid_ = -1;
    std::map<std::string, int> ports_;
};

// The bytes /size/N answers.
inline std::string PatternBytes(size_t n)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 31 + 7) % 256);
    return out;
}

} // namespace tess::test
