// Ferrowell: the batch program that exchanges a terminal's data files with office databases.
#include "driver/ExchangeDriver.h"
#include "driver/FerrowellProgram.h"
#include "driver/Processes.h"
#include "driver/dialog/FerrowellDialog.h"
#include "common/sqlite/SqliteFiles.h"
#include "common/FileHelpers.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace
{

bool HasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace tess::driver;
    // Before any thread and any ODBC driver: SQLite under the SQLite driver takes only regular files.
    tess::GuardSqliteOpens();
    std::u16string commandLine = JoinArguments(argc, argv);
    // Root runs only on files nobody else can change: else as the service account, or not at all.
    const std::u16string folder = tess::GetProgramFolder();
    if (!LeaveRootWhereOthersChange(FirstProgramFileOthersCanChange(folder), folder))
        return 2;
    if (commandLine.empty())
    {
        if (!HasDisplay())
        {
            std::fprintf(stderr, "Usage: Ferrowell ToPC|ToPDA|ToPC_ToPDA <any> <terminal 0-9999>\n"
                                 "Without arguments the manual dialog needs a display.\n");
            return 2;
        }
        QApplication app(argc, argv);
        commandLine = RunManualDialog().toStdU16String();
        if (commandLine.empty())
            return 0;
    }
    int32_t result = 0;
    {
        CExchangeDriver driver;
        InstallProcesses(driver);
        if (!LeaveRootWhereOthersChange(FirstTerminalFileOthersCanChange(driver, GetTerminalFromCommandLine(commandLine)),
                                        folder))
            return 2;
        result = RunCommandLine(driver, commandLine);
    }
    return ExitStatusForResult(result);
}
