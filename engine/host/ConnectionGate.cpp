#include "engine/host/ConnectionGate.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <sys/resource.h>

namespace tess
{

namespace
{
constexpr auto kLogPause = std::chrono::minutes(1);
// Sources whose refusals are remembered for the once-a-minute line; beyond it a new source's
// refusals go unlogged until older ones are a minute old.
constexpr size_t kRememberedSources = 4096;
const std::string kEngineKey = "\x01engine";
} // namespace

int DescriptorReserve(int64_t softLimit)
{
    return static_cast<int>(std::clamp<int64_t>(softLimit / 4, 32, 1024));
}

void CConnectionGate::SetLimits(ConnectionLimits limits)
{
    rlimit files{};
    const int64_t soft = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? static_cast<int64_t>(files.rlim_cur)
                             : 0;
    std::lock_guard<std::mutex> guard(lock_);
    limits_ = limits;
    descriptorLimit_ = soft;
}

ConnectionLimits CConnectionGate::Limits() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return limits_;
}

int CConnectionGate::Unidentified() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return unidentified_;
}

std::u16string CConnectionGate::NoteRefusal(const std::string& key, const std::u16string& what)
{
    const auto now = std::chrono::steady_clock::now();
    if (refused_.size() >= kRememberedSources && !refused_.contains(key))
        std::erase_if(refused_, [&](const auto& entry) { return now - entry.second.LastLine >= kLogPause; });
    if (refused_.size() >= kRememberedSources && !refused_.contains(key))
        return {};
    Refusals& r = refused_[key];
    ++r.Since;
    if (r.Logged && now - r.LastLine < kLogPause)
        return {};
    const int64_t count = r.Since;
    r.Logged = true;
    r.LastLine = now;
    r.Since = 0;
    return what + u" (" + Widen(std::to_string(count)) + u" refused since the last such line)";
}

CConnectionGate::Admission CConnectionGate::Admit(const std::string& source, int descriptor)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::u16string from = source.empty() ? u"a terminal" : Widen(source);
    if (descriptorLimit_ > 0 && descriptor >= 0 && descriptor >= descriptorLimit_ - DescriptorReserve(descriptorLimit_))
        return {Verdict::NoDescriptors,
                NoteRefusal(kEngineKey, u"Connection from " + from +
                                            u" closed: the descriptors left are kept for identified sessions")};
    if (unidentified_ >= limits_.MaxUnidentified)
        return {Verdict::EngineFull,
                NoteRefusal(kEngineKey, u"Connection from " + from + u" closed: MaxUnidentifiedConnections (" +
                                            Widen(std::to_string(limits_.MaxUnidentified)) +
                                            u") connections are waiting for identification")};
    if (!source.empty()) {
        auto it = perSource_.find(source);
        if (it != perSource_.end() && it->second >= limits_.MaxUnidentifiedPerSource)
            return {Verdict::SourceFull,
                    NoteRefusal(source, u"Connection from " + from + u" closed: MaxUnidentifiedPerSource (" +
                                            Widen(std::to_string(limits_.MaxUnidentifiedPerSource)) +
                                            u") of its connections are waiting for identification")};
        ++perSource_[source];
    }
    ++unidentified_;
    return {};
}

void CConnectionGate::Leave(const std::string& source)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (unidentified_ > 0)
        --unidentified_;
    if (source.empty())
        return;
    auto it = perSource_.find(source);
    if (it != perSource_.end() && --it->second <= 0)
        perSource_.erase(it);
}

void CGatePlace::Hold(CConnectionGate& gate, std::string source)
{
    std::lock_guard<std::mutex> guard(lock_);
    gate_ = &gate;
    source_ = std::move(source);
}

void CGatePlace::Release()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (gate_ != nullptr)
        gate_->Leave(source_);
    gate_ = nullptr;
}

} // namespace tess
