// Identity of one terminal session: who the terminal is, how the session is linked and secured.
#pragma once

#include "engine/link/ConnectionSettings.h"
#include "engine/link/Link.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace tess
{

constexpr int64_t kDefaultMaxFrameLength = 64LL * 1024 * 1024;

class CSessionInfo
{
public:
    std::u16string SessionId;
    const CConnectionSettings* Settings = nullptr;  // shared by the connection's sessions, read only
    ILink* Link = nullptr;                          // none on a serial connection before the port opens
    std::u16string ProductCode;
    std::u16string Device;
    std::u16string ClientVersion;
    std::u16string User;
    int CompressionType = 0;
    std::u16string CommunicationPasswordProof;
    std::u16string SendKey;
    std::u16string ReceiveKey;
    int EncryptionType = 0;  // 0 none, 1 payload cipher, 2 TLS
    bool IvFlag = false;
    bool UtcFlag = false;
    int TerminalNumber = 0;
    int64_t MaxFrameLength = kDefaultMaxFrameLength;
    // Before the terminal is identified: the largest frame its identification can have (0 once
    // it is identified, and outside a session). Until then each frame must also arrive whole
    // within the time-out. Set by the session's thread.
    std::atomic<int64_t> UnidentifiedFrameLength{0};
    // The longest payload the frame layer takes now.
    int64_t FrameLimit() const
    {
        const int64_t early = UnidentifiedFrameLength.load(std::memory_order_relaxed);
        return early > 0 && early < MaxFrameLength ? early : MaxFrameLength;
    }
    bool Identified() const { return UnidentifiedFrameLength.load(std::memory_order_relaxed) <= 0; }
    // "02" "OK" goes out next: frames of any allowed size, and the connection leaves the count of
    // those waiting for identification.
    void MarkIdentified()
    {
        UnidentifiedFrameLength = 0;
        if (OnIdentified)
            OnIdentified();
    }
    // Set by the connection thread before the session runs.
    std::function<void()> OnIdentified;
    // Asked just before "02" "OK" goes out: empty when the session may be identified (it then
    // holds a place among identified sessions until it ends), else the reason it is refused.
    // Set by the connection thread; none: no bound.
    std::function<std::u16string()> AdmitIdentified;
    // Set once the engine stops; every session wait looks at it (CSessionWait). Null: never.
    const std::atomic<bool>* EngineStop = nullptr;
    // Set when the stop's grace for a file being stored is spent; its link is shut next.
    // Null: never.
    const std::atomic<bool>* EngineHalt = nullptr;
    // Set by the session while it stores a received file and sends its "06": at a stop its
    // link stays open for that until EngineHalt.
    std::atomic<bool> Finishing{false};

    // Takes the connection's configured time-out and tries as the session's starting values.
    void AttachSettings(const CConnectionSettings* settings);

    // The session's own values: read by the frame layer and the keep-alive thread.
    int Timeout() const { return timeout_.load(std::memory_order_relaxed); }
    int Tries() const { return tries_.load(std::memory_order_relaxed); }
    // What a terminal asked for at identification, held within 1..3600 s and 0..100 tries.
    // Never touches the connection's settings.
    void SetNegotiatedTimeouts(int timeoutSeconds, int tries);

private:
    std::atomic<int> timeout_{10};
    std::atomic<int> tries_{1};
};

int ClampInt(int value, int low, int high);

} // namespace tess
