// Request "40" (the rest of the session is a remote-control conversation) and request "55"
// (is a user name and password valid on this server?).
#pragma once

#include "engine/host/CredentialLock.h"
#include "engine/link/SessionWait.h"
#include "engine/services/RemoteControlSession.h"
#include "engine/session/RequestDispatch.h"

#include <string>
#include <string_view>

namespace tess
{

class CDadosCarregados;

// "40": permission 13, then the remote-control session with the payload's "width,height".
HandlerExit ServeRemoteControl(CSincroniza& session, CDadosCarregados& configuration,
                               const RemoteFileHooks& files = {});

// The log lines of a "55" answered "OK0" without asking PAM.
inline constexpr char16_t kCredentialNeverCheckedLog[] = u"1.350";
inline constexpr char16_t kCredentialQueueFullLog[] = u"1.351";
inline constexpr char16_t kCredentialNoTurnLog[] = u"1.352";
// The "56" text of a check that found no turn: the credentials were not judged at all.
inline constexpr char16_t kCredentialBusy[] = u"The credentials could not be checked now: too many checks are waiting!";

// How "55" is checked.
struct CredentialCheckRoute
{
    // The PAM service.
    std::string_view Service;
    // Empty: TessalineCredentialCheck of the program folder, or PAM in this process as root.
    // Tests name a program of their own, which then runs whatever the engine's account.
    std::string_view Program;
    // The longest a check may take once its turn has come (its wait for the turn not counted).
    CSessionWait::Ms Limit{30000};
};

// "55": domain, user and scrambled password separated by BS; permission 18 with the domain;
// answers "56" "OK1" / "OK0" or the refusal. Keep-alives go out while the check waits and runs.
HandlerExit ServeCredentialCheck(CSincroniza& session, const CredentialCheckRoute& route);

enum class CredentialAnswer
{
    Valid,
    NotValid,
    NeverChecked, // root, a system account or the engine's own: PAM is not asked
    QueueFull,    // the queue was full, or a newcomer from a less crowded network took the place: not checked
    NoTurn,       // the turn did not come within the bound: not checked
    Ended         // the engine stops or the terminal left: nothing to answer
};

// The check itself, in its turn of the engine-wide `lock`: Valid only when PAM accepts the user
// and password; an empty user or password, or any failure, is NotValid (at once, without a
// turn, for input no account can have). The engine's account asks TessalineCredentialCheck in
// the program folder (the password through a pipe); as root, PAM runs in this process instead,
// since that program belongs to the service account and root never runs it. The turn is awaited
// as long as the checks before it may take; the check itself is bounded by `route.Limit`; both
// end at once when the engine stops (`wait`) or the terminal leaves. Every answer comes once the
// lock's failure delay has passed since the turn came; a check that is not Valid keeps the turn
// meanwhile. `network` (NetworkOf the terminal's address) gives the terminal its share of a full
// queue. The password never reaches a log.
CredentialAnswer CheckWindowsLogin(std::u16string_view domain, std::u16string_view user,
                                   std::u16string_view password, std::u16string& reason,
                                   const CredentialCheckRoute& route, CCredentialLock& lock,
                                   const CSessionWait& wait, std::string network);

} // namespace tess
