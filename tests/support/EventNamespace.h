#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tess::test
{

// Test programs run side by side, and their engines make session ids from the same clock: the
// remote-control events of each program get a namespace of their own, which the engines and
// operator programs it starts inherit. A value set by a parent stays.
inline void UseOwnEventNamespace()
{
    ::setenv("TESS_EVENT_NAMESPACE", ("t" + std::to_string(::getpid())).c_str(), 0);
}

} // namespace tess::test
