// Admission of accepted terminals. Connections that have not identified yet are bounded
// engine-wide and per source address; when a bound is full a newcomer takes the place of the
// oldest connection still waiting in the network (NetworkOf) that holds the most places, so a
// crowd can hold its places only until newer connections come, and a terminal that identifies
// promptly always gets in. A connection waiting longer than its deadline is ended too.
// Identified sessions are bounded in all and per network, and never take the descriptors that
// new connections and the engine's own files need.
#pragma once

#include "engine/link/Link.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tess
{

inline constexpr int kDefaultMaxUnidentifiedConnections = 256;
inline constexpr int kDefaultMaxUnidentifiedPerSource = 32;
// Many terminals behind one NAT share an address and a network.
inline constexpr int kDefaultMaxIdentifiedSessions = 2048;
inline constexpr int kDefaultMaxIdentifiedPerNetwork = 1024;
// Log number of the line about connections closed by a bound on waiting connections.
inline constexpr char16_t kConnectionRefusedLog[] = u"1.330";
// Log number of the line about identifications refused by a bound on identified sessions.
inline constexpr char16_t kSessionRefusedLog[] = u"1.335";

// What the terminal reads after "NOTOK" when a bound on identified sessions is full.
inline constexpr char16_t kServerFullReason[] = u"Too many sessions on this server!";
inline constexpr char16_t kNetworkFullReason[] = u"Too many sessions from this network!";

struct ConnectionLimits
{
    int MaxUnidentified = kDefaultMaxUnidentifiedConnections;
    int MaxUnidentifiedPerSource = kDefaultMaxUnidentifiedPerSource;
    int MaxIdentified = kDefaultMaxIdentifiedSessions;
    int MaxIdentifiedPerNetwork = kDefaultMaxIdentifiedPerNetwork;
};

// Descriptors below the soft RLIMIT_NOFILE kept for the engine's own files (databases, logs,
// the files sessions transfer): a quarter of the limit, 32 to 1024.
int DescriptorReserve(int64_t softLimit);
// Connections waiting for identification the descriptors allow: `maxUnidentified`, at most
// half of what is left below the reserve (at least 1). 0 limit: `maxUnidentified`.
int64_t UnidentifiedDescriptorRoom(int64_t softLimit, int maxUnidentified);
// Identified sessions the descriptors allow: what is left below the reserve once that room is
// kept for connections waiting for identification (at least 1). 0 limit: no bound.
int64_t IdentifiedDescriptorRoom(int64_t softLimit, int maxUnidentified);

class CConnectionGate;

// A connection's place among those waiting for identification, shared by its session and the
// gate. Given back once (identification or end); the gate may end the connection instead.
class CGatePlace
{
public:
    // The link the gate shuts when it ends the connection (null: none now). The caller keeps
    // the link alive until it attaches another or null.
    void AttachLink(ILink* link);
    // Set once the gate has ended the connection (or the engine stops); a TLS handshake polls it.
    const std::atomic<bool>& EndFlag() const { return ended_; }
    void SetEndFlag() { ended_.store(true); }
    // Gives the place back (the terminal identified or its session ended).
    void Release();

private:
    friend class CConnectionGate;
    void End();

    std::mutex lock_;
    CConnectionGate* gate_ = nullptr;
    uint64_t id_ = 0;
    ILink* link_ = nullptr;
    std::atomic<bool> ended_{false};
};

class CConnectionGate
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict
    {
        Admitted,
        NoDescriptors,
    };
    struct Admission
    {
        Verdict Result = Verdict::Admitted;
        std::shared_ptr<CGatePlace> Place; // when admitted
        // Lines to log (1.330): at most once a minute per network, and once a minute for the
        // engine-wide bounds, each with the count since the last line.
        std::vector<std::u16string> LogTexts;
    };
    struct SessionAdmission
    {
        std::u16string Reason; // empty: admitted
        std::u16string LogText;
    };

    void SetLimits(ConnectionLimits limits);
    ConnectionLimits Limits() const;

    // Counts a new connection from `source` (empty: no per-source bound) whose descriptor is
    // `descriptor` (-1: none) and that must identify before `deadline`. Connections ended to
    // make room are shut before it returns.
    Admission Admit(const std::string& source, int descriptor, Clock::time_point deadline);
    // Ends the connections whose deadline has passed.
    void EndOverdue(Clock::time_point now);
    // Ends every connection still waiting (the engine stops).
    void EndAll();

    // A place among identified sessions for a terminal from `source`, or the reason it has none.
    SessionAdmission AdmitIdentified(const std::string& source);
    void LeaveIdentified(const std::string& source);

    int Unidentified() const;
    int Identified() const;

private:
    friend class CGatePlace;
    struct Waiting
    {
        std::string Source;
        std::string Network;
        Clock::time_point Deadline;
        std::shared_ptr<CGatePlace> Place;
    };
    struct Refusals
    {
        Clock::time_point LastLine{};
        bool Logged = false;
        int64_t Since = 0;
    };
    void Leave(uint64_t id);
    // Removes the entry; its place is returned for the caller to end outside the lock.
    std::shared_ptr<CGatePlace> Remove(uint64_t id);
    // The oldest waiting connection of the network holding the most places (0: none).
    uint64_t Crowded() const;
    std::u16string NoteRefusal(const std::string& key, const std::u16string& what);
    int64_t IdentifiedBound() const;

    mutable std::mutex lock_;
    ConnectionLimits limits_;
    int64_t descriptorLimit_ = 0; // soft RLIMIT_NOFILE when the limits were set
    uint64_t nextId_ = 1;         // ids grow with admission: the smallest is the oldest
    std::map<uint64_t, Waiting> waiting_;
    std::map<std::string, std::set<uint64_t>> bySource_;  // only sources with connections
    std::map<std::string, std::set<uint64_t>> byNetwork_; // only networks with connections
    int identified_ = 0;
    std::map<std::string, int> identifiedByNetwork_;
    std::map<std::string, Refusals> refused_; // refusals of the last minute
};

// An identified session's place, given back when the session ends.
class CSessionPlace
{
public:
    CSessionPlace() = default;
    CSessionPlace(const CSessionPlace&) = delete;
    CSessionPlace& operator=(const CSessionPlace&) = delete;
    ~CSessionPlace() { Release(); }
    // The reason the terminal is refused, or empty with the place held.
    CConnectionGate::SessionAdmission Take(CConnectionGate& gate, std::string source);
    void Release();

private:
    CConnectionGate* gate_ = nullptr;
    std::string source_;
};

} // namespace tess
