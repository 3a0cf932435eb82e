// Admission of accepted terminals: connections that have not identified yet are bounded
// engine-wide and per source address, and never take the descriptors that identified sessions
// and the engine's own files need. A connection beyond a bound is closed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tess
{

inline constexpr int kDefaultMaxUnidentifiedConnections = 256;
inline constexpr int kDefaultMaxUnidentifiedPerSource = 32;
// Log number of the line about connections closed at once.
inline constexpr char16_t kConnectionRefusedLog[] = u"1.330";

struct ConnectionLimits
{
    int MaxUnidentified = kDefaultMaxUnidentifiedConnections;
    int MaxUnidentifiedPerSource = kDefaultMaxUnidentifiedPerSource;
};

// Descriptors below the soft RLIMIT_NOFILE that a new connection may not take: a quarter of the
// limit, 32 to 1024.
int DescriptorReserve(int64_t softLimit);

class CConnectionGate
{
public:
    enum class Verdict
    {
        Admitted,
        SourceFull,
        EngineFull,
        NoDescriptors,
    };
    struct Admission
    {
        Verdict Result = Verdict::Admitted;
        // Non-empty when a refusal is to be logged: at most once a minute per source (and once a
        // minute for refusals of the engine-wide bounds), with the count since the last line.
        std::u16string LogText;
    };

    void SetLimits(ConnectionLimits limits);
    ConnectionLimits Limits() const;

    // Counts a new connection from `source` (empty: no per-source bound) whose descriptor is
    // `descriptor` (-1: none), unless a bound refuses it.
    Admission Admit(const std::string& source, int descriptor);
    // The connection identified or ended: its place goes back.
    void Leave(const std::string& source);

    int Unidentified() const;

private:
    struct Refusals
    {
        std::chrono::steady_clock::time_point LastLine{};
        bool Logged = false;
        int64_t Since = 0;
    };
    std::u16string NoteRefusal(const std::string& key, const std::u16string& what);

    mutable std::mutex lock_;
    ConnectionLimits limits_;
    int64_t descriptorLimit_ = 0; // soft RLIMIT_NOFILE when the limits were set
    int unidentified_ = 0;
    std::map<std::string, int> perSource_;    // only sources with connections
    std::map<std::string, Refusals> refused_; // refusals of the last minute
};

// A connection's place at the gate, given back once (identification or end).
class CGatePlace
{
public:
    CGatePlace() = default;
    CGatePlace(const CGatePlace&) = delete;
    CGatePlace& operator=(const CGatePlace&) = delete;
    ~CGatePlace() { Release(); }
    void Hold(CConnectionGate& gate, std::string source);
    void Release();

private:
    std::mutex lock_;
    CConnectionGate* gate_ = nullptr;
    std::string source_;
};

} // namespace tess
