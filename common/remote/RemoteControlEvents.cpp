#include "common/remote/RemoteControlEvents.h"

#include "common/TextHelpers.h"
#include "common/sqlite/DataBase.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tess
{

namespace
{

constexpr char16_t kInsert[] =
    u"Insert Into RemoteControllerEvents(SessionID, EventOrigin, EventSequence, EventMessage, WParam, LParam, "
    u"EventParam1, EventParam2, EventParam3) Values(?, ?, ?, ?, ?, ?, ?, ?, '')";
constexpr char16_t kQuery[] =
    u"Select EventSequence, EventMessage, WParam, LParam, EventParam1, EventParam2, EventParam3 From "
    u"RemoteControllerEvents Where SessionID=? And EventOrigin=? Order By EventSequence";
constexpr char16_t kDeleteOrigin[] = u"Delete From RemoteControllerEvents Where SessionID=? And EventOrigin=?";
constexpr char16_t kDeleteThrough[] =
    u"Delete From RemoteControllerEvents Where SessionID=? And EventOrigin=? And EventSequence<=?";
constexpr char16_t kDeleteSession[] = u"Delete From RemoteControllerEvents Where SessionID=?";
constexpr char16_t kPendingMaximum[] =
    u"Select Max(EventSequence) From RemoteControllerEvents Where SessionID=? And EventOrigin=?";
constexpr char16_t kMarkRemote[] = u"Update CurrentStatus Set IsRemoteControl=1 Where SessionID=?";

// Session ids come from the clock, so two engines on one machine (concurrent test programs,
// say) can make the same one, and the events live in one namespace for the whole machine.
// `TESS_EVENT_NAMESPACE` (letters and digits, up to 16) keeps such runs apart; the engine and the
// operator's program it starts, or that starts it, inherit it and meet.
std::string EventNamespace()
{
    const char* value = std::getenv("TESS_EVENT_NAMESPACE");
    std::string out;
    for (const char* c = value; c != nullptr && *c != 0 && out.size() < 16; ++c)
        if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9'))
            out += *c;
    return out.empty() ? out : out + "_";
}

std::string EventName(std::string_view kind, std::u16string_view sessionId)
{
    return "/" + std::string(kRemoteEventPrefix) + EventNamespace() + std::string(kind) + "_" + ToUtf8(sessionId);
}

} // namespace

bool IsEngineSessionId(std::u16string_view sessionId)
{
    if (sessionId.empty() || sessionId.size() > 64)
        return false;
    for (const char16_t c : sessionId)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

std::string RemoteServerEventName(std::u16string_view sessionId) { return EventName("Server", sessionId); }
std::string RemoteClientEventName(std::u16string_view sessionId) { return EventName("Client", sessionId); }

std::u16string RemoteScreenFilePath(std::u16string_view remoteControlTemp, std::u16string_view sessionId)
{
    return std::u16string(remoteControlTemp) + u"/" + std::u16string(sessionId) + u".jpg";
}

std::u16string RemoteTakenScreenFilePath(std::u16string_view remoteControlTemp, std::u16string_view sessionId)
{
    return std::u16string(remoteControlTemp) + u"/_" + std::u16string(sessionId) + u".jpg";
}

int32_t EventTickCount()
{
    // Milliseconds of CLOCK_MONOTONIC (since boot), the same count in every process.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms)));
}

CControllerEventWriter::CControllerEventWriter(CDataBaseConnection& database, std::u16string sessionId,
                                               EventOrigin origin)
    : m_database(database), m_sessionId(std::move(sessionId)), m_origin(origin)
{
}

bool CControllerEventWriter::PendingMaximum(int32_t& maximum)
{
    CDataBaseRecordset rs(m_database);
    if (!rs.Execute(kPendingMaximum, {SqlValue(m_sessionId), SqlValue(int64_t{static_cast<int32_t>(m_origin)})},
                    true) ||
        !rs.MoveNext())
        return false;
    const std::u16string value = rs.GetFieldValue(0);
    if (value.empty())
        return false;
    maximum = StringToInt(value);
    return true;
}

int32_t CControllerEventWriter::NextSequence()
{
    const int32_t tick = EventTickCount();
    if (!m_hasLast) {
        int32_t pending = 0;
        if (PendingMaximum(pending) && pending >= tick && pending != INT32_MAX) {
            m_hasLast = true;
            m_last = pending + 1;
            return m_last;
        }
    }
    if (!m_hasLast || (tick > m_last && m_last != INT32_MAX)) {
        m_hasLast = true;
        m_last = tick;
    } else if (m_last != INT32_MAX) {
        ++m_last;
    }
    return m_last;
}

bool CControllerEventWriter::Write(int32_t message, int32_t wParam, int32_t lParam, std::u16string_view param1,
                                   std::u16string_view param2)
{
    std::lock_guard guard(m_lock);
    const int32_t sequence = NextSequence();
    const std::vector<SqlValue> values{SqlValue(m_sessionId),         SqlValue(int64_t{static_cast<int32_t>(m_origin)}),
                                       SqlValue(int64_t{sequence}),   SqlValue(int64_t{message}),
                                       SqlValue(int64_t{wParam}),     SqlValue(int64_t{lParam}),
                                       SqlValue(std::u16string(param1)), SqlValue(std::u16string(param2))};
    // A busy database (the other side writing in a burst) gets two more tries before the
    // event is given up.
    for (int attempt = 0; attempt < 3; ++attempt) {
        CDataBaseRecordset rs(m_database);
        if (rs.Execute(kInsert, values, true))
            return true;
        if (rs.GetLastResultCode() != 5 /* SQLITE_BUSY */ && rs.GetLastResultCode() != 6 /* SQLITE_LOCKED */)
            return false;
    }
    return false;
}

CControllerEventReader::CControllerEventReader(CDataBaseConnection& database, std::u16string sessionId,
                                               EventOrigin origin)
    : m_database(database), m_sessionId(std::move(sessionId)), m_origin(origin)
{
}

bool CControllerEventReader::DiscardStale()
{
    CDataBaseRecordset rs(m_database);
    return rs.Execute(kDeleteOrigin, {SqlValue(m_sessionId), SqlValue(int64_t{static_cast<int32_t>(m_origin)})},
                      true);
}

bool CControllerEventReader::Read(std::vector<ControllerEvent>& events)
{
    events.clear();
    CDataBaseRecordset rs(m_database);
    const std::vector<SqlValue> values{SqlValue(m_sessionId), SqlValue(int64_t{static_cast<int32_t>(m_origin)})};
    if (!rs.Execute(kQuery, values, true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!rs.Execute(kQuery, values, true))
            return false;
    }
    while (rs.MoveNext()) {
        ControllerEvent e;
        e.Sequence = StringToInt(rs.GetFieldValue(0));
        e.Message = StringToInt(rs.GetFieldValue(1));
        e.WParam = StringToInt(rs.GetFieldValue(2));
        e.LParam = StringToInt(rs.GetFieldValue(3));
        e.Param1 = rs.GetFieldValue(4);
        e.Param2 = rs.GetFieldValue(5);
        e.Param3 = rs.GetFieldValue(6);
        events.push_back(std::move(e));
    }
    return true;
}

bool CControllerEventReader::DeleteThrough(int32_t sequence)
{
    CDataBaseRecordset rs(m_database);
    return rs.Execute(kDeleteThrough,
                      {SqlValue(m_sessionId), SqlValue(int64_t{static_cast<int32_t>(m_origin)}),
                       SqlValue(int64_t{sequence})},
                      true);
}

bool DeleteSessionEvents(CDataBaseConnection& database, std::u16string_view sessionId)
{
    CDataBaseRecordset rs(database);
    return rs.Execute(kDeleteSession, {SqlValue(std::u16string(sessionId))}, true);
}

bool MarkRemoteControlled(CDataBaseConnection& database, std::u16string_view sessionId)
{
    CDataBaseRecordset rs(database);
    return rs.Execute(kMarkRemote, {SqlValue(std::u16string(sessionId))}, true);
}

} // namespace tess
