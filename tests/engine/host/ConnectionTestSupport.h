// Helpers for the engine host tests: real loopback sockets, a raw frame client, a fake host.
#pragma once

#include "engine/host/ConnectionThread.h"
#include "engine/link/TcpTransport.h"

#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/HangCeiling.h"

#include <chrono>
#include <dirent.h>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess::test
{

inline std::string Frame(const std::string& code, const std::string& payload)
{
    std::string f(1, '\x16');
    f += code;
    if (payload.size() < 10000) {
        char len[8];
        std::snprintf(len, sizeof len, "%04zu", payload.size());
        f += len;
    } else {
        char len[32];
        std::snprintf(len, sizeof len, "\x05%09zu", payload.size());
        f += len;
    }
    f += payload;
    f += '\x17';
    return f;
}

struct ClientFrame
{
    std::string Code;
    std::string Payload;
    std::string Raw;
};

// A small independent reader of the plain frame for the client side of the tests.
// The default wait is generous: sanitizer builds on a busy machine answer slowly, and only a
// failing test ever waits it out.
inline bool ReadClientFrame(int fd, ClientFrame& frame, int timeoutMs = kHangCeilingMs)
{
    char c = 0;
    do {
        if (!ReadExact(fd, &c, 1, timeoutMs))
            return false;
    } while (c != '\x16');
    char code[2];
    char first;
    if (!ReadExact(fd, code, 2, timeoutMs) || !ReadExact(fd, &first, 1, timeoutMs))
        return false;
    std::string digits(first == '\x05' ? 9 : 3, '\0');
    if (!ReadExact(fd, digits.data(), digits.size(), timeoutMs))
        return false;
    std::string lengthField = std::string(1, first) + digits;
    size_t n = std::stoul(first == '\x05' ? digits : lengthField);
    frame.Code.assign(code, 2);
    frame.Payload.assign(n, '\0');
    if (n && !ReadExact(fd, frame.Payload.data(), n, timeoutMs))
        return false;
    char etb;
    if (!ReadExact(fd, &etb, 1, timeoutMs) || etb != '\x17')
        return false;
    frame.Raw = "\x16" + frame.Code + lengthField + frame.Payload + "\x17";
    return true;
}

// A connected pair over loopback: `server` is an accepted CTcpLink, `client` a plain fd.
struct LoopbackPair
{
    std::unique_ptr<ILink> Server;
    int Client = -1;

    LoopbackPair()
    {
        CTcpListener listener;
        if (!listener.TryOpen(0))
            return;
        Client = ConnectTo(listener.BoundPort());
        Server = listener.Accept(2000);
    }
    ~LoopbackPair()
    {
        if (Client >= 0)
            ::close(Client);
    }
    bool Ok() const { return Server && Client >= 0; }
};

inline int CountDirEntries(const char* path)
{
    int n = 0;
    if (DIR* d = ::opendir(path)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}
inline int ThreadCount() { return CountDirEntries("/proc/self/task"); }
// One less: the listing's own descriptor is open while counting.
inline int DescriptorCount() { return CountDirEntries("/proc/self/fd") - 1; }

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

struct StatusRow
{
    int State = 0;
    std::u16string Text;
};

class FakeHost : public IConnectionHost
{
public:
    void SetConnectionStatus(int connection, int state, std::u16string_view text) override
    {
        std::lock_guard<std::mutex> g(lock);
        history[connection].push_back({state, std::u16string(text)});
    }
    void SetActiveSessions(int connection, int count) override
    {
        std::lock_guard<std::mutex> g(lock);
        active[connection] = count;
        if (count < 0)
            wentNegative = true;
    }
    void RemoveSessionStatus(std::u16string_view id) override
    {
        std::lock_guard<std::mutex> g(lock);
        removed.emplace_back(id);
    }
    // Session threads append to `removed`: tests read its size through here while they run.
    size_t RemovedCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return removed.size();
    }
    std::u16string MakeSessionId() override
    {
        std::lock_guard<std::mutex> g(lock);
        return u"S" + IntToString(++nextId);
    }
    void WriteLog(std::u16string_view, int, std::u16string_view internalId, std::u16string_view description,
                  std::u16string_view) override
    {
        std::lock_guard<std::mutex> g(lock);
        logs.emplace_back(std::u16string(internalId) + u" " + std::u16string(description));
    }
    bool LogKeepAlive() const override { return logKeepAlive; }
    int64_t MaxFrameLength() const override { return maxFrameLength; }
    ConnectionLimits Limits() const override { return limits; }

    int Active(int connection)
    {
        std::lock_guard<std::mutex> g(lock);
        return active.count(connection) ? active[connection] : 0;
    }
    std::vector<StatusRow> History(int connection)
    {
        std::lock_guard<std::mutex> g(lock);
        return history[connection];
    }
    StatusRow Last(int connection)
    {
        std::lock_guard<std::mutex> g(lock);
        return history[connection].empty() ? StatusRow{-99, u""} : history[connection].back();
    }

    std::mutex lock;
    std::map<int, std::vector<StatusRow>> history;
    std::map<int, int> active;
    std::vector<std::u16string> removed;
    std::vector<std::u16string> logs;
    bool wentNegative = false;
    bool logKeepAlive = false;
    int64_t maxFrameLength = kDefaultMaxFrameLength;
    ConnectionLimits limits;
    int nextId = 0;
};

// Connections.ini as a map: (section, key) -> value.
struct FakeIni
{
    std::map<std::pair<std::u16string, std::u16string>, std::u16string> values;
    void Set(int connection, std::u16string key, std::u16string value)
    {
        values[{ConnectionSection(connection), std::move(key)}] = std::move(value);
    }
    IniLookup Lookup() const
    {
        auto copy = values;
        return [copy](std::u16string_view section, std::u16string_view key, std::u16string_view def) {
            auto it = copy.find({std::u16string(section), std::u16string(key)});
            return it == copy.end() ? std::u16string(def) : it->second;
        };
    }
};

// Runs `body` as each session.
class LambdaRunner : public ISessionRunner
{
public:
    explicit LambdaRunner(std::function<int(CSessionInfo&, CFrameLayer&)> body) : body_(std::move(body)) {}
    int RunSession(CSessionInfo& s, CFrameLayer& f) override { return body_(s, f); }

private:
    std::function<int(CSessionInfo&, CFrameLayer&)> body_;
};

inline SessionRunnerFactory MakeFactory(std::function<int(CSessionInfo&, CFrameLayer&)> body)
{
    return [body](const CConnectionSettings&) { return std::make_unique<LambdaRunner>(body); };
}

} // namespace tess::test
