// What TessalineServiceHelper's exit status means. Shared by the helper and the operator's
// program that runs it through pkexec (pkexec itself ends with 126 or 127 when the operator
// declines or fails the authentication, so the helper never uses those).
#pragma once

namespace tess::servicehelper
{

inline constexpr const char* kHelperProgramName = "TessalineServiceHelper";

enum HelperExit : int
{
    kHelperDone = 0,                // the verb did everything
    kHelperFailed = 1,              // the verb failed; its message is on standard output
    kHelperRefused = 2,             // bad argument or configuration; nothing was run
    kHelperInstalledNotStarted = 3, // the unit is installed but did not start (counts as installed)
};

} // namespace tess::servicehelper
