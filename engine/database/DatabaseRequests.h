// The terminals' database requests: "08" (one statement on a connection of its own, the
// answer text in "09" pieces and "10") and the database sessions "11", "18" and "19" (any
// number of "13" statements and "20" commands over one pooled connection, which the session
// holds until "16" or its end; the pool rolls back what it left uncommitted).
//
// Database calls run on a worker thread while the session thread sends "96" at the session's
// negotiated pace (CSessionWait); a session that ends on engine stop or a lost link cancels the
// statement running on the server and leaves the worker to finish and give its connection back
// by itself.
#pragma once

#include "engine/session/RequestDispatch.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

// Statements the database session runs without asking for rows (INSERT, DELETE, UPDATE,
// CREATE, BEGIN, ALTER, DROP, MERGE at the very start, any case, blanks not skipped).
bool IsStatementWithoutRows(std::u16string_view statement);
// The same for "08": INSERT, DELETE and UPDATE only.
bool IsOnlineStatementWithoutRows(std::u16string_view statement);

// Connection parameters of a database session as a request payload carries them.
struct DatabaseSessionParameters
{
    int32_t Kind = 1; // 2 OLE DB; anything else is served as ODBC
    std::u16string DataSource, Database, User, Password;
    int32_t Mode = 0;
    std::u16string Server;
    int32_t Port = 0;
    std::u16string ConnectionString;
    bool TrimLeft = true;
    bool TrimRight = true;
    std::u16string FieldError; // a scrambled field that is none
};

// Unpacks "11"/"18" (`code`) or "19"; `scrambled`: the password of "11"/"18" is scrambled.
DatabaseSessionParameters ParseDatabaseSession(std::u16string_view code, std::u16string_view payload,
                                               bool scrambled, std::u16string_view requestKey);

HandlerExit ServeOnlineQuery(CSincroniza& session, SessionContext& context);
HandlerExit ServeDatabaseSession(CSincroniza& session, SessionContext& context);

} // namespace tess
