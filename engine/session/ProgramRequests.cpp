#include "engine/session/ProgramRequests.h"

#include "common/CommandLine.h"
#include "common/FileHelpers.h"
#include "common/PermissionTypes.h"
#include "common/TextHelpers.h"
#include "common/UniqueFd.h"
#include "engine/host/CommandLinePaths.h"
#include "engine/services/ProcessRequests.h"
#include "engine/session/Sincroniza.h"
#include "platform/RootStart.h"

#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

constexpr char16_t kFieldSeparator = u'\x08';

bool IsSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

// Requests "20" and "28" start in parallel mode, so this lock is never contended; it only
// satisfies the start routine's contract.
std::mutex& ParallelStartLock()
{
    static std::mutex lock;
    return lock;
}

bool Log(ProgramRequestHost& host, int32_t number, std::u16string_view text, std::u16string_view extra = {})
{
    if (host.log)
        host.log(number, text, extra);
    return true;
}

void Status(ProgramRequestHost& host, std::u16string_view status, std::u16string_view file)
{
    if (host.setStatus)
        host.setStatus(status, file);
}

RequestEnd Answer(ProgramRequestHost& host, std::u16string_view code, std::u16string_view payload,
                  bool success)
{
    bool sent = host.sendFrame && host.sendFrame(code, payload);
    return sent && success ? RequestEnd::ReadEndFrame : RequestEnd::EndSession;
}

// A Windows-form path to the POSIX path used. After the command path rule a path that still
// starts with one separator comes from the operator's product path, or, without a product
// path, from the terminal alone, which is refused.
bool MapPath(const ProgramRequestHost& host, std::u16string_view windowsPath, std::string& posixPath)
{
    if (!host.pathMapper)
        return false;
    PathResult mapped = host.pathMapper->MapPath(windowsPath, host.productPath.empty() ? u"" : u"/");
    if (!mapped)
        return false;
    posixPath = ToUtf8(mapped.path);
    return true;
}

// Maps and checks one path; false when it is refused (unmappable paths included).
bool Authorise(ProgramRequestHost& host, int32_t type, std::u16string_view windowsPath,
               std::string& posixPath)
{
    if (!MapPath(host, windowsPath, posixPath))
    {
        // Refused like any path the policy does not grant, and logged the same way.
        if (host.logRefusal)
            host.logRefusal(type, windowsPath);
        return false;
    }
    return host.checkPermission && host.checkPermission(type, windowsPath, posixPath);
}

// A root engine judges the program a request is about to run (and what its "#!" line runs) as
// it runs it: the session's check at identification may lie behind, and a folder opened to
// others since then lets them swap the program. False, logged, when others than root may change it.
bool RootMayRun(ProgramRequestHost& host, const std::string& posixProgram)
{
    if (!RunsAsRoot() || !host.pathMapper)
        return true;
    std::vector<ServedPath> paths;
    AddPermissionPaths(PermissionEntry{PermissionExecute, FromUtf8(posixProgram)}, *host.pathMapper, paths);
    const std::string changeable = RootMayNotOpen(paths);
    if (changeable.empty())
        return true;
    if (host.log)
        host.log(StringToInt(std::u16string_view(kRootRefusalLog).substr(2)), RootRefusalText(changeable),
                 u"");
    return false;
}

// A program name of "24"/"26" is a bare executable name unless it names a folder.
bool HasFolder(std::u16string_view name)
{
    for (char16_t c : name)
        if (IsSeparator(c) || c == u':')
            return true;
    return false;
}

// A bare executable name is checked as it is; one with a folder is mapped like any path.
bool AuthoriseProgramName(ProgramRequestHost& host, int32_t type, std::u16string_view name,
                          std::string& target)
{
    if (HasFolder(name))
        return Authorise(host, type, name, target);
    target = ToUtf8(name);
    return host.checkProgramName && host.checkProgramName(type, name);
}

} // namespace

ExecuteCommandPayload ParseExecuteCommand(std::u16string_view payload)
{
    ExecuteCommandPayload parsed;
    if (!payload.empty())
        parsed.wait = payload[0] != u'0';
    if (payload.size() > 1)
        parsed.timeoutSeconds = StringToInt(payload.substr(1, 10));
    if (payload.size() > 11)
        parsed.commandLine = Trim(payload.substr(11));
    return parsed;
}

ShellExecutePayload ParseShellExecute(std::u16string_view payload)
{
    ShellExecutePayload parsed;
    parsed.file = GetField(payload, 0, kFieldSeparator);
    parsed.parameters = GetField(payload, 1, kFieldSeparator);
    parsed.verb = GetField(payload, 2, kFieldSeparator);
    parsed.workingFolder = GetField(payload, 3, kFieldSeparator);
    parsed.wait = StringToInt(GetField(payload, 4, kFieldSeparator)) != 0;
    parsed.timeoutSeconds = StringToInt(GetField(payload, 5, kFieldSeparator));
    return parsed;
}

