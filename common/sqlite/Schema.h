// Tables and indexes of the status database (TessalineStatus.sdf) and the log database
// (Log/LogDB.sdf). The operator's program reads both, so these texts are fixed.
#pragma once

namespace tess
{

inline constexpr const char16_t* CreateCurrentStatusTable =
    u"Create Table CurrentStatus(SessionID VARCHAR(200), Terminal INT, Product VARCHAR(200), "
    u"Description VARCHAR(2000), Status VARCHAR(2000), Progress VARCHAR(2000), Speed VARCHAR(2000), "
    u"File VARCHAR(2000), IsRemoteControl INT DEFAULT 0, PRIMARY KEY (SessionID))";

inline constexpr const char16_t* CreateConnectionsStatusTable =
    u"Create Table ConnectionsStatus(ConnectionID INT, ConnectionStatus INT, STATUS VARCHAR(2000), "
    u"ACTIVESESSIONS INT, PRIMARY KEY (ConnectionID))";

inline constexpr const char16_t* CreateRemoteControllerEventsTable =
    u"Create Table RemoteControllerEvents(SessionID VARCHAR(200), EventOrigin INT, EventSequence INT, "
    u"EventMessage INT, WParam INT, LParam INT, EventParam1 VARCHAR(2000), EventParam2 VARCHAR(2000), "
    u"EventParam3 VARCHAR(2000), PRIMARY KEY (SessionID, EventOrigin, EventSequence))";

inline constexpr const char16_t* CreateLogTable =
    u"Create Table Log(SessionID VARCHAR(200), Terminal INT, InternalID VARCHAR(200), Date VARCHAR(8), "
    u"Time VARCHAR(9), Description VARCHAR(60000), AdditionalErrorDescription VARCHAR(60000))";

inline constexpr const char16_t* CreateLogIndex1 = u"Create Index Log1 On Log(SessionID)";
inline constexpr const char16_t* CreateLogIndex2 = u"Create Index Log2 On Log(Date, Time)";

inline constexpr const char16_t* StatusDatabaseName = u"TessalineStatus.sdf";
inline constexpr const char16_t* LogDatabaseName = u"LogDB.sdf";

} // namespace tess
