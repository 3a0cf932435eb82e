#include "engine/services/RemoteControlSession.h"

#include "engine/services/FileTransfer.h"

#include "common/DateHelpers.h"
#include "common/FileHelpers.h"
#include "common/PathMapper.h"
#include "common/TextHelpers.h"
#include "common/TransferCompression.h"
#include "engine/host/DadosCarregados.h"
#include "common/sqlite/DataBase.h"
#include "engine/session/Sincroniza.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

constexpr size_t kInitialBufferSize = 32000;

std::u16string Number(int64_t value) { return FromUtf8(std::to_string(value)); }

int16_t LowWord(int32_t value) { return static_cast<int16_t>(static_cast<uint32_t>(value) & 0xFFFFu); }
int16_t HighWord(int32_t value) { return static_cast<int16_t>((static_cast<uint32_t>(value) >> 16) & 0xFFFFu); }

std::u16string Position(int32_t lParam) { return Number(LowWord(lParam)) + u"," + Number(HighWord(lParam)); }

std::u16string AfterLastBackslash(const std::u16string& path)
{
    const size_t at = path.find_last_of(u"\\/");
    return at == std::u16string::npos ? path : path.substr(at + 1);
}

std::u16string BeforeLastBackslash(const std::u16string& path)
{
    const size_t at = path.find_last_of(u"\\/");
    return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}

} // namespace

CRemoteControlSession::CRemoteControlSession(CSincroniza& session, CDadosCarregados& configuration,
                                             RemoteFileHooks files)
    : m_session(session), m_configuration(configuration), m_files(std::move(files))
{
}

CRemoteControlSession::~CRemoteControlSession()
{
    m_stop = true;
    m_wake.notify_all();
    m_clientEvent.Set();
    if (m_pump.joinable())
        m_pump.join();
    ReleaseBuffer();
}

bool CRemoteControlSession::GrowBuffer(size_t needed)
{
    if (m_buffer.capacity() >= needed)
        return true;
    size_t capacity = std::max(m_buffer.capacity(), kInitialBufferSize);
    while (capacity < needed)
        capacity *= 2;
    // Beyond its first size the buffer counts with the screens: a terminal's bytes are memory too.
    const int64_t counted = static_cast<int64_t>(capacity - kInitialBufferSize);
    if (counted > m_bufferBytes && !RemoteScreenMemory().TryTake(counted - m_bufferBytes, std::chrono::milliseconds(0)))
        return false;
    m_bufferBytes = std::max(m_bufferBytes, counted);
    m_buffer.reserve(capacity);
    return true;
}

void CRemoteControlSession::ReleaseBuffer()
{
    if (m_bufferBytes == 0)
        return;
    std::vector<uint8_t>().swap(m_buffer);
    m_buffer.reserve(kInitialBufferSize);
    RemoteScreenMemory().Give(m_bufferBytes);
    m_bufferBytes = 0;
}

void CRemoteControlSession::Log(std::u16string_view number, std::u16string_view description,
                                std::u16string_view additional)
{
    m_session.Log(number, description, additional);
}

bool CRemoteControlSession::LinkClosed() const
{
    const ILink* link = m_session.Session().Link;
    return !link || TerminalLeft(*link);
}

bool CRemoteControlSession::LinkGone() const
{
    if (LinkClosed())
        return true;
    // Only the session thread reads frames, so only it looks at the frame layer's error.
    const FrameError error = m_session.Frames().LastError();
    return error != FrameError::None && error != FrameError::LinkFailed;
}

void CRemoteControlSession::WriteEvent(int32_t message, int32_t wParam, std::u16string_view param1)
{
    if (m_writer)
        m_writer->Write(message, wParam, 0, param1);
    m_serverEvent.Set();
}

bool CRemoteControlSession::SendLowBytes(std::u16string_view code, std::u16string_view text)
{
    // One byte per character: the low byte of each unit.
    std::string bytes(text.size(), '\0');
    std::transform(text.begin(), text.end(), bytes.begin(), [](char16_t c) { return static_cast<char>(c & 0xFF); });
    return m_session.Frames().SendFrame(code, bytes.data(), static_cast<int32_t>(bytes.size()),
                                        m_session.Session().Tries());
}

