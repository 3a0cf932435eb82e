#include "engine/link/SessionInfo.h"

namespace tess
{

int ClampInt(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

void CSessionInfo::AttachSettings(const CConnectionSettings* settings)
{
    Settings = settings;
    if (!settings)
        return;
    // A configured 0 is kept (it means the shortest waits); only nonsense is held in range.
    timeout_.store(ClampInt(settings->Timeout, 0, kMaxTimeoutSeconds));
    tries_.store(ClampInt(settings->Tries, kMinTries, kMaxTries));
}

void CSessionInfo::SetNegotiatedTimeouts(int timeoutSeconds, int tries)
{
    timeout_.store(ClampInt(timeoutSeconds, kMinTimeoutSeconds, kMaxTimeoutSeconds));
    tries_.store(ClampInt(tries, kMinTries, kMaxTries));
}

} // namespace tess
