#include "engine/host/ConnectionGate.h"

#include "engine/host/SourceNetwork.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <sys/resource.h>

namespace tess
{

namespace
{
constexpr auto kLogPause = std::chrono::minutes(1);
// Networks whose refusals are remembered for the once-a-minute line; beyond it a new network's
// refusals go unlogged until older ones are a minute old.
constexpr size_t kRememberedSources = 4096;
const std::string kEngineKey = "\x01engine";
const std::string kSessionsKey = "\x01sessions";

std::u16string Number(int64_t n) { return Widen(std::to_string(n)); }
} // namespace

int DescriptorReserve(int64_t softLimit)
{
    return static_cast<int>(std::clamp<int64_t>(softLimit / 4, 32, 1024));
}

int64_t UnidentifiedDescriptorRoom(int64_t softLimit, int maxUnidentified)
{
    if (softLimit <= 0)
        return std::max(maxUnidentified, 1);
    const int64_t usable = softLimit - DescriptorReserve(softLimit);
    return std::max<int64_t>(1, std::min<int64_t>(maxUnidentified, usable / 2));
}

int64_t IdentifiedDescriptorRoom(int64_t softLimit, int maxUnidentified)
{
    if (softLimit <= 0)
        return INT64_MAX;
    const int64_t usable = softLimit - DescriptorReserve(softLimit);
    return std::max<int64_t>(1, usable - UnidentifiedDescriptorRoom(softLimit, maxUnidentified));
}

void CGatePlace::AttachLink(ILink* link)
{
    std::lock_guard<std::mutex> guard(lock_);
    link_ = link;
    if (link_ != nullptr && ended_.load())
        link_->Shutdown();
}

void CGatePlace::Release()
{
    CConnectionGate* gate = nullptr;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        gate = gate_;
        id = id_;
        gate_ = nullptr;
    }
    if (gate != nullptr)
        gate->Leave(id);
}

void CGatePlace::End()
{
    ended_.store(true);
    std::lock_guard<std::mutex> guard(lock_);
    gate_ = nullptr;
    if (link_ != nullptr)
        link_->Shutdown();
}

void CConnectionGate::SetLimits(ConnectionLimits limits)
{
    rlimit files{};
    const int64_t soft = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? static_cast<int64_t>(files.rlim_cur)
                             : 0;
    limits.MaxUnidentified = std::max(limits.MaxUnidentified, 1);
    limits.MaxUnidentifiedPerSource = std::max(limits.MaxUnidentifiedPerSource, 1);
    limits.MaxIdentified = std::max(limits.MaxIdentified, 1);
    limits.MaxIdentifiedPerNetwork = std::max(limits.MaxIdentifiedPerNetwork, 1);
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
    return static_cast<int>(waiting_.size());
}

int CConnectionGate::Identified() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return identified_;
}

std::u16string CConnectionGate::NoteRefusal(const std::string& key, const std::u16string& what)
{
    const auto now = Clock::now();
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
    return what + u" (" + Number(count) + u" since the last such line)";
}

std::shared_ptr<CGatePlace> CConnectionGate::Remove(uint64_t id)
{
    auto it = waiting_.find(id);
    if (it == waiting_.end())
        return nullptr;
    auto drop = [id](std::map<std::string, std::set<uint64_t>>& groups, const std::string& key) {
        auto group = groups.find(key);
        if (group == groups.end())
            return;
        group->second.erase(id);
        if (group->second.empty())
            groups.erase(group);
    };
    if (!it->second.Source.empty())
        drop(bySource_, it->second.Source);
    drop(byNetwork_, it->second.Network);
    std::shared_ptr<CGatePlace> place = std::move(it->second.Place);
    waiting_.erase(it);
    return place;
}

void CConnectionGate::Leave(uint64_t id)
{
    std::lock_guard<std::mutex> guard(lock_);
    Remove(id);
}

uint64_t CConnectionGate::Crowded() const
{
    // Most places first; between networks holding as many, the one with the oldest connection.
    const std::set<uint64_t>* chosen = nullptr;
    for (const auto& [network, ids] : byNetwork_)
        if (chosen == nullptr || ids.size() > chosen->size() ||
            (ids.size() == chosen->size() && *ids.begin() < *chosen->begin()))
            chosen = &ids;
    return chosen == nullptr ? 0 : *chosen->begin();
}

