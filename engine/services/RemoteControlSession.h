// The rest of a session after request "40": the terminal sends its screen (whole screens and
// changed rectangles as JPEG), its clipboard and files on request; the operator's program
// gets the composed screen as <RemoteControlTemp>/<SessionID>.jpg and sends key, mouse, text,
// clipboard and file events through RemoteControllerEvents, which the pump thread turns into
// "44" frames for the terminal.
//
//     CRemoteControlSession remote(session, configuration);
//     remote.Run(240, 320);   // returns after "98", a time-out, a lost link, an engine stop or
//                             // the operator's termination; the pump is joined by then
#pragma once

#include "common/FileHelpers.h"
#include "common/remote/RemoteControlEvents.h"
#include "engine/services/ScreenComposer.h"
#include "engine/link/SessionWait.h"
#include "platform/NamedEvent.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tess
{

class CDadosCarregados;
class HeldWorkFolder;
class CSincroniza;

// The file reception and sending of the file requests, as the remote-control session uses
// them. Unset hooks refuse the transfer ("97" for a file to send; a file from the terminal is
// not taken).
struct RemoteFileHooks
{
    // After a "35" header: receives the package into tempFolder and stores it in targetFolder.
    // 0 when stored.
    std::function<int32_t(CSincroniza& session, char16_t storeMode, const std::u16string& packageName,
                          int64_t size, const std::u16string& tempFolder, const std::u16string& targetFolder)>
        ReceiveFile;
    // After a "36": sends the package folder/packageName. True when the terminal confirmed it.
    std::function<bool(CSincroniza& session, const std::u16string& packageName, const std::u16string& folder,
                       std::u16string& error, int64_t& bytesSent)>
        SendFile;
};

class CRemoteControlSession
{
public:
    CRemoteControlSession(CSincroniza& session, CDadosCarregados& configuration, RemoteFileHooks files = {});
    ~CRemoteControlSession();
    CRemoteControlSession(const CRemoteControlSession&) = delete;
    CRemoteControlSession& operator=(const CRemoteControlSession&) = delete;

    void Run(int width, int height);

private:
    enum class Frame
    {
        Handled,
        End,      // "98" from the terminal
        LinkLost, // closed, or a frame the layer refused
    };

    Frame ReceiveScreen();
    bool GrowBuffer(size_t needed);
    void ReleaseBuffer();
    void HandleClipboard();
    void HandleFileFromTerminal();
    void HandleFileToTerminal();
    void Pump();
    void SendControllerEvent(const ControllerEvent& event, bool& left, bool& right);
    bool SendLowBytes(std::u16string_view code, std::u16string_view text);
    void WriteEvent(int32_t message, int32_t wParam = 0, std::u16string_view param1 = {});
    bool LinkGone() const;   // session thread: closed, or a frame the layer refused
    bool LinkClosed() const; // any thread
    PathResult InsideRemoteControlTemp(const std::u16string& path, bool existingFile) const;
    bool MakeTempFolder(HeldWorkFolder& temp);
    void Finish(bool terminalEnded);
    void Log(std::u16string_view number, std::u16string_view description, std::u16string_view additional = {});

    CSincroniza& m_session;
    CDadosCarregados& m_configuration;
    RemoteFileHooks m_files;
    std::u16string m_sessionId;
    std::u16string m_screenPath;
    bool m_screenFileFailed = false; // said once in the log

    CScreenComposer m_screen{ScreenLimits{}, &RemoteScreenMemory()};
    std::vector<uint8_t> m_buffer;
    int64_t m_bufferBytes = 0; // m_buffer's growth beyond its first size, taken from RemoteScreenMemory()
    std::u16string m_lastText;

    CNamedEvent m_serverEvent;
    CNamedEvent m_clientEvent;
    std::unique_ptr<CControllerEventWriter> m_writer;

    std::atomic<bool> m_stop{false};      // the remote-control session has ended
    std::atomic<bool> m_terminate{false}; // the operator terminated it
    std::mutex m_wakeLock;
    std::condition_variable m_wake;       // wakes both threads' pauses at stop or termination

    std::mutex m_pathLock;
    std::u16string m_sendPath; // under m_pathLock; taken by the "36" it was announced for
    std::u16string m_getPath;  // under m_pathLock; taken by the "35" it was asked for

    std::thread m_pump;
};

} // namespace tess
