// CSincroniza: the engine's object for one terminal conversation. RunSession opens the
// session, answers "HELLO" and the date-and-time query, identifies and logs in the terminal,
// finds its product and folders, answers "02", and then hands the one request to the
// dispatcher (the session ends after identification while none is set).
//
//     // engine/main.cpp
//     MakeConnectionRunner(configuration, MakeSessionRunnerFactory(configuration));
#pragma once

#include "common/PathMapper.h"
#include "common/SecuritySettings.h"
#include "engine/host/ConnectionThread.h"
#include "engine/link/FrameLayer.h"
#include "engine/link/KeepAlive.h"
#include "engine/link/SessionInfo.h"
#include "engine/session/Identification.h"
#include "engine/session/ProductConfig.h"

#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <utility>
#include <mutex>
#include <string>
#include <string_view>

namespace tess
{

class CDadosCarregados;

// A root engine's refusal of a session whose product, terminal folder or programs others than
// root may change: the log line (naming the path) and what the terminal is told.
inline constexpr char16_t kRootRefusalLog[] = u"1.293";
inline constexpr char16_t kRootRefusalReason[] = u"Server cannot serve this product now!";

// The session's CurrentStatus row.
struct CSessionStatus
{
    std::u16string SessionID;
    int32_t Terminal = 0;
    std::u16string Product;
    std::u16string Description;
    std::u16string Status;
    std::u16string Progress;
    std::u16string Speed;
    std::u16string File;

    bool operator==(const CSessionStatus&) const = default;
};

// What the dispatcher keeps for the one request of the session.
struct SessionContext
{
    std::u16string ProtocolVersion; // "1" to "4"
    int Utf8 = 0;                   // 1: texts travel as UTF-8
    std::u16string TerminalFolder;  // POSIX path of TRnnnn (named also for QBRD, not created)
    std::u16string ProductPath;     // the product's Path as found, less one trailing separator
    std::u16string ProductFolder;   // its POSIX folder (the program folder when Path is empty)
    ProductConfig Product;          // Path and the application lists
    bool SynchronizationDone = false;
};

class CSincroniza;
// Serves the request after "02" "OK"; its result is the session's.
using RequestDispatcher = std::function<int(CSincroniza& session, SessionContext& context)>;

class CSincroniza : public ISessionRunner
{
public:
    CSincroniza(CDadosCarregados* configuration, const CConnectionSettings* settings);
    ~CSincroniza() override;
    CSincroniza(const CSincroniza&) = delete;
    CSincroniza& operator=(const CSincroniza&) = delete;

    // One session on an open link. The result is 0 or -1; callers need not read it.
    int RunSession(CSessionInfo& session, CFrameLayer& frames) override;

    void SetDispatcher(RequestDispatcher dispatcher) { m_dispatcher = std::move(dispatcher); }

    // --- used by the request handlers -------------------------------------------------------
    // A log entry when logging is on; `number` is the message number ("1.6").
    void Log(std::u16string_view number, std::u16string_view description, std::u16string_view additional = {});
    bool LogEnabled() const;
    // Publishes the status row; a row whose values this session last wrote unchanged is not
    // written again (the status thread would otherwise rewrite it every 200 ms).
    void PublishStatus();
    // Sets the status row's Status and File (Progress and Speed cleared) and publishes it.
    void SetRequestStatus(std::u16string_view status, std::u16string_view file = {});
    // The security policy (folder and file texts in Windows or POSIX form; "\..." lies below
    // the product folder). Neither logs nor answers.
    bool CheckPermission(int32_t type, std::u16string_view exact, std::u16string_view prefix,
                         std::u16string_view folder, std::u16string_view file, std::u16string_view command) const;
    // The same for a path the caller has mapped already (folder and file types).
    bool CheckPathPermission(int32_t type, std::u16string_view posixPath) const;
    // A bare program name as sent ("24"/"26"), compared with the details.
    bool CheckProgramNamePermission(int32_t type, std::u16string_view name) const;
    // Sends a text with the session's UTF-8 flag (or the one given).
    bool SendCode(std::u16string_view code, std::u16string_view text);
    bool SendCode(std::u16string_view code, std::u16string_view text, int utf8);
    bool ReceiveFrame();

    // The keep-alive thread ("96" during long local work) and the status thread (the status
    // row every 200 ms, under SessionLock).
    bool StartKeepAlive();
    void StopKeepAlive();
    bool StartStatusThread();
    void StopStatusThread();

    CFrameLayer& Frames() { return *m_frames; }
    CSessionInfo& Session() { return *m_session; }
    // Outside a running session (tools, tests) there is neither.
    bool HasSession() const { return m_session != nullptr && m_frames != nullptr; }
    bool HasConfiguration() const { return m_configuration != nullptr; }
    const CConnectionSettings& Settings() const { return *m_settings; }
    CDadosCarregados& Configuration() { return *m_configuration; }
    const PathMapper& Drives() const { return m_drives; }
    const SecuritySettings& Security() const { return m_security; }
    const SessionContext& Context() const { return m_context; }
    int Utf8() const { return m_context.Utf8; }
    void SetUtf8(int utf8) { m_context.Utf8 = utf8; }
    const std::u16string& ProtocolVersion() const { return m_context.ProtocolVersion; }

    CSessionStatus Status;
    std::mutex SessionLock; // guards Status while the status thread runs

    // The wait before a wrong password is refused.
    static constexpr int kLoginDelayMs = 2000;

private:
    class PayloadCipher : public IPayloadCipher
    {
    public:
        explicit PayloadCipher(CSincroniza& owner) : m_owner(owner) {}
        bool Encrypt(std::string_view plain, std::string& cipher) override;
        bool Decrypt(std::string_view cipher, std::string& plain) override;

    private:
        CSincroniza& m_owner;
    };

    int Open();
    int AnswerFirstFrame(bool& identify);
    // Fills m_ident; -1 ends the session (already logged), 0 goes on.
    int Identify();
    int RunChallengeResponse(Identification& ident);
    void AgreeTimeouts();
    int CheckAndAnswer();
    bool Refuse(std::u16string_view reason);
    // A line before identification: the first few of a kind from one network are written in
    // an interval, the further ones as one line with a count.
    void LogRefusal(std::u16string_view number, std::u16string_view description,
                    std::u16string_view additional = {});
    void LoadEnvironment();

    CDadosCarregados* m_configuration;
    const CConnectionSettings* m_settings;
    CSessionInfo* m_session = nullptr;
    CFrameLayer* m_frames = nullptr;
    PayloadCipher m_cipher{*this};
    SecuritySettings m_security;
    PathMapper m_drives;
    Identification m_ident;
    // The identification is accepted: its lines (1.5 and the warnings) are the session's own.
    std::atomic<bool> m_accepted{false};
    // The time-out warning (number, text), written once the identification is accepted.
    std::pair<std::u16string, std::u16string> m_timeoutWarning;
    SessionContext m_context;
    RequestDispatcher m_dispatcher;
    std::unique_ptr<CKeepAliveThread> m_keepAlive;
    std::unique_ptr<CStatusThread> m_statusThread;
    std::mutex m_publishLock;           // the session thread and the status thread both publish
    CSessionStatus m_published;         // the values last written, under m_publishLock
    bool m_hasPublished = false;
};

// The session core for the connection threads: one CSincroniza per accepted terminal.
SessionRunnerFactory MakeSessionRunnerFactory(CDadosCarregados& configuration, RequestDispatcher dispatcher = {});

} // namespace tess
