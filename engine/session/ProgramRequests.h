// The session's program requests: "20" execute command, "24" kill process, "26" is process
// running and "28" shell execute. The handlers reach the session only through ProgramRequestHost,
// so the session object wires them in with a few callbacks.
#pragma once

#include "common/PathMapper.h"
#include "engine/services/RunApplication.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

inline constexpr char16_t kNotAuthorizedText[] = u"Path not authorized by Tessaline security policy!";

// Permission types checked by these requests.
enum ProgramPermission : int32_t
{
    PermissionExecuteCommand = 6,
    PermissionKillProcess = 9,
    PermissionIsProcessRunning = 10,
    PermissionShellExecute = 11
};

struct ProgramRequestHost
{
    // Sends one frame, payload UTF-8 encoded; false when the link is lost.
    std::function<bool(std::u16string_view code, std::u16string_view payload)> sendFrame;
    // A log line (written only when logging is on): message number n of "1.n", description and
    // additional text.
    std::function<void(int32_t number, std::u16string_view description, std::u16string_view additional)> log;
    // Status and File of the session's status row.
    std::function<void(std::u16string_view status, std::u16string_view file)> setStatus;
    // Sets the session's UTF-8 flag to 1 (every later frame goes out in UTF-8).
    std::function<void()> setUtf8;
    // The security policy: type (ProgramPermission), the path as the terminal named it (after
    // the command path rule) and the POSIX path that is used. Logs its own refusal.
    std::function<bool(int32_t type, std::u16string_view windowsPath, std::string_view posixPath)>
        checkPermission;
    // The same for a bare program name as sent ("24"/"26"; "" for an empty "20"), compared with
    // the details. Logs its own refusal.
    std::function<bool(int32_t type, std::u16string_view name)> checkProgramName;
    // Logs the policy's refusal of `shown` for a path that could not even be mapped (1.251,
    // 1.253, 1.254, 1.255 by type).
    std::function<void(int32_t type, std::u16string_view shown)> logRefusal;
    // The engine's drive table; a path it cannot map is answered as not authorized.
    const PathMapper* pathMapper = nullptr;
    // Sends "96" while a program is awaited; false when the link is lost.
    KeepAliveSender keepAlive;
    // `Path` of the terminal's product, possibly empty.
    std::u16string productPath;
    // The session's waits: keep-alive pace from its negotiated time-out, ends on engine stop.
    CSessionWait waits;
    // "28" with the verb "print": prints the document (the file opened from `posixFile`, which
    // names the job) on the default printer, waiting for the job's end when asked (0 or less:
    // the default bound); empty error on success, false when the link is lost or the engine
    // stops. Without it the verb is refused.
    std::function<bool(int document, const std::string& posixFile, bool wait, int32_t timeoutSeconds,
                       std::u16string& error)>
        printFile;
};

enum class RequestEnd
{
    ReadEndFrame, // answered: the session goes on to its end frame
    EndSession    // refused, failed or link lost: the session ends at once
};

struct ExecuteCommandPayload
{
    bool wait = false;
    int32_t timeoutSeconds = 0;
    std::u16string commandLine;
};

struct ShellExecutePayload
{
    std::u16string file;
    std::u16string parameters;
    std::u16string verb;
    std::u16string workingFolder;
    bool wait = false;
    int32_t timeoutSeconds = 0;
};

// "20": character 1 the wait flag, characters 2 to 11 the time-out, the rest the command line.
ExecuteCommandPayload ParseExecuteCommand(std::u16string_view payload);
// "28": six fields separated by byte 0x08; missing fields are empty (0).
ShellExecutePayload ParseShellExecute(std::u16string_view payload);

// The command path rule: a program without any folder goes under the product path; one that
// starts with a single separator is relative to the product path; a drive path or one that
// starts with two separators stays as it is. Both '\' and '/' separate folders.
std::u16string ApplyCommandPathRule(std::u16string_view program, std::u16string_view productPath);

RequestEnd HandleExecuteCommand(ProgramRequestHost& host, std::u16string_view payload);
RequestEnd HandleKillProcess(ProgramRequestHost& host, std::u16string_view payload);
RequestEnd HandleIsProcessRunning(ProgramRequestHost& host, std::u16string_view payload);
RequestEnd HandleShellExecute(ProgramRequestHost& host, std::u16string_view payload);

} // namespace tess