CConnectionGate::Admission CConnectionGate::Admit(const std::string& source, int descriptor,
                                                  Clock::time_point deadline)
{
    Admission admission;
    std::vector<std::shared_ptr<CGatePlace>> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const std::u16string from = source.empty() ? u"a terminal" : Widen(source);
        const std::string network = NetworkOf(source);
        auto endOne = [&](uint64_t id, const std::string& key, const std::u16string& why) {
            const std::string victim = waiting_.at(id).Source;
            const std::u16string text =
                NoteRefusal(key, u"Connection from " + (victim.empty() ? u"a terminal" : Widen(victim)) +
                                     u" closed: " + why + u"; a newer connection takes its place");
            if (!text.empty())
                admission.LogTexts.push_back(text);
            if (auto place = Remove(id))
                ended.push_back(std::move(place));
        };
        if (descriptorLimit_ > 0 && descriptor >= 0 &&
            descriptor >= descriptorLimit_ - DescriptorReserve(descriptorLimit_)) {
            // The descriptors left are the engine's own: one waiting connection makes room, or
            // the newcomer goes.
            const uint64_t oldest = Crowded();
            if (oldest == 0) {
                const std::u16string text = NoteRefusal(
                    kEngineKey, u"Connection from " + from +
                                    u" closed: the descriptors left are kept for the engine's own files");
                if (!text.empty())
                    admission.LogTexts.push_back(text);
                admission.Result = Verdict::NoDescriptors;
                return admission;
            }
            endOne(oldest, kEngineKey,
                   u"the descriptors left are kept for the engine's own files, and it waited for identification "
                   u"in the most crowded network");
        }
        if (!source.empty()) {
            auto mine = bySource_.find(source);
            if (mine != bySource_.end() && mine->second.size() >= static_cast<size_t>(limits_.MaxUnidentifiedPerSource))
                endOne(*mine->second.begin(), NetworkOf(source),
                       u"MaxUnidentifiedPerSource (" + Number(limits_.MaxUnidentifiedPerSource) +
                           u") of its connections were waiting for identification");
        }
        const int64_t bound = UnidentifiedDescriptorRoom(descriptorLimit_, limits_.MaxUnidentified);
        if (static_cast<int64_t>(waiting_.size()) >= bound) {
            const uint64_t oldest = Crowded();
            endOne(oldest, kEngineKey,
                   (bound < limits_.MaxUnidentified
                        ? u"the descriptors allow " + Number(bound) + u" connections waiting for identification"
                        : u"MaxUnidentifiedConnections (" + Number(bound) + u") connections were waiting for identification") +
                       u", most of them from its network");
        }
        auto place = std::make_shared<CGatePlace>();
        const uint64_t id = nextId_++;
        place->gate_ = this;
        place->id_ = id;
        waiting_.emplace(id, Waiting{source, network, deadline, place});
        if (!source.empty())
            bySource_[source].insert(id);
        byNetwork_[network].insert(id);
        admission.Place = std::move(place);
    }
    for (auto& place : ended)
        place->End();
    return admission;
}

void CConnectionGate::EndOverdue(Clock::time_point now)
{
    std::vector<std::shared_ptr<CGatePlace>> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<uint64_t> overdue;
        for (const auto& [id, entry] : waiting_)
            if (entry.Deadline <= now)
                overdue.push_back(id);
        for (uint64_t id : overdue)
            if (auto place = Remove(id))
                ended.push_back(std::move(place));
    }
    for (auto& place : ended)
        place->End();
}

void CConnectionGate::EndAll() { EndOverdue(Clock::time_point::max()); }

int64_t CConnectionGate::IdentifiedBound() const
{
    return std::min<int64_t>(limits_.MaxIdentified, IdentifiedDescriptorRoom(descriptorLimit_, limits_.MaxUnidentified));
}

CConnectionGate::SessionAdmission CConnectionGate::AdmitIdentified(const std::string& source)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::string network = NetworkOf(source);
    const std::u16string from = source.empty() ? u"a terminal" : Widen(source);
    const int64_t bound = IdentifiedBound();
    if (identified_ >= bound) {
        const std::u16string why = bound < limits_.MaxIdentified
                                       ? u"the descriptors allow " + Number(bound) + u" identified sessions"
                                       : u"MaxIdentifiedSessions (" + Number(bound) + u") sessions are identified";
        return {kServerFullReason, NoteRefusal(kSessionsKey, u"Identification of " + from + u" refused: " + why)};
    }
    if (!source.empty()) {
        auto mine = identifiedByNetwork_.find(network);
        if (mine != identifiedByNetwork_.end() && mine->second >= limits_.MaxIdentifiedPerNetwork)
            return {kNetworkFullReason,
                    NoteRefusal(kSessionsKey + network,
                                u"Identification of " + from + u" refused: MaxIdentifiedPerNetwork (" +
                                    Number(limits_.MaxIdentifiedPerNetwork) + u") sessions of " + Widen(network) +
                                    u" are identified")};
        ++identifiedByNetwork_[network];
    }
    ++identified_;
    return {};
}

void CConnectionGate::LeaveIdentified(const std::string& source)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (identified_ > 0)
        --identified_;
    if (source.empty())
        return;
    auto it = identifiedByNetwork_.find(NetworkOf(source));
    if (it != identifiedByNetwork_.end() && --it->second <= 0)
        identifiedByNetwork_.erase(it);
}

CConnectionGate::SessionAdmission CSessionPlace::Take(CConnectionGate& gate, std::string source)
{
    Release();
    CConnectionGate::SessionAdmission admission = gate.AdmitIdentified(source);
    if (admission.Reason.empty()) {
        gate_ = &gate;
        source_ = std::move(source);
    }
    return admission;
}

void CSessionPlace::Release()
{
    if (gate_ != nullptr)
        gate_->LeaveIdentified(source_);
    gate_ = nullptr;
}

} // namespace tess
