// Requests "51" (HTTP forwarding over libcurl) and "53" + "54" (HTTPS with a client
// certificate) as the dispatcher serves them: payload, permission type 16, the forwarding with
// keep-alives, then "52", the "14" pieces of 1000 bytes and "17".
#pragma once

#include "engine/session/RequestDispatch.h"

namespace tess
{

HandlerExit ServeHttpRequest(CSincroniza& session, SessionContext& context);
HandlerExit ServeHttpsRequest(CSincroniza& session, SessionContext& context);

inline constexpr char16_t kHttpPolicyRefusal[] = u"Permission denied by Tessaline security policy!";

} // namespace tess
