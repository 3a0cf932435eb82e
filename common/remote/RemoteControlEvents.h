// The remote-control exchange between the engine and the operator's program: rows of
// RemoteControllerEvents in the status database, one named event per direction that wakes the
// reader, and the screen file in RemoteControlTemp.
//
//     CControllerEventWriter out(db, sessionId, EventOrigin::Engine);
//     out.Write(WM_RC_SCREEN_UPDATED);                 // then set the server event
//     CControllerEventReader in(db, sessionId, EventOrigin::Interface);
//     in.DiscardStale();
//     while (...) { for (auto& e : in.Read()) ...; in.DeleteThrough(last); }
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

class CDataBaseConnection;

enum class EventOrigin : int32_t
{
    Engine = 1,    // written by the engine for the operator's program
    Interface = 2, // written by the operator's program for the engine
};

// Event codes of the exchange.
enum ControllerMessage : int32_t
{
    WM_KEYDOWN = 256,
    WM_KEYUP = 257,
    WM_MOUSEMOVE = 512,
    WM_LBUTTONDOWN = 513,
    WM_LBUTTONUP = 514,
    WM_RBUTTONDOWN = 516,
    WM_RBUTTONUP = 517,
    WM_RC_SCREEN_UPDATED = 1025,
    WM_RC_SEND_TEXT = 1026,
    WM_RC_SEND_FILE = 1027,
    WM_RC_SEND_PROGRESS = 1028,
    WM_RC_GET_FILE = 1029,
    WM_RC_RECEIVE_PROGRESS = 1030,
    WM_RC_TERMINATE = 1031,
    WM_RC_CLIPBOARD_TEXT = 1032,
};

struct ControllerEvent
{
    int32_t Sequence = 0;
    int32_t Message = 0;
    int32_t WParam = 0;
    int32_t LParam = 0;
    std::u16string Param1;
    std::u16string Param2;
    std::u16string Param3;
};

// The engine's session ids are digits only (its unique-id form); nothing else may form an
// event name or a path of the exchange.
bool IsEngineSessionId(std::u16string_view sessionId);

// The named events of a session ("/Tessaline_Remote_Controller_Server_<id>" and "..._Client_<id>";
// with TESS_EVENT_NAMESPACE=<ns> in the environment "/Tessaline_Remote_Controller_<ns>_Server_<id>").
inline constexpr char kRemoteEventPrefix[] = "Tessaline_Remote_Controller_";
std::string RemoteServerEventName(std::u16string_view sessionId);
std::string RemoteClientEventName(std::u16string_view sessionId);
// The screen file of a session: <RemoteControlTemp>/<SessionID>.jpg.
std::u16string RemoteScreenFilePath(std::u16string_view remoteControlTemp, std::u16string_view sessionId);
// The screen file taken over by the operator's program: <RemoteControlTemp>/_<SessionID>.jpg.
std::u16string RemoteTakenScreenFilePath(std::u16string_view remoteControlTemp, std::u16string_view sessionId);

// The writer's millisecond tick as a signed 32-bit number (it wraps like GetTickCount).
int32_t EventTickCount();

// Writes the rows of one origin for one session. Every row's EventSequence is larger than the
// one before (the larger of the last value + 1 and the tick count), so two events in one
// millisecond never meet on the primary key; the first starts above any row of the same origin
// still pending (an earlier writer's burst may have run ahead of the tick). Values are bound,
// never put into the SQL text.
class CControllerEventWriter
{
public:
    CControllerEventWriter(CDataBaseConnection& database, std::u16string sessionId, EventOrigin origin);

    // False when the row could not be stored (the event is lost; the caller still wakes the reader).
    bool Write(int32_t message, int32_t wParam = 0, int32_t lParam = 0, std::u16string_view param1 = {},
               std::u16string_view param2 = {});

private:
    int32_t NextSequence();
    bool PendingMaximum(int32_t& maximum);

    CDataBaseConnection& m_database;
    std::u16string m_sessionId;
    EventOrigin m_origin;
    std::mutex m_lock;
    bool m_hasLast = false;
    int32_t m_last = 0;
};

// Reads the rows of one origin for one session, in EventSequence order.
class CControllerEventReader
{
public:
    CControllerEventReader(CDataBaseConnection& database, std::u16string sessionId, EventOrigin origin);

    // Rows written before this reader existed are deleted unhandled.
    bool DiscardStale();
    // The pending rows; false when the query failed twice (100 ms apart).
    bool Read(std::vector<ControllerEvent>& events);
    // Deletes the handled rows up to and including `sequence`.
    bool DeleteThrough(int32_t sequence);

private:
    CDataBaseConnection& m_database;
    std::u16string m_sessionId;
    EventOrigin m_origin;
};

// Deletes every row of the session (both origins).
bool DeleteSessionEvents(CDataBaseConnection& database, std::u16string_view sessionId);
// Marks the session's CurrentStatus row as remote-controlled.
bool MarkRemoteControlled(CDataBaseConnection& database, std::u16string_view sessionId);

} // namespace tess
