#include "engine/host/ConnectionThread.h"
#include "engine/host/HeapRetention.h"

#include "engine/link/SerialTransport.h"
#include "engine/link/TcpTransport.h"

#include "common/ConnectionList.h"
#include "common/TextHelpers.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace tess
{

CConnectionThread::CConnectionThread(IConnectionHost& host, int number, IniLookup lookup, Descrambler descramble,
                                     SessionRunnerFactory factory, CTransportHooks hooks,
                                     const std::atomic<bool>& stop, const std::atomic<bool>& halt,
                                     CConnectionGate& gate)
    : host_(host), number_(number), lookup_(std::move(lookup)), descramble_(std::move(descramble)),
      factory_(std::move(factory)), hooks_(std::move(hooks)), stop_(stop), halt_(halt), gate_(gate)
{
}

CConnectionThread::~CConnectionThread() { Join(); }

bool CConnectionThread::Start()
{
    if (thread_.joinable())
        return false;
    try {
        thread_ = std::thread([this] {
            RunConnection();
            finished_.store(true);
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CConnectionThread::Join()
{
    if (thread_.joinable())
        thread_.join();
}

int CConnectionThread::ActiveSessions() const
{
    std::lock_guard<std::mutex> guard(countLock_);
    return activeSessions_;
}

void CConnectionThread::SetStatus(int state, std::u16string_view text) { host_.SetConnectionStatus(number_, state, text); }

void CConnectionThread::ChangeSessionCount(int delta)
{
    // The count changes under the lock; the row is written outside it by one thread at a time,
    // which writes again while others changed the count meanwhile. The row thus ends on the
    // true count (never below 0) without every session start and end queueing on the database.
    {
        std::lock_guard<std::mutex> guard(countLock_);
        activeSessions_ += delta;
        if (activeSessions_ < 0)
            activeSessions_ = 0;
        countDirty_ = true;
        if (countWriting_)
            return;
        countWriting_ = true;
    }
    for (;;) {
        int count = 0;
        {
            std::lock_guard<std::mutex> guard(countLock_);
            if (!countDirty_) {
                countWriting_ = false;
                return;
            }
            countDirty_ = false;
            count = activeSessions_;
        }
        host_.SetActiveSessions(number_, count);
    }
}

void CConnectionThread::RunConnection()
{
    SetStatus(ConnectionStateLoading, u"Loading configuration...");
    settings_ = std::make_shared<CConnectionSettings>();
    if (!LoadConnectionSettings(*settings_, number_, lookup_, descramble_)) {
        SetStatus(ConnectionStateError, u"Unable to read the connection passwords!");
        return;
    }
    CConnectionSettings& settings = *settings_;

    switch (settings.Type) {
    case ConnectionTypeSerial:
        SetStatus(ConnectionStateLoading, u"Initializing connection...");
        if (!hooks_.RunSerial) {
            SetStatus(ConnectionStateError, u"Unable to open port!");
            return;
        }
        hooks_.RunSerial(*this);
        return;
    case ConnectionTypeTcp:
    case ConnectionTypeBluetooth: {
        SetStatus(ConnectionStateLoading, u"Initializing connection...");
        std::unique_ptr<IListener> listener;
        if (settings.Type == ConnectionTypeTcp) {
            auto tcp = OpenTcpListener(settings.Port, settings.Tries, &stop_);
            if (tcp) {
                tcp->SetNoDelay(settings.TcpNoDelay);
                boundPort_.store(tcp->BoundPort());
                listener = std::move(tcp);
            }
        } else {
            if (settings.Encryption == 2) {
                // Bluetooth links never run TLS: say so rather than let the operator assume it.
                host_.WriteLog(u"", 0, u"1.300",
                               u"Warning: connection " + IntToString(number_) +
                                   u" is Bluetooth with Encrypted=2; its frames travel in the clear.",
                               u"");
            }
            std::u16string failure = u"Unable to open port!";
            if (hooks_.OpenBluetooth)
                listener = hooks_.OpenBluetooth(settings, stop_, failure);
            if (!listener) {
                SetStatus(ConnectionStateError, failure);
                return;
            }
        }
        if (!listener) {
            SetStatus(ConnectionStateError, u"Unable to open port!");
            return;
        }
        if (settings.Encryption == 2) {
            std::u16string failure = u"Unable to create SSL context!";
            if (!hooks_.PrepareTls || !hooks_.PrepareTls(settings, failure)) {
                listener->Close();
                boundPort_.store(0);
                SetStatus(ConnectionStateError, failure);
                return;
            }
        }
        SetStatus(ConnectionStateActive, u"Connection active");
        ServeListener(*listener);
        listener->Close();
        boundPort_.store(0);
        EndSessions();
        if (settings.Encryption == 2 && hooks_.ReleaseTls)
            hooks_.ReleaseTls(settings);
        SetStatus(ConnectionStateTerminated, u"Connection terminated!");
        return;
    }
    default:
        SetStatus(ConnectionStateError, u"Invalid connection type configured!");
        return;
    }
}

void CConnectionThread::ServeListener(IListener& listener)
{
    while (!stop_.load()) {
        ReapSessions();
        std::unique_ptr<ILink> link = listener.Accept(kPollMs);
        if (link)
            StartSession(std::move(link));
    }
}

static std::chrono::milliseconds IdentificationBound(const CConnectionSettings& settings)
{
    // A TLS handshake's own time-out, then the first frame's wait (twice the time-out for a
    // slow start): a terminal that identifies promptly is done long before.
    const int64_t timeoutMs = int64_t{ClampInt(settings.Timeout, kMinTimeoutSeconds, kMaxTimeoutSeconds)} * 1000;
    const bool tls = settings.Encryption == 2 && settings.Type == ConnectionTypeTcp;
    return std::chrono::milliseconds((tls ? 3 : 2) * timeoutMs);
}

std::shared_ptr<CGatePlace> CConnectionThread::AdmitLink(ILink& link)
{
    const std::string source = link.PeerAddress();
    CConnectionGate::Admission admission = gate_.Admit(
        source, link.Descriptor(), CConnectionGate::Clock::now() + IdentificationBound(*settings_));
    for (const std::u16string& text : admission.LogTexts)
        host_.WriteLog(u"", 0, kConnectionRefusedLog, text, u"");
    if (admission.Result != CConnectionGate::Verdict::Admitted) {
        // Closed before a thread or a buffer is spent on it.
        link.Close();
        return nullptr;
    }
    return std::move(admission.Place);
}

void CConnectionThread::StartSession(std::unique_ptr<ILink> link)
{
    auto slot = std::make_unique<SessionSlot>();
    slot->Place = AdmitLink(*link);
    if (!slot->Place)
        return;
    slot->Link = std::move(link);
    slot->Place->AttachLink(slot->Link.get());
    SessionSlot* raw = slot.get();
    std::lock_guard<std::mutex> guard(slotsLock_);
    raw->Owner = this;
    // A session needs little stack; a small one keeps thousands of idle sessions cheap and
    // makes starting and ending a session thread quicker.
    pthread_attr_t attributes;
    bool started = ::pthread_attr_init(&attributes) == 0;
    if (started) {
        ::pthread_attr_setstacksize(&attributes, kSessionStackSize);
        started = ::pthread_create(&raw->Thread, &attributes, &CConnectionThread::SessionEntry, raw) == 0;
        ::pthread_attr_destroy(&attributes);
    }
    if (!started) {
        // No thread: the terminal is dropped without an answer.
        raw->Place->AttachLink(nullptr);
        raw->Place->Release();
        raw->Link->Close();
        return;
    }
    raw->Started = true;
    slots_.push_back(std::move(slot));
}

void* CConnectionThread::SessionEntry(void* slot)
{
    auto* session = static_cast<SessionSlot*>(slot);
    try {
        session->Owner->SessionMain(*session);
    } catch (...) {
        session->Done.store(true);
    }
    return nullptr;
}

void CConnectionThread::SessionMain(SessionSlot& slot)
{
    ILink* link = nullptr;
    {
        std::lock_guard<std::mutex> guard(slot.LinkLock);
        link = slot.Link.get();
    }
    const CConnectionSettings& settings = *settings_;
    if (settings.Encryption == 2 && settings.Type == ConnectionTypeTcp) {
        // The handshake runs here so a slow client never holds up the accepting thread.
        std::unique_ptr<ILink> plain;
        {
            std::lock_guard<std::mutex> guard(slot.LinkLock);
            slot.Place->AttachLink(nullptr);
            plain = std::move(slot.Link);
        }
        // The place's end flag is set when the gate ends the connection and at the stop.
        std::unique_ptr<ILink> secured = hooks_.SecureLink && !stop_.load()
                                             ? hooks_.SecureLink(std::move(plain), settings, slot.Place->EndFlag())
                                             : nullptr;
        std::lock_guard<std::mutex> guard(slot.LinkLock);
        slot.Link = std::move(secured);
        slot.Place->AttachLink(slot.Link.get());
        link = slot.Link.get();
    }
    if (link && !stop_.load() && !slot.Place->EndFlag().load())
        RunSession(link, &slot);
    {
        std::lock_guard<std::mutex> guard(slot.LinkLock);
        slot.Place->AttachLink(nullptr);
        if (slot.Link)
            slot.Link->Close();
        slot.Link.reset();
    }
    slot.Place->Release();
    slot.Done.store(true);
}

int CConnectionThread::RunSessionOn(ILink* link) { return RunSession(link, nullptr); }

int CConnectionThread::RunSession(ILink* link, SessionSlot* slot)
{
    ChangeSessionCount(+1);
    int result = -1;
    CSessionInfo session;
    session.SessionId = host_.MakeSessionId();
    session.AttachSettings(settings_.get());
    session.Link = link;
    session.MaxFrameLength = host_.MaxFrameLength();
    session.EngineStop = &stop_;
    session.EngineHalt = &halt_;
    if (slot != nullptr) {
        std::lock_guard<std::mutex> guard(slot->LinkLock);
        slot->Info = &session;
        session.OnIdentified = [slot] { slot->Place->Release(); };
    }
    CSessionPlace identifiedPlace;
    session.AdmitIdentified = [this, &identifiedPlace, link]() -> std::u16string {
        const CConnectionGate::SessionAdmission admission =
            identifiedPlace.Take(gate_, link != nullptr ? link->PeerAddress() : std::string());
        if (!admission.LogText.empty())
            host_.WriteLog(u"", 0, kSessionRefusedLog, admission.LogText, u"");
        return admission.Reason;
    };
    {
        const bool plain = settings_->Type == ConnectionTypeTcp || settings_->Type == ConnectionTypeBluetooth;
        std::unique_ptr<CFrameLayer> framesHolder =
            plain ? std::make_unique<CFrameLayer>(session) : std::make_unique<CSerialFrameLayer>(session);
        CFrameLayer& frames = *framesHolder;
        frames.SetFailureLog([this, &session](std::u16string_view id, std::u16string_view text) {
            host_.WriteLog(session.SessionId, session.TerminalNumber, id, text, u"");
        });
        if (host_.LogKeepAlive()) {
            frames.SetKeepAliveLog([this, &session](std::u16string_view id, std::u16string_view text) {
                host_.WriteLog(session.SessionId, session.TerminalNumber, id, text, u"");
            });
        }
        try {
            std::unique_ptr<ISessionRunner> runner = factory_ ? factory_(*settings_) : nullptr;
            if (runner)
                result = runner->RunSession(session, frames);
        } catch (const std::exception&) {
            // A failing session must not take the engine down; its clean-up still runs.
            result = -1;
        }
    }
    if (slot != nullptr) {
        std::lock_guard<std::mutex> guard(slot->LinkLock);
        slot->Info = nullptr;
        slot->Place->Release();
    }
    identifiedPlace.Release();
    ChangeSessionCount(-1);
    host_.RemoveSessionStatus(session.SessionId);
    return result;
}

void CConnectionThread::ReapSessions()
{
    // Connections still waiting for identification past their deadline are ended (whichever
    // connection's thread looks first).
    gate_.EndOverdue(CConnectionGate::Clock::now());

    std::list<std::unique_ptr<SessionSlot>> finished;
    {
        std::lock_guard<std::mutex> guard(slotsLock_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            if ((*it)->Done.load()) {
                finished.push_back(std::move(*it));
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& slot : finished)
        slot->Join();

    // Every session thread allocates from its own malloc arena; a crowd that has left keeps
    // those pages unless they are handed back. Once a second at most, so a busy connection
    // does not pay for it at every session.
    if (!finished.empty())
        trimPending_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (trimPending_ && now - lastTrim_ >= kTrimPause) {
        TrimHeap();
        lastTrim_ = now;
        trimPending_ = false;
    }
}

void CConnectionThread::EndSessions()
{
    std::list<std::unique_ptr<SessionSlot>> all;
    {
        std::lock_guard<std::mutex> guard(slotsLock_);
        all.swap(slots_);
    }
    // Shutting the links down wakes every blocked read and send; each session then ends
    // through its normal clean-up before the settings it reads go away. A session that is
    // storing a received file keeps its link until it has sent that file's "06" or the stop's
    // grace is spent: a terminal that never hears "06" sends the file again.
    std::vector<SessionSlot*> finishing;
    for (auto& slot : all)
        slot->Place->SetEndFlag(); // TLS handshakes give up
    for (auto& slot : all)
        if (!ShutUnlessFinishing(*slot))
            finishing.push_back(slot.get());
    while (!finishing.empty() && !halt_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::erase_if(finishing, [](SessionSlot* slot) { return ShutUnlessFinishing(*slot); });
    }
    for (SessionSlot* slot : finishing) {
        std::lock_guard<std::mutex> guard(slot->LinkLock);
        if (slot->Link)
            slot->Link->Shutdown();
    }
    for (auto& slot : all)
        slot->Join();
}

bool CConnectionThread::ShutUnlessFinishing(SessionSlot& slot)
{
    std::lock_guard<std::mutex> guard(slot.LinkLock);
    if (slot.Info != nullptr && slot.Info->Finishing.load())
        return false;
    if (slot.Link)
        slot.Link->Shutdown();
    return true;
}

CConnections::CConnections(IConnectionHost& host, SessionRunnerFactory factory, CTransportHooks hooks)
    : host_(host), factory_(std::move(factory)), hooks_(std::move(hooks))
{
}

CConnections::~CConnections()
{
    stop_.store(true);
    halt_.store(true);
    for (auto& thread : threads_)
        thread->Join();
}

int CConnections::StartConnections(const IniLookup& lookup, const Descrambler& descramble)
{
    stop_.store(false);
    halt_.store(false);
    gate_.SetLimits(host_.Limits());
    for (int n = 1;; ++n) {
        const std::u16string active = lookup(ConnectionSection(n), u"Active", kAbsentActive);
        if (!ContinuesConnectionList(active))
            return 0;
        if (!IsServedConnection(active)) {
            host_.SetConnectionStatus(n, ConnectionStateDisabled, u"Connection disabled");
            continue;
        }
        auto thread = std::make_unique<CConnectionThread>(host_, n, lookup, descramble, factory_, hooks_, stop_,
                                                           halt_, gate_);
        if (!thread->Start())
            return 155;
        threads_.push_back(std::move(thread));
    }
}

bool CConnections::Stop(std::chrono::milliseconds bound)
{
    stop_.store(true);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + bound;
    // Files being stored get the bound less a margin in which their sessions end.
    const auto haltAt = deadline - std::min<std::chrono::milliseconds>(bound / 4, std::chrono::seconds(2));
    for (;;) {
        if (!halt_.load() && std::chrono::steady_clock::now() >= haltAt)
            halt_.store(true);
        bool all = true;
        for (auto& thread : threads_)
            all = all && thread->Finished();
        if (all || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool allEnded = true;
    for (auto it = threads_.begin(); it != threads_.end();) {
        if ((*it)->Finished()) {
            (*it)->Join();
            it = threads_.erase(it);
        } else {
            allEnded = false; // still owned here, joined by the destructor
            ++it;
        }
    }
    return allEnded;
}

CConnectionThread* CConnections::Find(int number)
{
    for (auto& thread : threads_)
        if (thread->Number() == number)
            return thread.get();
    return nullptr;
}

} // namespace tess