void CRemoteControlSession::Run(int width, int height)
{
    m_sessionId = m_session.Session().SessionId;
    // Engine-wide; the newest session's reading applies from now on.
    RemoteScreenMemory().SetCapacity(ReadRemoteScreenMemory(m_configuration.ConfigurationsIniPath));
    m_buffer.reserve(kInitialBufferSize);
    m_screen.SetScreenSize(width, height);
    m_screen.SetStop(m_session.Session().EngineStop);
    m_screenPath = RemoteScreenFilePath(m_configuration.RemoteControlTempFolder, m_sessionId);

    CDataBaseConnection* database = m_configuration.StatusDatabase.load();
    if (database) {
        MarkRemoteControlled(*database, m_sessionId);
        m_writer = std::make_unique<CControllerEventWriter>(*database, m_sessionId, EventOrigin::Engine);
    }
    // Rows the operator's program wrote before this session could be controlled are not this
    // session's. They go before the events exist: the operator's program sends only once it
    // has opened them, so nothing it sends for this session can be discarded with them.
    if (database)
        CControllerEventReader(*database, m_sessionId, EventOrigin::Interface).DiscardStale();
    if (!m_serverEvent.Create(RemoteServerEventName(m_sessionId), NamedEventReset::Manual))
        Log(u"1.157", u"Error creating remote controller server event!", FromUtf8(m_serverEvent.LastErrorText()));
    if (!m_clientEvent.Create(RemoteClientEventName(m_sessionId), NamedEventReset::Automatic))
        Log(u"1.158", u"Error creating remote controller client event!", FromUtf8(m_clientEvent.LastErrorText()));

    m_stop = false;
    m_terminate = false;
    m_pump = std::thread([this] { Pump(); });

    using Clock = std::chrono::steady_clock;
    const CSessionWait wait(m_session.Session());
    Clock::time_point lastActivity = Clock::now();
    bool terminalEnded = false;
    for (;;) {
        Frame outcome = Frame::Handled;
        if (m_session.ReceiveFrame()) {
            lastActivity = Clock::now();
            const std::u16string code = m_session.Frames().RequestCode();
            if (code == u"98")
                outcome = Frame::End;
            else if (code == u"41")
                outcome = ReceiveScreen();
            else if (code == u"45")
                HandleClipboard();
            else if (code == u"35")
                HandleFileFromTerminal();
            else if (code == u"36")
                HandleFileToTerminal();
        } else if (LinkGone() || wait.Stopping()) {
            // A dropped link or an engine stop ends it at once.
            Log(u"1.198", u"Connection lost!", m_lastText);
            outcome = Frame::LinkLost;
        } else {
            const int timeout = wait.TimeoutSeconds();
            const int tries = std::max(1, m_session.Session().Tries());
            const auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lastActivity);
            if (idle.count() > static_cast<int64_t>(timeout) * tries) {
                Log(u"1.198", u"Connection timeout!", m_lastText);
                outcome = Frame::LinkLost;
            } else {
                // A tenth of the time-out, cut short by a termination, a lost link or a stop.
                const SessionWaitEnd end = wait.Until(
                    [this](CSessionWait::Ms slice) {
                        std::unique_lock lock(m_wakeLock);
                        return m_wake.wait_for(lock, slice, [this] { return m_terminate.load() || m_stop.load(); }) ||
                               LinkGone();
                    },
                    {}, wait.WaitPace());
                if (end == SessionWaitEnd::Stopped)
                    outcome = Frame::LinkLost;
            }
        }
        // The terminal's "98" is answered even after the operator's termination: the terminal
        // answers the pump's "98" with its own and waits for the reply.
        if (outcome == Frame::End) {
            terminalEnded = true;
            break;
        }
        if (outcome == Frame::LinkLost || m_terminate.load())
            break;
    }
    Finish(terminalEnded);
}

