#include "engine/services/ProcessRequests.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "platform/Process.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace tess
{

namespace
{

std::string_view WithoutExe(std::string_view name)
{
    if (name.size() > 4)
    {
        std::string_view ext = name.substr(name.size() - 4);
        if (ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' && (ext[3] | 0x20) == 'e')
            return name.substr(0, name.size() - 4);
    }
    return name;
}

class ProgramMatcher
{
  public:
    explicit ProgramMatcher(std::string_view requested)
    {
        size_t slash = requested.rfind('/');
        name_ = FromUtf8(
            WithoutExe(slash == std::string_view::npos ? requested : requested.substr(slash + 1)));
        if (slash == std::string_view::npos)
            return;
        hasFolder_ = true;
        std::string folder(requested.substr(0, slash));
        absolute_ = !folder.empty() && folder[0] == '/';
        if (folder.empty())
        {
            folder = "/"; // "/app" names the root folder
            absolute_ = true;
        }
        if (absolute_)
        {
            // /proc/PID/exe holds the real path; /bin/sleep must find /usr/bin/sleep.
            char resolved[PATH_MAX];
            if (realpath(folder.c_str(), resolved))
                folder = resolved;
        }
        folder_ = FromUtf8(folder);
    }

    bool Matches(std::string_view exePath) const
    {
        if (name_.empty())
            return false;
        size_t slash = exePath.rfind('/');
        std::string_view exeName = slash == std::string_view::npos ? exePath : exePath.substr(slash + 1);
        // Program names and the end of the path compare without regard to case, as terminals
        // name them ("AUDSLEEP" finds audsleep).
        if (!EqualsNoCase(FromUtf8(WithoutExe(exeName)), name_))
            return false;
        if (!hasFolder_)
            return true;
        std::string_view exeFolderText =
            slash == std::string_view::npos ? std::string_view() : exePath.substr(0, slash);
        if (exeFolderText.empty() && slash == 0)
            exeFolderText = "/";
        const std::u16string exeFolder = FromUtf8(exeFolderText);
        if (absolute_)
            return EqualsNoCase(exeFolder, folder_);
        // A relative folder matches the end of the executable's folder, at a folder boundary.
        if (exeFolder.size() < folder_.size() ||
            !EqualsNoCase(std::u16string_view(exeFolder).substr(exeFolder.size() - folder_.size()), folder_))
            return false;
        return exeFolder.size() == folder_.size() || exeFolder[exeFolder.size() - folder_.size() - 1] == u'/';
    }

  private:
    std::u16string name_;
    std::u16string folder_;
    bool hasFolder_ = false;
    bool absolute_ = false;
};

} // namespace

bool ProcessMatches(std::string_view requested, std::string_view exePath)
{
    return ProgramMatcher(requested).Matches(exePath);
}

std::u16string GetProcessModulePath(pid_t pid)
{
    return FromUtf8(ProcessExePath(pid));
}

std::u16string IsProcessRunning(std::u16string& error, std::u16string program, int32_t& count)
{
    error.clear();
    std::vector<ProcessEntry> entries;
    std::string listError;
    if (!ListProcesses(entries, listError))
    {
        error = u"Error taking system snapshot!\r\n" + FromUtf8(listError);
        return error;
    }
    ProgramMatcher matcher(ToUtf8(program));
    int32_t found = 0;
    for (const auto& entry : entries)
        if (matcher.Matches(entry.exePath))
            ++found;
    count = found;
    return error;
}

std::u16string KillProcess(std::u16string& error, std::u16string program)
{
    error.clear();
    std::vector<ProcessEntry> entries;
    std::string listError;
    if (!ListProcesses(entries, listError))
    {
        error = u"Error taking system snapshot!\r\n" + FromUtf8(listError);
        return error;
    }
    ProgramMatcher matcher(ToUtf8(program));
    const pid_t self = getpid();
    for (const auto& entry : entries)
    {
        if (entry.pid == self || !matcher.Matches(entry.exePath))
            continue;
        KillOutcome outcome = KillProcessId(entry.pid, entry.exePath.c_str());
        if (outcome.failedAt == KillStage::Open)
            error = u"Error opening process!\r\n" + GetLastErrorText(outcome.error);
        else if (outcome.failedAt == KillStage::Signal)
            error = u"Error terminating process!\r\n" + GetLastErrorText(outcome.error);
        return error;
    }
    error = u"Process not found on system snapshot!";
    return error;
}

} // namespace tess
