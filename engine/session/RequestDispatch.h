// The one request of a session and its end: after "02" "OK" the session reads one request
// frame, serves it, then reads the terminal's end frame ("98" answered with the date and time
// and followed by the Application2 programs after a synchronisation, "90" ended silently).
//
//     auto dispatcher = std::make_shared<CRequestDispatcher>(configuration);
//     MakeSessionRunnerFactory(configuration, dispatcher->AsFunction());
#pragma once

#include "common/Credentials.h"
#include "engine/services/RemoteControlSession.h"
#include "engine/session/InUseList.h"
#include "engine/session/RequestTable.h"
#include "engine/session/Sincroniza.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tess
{

class CDadosCarregados;

// How a request handler leaves.
enum class HandlerExit
{
    ReadEndFrame, // served: the dispatcher reads the end frame
    EndOk,        // the session ends at once with 0
    EndFailed,    // the session ends at once with -1
    HandOver,     // the frame in hand is the end frame (read by the handler itself)
};

class CRequestDispatcher : public std::enable_shared_from_this<CRequestDispatcher>
{
public:
    explicit CRequestDispatcher(CDadosCarregados& configuration);

    // Reads and serves the request, then the end frame. 0 or -1 (see HandlerExit).
    int Dispatch(CSincroniza& session, SessionContext& context);
    // The end frame alone (after a served request); `handedOver`: the frame in hand is it.
    int FinishSession(CSincroniza& session, SessionContext& context, bool handedOver);

    // For MakeSessionRunnerFactory; keeps this object alive as long as the function lives.
    RequestDispatcher AsFunction();

    // The engine-wide in-use list of the synchronisations.
    CInUseList& InUse() { return m_inUse; }

    // The longest wait of a non-parallel Application2 entry for another instance of its
    // program to end (the entry's own time-out, when set, is shorter).
    std::chrono::seconds InstanceWaitBound{600};

    // The PAM service of the credential check ("55").
    std::string CredentialService{kCredentialPamService};
    // Tests: a program that checks in place of the engine's own way (see CredentialCheckRoute),
    // and the bound of one check once its turn has come.
    std::string CredentialCheckProgram;
    std::chrono::milliseconds CredentialCheckLimit{30000};
    // The file reception and sending that remote-control file events use.
    RemoteFileHooks RemoteFiles;
    // Tests: runs once a "35", "36" or "38" has checked and holds its folder.
    std::function<void(RequestKind)> AfterFileFolderHeld;
    // Tests: runs once a "35" or "36" has checked and resolved its folder, before it holds it.
    std::function<void(RequestKind)> BeforeFileFolderHeld;
    // Tests: runs once a synchronisation holds one of its folders (its path as given).
    std::function<void(std::u16string_view)> AfterSynchronisationFolderHeld;

private:
    // Serve, with a failed allocation (std::bad_alloc, std::length_error) anywhere in the
    // request answered as its failure (log 1.346) instead of ending the engine.
    HandlerExit ServeWithinMemory(RequestKind kind, CSincroniza& session, SessionContext& context);
    HandlerExit Serve(RequestKind kind, CSincroniza& session, SessionContext& context);
    HandlerExit ServeInformation(CSincroniza& session, SessionContext& context);
    HandlerExit ServeProgramRequest(RequestKind kind, CSincroniza& session, SessionContext& context);
    HandlerExit RefuseUnavailable(RequestKind kind, CSincroniza& session);
    int RunApplication2(CSincroniza& session, SessionContext& context);

    CDadosCarregados& m_configuration;
    CInUseList m_inUse;
};

// Measures the request's fields on the frame before any handler takes them: false when one is
// longer than it can be, after the terminal's refusal and a line in the log.
bool RequestFitsItsFields(RequestKind kind, CSincroniza& session);
// The log line of a frame refused for an oversized field (a request's, or one within a session).
void LogOversizedField(CSincroniza& session, std::u16string_view field, int64_t frameBytes);

// The request payload as text: UTF-8 when `utf8` is 1, else one character per byte.
std::u16string PayloadText(const CFrameLayer& frames, int utf8);
// The "30" keyword; a payload too long to be one gives a text that matches none.
std::u16string InformationKeyword(const CFrameLayer& frames, int utf8);

} // namespace tess