void CRemoteControlSession::Finish(bool terminalEnded)
{
    m_stop = true;
    m_wake.notify_all();
    m_clientEvent.Set();
    if (terminalEnded) {
        m_session.SendCode(u"98", u"", 0);
    } else {
        FilePlace place;
        if (place.Open(ToUtf8(m_screenPath), false))
            ::unlinkat(place.Folder(), place.Name().c_str(), 0);
    }
    if (m_pump.joinable())
        m_pump.join();
    if (CDataBaseConnection* database = m_configuration.StatusDatabase.load())
        DeleteSessionEvents(*database, m_sessionId);
    m_serverEvent.Close();
    m_clientEvent.Close();
    m_writer.reset();
    std::vector<uint8_t>().swap(m_buffer);
}

CRemoteControlSession::Frame CRemoteControlSession::ReceiveScreen()
{
    CFrameLayer& frames = m_session.Frames();
    const std::u16string header = BytesToString(frames.Payload(), frames.PayloadLength(), false);
    m_lastText = header;
    const int32_t kind = StringToInt(GetField(header, 0, u','));
    const int32_t x = StringToInt(GetField(header, 1, u','));
    const int32_t y = StringToInt(GetField(header, 2, u','));
    const int32_t w = StringToInt(GetField(header, 3, u','));
    const int32_t h = StringToInt(GetField(header, 4, u','));
    if (kind == 1)
        m_screen.SetScreenSize(w, h);

    const size_t maxBytes = m_screen.Limits().MaxBytes;
    int64_t count = 0;
    bool tooLarge = false;
    bool noRoom = false;
    m_buffer.clear();
    // A large image's buffer goes back once the image is handled.
    struct Release
    {
        CRemoteControlSession& Session;
        ~Release() { Session.ReleaseBuffer(); }
    } release{*this};
    for (;;) {
        if (!m_session.ReceiveFrame())
            return LinkGone() ? Frame::LinkLost : Frame::Handled;
        if (frames.RequestCode() != u"42")
            break;
        const size_t n = static_cast<size_t>(std::max(0, frames.PayloadLength()));
        count += static_cast<int64_t>(n);
        // Past the bound the rest is read and thrown away: the image is refused undecoded.
        if (tooLarge || noRoom || m_buffer.size() + n > maxBytes) {
            tooLarge = !noRoom;
            continue;
        }
        if (!GrowBuffer(m_buffer.size() + n + 10)) {
            noRoom = true;
            continue;
        }
        m_buffer.insert(m_buffer.end(), frames.Payload(), frames.Payload() + n);
    }
    if (frames.RequestCode() != u"43") {
        Log(u"1.142", u"Invalid data receiving screen!");
        return Frame::Handled;
    }
    const std::u16string trailer = BytesToString(frames.Payload(), frames.PayloadLength(), false);
    m_lastText = trailer;
    if (static_cast<int64_t>(StringToInt(trailer)) != count) {
        if (count != 0)
            Log(u"1.142", u"Invalid size receiving screen!");
        return Frame::Handled;
    }
    if (count == 0)
        return Frame::Handled;
    const std::u16string size = u" (" + Number(count) + u" bytes)";
    const std::u16string dims = Number(w) + u"x" + Number(h);
    if (tooLarge) {
        Log(u"1.142", u"Screen refused: larger than the bound!", dims + size);
        return Frame::Handled;
    }
    if (noRoom) {
        Log(u"1.142", u"Screen refused: the engine's screen memory is in use!", dims + size);
        return Frame::Handled;
    }
    ScreenResult result;
    if (kind == 1) {
        result = m_screen.ApplyWhole(m_buffer.data(), m_buffer.size());
        if (result != ScreenResult::Refused && result != ScreenResult::NoRoom)
            Log(u"1.142", u"New Screen: " + dims + size);
    } else {
        result = m_screen.ApplyPartial(m_buffer.data(), m_buffer.size(), x, y);
        if (result != ScreenResult::Refused && result != ScreenResult::NoRoom)
            Log(u"1.142", u"Partial Screen: " + dims + u" (" + Number(x) + u"," + Number(y) + u")" + size);
    }
    if (result == ScreenResult::NoRoom) {
        Log(u"1.142", u"Screen refused: the engine's screen memory is in use!", dims + size);
        return Frame::Handled;
    }
    if (result == ScreenResult::Refused) {
        Log(u"1.142", kind == 1 ? u"Screen refused: larger than the bound!" : u"Screen refused: larger than the terminal's screen!",
            dims + size);
        return Frame::Handled;
    }
    if (!m_screen.Save(ToUtf8(m_screenPath))) {
        // Once a session: every later screen would fail the same way.
        if (!m_screenFileFailed)
            Log(u"1.142", u"Error writing screen file " + m_screenPath, GetLastErrorText());
        m_screenFileFailed = true;
    } else if (m_serverEvent.IsOpen()) {
        WriteEvent(WM_RC_SCREEN_UPDATED);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Frame::Handled;
}

void CRemoteControlSession::HandleClipboard()
{
    const CFrameLayer& frames = m_session.Frames();
    const std::u16string text = frames.PayloadLength() > 0 ? Utf8ToString(frames.Payload(), frames.PayloadLength())
                                                           : std::u16string();
    m_lastText = text;
    Log(u"1.143", u"Received Clipboard.", LogExcerpt(text));
    WriteEvent(WM_RC_CLIPBOARD_TEXT, 0, text);
}

PathResult CRemoteControlSession::InsideRemoteControlTemp(const std::u16string& path, bool existingFile) const
{
    // Only inside RemoteControlTemp, where the operator's program stages files under its own
    // rights: the engine never reads or writes elsewhere for an operator. The result is the
    // real path (links resolved) of the file, or of the folder that is to receive it.
    const PathResult mapped = m_session.Drives().MapPath(path, u"/");
    if (!mapped)
        return mapped;
    const std::u16string name = AfterLastBackslash(mapped.path);
    if (name.empty() || name == u"." || name == u"..")
        return PathResult::Failure(u"No file name!");
    const std::u16string target = existingFile ? mapped.path : BeforeLastBackslash(mapped.path);
    if (target.empty())
        return PathResult::Failure(u"No folder!");
    PathResult inside = CheckInside(target, m_configuration.RemoteControlTempFolder);
    if (!inside)
        return inside;
    struct stat st{};
    if (::stat(ToUtf8(inside.path).c_str(), &st) != 0 || (existingFile ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)))
        return PathResult::Failure(u"Not found!");
    return inside;
}

