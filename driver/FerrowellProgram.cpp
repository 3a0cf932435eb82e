#include "driver/FerrowellProgram.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "platform/RootStart.h"

#include <cstdio>
#include <unistd.h>

namespace tess::driver
{

std::vector<std::u16string> SplitDriverWords(std::u16string_view commandLine)
{
    std::vector<std::u16string> words;
    std::u16string word;
    bool quoted = false;
    bool inWord = false;
    for (size_t i = 0; i < commandLine.size(); ++i)
    {
        char16_t c = commandLine[i];
        if (c == u'"')
        {
            quoted = !quoted;
            inWord = true;
            continue;
        }
        if (c == u' ' && !quoted)
        {
            if (inWord || words.empty())
            {
                // A blank at the very start closes an empty first word.
                words.push_back(word);
                word.clear();
                inWord = false;
            }
            while (i + 1 < commandLine.size() && commandLine[i + 1] == u' ')
                ++i;
            continue;
        }
        word += c;
        inWord = true;
    }
    if (inWord)
        words.push_back(word);
    return words;
}

std::u16string GetModeFromCommandLine(std::u16string_view commandLine)
{
    auto words = SplitDriverWords(commandLine);
    return words.empty() ? std::u16string() : words[0];
}

int32_t GetTerminalFromCommandLine(std::u16string_view commandLine)
{
    auto words = SplitDriverWords(commandLine);
    return words.size() < 3 ? 0 : StringToInt(words[2]);
}

std::u16string JoinArguments(int argc, char** argv)
{
    std::u16string line;
    for (int i = 1; i < argc; ++i)
    {
        std::u16string arg = FromUtf8(argv[i]);
        if (i > 1)
            line += u' ';
        if (arg.empty() || arg.find(u' ') != std::u16string::npos)
            line += u"\"" + arg + u"\"";
        else
            line += arg;
    }
    return line;
}

std::u16string ManualCommandLine(int32_t terminal, bool toPC, bool toPDA)
{
    const std::u16string n = IntToString(terminal);
    if (toPC && toPDA)
        return u"ToPC_ToPDA " + n + u" " + n;
    if (toPC)
        return u"ToPC " + n + u" " + n;
    if (toPDA)
        return u"ToPDA " + n + u" " + n;
    return {};
}

int32_t RunCommandLine(CExchangeDriver& driver, std::u16string_view commandLine)
{
    const std::u16string mode = GetModeFromCommandLine(commandLine);
    const int32_t terminal = GetTerminalFromCommandLine(commandLine);
    driver.WriteLog(u"[*** Start ***]\r\nCommandLine: " + std::u16string(commandLine), kProcessNone, -1, 0);
    for (const std::u16string& problem : driver.IniProblems)
        driver.WriteLog(problem, kProcessNone, -1, 0);
    int32_t result = 0;
    if (EqualsNoCase(mode, u"TOPC"))
        result = driver.RunToPC(terminal);
    else if (EqualsNoCase(mode, u"TOPDA"))
        result = driver.RunToPDA(terminal);
    else if (EqualsNoCase(mode, u"TOPC_TOPDA"))
    {
        result = driver.RunToPC(terminal);
        if (result == 0)
            result = driver.RunToPDA(terminal);
    }
    // The project file restricts one run only.
    std::u16string folder;
    std::u16string saved = driver.LastErrorText;
    if (driver.TerminalFolder(terminal, folder) == 0)
        ::unlink(StringToUtf8(folder + u"/ToPC/FerrowellProject.FWP").c_str());
    driver.LastErrorText = saved;
    driver.WriteLastError(result);
    driver.WriteLog(u"[*** End ***]", kProcessNone, -1, 0);
    return result;
}

std::string FirstProgramFileOthersCanChange(std::u16string_view programFolder)
{
    if (programFolder.empty())
        return "/";
    std::string found = FirstInFolderOthersCanChange(ToUtf8(programFolder));
    return found.empty() ? FirstInFolderOthersCanChange(FolderAbove(ToUtf8(programFolder))) : found;
}

std::string FirstTerminalFileOthersCanChange(CExchangeDriver& driver, int32_t terminal)
{
    if (driver.BaseFolder.empty())
        return {};
    if (OthersThanRootCanChange(StringToUtf8(driver.BaseFolder)))
        return StringToUtf8(driver.BaseFolder);
    std::u16string folder;
    const std::u16string saved = driver.LastErrorText;
    const bool known = driver.TerminalFolder(terminal, folder) == 0;
    driver.LastErrorText = saved;
    if (!known)
        return {};
    const std::string terminalFolder = StringToUtf8(folder);
    for (const std::string& place : {terminalFolder, terminalFolder + "/ToPC", terminalFolder + "/ToPDA"})
        if (std::string found = FirstInFolderOthersCanChange(place); !found.empty())
            return found;
    return {};
}

bool LeaveRootWhereOthersChange(const std::string& changeable, std::u16string_view programFolder)
{
    if (!RunsAsRoot() || changeable.empty())
        return true;
    const std::string above = FolderAbove(ToUtf8(programFolder));
    std::u16string said;
    const bool left = LeaveRootForChangeableFiles(changeable, above, above + "/Configurations.ini", said);
    std::fprintf(stderr, "Ferrowell: %s\n", ToUtf8(said).c_str());
    return left;
}

int ExitStatusForResult(int32_t result)
{
    return static_cast<int>(static_cast<uint32_t>(result) & 0xFFu);
}

} // namespace tess::driver
