// Running a service verb with administrator rights: `pkexec <program folder>/TessalineServiceHelper
// VERB` (argv, never a shell; pkexec found on PATH). The caller blocks until the helper ends; the
// prompt is polkit's own authentication agent.
//
// Verbs: "START_SERVICE", "STOP_SERVICE", "INSTALL_SERVICE", "UNINSTALL_SERVICE",
// "INSTALL_MONITOR_SERVICE", "UNINSTALL_MONITOR_SERVICE".
//
//     tess::ui::ElevationOutcome o = tess::ui::RunServiceHelperElevated(state.ProgramFolder(), "START_SERVICE");
//     if (!o.Succeeded()) ShowMessage(o.message);
//
// A declined or failed prompt (pkexec 126/127), no pkexec at all or a pkexec that cannot start
// gives Declined with "Error accessing windows service manager!\r\n" + the access-denied text.
// Otherwise the helper ran: exitCode is its status (servicehelper/ServiceHelperExit.h) and
// message the first text it printed (the message the operation shows, success or failure).
#pragma once

#include "interface/servicehelper/ServiceHelperExit.h"

#include <string>
#include <string_view>

namespace tess::ui
{

struct ElevationOutcome
{
    bool declined = false; // the helper never ran
    int exitCode = -1;
    std::u16string message;

    bool Succeeded() const { return !declined && exitCode == servicehelper::kHelperDone; }
};

// programFolder without a trailing "/" (CDadosCarregados::ProgramFolder()). timeoutMs < 0 waits
// as long as the operator takes with the prompt.
ElevationOutcome RunServiceHelperElevated(std::u16string_view programFolder, std::string_view verb,
                                          int timeoutMs = -1);

// The absolute path of the helper in a program folder.
std::string ServiceHelperPath(std::u16string_view programFolder);

} // namespace tess::ui