bool CRemoteControlSession::MakeTempFolder(HeldWorkFolder& temp)
{
    std::u16string date, time;
    GetLocalDateTimeText(&date, &time);
    const std::u16string name = u"TempR_" + date + u"_" + time + u"_" + MakeUniqueId(&m_configuration.UniqueIdLock);
    // A new folder of the engine's own, nobody else writes in it; held open, since the operator's
    // group may rename it and put a link under its name meanwhile.
    if (!temp.OpenNew(m_configuration.RemoteControlTempFolder, name, 0700)) {
        const std::u16string error = GetLastErrorText();
        Log(u"1.145", u"Error making folder " + m_configuration.RemoteControlTempFolder + u"/" + name, error);
        return false;
    }
    return true;
}

void CRemoteControlSession::HandleFileFromTerminal()
{
    const CFrameLayer& frames = m_session.Frames();
    const std::u16string payload =
        frames.PayloadLength() > 0 ? Utf8ToString(frames.Payload(), frames.PayloadLength()) : std::u16string();
    m_lastText = payload;
    std::u16string getPath;
    {
        std::lock_guard guard(m_pathLock);
        getPath.swap(m_getPath); // one transfer per request
    }
    if (getPath.empty()) {
        Log(u"1.145", u"Error receiving file: not requested by the operator!");
        return;
    }
    Log(u"1.144", u"Receiving file: " + LogExcerpt(getPath));
    WriteEvent(WM_RC_RECEIVE_PROGRESS, 0);
    const char16_t storeMode = payload.empty() ? u'R' : payload[0];
    const int64_t size = StringToInt(payload.substr(std::min<size_t>(1, payload.size()), 10));
    const std::u16string packageName = AfterLastBackslash(getPath) + u".ZIP";
    // Checked again here: the folder may have changed since the operator asked.
    const PathResult target = InsideRemoteControlTemp(getPath, false);
    int32_t result = -1;
    HeldWorkFolder temp;
    if (m_files.ReceiveFile && target && MakeTempFolder(temp))
        result = m_files.ReceiveFile(m_session, storeMode, packageName, size, temp.Path(), target.path);
    if (result != 0)
        Log(u"1.145", u"Error receiving file: " + LogExcerpt(packageName));
    temp.Remove();
    WriteEvent(WM_RC_RECEIVE_PROGRESS, 100);
    if (result == 0)
        Log(u"1.146", u"Received file.");
}