std::u16string ApplyCommandPathRule(std::u16string_view program, std::u16string_view productPath)
{
    std::u16string product(productPath);
    while (!product.empty() && IsSeparator(product.back()))
        product.pop_back();
    std::u16string text(program);
    bool hasSeparator = false;
    for (char16_t c : text)
        hasSeparator = hasSeparator || IsSeparator(c);
    if (!hasSeparator)
        text = u"\\" + text;
    if (text.size() >= 1 && IsSeparator(text[0]) && (text.size() < 2 || !IsSeparator(text[1])))
        text = product + text;
    return text;
}

RequestEnd HandleExecuteCommand(ProgramRequestHost& host, std::u16string_view payload)
{
    Status(host, u"Executing command...", u"");
    if (host.setUtf8)
        host.setUtf8();
    ExecuteCommandPayload request = ParseExecuteCommand(payload);

    std::vector<std::u16string> argv = SplitCommandLine(request.commandLine);
    if (argv.empty() || argv[0].empty())
    {
        // The permission comes first: only a connection that may run programs learns more.
        if (!host.checkProgramName || !host.checkProgramName(PermissionExecuteCommand, u""))
            return Answer(host, u"21", std::u16string(u"0") + kNotAuthorizedText, false);
        Log(host, 20, u"Error executing command " + LogExcerpt(request.commandLine) + u" !", u"Empty command line!");
        // Answered like any program that could not start: the end frame follows.
        return Answer(host, u"21", u"0Empty command line!", true);
    }
    // The program the policy checks is the very argv[0] that runs.
    const std::u16string program = ApplyCommandPathRule(argv[0], host.productPath);
    std::string posixProgram;
    if (!Authorise(host, PermissionExecuteCommand, program, posixProgram))
        return Answer(host, u"21", std::u16string(u"0") + kNotAuthorizedText, false);
    if (!RootMayRun(host, posixProgram))
        return Answer(host, u"21", std::u16string(u"0") + kRootRefusalReason, false);
    // Logs and the status row show the command that runs: the program after the path rule.
    std::u16string commandLine = QuoteArgument(program);
    for (size_t i = 1; i < argv.size(); ++i)
        commandLine += u" " + QuoteArgument(argv[i]);
    argv[0] = FromUtf8(posixProgram);

    Status(host, u"Executing command...", commandLine);
    Log(host, 17, u"Executing command " + LogExcerpt(commandLine));

    RunApplicationOptions options;
    options.wait = request.wait;
    options.parallel = true;
    options.timeoutSeconds = request.timeoutSeconds;
    options.keepAlives = true;
    options.waits = host.waits;
    std::u16string exitCode;
    std::u16string error;
    int32_t r = RunApplication(argv, options, ParallelStartLock(), host.keepAlive, exitCode, error);
    if (r == RunLinkLost || r == RunEngineStopping)
        return RequestEnd::EndSession;

    const std::u16string& reply = r == RunStarted ? exitCode : error;
    if (request.wait)
    {
        Status(host, u"Finished command", commandLine);
        if (r == RunStarted)
            Log(host, 18, u"Finished command " + LogExcerpt(commandLine) + u" with result code " + exitCode);
        else if (r == RunTimedOut)
            Log(host, 19, u"Finished command " + LogExcerpt(commandLine) + u" with errors!", error);
        else
            Log(host, 20, u"Error executing command " + LogExcerpt(commandLine) + u" !", error);
    }
    else
    {
        Status(host, u"Command executed", commandLine);
        if (r == RunStarted)
            Log(host, 21, u"Finished command! Not waiting for result code.");
        else
            Log(host, 22, u"Error executing command " + LogExcerpt(commandLine) + u" !", error);
    }
    return Answer(host, u"21", IntToString(r) + Trim(reply), true);
}

RequestEnd HandleKillProcess(ProgramRequestHost& host, std::u16string_view payload)
{
    Status(host, u"Kill Process!", u"");
    if (host.setUtf8)
        host.setUtf8();
    const std::u16string name = Trim(payload);
    Log(host, 29, u"Kill Process: " + LogExcerpt(name));

    std::string target;
    if (!AuthoriseProgramName(host, PermissionKillProcess, name, target))
        return Answer(host, u"25", std::u16string(u"0") + kNotAuthorizedText, false);

    std::u16string error;
    KillProcess(error, FromUtf8(target));
    if (!error.empty())
    {
        Log(host, 31, u"Unable to kill the process: " + error);
        return Answer(host, u"25", u"0" + error, false);
    }
    Status(host, u"Killed Process!", name);
    Log(host, 32, u"Killed the process: " + LogExcerpt(name));
    return Answer(host, u"25", u"1", true);
}

