#include "engine/database/DatabaseRequests.h"

#include "common/CommandLine.h"
#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "engine/database/ODBCInterface.h"
#include "engine/database/ODBCManager.h"
#include "engine/database/OLEDBInterface.h"
#include "engine/database/ResultMemory.h"
#include "engine/host/DadosCarregados.h"
#include "engine/link/SessionWait.h"
#include "engine/services/RunApplication.h"
#include "engine/session/ProgramRequests.h"
#include "engine/session/RequestDispatch.h"
#include "engine/session/RequestLimits.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tess
{

namespace
{

constexpr char16_t kDenied[] = u"Permission denied by Tessaline security policy!";
constexpr char16_t kDeniedEnd[] = u" permission denied by Tessaline security policy!";
constexpr int32_t kPermissionOdbc = 2;
constexpr int32_t kPermissionOledb = 3;
constexpr size_t kPieceLength = 1000;

bool StartsWithWord(std::u16string_view text, std::u16string_view word)
{
    const std::u16string head = ToUpper(text.substr(0, word.size()));
    return head == word;
}

int64_t Milliseconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

std::u16string Number(int64_t value)
{
    return FromUtf8(std::to_string(value));
}

bool TerminalLeft(const ILink* link)
{
    return link != nullptr && TerminalLeft(*link);
}

struct BesideState
{
    std::mutex Lock;
    std::condition_variable Finished;
    bool Done = false;
    bool Abandoned = false;
    std::function<void()> Abandon;
    std::exception_ptr Failure; // what `work` threw, for the session thread
};

// Runs `work` on a worker thread while this thread sends "96" at the session's pace. `work`
// and `abandon` may only touch what they own: when the session ends first (engine stop, lost
// link) `cancel` runs here to cut the work short (a statement on the server among it), and the
// worker finishes alone and runs `abandon` after `work`.
SessionWaitEnd RunBeside(CSincroniza& session, int utf8, std::function<void()> work,
                         std::function<void()> abandon = {}, const std::function<void()>& cancel = {})
{
    auto state = std::make_shared<BesideState>();
    state->Abandon = std::move(abandon);
    std::thread worker(
        [state, work = std::move(work), counted = std::make_unique<DriverWork>()]() mutable
        {
            {
                // Let go of all it holds (the pool among it) before it stops being counted.
                const std::shared_ptr<BesideState> own = std::move(state);
                const std::function<void()> task = std::move(work);
                // A failed allocation in the work is its request's failure: the session thread
                // answers it (RequestDispatch), and the engine serves on.
                try
                {
                    task();
                }
                catch (...)
                {
                    own->Failure = std::current_exception();
                }
                std::function<void()> after;
                {
                    std::lock_guard guard(own->Lock);
                    own->Done = true;
                    if (own->Abandoned)
                        after = std::move(own->Abandon);
                }
                own->Finished.notify_all();
                if (after)
                    after();
            }
            counted.reset();
        });
    const CSessionWait waits(session.Session());
    // A terminal that has gone is seen at once, not at its next keep-alive that cannot be sent:
    // its request would keep its place in the pool's queue and may take a place and a link.
    const ILink* link = session.Session().Link;
    bool gone = false;
    SessionWaitEnd end = waits.Until(
        [&](CSessionWait::Ms slice)
        {
            std::unique_lock lock(state->Lock);
            if (state->Finished.wait_for(lock, slice, [&] { return state->Done; }))
                return true;
            gone = TerminalLeft(link);
            return gone;
        },
        [&] { return session.SendCode(KeepAliveCode, u"", utf8); });
    if (end == SessionWaitEnd::Done && gone)
        end = SessionWaitEnd::LinkLost;
    if (end == SessionWaitEnd::Done)
    {
        worker.join();
        if (state->Failure)
            std::rethrow_exception(state->Failure);
        return end;
    }
    if (cancel)
        cancel();
    {
        std::lock_guard guard(state->Lock);
        if (!state->Done)
        {
            state->Abandoned = true;
            worker.detach();
            return end;
        }
    }
    worker.join();
    if (state->Abandon)
        state->Abandon();
    return end;
}

// The statement a worker runs, cancelled from the session thread when the session ends under
// it. `Connection` is a CODBC_Interface or a CDB_Interface: anything with Cancel/ClearCancel.
template <typename Connection> class CCancelPoint
{
  public:
    // The worker: from here to Leave, Cancel reaches `connection`. False: cancelled already.
    bool Enter(Connection& connection)
    {
        std::lock_guard guard(m_lock);
        if (m_cancelled)
            return false;
        m_running = &connection;
        return true;
    }
    void Leave()
    {
        std::lock_guard guard(m_lock);
        if (m_running)
            m_running->ClearCancel();
        m_running = nullptr;
    }
    bool Cancelled() const { return m_cancelled.load(); }

    // The session thread. SQLCancel reaches only a statement the driver already executes; one
    // that is just going in is reached by a repeat, a few times over a quarter of a second.
    void Cancel()
    {
        for (int i = 0; i < 10; ++i)
        {
            {
                std::lock_guard guard(m_lock);
                m_cancelled = true;
                if (m_running == nullptr)
                    return;
                m_running->Cancel();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

  private:
    std::mutex m_lock;
    std::atomic<bool> m_cancelled{false};
    Connection* m_running = nullptr;
};

// ---- "08" ----

struct OnlineJob
{
    std::u16string DataSource, User, Password, Statement;
    char Separator = '|';
    int64_t Limit = 0;
    // The answer: the rows read (titles first, each ended by CR), then Text (a failure's).
    std::deque<std::u16string> Rows;
    std::u16string Text;
    bool Ok = false;
    CCancelPoint<CODBC_Interface> Cancel;
    std::optional<CResultHold> Hold; // what Rows hold, and the values being read
};

// The failure answer of a result the engine would not hold, in the form of "08"'s others.
std::u16string RefusedResultText(const CResultHold& hold)
{
    return u"-105:-18 - " + hold.WhyText();
}

void RunOnlineStatement(OnlineJob& job)
{
    CODBC_Interface odbc(false);
    CResultHold& hold = *job.Hold;
    // A driver call that failed because the driver's memory for the result was refused is
    // answered as a result beyond its bound, never with the driver's "out of memory".
    auto failed = [&](int32_t r)
    {
        job.Text =
            hold.DriverRefused() ? RefusedResultText(hold) : IntToString(r) + u":" + odbc.GetLastErrorText();
        job.Ok = false;
    };
    odbc.SetSqliteCharge(hold.SqliteCharge());
    int32_t r = odbc.Connect(job.DataSource, u"", job.User, job.Password);
    if (r != 0)
        return failed(r);
    odbc.SetReadMeter(hold.Meter());
    if (!job.Cancel.Enter(odbc))
        return;
    struct Leave
    {
        CCancelPoint<CODBC_Interface>& point;
        ~Leave() { point.Leave(); }
    } leave{job.Cancel};
    if (IsOnlineStatementWithoutRows(job.Statement))
    {
        r = odbc.ExecuteSQL(job.Statement, false);
        if (r != 0)
            return failed(r);
        job.Ok = true;
        return;
    }
    // A statement without a result set is refused before it runs: the terminal that reads
    // NOTOK may send it again.
    r = odbc.PreparedColumnCount(job.Statement);
    if (r < 0)
        return failed(r);
    if (r == 0)
    {
        // What opening a result on it answers; the statement has not run.
        odbc.SetLastError(-6, u"Error executing SQL query!\r\n" + std::u16string(CMyRecordset::kEmptyColumnListText));
        return failed(-11);
    }
    r = odbc.ExecuteSQL(job.Statement, true);
    if (r != 0)
        return failed(r);
    std::u16string titles;
    if (odbc.GetColumnTitles(job.Separator, titles) < 0)
    {
        if (hold.DriverRefused())
            failed(r);
        odbc.CloseRecordset();
        return;
    }
    // Counted as the rows arrive: the result stops at the bound, never read whole first.
    auto keep = [&](std::u16string row)
    {
        if (!hold.AddRow(row.size() + 1))
            return false;
        row += u'\r';
        job.Rows.push_back(std::move(row));
        return true;
    };
    auto refused = [&]
    {
        job.Rows.clear();
        hold.Release();
        job.Text = RefusedResultText(hold);
        job.Ok = false;
    };
    if (!keep(std::move(titles)))
    {
        refused();
        odbc.CloseRecordset();
        return;
    }
    odbc.IsRecordsetEmpty();
    job.Ok = true;
    std::u16string values;
    while (odbc.IsEOF() == 0 && !job.Cancel.Cancelled())
    {
        if (odbc.GetRecordValues(job.Separator, true, true, values) < 0)
        {
            if (hold.Why() != CResultHold::Refusal::None || hold.DriverRefused())
                refused();
            job.Ok = false;
            break;
        }
        if (!keep(std::move(values)))
        {
            refused();
            break;
        }
        // A result cut short is never reported as complete.
        if (odbc.MoveNext() < 0)
        {
            if (hold.DriverRefused())
                refused();
            job.Ok = false;
            break;
        }
    }
    odbc.CloseRecordset();
    odbc.Close();
}

// ---- "11", "18", "19" ----

struct SessionJob
{
    std::shared_ptr<CODBC_Manager> Pool;
    PoolOwner Owner = 0;
    DatabaseSessionParameters Parameters;
    bool Pooled = false;
    CDB_Interface* Connection = nullptr;
    std::atomic<bool> Taken{false}; // the pool was asked and the use not ended yet
    std::atomic<bool> Ended{false}; // the session ended under the worker: take no place
    int64_t Limit = 0;
    CCancelPoint<CDB_Interface> Cancelling;

    // One acquisition (and connect when needed).
    int32_t ConnectResult = 0;
    std::u16string Error;

    // One statement.
    std::u16string Statement;
    bool Rows = false;
    int32_t ExecuteResult = 0;
    std::u16string Titles;
    std::deque<std::u16string> Records;
    const char16_t* ReadFailureNumber = nullptr;
    std::u16string ReadFailure;
    std::u16string ReadError; // the back end's text of the failed read
    bool TooLarge = false;    // the result was not held: Refusal says why
    std::u16string Refusal;
    // What the statement's rows hold, and their values being read.
    CResultMemory* Memory = nullptr;
    int Terminal = 0;
    std::chrono::seconds Timeout{30};
    std::optional<CResultHold> Hold;
    // What the SQLite driver keeps for the session between its statements (temporary views and
    // triggers live in the connection's memory) stays in the terminal's share until the session
    // gives its connection back.
    std::vector<odbc::SqliteChargeRef> KeptCharges;
    size_t KeptAtSweep = 0;
    int64_t ExecuteMs = 0;  // the statement's run
    int64_t RetrieveMs = 0; // reading its rows

    void Acquire(bool again)
    {
        const DatabaseSessionParameters& p = Parameters;
        Taken = true;
        ConnectResult = 0;
        Error.clear();
        // What the SQLite driver allocates to connect counts as the terminal's until the step
        // is over here.
        CResultHold connecting(*Memory, Terminal, Limit, Timeout, {});
        // The pool connects (bounded with the rest of the request); the step keeps its own copy
        // of the parameters, as it may outlive this session.
        auto connect =
            [p, bound = Pool->CheckBoundSeconds(), charge = connecting.SqliteCharge()](CDB_Interface& c)
        {
            c.m_LoginBound = bound;
            c.SetSqliteCharge(charge);
            const bool connected =
                (p.Kind == 2 ? c.ConnectOLEDB(p.Mode, p.Server, p.Port, p.Database, p.User, p.Password,
                                              p.ConnectionString)
                             : c.ConnectODBC(p.DataSource, p.Database, p.User, p.Password)) == 0;
            c.SetSqliteCharge({});
            return connected;
        };
        // Every kind that is not OLE DB is an ODBC connection for the pool as well.
        std::u16string refusal;
        if (p.Kind == 2)
            Connection = Pool->AcquireConnection(2, u"", p.Database, p.User, p.Password, p.Mode, p.Server,
                                                 p.Port, p.ConnectionString, again, Owner, connect, refusal, &Ended);
        else
            Connection = Pool->AcquireConnection(1, p.DataSource, p.Database, p.User, p.Password, 0, u"", 0,
                                                 u"", again, Owner, connect, refusal, &Ended);
        if (!Connection && !refusal.empty())
        {
            ConnectResult = -1;
            Error = refusal;
        }
        else if (Connection && !Connection->IsConnected())
        {
            ConnectResult = -1;
            Error = connecting.DriverRefused() ? connecting.WhyText() : Connection->GetLastErrorText();
        }
    }

    // A session that ended on a failure no step of it answered still gives its place back.
    ~SessionJob() { EndUse(); }

    // Ends the session's use of its connection: the pool rolls back whatever the session left
    // uncommitted and hands the connection on (or closes it when the rollback fails). Once.
    void EndUse()
    {
        if (!Taken.exchange(false))
            return;
        Pool->EndConnectionUse(Connection, Owner);
        Connection = nullptr;
        for (const odbc::SqliteChargeRef& charge : KeptCharges)
            DetachSqliteCharge(charge);
        KeptCharges.clear();
        KeptAtSweep = 0;
    }

    void KeepDriverMemory()
    {
        if (Hold)
            if (odbc::SqliteChargeRef charge = Hold->KeepSqliteCharge())
                KeptCharges.push_back(std::move(charge));
        // Those that hold nothing more go, looked at as the list doubles: a long session costs no
        // more per statement.
        if (KeptCharges.size() < 2 * KeptAtSweep + 8)
            return;
        std::erase_if(KeptCharges,
                      [](const odbc::SqliteChargeRef& charge)
                      {
                          if (SqliteChargeHeld(charge) > 0)
                              return false;
                          DetachSqliteCharge(charge);
                          return true;
                      });
        KeptAtSweep = KeptCharges.size();
    }

    // The session ended under the worker: its statement stops on the server, and a wait for a
    // pool slot ends, or never begins when the worker has not reached the queue yet.
    void Cancel()
    {
        Ended = true;
        Cancelling.Cancel();
        if (Pool)
            Pool->CancelWait(Owner);
    }

    void Execute()
    {
        Titles.clear();
        Records.clear();
        ReadFailureNumber = nullptr;
        ReadFailure.clear();
        ReadError.clear();
        TooLarge = false;
        Refusal.clear();
        ExecuteMs = RetrieveMs = 0;
        if (!Cancelling.Enter(*Connection))
        {
            ExecuteResult = -1;
            return;
        }
        KeepDriverMemory();
        Hold.reset();
        Hold.emplace(*Memory, Terminal, Limit, Timeout, [this] { return Cancelling.Cancelled(); });
        Connection->SetReadMeter(Hold->Meter());
        Connection->SetSqliteCharge(Hold->SqliteCharge());
        // The connection goes back to the pool with no meter of this statement's, and out of
        // the cancel point however the statement ends.
        struct Unmeter
        {
            CDB_Interface* connection;
            CCancelPoint<CDB_Interface>& point;
            ~Unmeter()
            {
                connection->SetReadMeter({});
                connection->SetSqliteCharge({});
                point.Leave();
            }
        } unmeter{Connection, Cancelling};
        const auto started = std::chrono::steady_clock::now();
        ExecuteResult = Connection->ExecuteSQL(Statement, Rows);
        if (ExecuteResult == -11 && Rows)
        {
            // Nothing ran: the text was taken for a table name.
            Rows = false;
            ExecuteResult = Connection->ExecuteSQL(Statement, false);
        }
        ExecuteMs = Milliseconds(started);
        if (ExecuteResult != 0)
        {
            Error = Connection->GetLastErrorText();
            // Answered as a result beyond its bound, not with the driver's "out of memory".
            if (Hold->DriverRefused())
                Refuse();
            Connection->CloseRecordset();
            Cancelling.Leave();
            return;
        }
        if (Rows)
        {
            // A statement that ran without a result set is answered as one without rows; it is
            // never run a second time.
            if (Connection->GetColumnTitles('\x05', Titles) < 0 || Titles.empty())
                Rows = false;
            // Never "OK0" for a result whose description the driver had no memory for.
            if (!Rows && Hold->DriverRefused())
                Refuse();
        }
        const auto reading = std::chrono::steady_clock::now();
        if (Rows && !ReadRecords())
            ReadError = Connection->GetLastErrorText();
        RetrieveMs = Milliseconds(reading);
        Connection->CloseRecordset();
        Cancelling.Leave();
    }

    bool ReadRecords()
    {
        if (Connection->IsRecordsetEmpty() < 0)
        {
            if (Hold->DriverRefused())
                return Refuse();
            ReadFailureNumber = u"1.113";
            ReadFailure = u"Error retrieving data!";
            return false;
        }
        std::u16string values;
        while (Connection->IsEOF() == 0)
        {
            if (Cancelling.Cancelled())
            {
                ReadFailureNumber = u"1.117";
                ReadFailure = u"Unable to retrieve next record!";
                return false;
            }
            if (Connection->GetRecordValues('\x05', Parameters.TrimLeft, Parameters.TrimRight, values) < 0)
            {
                if (Hold->Why() != CResultHold::Refusal::None || Hold->DriverRefused())
                    return Refuse();
                ReadFailureNumber = u"1.115";
                ReadFailure =
                    u"Unable to retrieve column values from record " + Number(Records.size() + 1) + u"!";
                return false;
            }
            // Counted as the rows arrive: the result stops at the bound, never read whole first.
            if (!Hold->AddRow(values.size()))
                return Refuse();
            Records.push_back(std::move(values));
            if (Connection->MoveNext() < 0)
            {
                if (Hold->DriverRefused())
                    return Refuse();
                ReadFailureNumber = u"1.117";
                ReadFailure = u"Unable to retrieve next record!";
                return false;
            }
        }
        return true;
    }

    bool Refuse()
    {
        TooLarge = true;
        Refusal = Hold->WhyText();
        Records.clear();
        Records.shrink_to_fit();
        Hold->Release();
        return true;
    }
};

bool TrimFlag(std::u16string_view field)
{
    const std::u16string text = Trim(field);
    return text.empty() || StringToInt(text) != 0;
}

} // namespace

bool IsStatementWithoutRows(std::u16string_view statement)
{
    for (std::u16string_view word :
         {u"INSERT", u"DELETE", u"UPDATE", u"CREATE", u"BEGIN", u"ALTER", u"DROP", u"MERGE"})
        if (StartsWithWord(statement, word))
            return true;
    return false;
}

bool IsOnlineStatementWithoutRows(std::u16string_view statement)
{
    for (std::u16string_view word : {u"INSERT", u"DELETE", u"UPDATE"})
        if (StartsWithWord(statement, word))
            return true;
    return false;
}

DatabaseSessionParameters ParseDatabaseSession(std::u16string_view code, std::u16string_view payload,
                                               bool scrambled, std::u16string_view requestKey)
{
    DatabaseSessionParameters p;
    auto field = [&](int32_t index, char16_t separator) { return Trim(GetField(payload, index, separator)); };
    auto descramble = [&](std::u16string& text, std::u16string_view name)
    {
        if (text.empty())
            return;
        DescrambleResult plain = Descramble(text, std::u16string(requestKey));
        if (plain.Ok)
            text = std::move(plain.Text);
        else if (p.FieldError.empty())
            p.FieldError = u"The " + std::u16string(name) + u" field is not a scrambled text.";
    };
    if (code != u"19")
    {
        p.Kind = 1;
        p.DataSource = field(0, u'|');
        p.User = field(1, u'|');
        p.Password = field(2, u'|');
        if (scrambled)
            descramble(p.Password, u"password");
        p.TrimLeft = TrimFlag(GetField(payload, 3, u'|'));
        p.TrimRight = TrimFlag(GetField(payload, 4, u'|'));
        return p;
    }
    constexpr char16_t s = u'\x08';
    p.Kind = StringToInt(field(0, s));
    if (p.Kind == 2)
    {
        p.Mode = StringToInt(field(1, s));
        p.Server = field(2, s);
        p.Port = StringToInt(field(3, s));
        p.Database = field(4, s);
        p.User = field(5, s);
        p.Password = field(6, s);
        p.ConnectionString = field(7, s);
        descramble(p.Password, u"password");
        descramble(p.ConnectionString, u"connection string");
        p.TrimLeft = TrimFlag(GetField(payload, 8, s));
        p.TrimRight = TrimFlag(GetField(payload, 9, s));
        return p;
    }
    p.DataSource = field(1, s);
    p.Database = field(2, s);
    p.User = field(3, s);
    p.Password = field(4, s);
    descramble(p.Password, u"password");
    p.TrimLeft = TrimFlag(GetField(payload, 5, s));
    p.TrimRight = TrimFlag(GetField(payload, 6, s));
    return p;
}

HandlerExit ServeOnlineQuery(CSincroniza& session, SessionContext& context)
{
    session.SetRequestStatus(u"Processing online request...");
    const CFrameLayer& frames = session.Frames();
    const int32_t length = frames.PayloadLength();
    const bool backspace =
        length > 0 && std::memchr(frames.Payload(), 0x08, static_cast<size_t>(length)) != nullptr;
    const char16_t separator = backspace ? u'\x08' : u'|';
    const int utf8 = context.Utf8;
    const std::u16string payload = PayloadText(frames, utf8);

    auto job = std::make_shared<OnlineJob>();
    job->DataSource = GetField(payload, 0, separator);
    job->User = GetField(payload, 1, separator);
    job->Password = GetField(payload, 2, separator);
    job->Statement = GetField(payload, 3, separator);
    job->Separator = static_cast<char>(separator);
    job->Limit = session.Configuration().DatabaseResultLimitBytes;
    job->Hold.emplace(session.Configuration().DatabaseResultMemory, session.Session().TerminalNumber,
                      job->Limit, std::chrono::seconds(CSessionWait(session.Session()).TimeoutSeconds()),
                      [cancel = &job->Cancel] { return cancel->Cancelled(); });
    std::u16string fieldError;
    if (StringToInt(context.ProtocolVersion) > 1 && !job->Password.empty())
    {
        DescrambleResult plain = Descramble(job->Password, session.Security().RequestKey);
        if (plain.Ok)
            job->Password = std::move(plain.Text);
        else
            fieldError = u"The password field is not a scrambled text.";
    }

    session.Log(u"1.7", u"On-line request received.");
    session.Log(u"1.8", u"ODBC : " + LogExcerpt(job->DataSource));
    session.Log(u"1.9", u"SQL : " + LogExcerpt(job->Statement));
    if (!session.CheckPermission(kPermissionOdbc, job->DataSource, u"", u"", u"", u""))
    {
        session.Log(u"1.248", u"ODBC \"" + LogExcerpt(job->DataSource) + u"\"" + kDeniedEnd);
        session.SendCode(u"10", u"NOTOK" + std::u16string(kDenied), utf8);
        return HandlerExit::EndFailed;
    }

    if (fieldError.empty())
    {
        if (RunBeside(
                session, utf8, [job] { RunOnlineStatement(*job); }, {}, [job] { job->Cancel.Cancel(); }) !=
            SessionWaitEnd::Done)
            return HandlerExit::EndFailed;
    }
    else
    {
        job->Text = fieldError;
    }
    const std::u16string word = job->Ok ? u"OK" : u"NOTOK";
    if (job->Ok)
        session.Log(u"1.10", u"On-line request processed (OK)");
    else
        session.Log(u"1.11", u"On-line request processed (NOTOK)", job->Text);
    session.SetRequestStatus(u"Online request processed");

    // Pieces of kPieceLength units across the rows, the last one shorter (empty when the text
    // fills its pieces); each row's memory goes back once it is out.
    job->Rows.push_back(std::move(job->Text));
    std::u16string piece;
    piece.reserve(kPieceLength);
    while (!job->Rows.empty())
    {
        std::u16string_view rest = job->Rows.front();
        while (!rest.empty())
        {
            const size_t n = std::min(kPieceLength - piece.size(), rest.size());
            piece.append(rest.substr(0, n));
            rest.remove_prefix(n);
            if (piece.size() == kPieceLength)
            {
                if (!session.SendCode(u"09", piece, utf8))
                    return HandlerExit::EndFailed;
                piece.clear();
            }
        }
        job->Rows.pop_front();
    }
    if (!session.SendCode(u"09", piece, utf8))
        return HandlerExit::EndFailed;
    job->Hold->Release();
    session.Log(u"1.13", u"On-line request answered.");
    if (!session.SendCode(u"10", word, utf8))
        return HandlerExit::EndFailed;
    return HandlerExit::ReadEndFrame;
}

namespace
{

class DatabaseSession
{
  public:
    DatabaseSession(CSincroniza& session, int utf8, std::shared_ptr<SessionJob> job)
        : m_session(session), m_utf8(utf8), m_job(std::move(job))
    {
        const DatabaseSessionParameters& p = m_job->Parameters;
        m_name = p.Kind == 2 ? p.Server : p.DataSource;
    }

    HandlerExit Run();

  private:
    bool Send(std::u16string_view code, std::u16string_view payload)
    {
        return m_session.SendCode(code, payload, m_utf8);
    }
    void Log(std::u16string_view number, std::u16string_view text, std::u16string_view more = {})
    {
        m_session.Log(number, text, more);
    }
    // Ends the connection use beside keep-alives: the rollback is a round trip to the server.
    void EndUse()
    {
        auto job = m_job;
        if (job->Taken)
            RunBeside(m_session, m_utf8, [job] { job->EndUse(); });
    }
    HandlerExit Fail()
    {
        EndUse();
        return HandlerExit::EndFailed;
    }
    // Takes a connection through the pool beside keep-alives. False: the session ends.
    bool Acquire(bool again, const char16_t* errorNumber);
    // False: the session ends.
    bool Statement();
    bool Command();

    CSincroniza& m_session;
    int m_utf8;
    std::shared_ptr<SessionJob> m_job;
    std::u16string m_name;
};

bool DatabaseSession::Acquire(bool again, const char16_t* errorNumber)
{
    auto job = m_job;
    const SessionWaitEnd end = RunBeside(
        m_session, m_utf8, [job, again] { job->Acquire(again); }, [job] { job->EndUse(); },
        [job] { job->Cancel(); });
    if (end != SessionWaitEnd::Done)
        return false;
    if (!job->Connection && job->ConnectResult == 0)
    {
        EndUse();
        return false;
    }
    if (job->ConnectResult != 0)
    {
        Log(errorNumber, u"Error connecting to " + LogExcerpt(m_name), job->Error);
        Send(u"12", u"NOTOK" + job->Error);
        EndUse();
        return false;
    }
    return true;
}

HandlerExit DatabaseSession::Run()
{
    if (!Send(KeepAliveCode, u""))
        return HandlerExit::EndFailed;
    const DatabaseSessionParameters& p = m_job->Parameters;
    Log(u"1.102", u"Connecting to " + LogExcerpt(m_name));
    if (!p.FieldError.empty())
    {
        Send(u"12", u"NOTOK" + p.FieldError);
        return HandlerExit::EndFailed;
    }
    if (p.Kind == 2)
    {
        // The connection string the provider gets is what the policy checks, as a prefix.
        const std::u16string text = COLEDB_Interface::BuildConnectionString(
            p.Mode, p.Server, p.Port, p.Database, p.User, p.Password, p.ConnectionString, false);
        if (!m_session.CheckPermission(kPermissionOledb, u"", text, u"", u"", u""))
        {
            Log(u"1.249",
                u"OLEDB \"" +
                    COLEDB_Interface::BuildConnectionString(p.Mode, p.Server, p.Port, p.Database, p.User,
                                                            p.Password, p.ConnectionString, true) +
                    u"\"" + kDeniedEnd);
            Send(u"12", u"NOTOK" + std::u16string(kDenied));
            return HandlerExit::EndFailed;
        }
    }
    else if (!m_session.CheckPermission(kPermissionOdbc, p.DataSource, u"", u"", u"", u""))
    {
        Log(u"1.250", u"ODBC \"" + LogExcerpt(p.DataSource) + u"\"" + kDeniedEnd);
        Send(u"12", u"NOTOK" + std::u16string(kDenied));
        return HandlerExit::EndFailed;
    }
    if (!m_job->Pool)
    {
        Send(u"12", u"NOTOKThe connection pool is not running!");
        return HandlerExit::EndFailed;
    }
    m_job->Pooled = m_job->Pool->SlotCount() > 0;
    if (!Acquire(false, u"1.103"))
        return HandlerExit::EndFailed;
    Log(u"1.105", u"Connected to " + LogExcerpt(m_name));
    if (!Send(u"12", u"OK"))
    {
        Log(u"1.106", u"Error sending answer. Connection lost!");
        return Fail();
    }
    // The connection stays with this session until "16" or its end, between statements and
    // while a command runs: whatever it leaves uncommitted must never reach another session.

    bool first = true;
    for (;;)
    {
        if (!m_session.ReceiveFrame())
        {
            Log(first ? u"1.107" : u"1.140", u"Connection lost!");
            return Fail();
        }
        first = false;
        const std::u16string code = m_session.Frames().RequestCode();
        if (code == u"16")
        {
            Log(u"1.108", u"End of ODBC/OLEDB connection requested.");
            EndUse();
            return HandlerExit::ReadEndFrame;
        }
        if (code == u"13")
        {
            if (!Statement())
                return HandlerExit::EndFailed;
        }
        else if (code == u"20")
        {
            if (!Command())
                return HandlerExit::EndFailed;
        }
        else
        {
            Log(u"1.141", u"Invalid request received! Connection terminated.");
            return Fail();
        }
    }
}

bool DatabaseSession::Statement()
{
    auto job = m_job;
    if (const int32_t length = m_session.Frames().PayloadLength(); length > 0 && static_cast<size_t>(length) > FieldBytes::Statement)
    {
        // Answered like a statement that failed: the session goes on.
        LogOversizedField(m_session, u"statement", length);
        if (!Send(u"15", u"NOTOK" + OversizedFieldText(u"statement")))
        {
            Log(u"1.134", u"Connection lost!");
            EndUse();
            return false;
        }
        return true;
    }
    if (!job->Connection && !Acquire(true, u"1.203"))
        return false;
    job->Statement = PayloadText(m_session.Frames(), m_utf8);
    job->Rows = !IsStatementWithoutRows(job->Statement);
    Log(u"1.110", u"Executing SQL", LogExcerpt(job->Statement));
    if (RunBeside(
            m_session, m_utf8, [job] { job->Execute(); }, [job] { job->EndUse(); }, [job] { job->Cancel(); }) !=
        SessionWaitEnd::Done)
        return false;

    if (job->ExecuteResult != 0 || job->TooLarge)
    {
        std::u16string reply;
        if (job->TooLarge)
        {
            reply = job->Refusal;
            Log(u"1.133", u"Error executing SQL!", reply);
        }
        else if (!job->Error.empty())
        {
            reply = job->Error;
            Log(u"1.133", u"Error executing SQL!", reply);
        }
        else
        {
            reply = IntToString(job->ExecuteResult) + u": No error information available!";
            Log(u"1.132", u"Error executing SQL!", u": No error information available!");
        }
        if (!Send(u"15", u"NOTOK" + reply))
        {
            Log(u"1.134", u"Connection lost!");
            EndUse();
            return false;
        }
        return true;
    }
    Log(u"1.112", u"Executed SQL (" + Number(job->ExecuteMs) + u" ms)");
    if (job->Rows && job->ReadFailureNumber != nullptr)
    {
        if (std::u16string_view(job->ReadFailureNumber) != u"1.113")
            Log(u"1.114", u"Retrieving Recordset");
        Log(job->ReadFailureNumber, job->ReadFailure, job->ReadError);
        // A statement whose rows could not be read is answered like one that failed: the
        // terminal learns why, and the session goes on.
        if (!Send(u"15", u"NOTOK" + job->ReadFailure + u"\r\n" + job->ReadError))
        {
            Log(u"1.134", u"Connection lost!");
            EndUse();
            return false;
        }
        return true;
    }
    if (job->Rows)
    {
        Log(u"1.114", u"Retrieving Recordset");
        Log(u"1.118", u"Recordset retrieved (" + Number(job->RetrieveMs) + u" ms)");
    }

    if (job->Rows)
    {
        const size_t n = job->Records.size();
        if (!Send(u"15", u"OK" + Number(static_cast<int64_t>(n))))
        {
            Log(u"1.119", u"Connection lost!");
            EndUse();
            return false;
        }
        Log(u"1.122", u"Sending answer (" + Number(static_cast<int64_t>(n)) + u" records)");
        const auto sending = std::chrono::steady_clock::now();
        int64_t characters = static_cast<int64_t>(job->Titles.size());
        if (!Send(u"14", job->Titles))
        {
            Log(u"1.123", u"Connection lost!");
            EndUse();
            return false;
        }
        CFrameLayer& frames = m_session.Frames();
        const bool buffered = m_session.Settings().TcpNoDelay && n > 2;
        frames.BufferedSend = buffered;
        bool sent = true;
        for (const std::u16string& record : job->Records)
        {
            characters += static_cast<int64_t>(record.size());
            if (!Send(u"14", record))
            {
                sent = false;
                break;
            }
        }
        if (buffered && sent)
            sent = frames.SendBytes(nullptr, 0, true);
        frames.BufferedSend = false;
        job->Records.clear();
        job->Records.shrink_to_fit();
        job->Hold.reset();
        if (!sent)
        {
            Log(u"1.125", u"Connection lost!");
            EndUse();
            return false;
        }
        Log(u"1.126", u"Finished answer (" + Number(characters) + u" bytes  " +
                          Number(Milliseconds(sending)) + u" ms)");
    }
    else
    {
        Log(u"1.127", u"Sending answer");
        if (!Send(u"15", u"OK0"))
        {
            Log(u"1.128", u"Connection lost!");
            EndUse();
            return false;
        }
        Log(u"1.129", u"Finished answer.");
    }
    if (!Send(u"17", u""))
    {
        Log(u"1.130", u"Connection lost!");
        EndUse();
        return false;
    }
    return true;
}

bool DatabaseSession::Command()
{
    // The connection stays with the session while the program runs (see Run).
    if (const std::u16string_view field = OversizedRequestField(
            RequestKind::ExecuteCommand,
            std::string_view(m_session.Frames().Payload(), static_cast<size_t>(std::max(m_session.Frames().PayloadLength(), 0))));
        !field.empty())
    {
        LogOversizedField(m_session, field, m_session.Frames().PayloadLength());
        if (!Send(u"21", u"1" + OversizedFieldText(field)))
        {
            Log(u"1.139", u"Connection lost!");
            Fail();
            return false;
        }
        return true;
    }
    const ExecuteCommandPayload request = ParseExecuteCommand(PayloadText(m_session.Frames(), m_utf8));
    const std::u16string& commandLine = request.commandLine;
    std::vector<std::u16string> argv = SplitCommandLine(commandLine);
    std::u16string flag = u"1";
    std::u16string text;
    if (argv.empty() || argv[0].empty())
    {
        text = u"Empty command line!";
        Log(u"1.138", u"Finished command " + LogExcerpt(commandLine) + u" with errors!", text);
    }
    else
    {
        // The program the policy checks is the very one that runs: a path maps through the
        // drive table, a bare name is looked up in PATH.
        std::u16string program = argv[0];
        bool mapped = true;
        const bool bare = std::none_of(program.begin(), program.end(),
                                       [](char16_t c) { return c == u'/' || c == u'\\' || c == u':'; });
        if (!bare)
        {
            PathResult path = m_session.Drives().MapPath(program, u"/");
            mapped = static_cast<bool>(path);
            if (mapped)
                program = path.path;
        }
        if (!mapped || !m_session.CheckPathPermission(PermissionExecuteCommand, program))
        {
            Log(u"1.272", u"Execute command \"" + LogExcerpt(commandLine) + u"\"" + kDeniedEnd);
            {
                Fail();
                return false;
            }
        }
        argv[0] = program;
        Log(u"1.136", u"Executing command " + LogExcerpt(commandLine));
        RunApplicationOptions options;
        options.wait = request.wait;
        options.parallel = true;
        options.timeoutSeconds = request.timeoutSeconds;
        options.keepAlives = true;
        options.waits = CSessionWait(m_session.Session());
        // The session's connection (a place in the pool) goes back as soon as its terminal has
        // left, not at the next keep-alive; the program runs on.
        options.gone = [link = static_cast<const ILink*>(m_session.Session().Link)] { return TerminalLeft(link); };
        std::u16string exitCode;
        std::u16string error;
        const int utf8 = m_utf8;
        CSincroniza& session = m_session;
        const int32_t r = RunApplication(
            argv, options, session.Configuration().ApplicationStartLock,
            [&session, utf8](KeepAlivePhase) { return session.SendCode(KeepAliveCode, u"", utf8); }, exitCode,
            error);
        if (r == RunLinkLost || r == RunEngineStopping)
        {
            Fail();
            return false;
        }
        if (r == RunStarted || r == RunTimedOut)
        {
            flag = u"0";
            text = r == RunStarted ? exitCode : std::u16string(u"Timeout waiting for application to finish!");
            Log(u"1.137", u"Finished command " + LogExcerpt(commandLine) + u" with result code " + text);
        }
        else
        {
            text = error;
            Log(u"1.138", u"Finished command " + LogExcerpt(commandLine) + u" with errors!", text);
        }
    }
    if (!Send(u"21", flag + Trim(text)))
    {
        Log(u"1.139", u"Connection lost!");
        {
            Fail();
            return false;
        }
    }
    return true;
}

} // namespace

HandlerExit ServeDatabaseSession(CSincroniza& session, SessionContext& context)
{
    const std::u16string code = session.Frames().RequestCode();
    if (code != u"11")
    {
        context.Utf8 = 1;
        session.SetUtf8(1);
    }
    const int utf8 = context.Utf8;
    auto job = std::make_shared<SessionJob>();
    job->Parameters =
        ParseDatabaseSession(code, PayloadText(session.Frames(), utf8),
                             StringToInt(context.ProtocolVersion) > 1, session.Security().RequestKey);
    job->Pool = session.Configuration().ConnectionPool;
    job->Owner = reinterpret_cast<PoolOwner>(&session);
    job->Limit = session.Configuration().DatabaseResultLimitBytes;
    job->Memory = &session.Configuration().DatabaseResultMemory;
    job->Terminal = session.Session().TerminalNumber;
    job->Timeout = std::chrono::seconds(CSessionWait(session.Session()).TimeoutSeconds());
    const DatabaseSessionParameters& p = job->Parameters;
    const bool known = code != u"19" || p.Kind == 1 || p.Kind == 2;
    session.SetRequestStatus(p.Kind == 2 ? u"OLEDB SESSION OPEN"
                       : known     ? u"ODBC SESSION OPEN"
                                   : u"UNKNOWN TYPE SESSION OPEN!");
    if (p.Kind == 2)
    {
        session.Log(u"1.214", u"OLEDB connection requested.");
        session.Log(u"1.215", u"Server : " + LogExcerpt(p.Server));
        session.Log(u"1.224", u"Database : " + LogExcerpt(p.Database));
    }
    else
    {
        session.Log(u"1.14", u"ODBC connection requested.");
        session.Log(u"1.15", u"ODBC : " + LogExcerpt(p.DataSource));
        if (!p.Database.empty())
            session.Log(u"1.223", u"Database : " + LogExcerpt(p.Database));
    }
    DatabaseSession run(session, utf8, job);
    return run.Run();
}

} // namespace tess
