#include "interface/Elevation.h"

#include "common/TextHelpers.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"

namespace tess::ui
{

namespace
{

// pkexec: the operator dismissed the dialog or is not authorised (126), or authentication
// failed / the program could not be run (127).
constexpr int kPkexecDeclined = 126;
constexpr int kPkexecFailed = 127;

ElevationOutcome Declined(int exitCode)
{
    ElevationOutcome outcome;
    outcome.declined = true;
    outcome.exitCode = exitCode;
    outcome.message = u"Error accessing windows service manager!\r\n" + GetLastErrorTextWithCode(kErrorAccessDenied);
    return outcome;
}

// The helper's message: everything it printed, without trailing line ends of its own.
std::u16string MessageOf(const std::string& text)
{
    std::string message = text;
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    return FromUtf8(message);
}

} // namespace

std::string ServiceHelperPath(std::u16string_view programFolder)
{
    std::string folder = ToUtf8(programFolder);
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder + servicehelper::kHelperProgramName;
}

ElevationOutcome RunServiceHelperElevated(std::u16string_view programFolder, std::string_view verb, int timeoutMs)
{
    CapturedRun run = RunCaptured({"pkexec", ServiceHelperPath(programFolder), std::string(verb)}, timeoutMs, 64 * 1024);
    if (run.spawnFailed || run.timedOut || run.exitCode == kPkexecDeclined || run.exitCode == kPkexecFailed)
        return Declined(run.exitCode);
    ElevationOutcome outcome;
    outcome.exitCode = run.exitCode;
    outcome.message = MessageOf(run.out);
    if (outcome.message.empty() && run.exitCode != servicehelper::kHelperDone)
    {
        // A helper that died without a word (a signal): say what we know.
        std::string first = run.err.substr(0, run.err.find('\n'));
        outcome.message = first.empty() ? u"The service helper ended with status " + IntToString(run.exitCode) + u"!"
                                        : FromUtf8(first);
    }
    return outcome;
}

} // namespace tess::ui