void CRemoteControlSession::HandleFileToTerminal()
{
    std::u16string sendPath;
    {
        std::lock_guard guard(m_pathLock);
        sendPath.swap(m_sendPath); // one transfer per request
    }
    if (sendPath.empty() || !m_files.SendFile) {
        m_session.SendCode(u"97", u"", 0);
        Log(u"1.149", u"Error compressing file: no file was offered by the operator!");
        return;
    }
    Log(u"1.147", u"Sending file: " + LogExcerpt(sendPath));
    WriteEvent(WM_RC_SEND_PROGRESS, 0);
    HeldWorkFolder held;
    if (!MakeTempFolder(held)) {
        m_session.SendCode(u"97", u"", 0);
        WriteEvent(WM_RC_SEND_PROGRESS, 100);
        return;
    }
    const std::u16string fileName = AfterLastBackslash(sendPath);
    // The terminal would store it under another name, or not at all.
    if (!SessionCarriesName(fileName, 1)) {
        m_session.SendCode(u"97", u"", 0);
        Log(kLogNameNotCarried, u"File not sent, the terminal cannot store it under its name: " + NameForLog(fileName));
        held.Remove();
        WriteEvent(WM_RC_SEND_PROGRESS, 100);
        return;
    }
    const std::u16string temp = held.Path();
    const int compression = m_session.Session().CompressionType;
    const std::u16string packageName = fileName + (compression == 2 ? u".LZM" : u".ZIP");
    const bool packed = EndsWithNoCase(sendPath, u".ZIP") || EndsWithNoCase(sendPath, u".VZP");
    const PathResult source = InsideRemoteControlTemp(sendPath, true);
    struct stat opened = {};
    const int sourceFd = source ? OpenFileToSend(ToUtf8(source.path), opened) : -1;
    const int openError = errno;
    m_session.StartKeepAlive();
    const std::u16string error =
        sourceFd >= 0 ? CompressForSession(m_session, compression, packed ? 0 : m_session.Settings().CompressionLevel,
                                           sourceFd, source.path, temp + u"/" + packageName)
        : source      ? u"Error compressing file!\r\n" + GetLastErrorText(openError)
                      : source.error;
    if (sourceFd >= 0)
        ::close(sourceFd);
    m_session.StopKeepAlive();
    if (!error.empty()) {
        m_session.SendCode(u"97", u"", 0);
        Log(u"1.149", u"Error compressing file " + temp + u"/" + LogExcerpt(fileName), error);
    } else {
        std::u16string sendError;
        int64_t bytes = 0;
        if (m_files.SendFile(m_session, packageName, temp, sendError, bytes))
            Log(u"1.151", u"File sent.", Number(bytes) + u" bytes");
        else
            Log(u"1.150", u"Error sending file " + temp + u"/" + LogExcerpt(fileName), sendError);
    }
    held.Remove();
    WriteEvent(WM_RC_SEND_PROGRESS, 100);
}