RequestEnd HandleIsProcessRunning(ProgramRequestHost& host, std::u16string_view payload)
{
    Status(host, u"Is Process Running", u"");
    if (host.setUtf8)
        host.setUtf8();
    const std::u16string name = Trim(payload);
    Log(host, 33, u"Is Process Running: " + LogExcerpt(name));

    std::string target;
    if (!AuthoriseProgramName(host, PermissionIsProcessRunning, name, target))
        return Answer(host, u"27", std::u16string(u"0") + kNotAuthorizedText, false);

    std::u16string error;
    int32_t count = 0;
    IsProcessRunning(error, FromUtf8(target), count);
    if (!error.empty())
    {
        Log(host, 35, u"Unable to list the processes: " + error);
        return Answer(host, u"27", u"0" + error, false);
    }
    Status(host, u"Listed processes", name);
    Log(host, 36, u"Found : " + IntToString(count) + u" processes!");
    return Answer(host, u"27", u"1" + IntToString(count), true);
}

RequestEnd HandleShellExecute(ProgramRequestHost& host, std::u16string_view payload)
{
    Status(host, u"Executing shell command", u"");
    if (host.setUtf8)
        host.setUtf8();
    ShellExecutePayload request = ParseShellExecute(payload);
    const std::u16string notOk = std::u16string(u"NOTOK") + kFieldSeparator;

    const std::u16string file = ApplyCommandPathRule(request.file, host.productPath);
    std::string posixFile;
    if (request.file.empty())
    {
        if (host.logRefusal)
            host.logRefusal(PermissionShellExecute, request.file);
        return Answer(host, u"29", notOk + kNotAuthorizedText, false);
    }
    if (!Authorise(host, PermissionShellExecute, file, posixFile))
        return Answer(host, u"29", notOk + kNotAuthorizedText, false);
    // A file to print is opened at once, never through a link of its own nor one a member put on
    // the way in a folder the group writes, nor waiting on a FIFO: what the queue reads is the
    // file just judged, whatever is put under its name or its folders' from now on.
    const bool printing = EqualsNoCase(request.verb, u"print");
    const UniqueFd document(printing ? OpenRegularFileInPlace(posixFile, O_RDONLY | O_NOFOLLOW) : -1);

    Status(host, u"Executing shell command", file);
    Log(host, 17, u"Executing shell command " + LogExcerpt(file),
        u"Parameters: " + LogExcerpt(request.parameters) + u"\r\nVerb: " + LogExcerpt(request.verb) +
            u"\r\nWorking directory: " + LogExcerpt(request.workingFolder));

    auto fail = [&](std::u16string_view reason)
    {
        Log(host, 22, u"Error executing shell command!", reason);
        return Answer(host, u"29", notOk + std::u16string(reason), false);
    };

    // Only opening a program is served: no shell and no desktop file associations on a server.
    if (printing)
    {
        if (!host.printFile)
            return fail(u"Printing through the shell is not available on this server!");
        if (!document)
            return fail(u"Unable to open file " + LogExcerpt(GetFileNameFromPath(file)) + u" for printing!");
        std::u16string error;
        if (!host.printFile(document.Get(), posixFile, request.wait, request.timeoutSeconds, error))
            return RequestEnd::EndSession;
        if (!error.empty())
            return fail(error);
        Log(host, 22, u"Shell command executed!");
        return Answer(host, u"29", request.wait ? u"OK" + std::u16string(1, kFieldSeparator) + u"0" : u"OK", true);
    }
    if (!request.verb.empty() && !EqualsNoCase(request.verb, u"open"))
        return fail(u"The verb \"" + request.verb + u"\" is not supported on this server!");
    struct stat info
    {
    };
    if (stat(posixFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(posixFile.c_str(), X_OK) != 0)
        return fail(u"The file is not a program that can be run on this server!");
    if (!RootMayRun(host, posixFile))
        return Answer(host, u"29", notOk + kRootRefusalReason, false);

    RunApplicationOptions options;
    if (!request.workingFolder.empty())
    {
        if (!MapPath(host, request.workingFolder, options.workingFolder))
        {
            if (host.logRefusal)
                host.logRefusal(PermissionShellExecute, request.workingFolder);
            return Answer(host, u"29", notOk + kNotAuthorizedText, false);
        }
    }
    // The parameters follow the program: split them with the rules for arguments, not for a
    // program name, by splitting them behind a stand-in program.
    std::vector<std::u16string> argv = SplitCommandLine(u"x " + request.parameters);
    argv[0] = FromUtf8(posixFile);

    options.wait = request.wait;
    options.parallel = true;
    options.timeoutSeconds = request.timeoutSeconds;
    options.keepAlives = true;
    options.waits = host.waits;
    std::u16string exitCode;
    std::u16string error;
    int32_t r = RunApplication(argv, options, ParallelStartLock(), host.keepAlive, exitCode, error);
    if (r == RunLinkLost || r == RunEngineStopping)
        return RequestEnd::EndSession;
    if (r == RunTimedOut)
    {
        Log(host, 266, u"Error executing shell command!", u"Timeout waiting for application to exit.");
        return Answer(host, u"29", notOk + u"Timeout waiting for application to exit.", false);
    }
    if (r != RunStarted)
        return fail(error);

    Log(host, 22, u"Shell command executed!");
    std::u16string answer = u"OK";
    if (request.wait)
        answer += kFieldSeparator + exitCode;
    return Answer(host, u"29", answer, true);
}

} // namespace tess
