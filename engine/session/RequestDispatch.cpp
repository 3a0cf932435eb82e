#include "engine/session/RequestDispatch.h"

#include "common/TextHelpers.h"
#include "engine/database/DatabaseRequests.h"
#include "engine/host/DadosCarregados.h"
#include "engine/services/PdfPrint.h"
#include "engine/services/PrintSession.h"
#include "engine/services/PrintTransfer.h"
#include "engine/services/RunApplication.h"
#include "engine/session/ControlRequests.h"
#include "engine/session/EndOfSession.h"
#include "engine/session/FileRequests.h"
#include "engine/session/HttpRequests.h"
#include "engine/session/ProgramRequests.h"
#include "engine/session/RequestLimits.h"
#include "engine/session/SecurityPolicy.h"
#include "engine/session/ServerInfo.h"
#include "engine/session/Synchronisation.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace tess
{

namespace
{

constexpr char16_t kDeniedEnd[] = u" permission denied by Tessaline security policy!";
constexpr char16_t kOutOfMemoryText[] = u"The server has no memory for this request now.";

bool NoDetailPermission(CSincroniza& session, int32_t type)
{
    return session.CheckPermission(type, u"", u"", u"", u"", u"");
}

} // namespace

std::u16string PayloadText(const CFrameLayer& frames, int utf8)
{
    if (frames.PayloadLength() <= 0)
        return u"";
    return utf8 == 1 ? Utf8ToString(frames.Payload(), frames.PayloadLength())
                     : BytesToString(frames.Payload(), frames.PayloadLength(), false);
}

std::u16string InformationKeyword(const CFrameLayer& frames, int utf8)
{
    // Every keyword is a few ASCII characters, and each byte decodes to at least a third of a
    // unit: a longer text is none of them and is not widened, so a large frame costs no copies
    // beyond the receive memory it already holds.
    constexpr size_t kLongestKeywordBytes = 64;
    std::string_view bytes(frames.Payload(), static_cast<size_t>(std::max(frames.PayloadLength(), 0)));
    if (utf8 == 1)
        bytes = bytes.substr(0, bytes.find('\0')); // the UTF-8 text ends at a NUL
    if (bytes.size() > kLongestKeywordBytes)
        return u"\xFFFD";
    if (bytes.empty())
        return u"";
    return utf8 == 1 ? Utf8ToString(bytes.data(), static_cast<int32_t>(bytes.size()))
                     : BytesToString(bytes.data(), static_cast<int32_t>(bytes.size()), false);
}

CRequestDispatcher::CRequestDispatcher(CDadosCarregados& configuration) : m_configuration(configuration) {}

RequestDispatcher CRequestDispatcher::AsFunction()
{
    std::shared_ptr<CRequestDispatcher> self = shared_from_this();
    return [self](CSincroniza& session, SessionContext& context) { return self->Dispatch(session, context); };
}

int CRequestDispatcher::Dispatch(CSincroniza& session, SessionContext& context)
{
    if (!session.ReceiveFrame()) {
        session.Log(u"1.199", u"Error receiving request from client!");
        return 0;
    }
    const RequestKind kind = ClassifyRequest(session.Frames().RequestCode());
    const HandlerExit exit = RequestFitsItsFields(kind, session) ? ServeWithinMemory(kind, session, context)
                                                                 : HandlerExit::EndFailed;
    // The request is handled: its frame's memory is not held while the terminal is quiet.
    session.Frames().ReleaseReceiveBuffer();
    switch (exit) {
    case HandlerExit::EndOk:
        return 0;
    case HandlerExit::EndFailed:
        return -1;
    case HandlerExit::HandOver:
        return FinishSession(session, context, true);
    case HandlerExit::ReadEndFrame:
        break;
    }
    return FinishSession(session, context, false);
}

HandlerExit CRequestDispatcher::ServeWithinMemory(RequestKind kind, CSincroniza& session,
                                                  SessionContext& context)
{
    // Memory that could not be had ends this request with its failure answer, whatever handler
    // (or worker of it) asked for it; the engine and its other sessions serve on.
    const auto failed = [&](const char* what)
    {
        try
        {
            session.Log(u"1.346", u"Request \"" + session.Frames().RequestCode() + u"\" failed: out of memory.",
                        FromUtf8(what));
            session.SetRequestStatus(u"Request failed");
            const RequestRefusal refusal = RefusalOf(kind, kOutOfMemoryText);
            if (!refusal.Code.empty())
                session.SendCode(refusal.Code, refusal.Payload, 1);
        }
        catch (const std::exception&)
        {
            // Still no memory for the answer: the session ends without it.
        }
        return HandlerExit::EndFailed;
    };
    try
    {
        return Serve(kind, session, context);
    }
    catch (const std::bad_alloc& e)
    {
        return failed(e.what());
    }
    catch (const std::length_error& e)
    {
        return failed(e.what());
    }
}

HandlerExit CRequestDispatcher::Serve(RequestKind kind, CSincroniza& session, SessionContext& context)
{
    switch (kind) {
    case RequestKind::Information:
        return ServeInformation(session, context);
    case RequestKind::ExecuteCommand:
    case RequestKind::KillProcess:
    case RequestKind::IsProcessRunning:
    case RequestKind::ShellExecute:
        return ServeProgramRequest(kind, session, context);
    case RequestKind::RemoteControl:
        return ServeRemoteControl(session, m_configuration, RemoteFiles);
    case RequestKind::CredentialCheck:
        return ServeCredentialCheck(session,
                                    {CredentialService, CredentialCheckProgram, CredentialCheckLimit});
    case RequestKind::FileFromTerminal:
    case RequestKind::FileToTerminal:
    case RequestKind::ListFiles:
        return ServeFileRequest(kind, session, context, {BeforeFileFolderHeld, AfterFileFolderHeld});
    case RequestKind::PrintSession:
        // 0: the print session is over and the end frame follows; else the session is over.
        return RunPrintSession(session, PrintFileReceiver(session)) == 0 ? HandlerExit::ReadEndFrame
                                                                          : HandlerExit::EndFailed;
    case RequestKind::PrintPdf:
        return HandlePrintPdf(session, StoredPrintFileReceiver(session)) == PrintRequestEnd::ReadEndFrame
                   ? HandlerExit::ReadEndFrame
                   : HandlerExit::EndFailed;
    case RequestKind::HttpForward:
        return ServeHttpRequest(session, context);
    case RequestKind::HttpsForward:
        return ServeHttpsRequest(session, context);
    case RequestKind::OnlineQuery:
        return ServeOnlineQuery(session, context);
    case RequestKind::DatabaseSession:
        return ServeDatabaseSession(session, context);
    case RequestKind::Empty:
        return HandlerExit::ReadEndFrame;
    case RequestKind::Synchronisation:
        return ServeSynchronisation(session, context, m_inUse, InstanceWaitBound, AfterSynchronisationFolderHeld);
    default:
        return RefuseUnavailable(kind, session);
    }
}

bool RequestFitsItsFields(RequestKind kind, CSincroniza& session)
{
    const CFrameLayer& frames = session.Frames();
    const int32_t length = frames.PayloadLength();
    const std::u16string_view field =
        OversizedRequestField(kind, std::string_view(frames.Payload(), static_cast<size_t>(std::max(length, 0))));
    if (field.empty())
        return true;
    LogOversizedField(session, field, length);
    session.SetRequestStatus(u"Request refused");
    const RequestRefusal refusal = OversizedFieldRefusal(kind, field);
    if (!refusal.Code.empty())
        session.SendCode(refusal.Code, refusal.Payload, 1);
    return false;
}

void LogOversizedField(CSincroniza& session, std::u16string_view field, int64_t frameBytes)
{
    session.Log(u"1.340", u"Request \"" + session.Frames().RequestCode() + u"\" refused: " + OversizedFieldText(field),
                u"The frame holds " + FromUtf8(std::to_string(frameBytes)) + u" bytes.");
}

HandlerExit CRequestDispatcher::RefuseUnavailable(RequestKind kind, CSincroniza& session)
{
    const std::u16string code = session.Frames().RequestCode();
    session.Log(u"1.302", u"Request not available on this server! (" + code + u")");
    session.SetRequestStatus(u"Request not available");
    const RequestRefusal refusal = UnavailableRefusal(kind);
    if (!refusal.Code.empty())
        session.SendCode(refusal.Code, refusal.Payload);
    return HandlerExit::EndFailed;
}

HandlerExit CRequestDispatcher::ServeInformation(CSincroniza& session, SessionContext& context)
{
    const std::u16string keyword = InformationKeyword(session.Frames(), context.Utf8);
    if (keyword == u"PING") {
        if (!NoDetailPermission(session, PermissionPing)) {
            session.Log(u"1.259", u"Ping permission denied by Tessaline security policy!");
            return HandlerExit::EndFailed;
        }
        session.SetRequestStatus(u"Ping");
        session.SendCode(u"31", u"PING REPLY");
        session.Log(u"1.58", u"I received a PING.");
        return HandlerExit::ReadEndFrame;
    }
    if (keyword == u"GET SERVER INFO") {
        if (!NoDetailPermission(session, PermissionServerInfo)) {
            session.Log(u"1.260", u"Get Server Info permission denied by Tessaline security policy!");
            return HandlerExit::EndFailed;
        }
        session.SetRequestStatus(u"Get Server Info");
        const std::u16string info = BuildServerInfo();
        session.Log(u"1.59", u"I received request for the server info.");
        session.SendCode(u"31", info);
        return HandlerExit::ReadEndFrame;
    }
    if (keyword == u"DATETIME") {
        session.Log(u"1.270", u"I have been asked for the date and time.");
        if (!NoDetailPermission(session, PermissionDateTime)) {
            session.Log(u"1.271", u"Get date and time permission denied by Tessaline security policy.");
            return HandlerExit::EndFailed;
        }
        session.SendCode(u"31", BuildDateTimeAnswer());
        return HandlerExit::ReadEndFrame;
    }
    session.SendCode(u"31", u"INVALID REQUEST");
    session.Log(u"1.60", u"I received an invalid request!");
    return HandlerExit::ReadEndFrame;
}

HandlerExit CRequestDispatcher::ServeProgramRequest(RequestKind kind, CSincroniza& session, SessionContext& context)
{
    ProgramRequestHost host;
    host.sendFrame = [&](std::u16string_view code, std::u16string_view payload) {
        return session.SendCode(code, payload, 1);
    };
    host.log = [&](int32_t number, std::u16string_view description, std::u16string_view additional) {
        session.Log(u"1." + IntToString(number), description, additional);
    };
    host.setStatus = [&](std::u16string_view status, std::u16string_view file) {
        session.SetRequestStatus(status, file);
    };
    host.setUtf8 = [&] {
        context.Utf8 = 1;
        session.SetUtf8(1);
    };
    host.logRefusal = [&](int32_t type, std::u16string_view shown) {
        const char16_t* number = u"1.251";
        const char16_t* lead = u"Execute command ";
        if (type == PermissionKill) {
            number = u"1.253";
            lead = u"Kill Process ";
        } else if (type == PermissionIsRunning) {
            number = u"1.254";
            lead = u"Is Process Running ";
        } else if (type == PermissionShell) {
            number = u"1.255";
            lead = u"Shell Execute ";
        }
        session.Log(number, lead + (u"\"" + LogExcerpt(shown) + u"\"") + kDeniedEnd);
    };
    host.checkPermission = [&](int32_t type, std::u16string_view windowsPath, std::string_view posixPath) {
        if (session.CheckPathPermission(type, FromUtf8(posixPath)))
            return true;
        host.logRefusal(type, windowsPath);
        return false;
    };
    host.checkProgramName = [&](int32_t type, std::u16string_view name) {
        if (session.CheckProgramNamePermission(type, name))
            return true;
        host.logRefusal(type, name);
        return false;
    };
    host.pathMapper = &session.Drives();
    const bool logKeepAlive = m_configuration.LogMode > 0 && m_configuration.LogKeepAlive;
    host.keepAlive = [&session, logKeepAlive](KeepAlivePhase phase) {
        if (logKeepAlive)
            session.Log(phase == KeepAlivePhase::WaitingForInstance ? u"1.153" : u"1.154", u"Sent Keep Alive.");
        return session.SendCode(KeepAliveCode, u"", 0);
    };
    host.printFile = [&session](int document, const std::string& file, bool wait, int32_t timeout,
                                std::u16string& error) {
        return PrintShellFile(session, document, file, wait, timeout, error);
    };
    host.productPath = context.ProductPath;
    host.waits = CSessionWait(session.Session());

    // These requests travel in UTF-8 whatever the identification chose.
    const std::u16string payload = PayloadText(session.Frames(), 1);
    RequestEnd end = RequestEnd::EndSession;
    switch (kind) {
    case RequestKind::ExecuteCommand:
        end = HandleExecuteCommand(host, payload);
        break;
    case RequestKind::KillProcess:
        end = HandleKillProcess(host, payload);
        break;
    case RequestKind::IsProcessRunning:
        end = HandleIsProcessRunning(host, payload);
        break;
    default:
        end = HandleShellExecute(host, payload);
        break;
    }
    return end == RequestEnd::ReadEndFrame ? HandlerExit::ReadEndFrame : HandlerExit::EndFailed;
}

int CRequestDispatcher::FinishSession(CSincroniza& session, SessionContext& context, bool handedOver)
{
    if (!handedOver && !session.ReceiveFrame()) {
        session.Log(u"1.101", u"Unexpected end of communication!");
        return 0;
    }
    const std::u16string code = session.Frames().RequestCode();
    if (code == u"98") {
        session.SetRequestStatus(u"End of Communication");
        session.Log(u"1.93", u"End of Communication.");
        session.SendCode(u"98", BuildEndAnswer(m_configuration.SendDateTimeToNVX, session.Session().UtcFlag),
                         context.Utf8);
        if (!context.SynchronizationDone)
            return 0;
        return RunApplication2(session, context);
    }
    if (code == u"90") {
        session.SetRequestStatus(u"Client forced end of communication!");
        session.Log(u"1.100", u"Client forced end of communication!");
        return 0;
    }
    session.Log(u"1.101", u"Unexpected end of communication!");
    return 0;
}

int CRequestDispatcher::RunApplication2(CSincroniza& session, SessionContext& context)
{
    const CConnectionSettings& settings = session.Settings();
    const Application2List connection{settings.Application2, settings.TimeoutApplication2,
                                      settings.ParallelApplication2, settings.IgnoreExitCodeApplication2};
    const ProductConfig& product = context.Product;
    const Application2List productList{product.Application2, product.TimeoutApplication2,
                                       product.ParallelApplication2, product.IgnoreExitCodeApplication2};
    const CSessionInfo& info = session.Session();
    const CommandPlaceholders values{IntToString(info.TerminalNumber), info.ProductCode, info.ClientVersion,
                                     info.User};

    Application2Host host;
    host.log = [&](std::u16string_view number, std::u16string_view description, std::u16string_view additional) {
        session.Log(number, description, additional);
    };
    host.setStatus = [&](std::u16string_view status, std::u16string_view file) {
        session.SetRequestStatus(status, file);
    };
    host.run = [&](const std::vector<std::u16string>& argv, const Application2Entry& entry,
                   std::u16string& exitCode, std::u16string& error) -> int32_t {
        return RunSessionProgram(session, argv, entry, false, InstanceWaitBound, exitCode, error);
    };
    return RunApplication2Lists(connection, productList, values, host);
}

} // namespace tess