void CRemoteControlSession::Pump()
{
    CDataBaseConnection* database = m_configuration.StatusDatabase.load();
    std::unique_ptr<CControllerEventReader> reader;
    if (database)
        reader = std::make_unique<CControllerEventReader>(*database, m_sessionId, EventOrigin::Interface);
    bool left = false;
    bool right = false;
    std::vector<ControllerEvent> events;
    std::set<int32_t> handled; // sent, not yet deleted
    // The pump's waits keep the terminal's link alive at its negotiated pace and end at once
    // when the session ends, the link goes or the engine stops.
    const CSessionWait wait(m_session.Session());
    const auto keepAlive = [this] { return m_stop.load() || m_session.SendCode(KeepAliveCode, u"", 0); };
    while (!m_stop.load()) {
        bool woken = false;
        const SessionWaitEnd end = wait.Until(
            [this, &woken](CSessionWait::Ms slice) {
                if (m_clientEvent.IsOpen()) {
                    woken = m_clientEvent.Wait(static_cast<int>(slice.count()));
                } else {
                    // Nothing to wait on: the same steps, without spinning.
                    std::unique_lock lock(m_wakeLock);
                    m_wake.wait_for(lock, slice, [this] { return m_stop.load(); });
                }
                return woken || m_stop.load() || LinkClosed();
            },
            keepAlive);
        if (m_stop.load() || end != SessionWaitEnd::Done || LinkClosed())
            return;
        if (!woken || !reader)
            continue;
        // Every row that can be seen is handled before the next wait. A delete that fails (the
        // database busy with the operator's burst) leaves handled rows behind: they are
        // remembered, never sent twice, and go with the next delete.
        while (reader->Read(events)) {
            bool sentAny = false;
            for (const ControllerEvent& event : events) {
                if (m_stop.load())
                    return;
                if (handled.count(event.Sequence) != 0)
                    continue;
                SendControllerEvent(event, left, right);
                handled.insert(event.Sequence);
                sentAny = true;
            }
            if (!events.empty() && reader->DeleteThrough(events.back().Sequence))
                handled.clear();
            if (!sentAny)
                break;
        }
    }
}

void CRemoteControlSession::SendControllerEvent(const ControllerEvent& event, bool& left, bool& right)
{
    const std::u16string key = Number(event.WParam);
    const std::u16string at = Position(event.LParam);
    const bool ctrl = StringToInt(event.Param1) != 0;
    switch (event.Message) {
    case WM_KEYDOWN:
        if (event.WParam == 86 && ctrl)
            m_session.Frames().SendCode(u"44", u"11" + event.Param2, 1);
        SendLowBytes(u"44", u"01" + key);
        if (event.WParam == 67 && ctrl)
            SendLowBytes(u"44", u"12");
        break;
    case WM_KEYUP:
        SendLowBytes(u"44", u"02" + key);
        break;
    case WM_MOUSEMOVE:
        if (left || right)
            SendLowBytes(u"44", u"09" + at);
        break;
    case WM_LBUTTONDOWN:
        SendLowBytes(u"44", u"05" + at);
        left = true;
        break;
    case WM_LBUTTONUP:
        if (!left)
            SendLowBytes(u"44", u"05" + at);
        SendLowBytes(u"44", u"06" + at);
        left = false;
        break;
    case WM_RBUTTONDOWN:
        SendLowBytes(u"44", u"07" + at);
        right = true;
        break;
    case WM_RBUTTONUP:
        if (!right)
            SendLowBytes(u"44", u"07" + at);
        SendLowBytes(u"44", u"08" + at);
        right = false;
        break;
    case WM_RC_SEND_TEXT:
        SendLowBytes(u"44", u"03" + event.Param1);
        break;
    case WM_RC_SEND_FILE:
        if (!InsideRemoteControlTemp(event.Param1, true)) {
            Log(u"1.149", u"File to send refused: not a file inside RemoteControlTemp!", event.Param1);
            WriteEvent(WM_RC_SEND_PROGRESS, 100);
            break;
        }
        {
            std::lock_guard guard(m_pathLock);
            m_sendPath = event.Param1;
        }
        SendLowBytes(u"44", u"13" + event.Param2);
        break;
    case WM_RC_GET_FILE:
        if (!InsideRemoteControlTemp(event.Param2, false)) {
            Log(u"1.145", u"File to receive refused: target not inside RemoteControlTemp!", event.Param2);
            WriteEvent(WM_RC_RECEIVE_PROGRESS, 100);
            break;
        }
        {
            std::lock_guard guard(m_pathLock);
            m_getPath = event.Param2;
        }
        SendLowBytes(u"44", u"14" + event.Param1);
        break;
    case WM_RC_TERMINATE:
        m_session.SendCode(u"98", u"", 0);
        m_terminate = true;
        m_wake.notify_all();
        break;
    default:
        break;
    }
}

} // namespace tess
