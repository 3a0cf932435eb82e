// TessalineInterface: the operator's program.
#include "common/FileHelpers.h"
#include "interface/AdvancedConfigDialog.h"
#include "interface/MainWindow.h"
#include "interface/SharedState.h"
#include "interface/SingleInstance.h"
#include "interface/SkinnedDialog.h"
#include "common/sqlite/SqliteFiles.h"

#include <QApplication>
#include <QMessageBox>
#include <QStringList>

int main(int argc, char** argv)
{
    // Before any thread: SQLite takes only regular files, so a FIFO never holds the window.
    tess::GuardSqliteOpens();
    QApplication application(argc, argv);
    tess::ui::PlaceMessagesOverOwners();
    const std::u16string folder = tess::GetProgramFolder();
    if (folder.empty())
    {
        // Without its folder the program would look for its files in the wrong place.
        QMessageBox::critical(nullptr, QStringLiteral("Tessaline"),
                              QStringLiteral("The program folder cannot be read!"));
        return 1;
    }
    // An install verb ("TessalineInterface INSTALL_SERVICE", any case, as a prefix) opens the
    // advanced configuration at once, which runs it; the start and stop verbs are the window's.
    QStringList words = QApplication::arguments();
    words.removeFirst();
    const QString commandLine = words.join(QLatin1Char(' '));
    const bool verb = tess::servicehelper::MatchInstallVerb(commandLine.toStdU16String()).has_value();
    auto runVerb = [&](tess::ui::CDadosCarregados& state) {
        tess::ui::CConfigurationDialog dialog(state, commandLine);
        dialog.exec();
    };
    tess::ui::CSingleInstance instance(QString::fromStdU16String(folder));
    const tess::ui::CSingleInstance::StartResult start = instance.Start();
    if (start != tess::ui::CSingleInstance::StartResult::First && verb)
    {
        // Another copy owns the window; the verb still runs here.
        tess::ui::CDadosCarregados state(folder);
        runVerb(state);
        return 0;
    }
    switch (start)
    {
    case tess::ui::CSingleInstance::StartResult::Restored:
        return 0;
    case tess::ui::CSingleInstance::StartResult::NoAnswer:
        QMessageBox::information(nullptr, QStringLiteral("Tessaline"),
                                 QStringLiteral("This application is already running!"));
        return 0;
    case tess::ui::CSingleInstance::StartResult::First:
        break;
    }
    tess::ui::CDadosCarregados sharedState(folder);
    if (verb)
        runVerb(sharedState);
    tess::ui::CTessalineInterfaceDlg window(sharedState);
    QObject::connect(&instance, &tess::ui::CSingleInstance::restoreRequested, &window,
                     &tess::ui::CTessalineInterfaceDlg::Restore);
    if (!verb)
        window.DispatchCommandLine(commandLine);
    // Not exec(): a minimised window hides itself in the tray, and hiding a dialog ends its modal
    // loop. The program ends when the window does (Exit, close, Escape), not when it is hidden.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&window, &QDialog::finished, &application, &QCoreApplication::quit);
    window.show();
    application.exec();
    instance.Release();
    return 0;
}
