// Request "40" (the rest of the session is a remote-control conversation) and request "55"
// (is a user name and password valid on this server?).
#pragma once

#include "engine/services/RemoteControlSession.h"
#include "engine/session/RequestDispatch.h"

#include <string>
#include <string_view>

namespace tess
{

class CDadosCarregados;
class CSessionWait;

// "40": permission 13, then the remote-control session with the payload's "width,height".
HandlerExit ServeRemoteControl(CSincroniza& session, CDadosCarregados& configuration,
                               const RemoteFileHooks& files = {});

// "55": domain, user and scrambled password separated by BS; permission 18 with the domain;
// answers "56" "OK1" / "OK0" or the refusal. `pamService` names the PAM service of the check.
HandlerExit ServeCredentialCheck(CSincroniza& session, std::string_view pamService);

// The check itself: true only when PAM accepts the user and password; an empty user or password,
// or any failure, is "not valid". The engine's account asks TessalineCredentialCheck in the
// program folder (the password through a pipe); the wait is bounded and ends at once when the
// engine stops (`wait`). As root, PAM runs in this process instead, since that program belongs to
// the service account and root never runs it. The terminal gets no keep-alive meanwhile, as it
// never did for "55". The password never reaches a log.
bool CheckWindowsLogin(std::u16string_view domain, std::u16string_view user, std::u16string_view password,
                       std::u16string& reason, std::string_view pamService, const CSessionWait& wait);

} // namespace tess
