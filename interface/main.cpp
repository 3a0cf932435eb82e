// TessalineInterface: the operator's program.
#include "common/FileHelpers.h"
#include "interface/MainWindow.h"
#include "interface/SharedState.h"
#include "interface/SingleInstance.h"

#include <QApplication>
#include <QMessageBox>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const std::u16string folder = tess::GetProgramFolder();
    if (folder.empty())
    {
        // Without its folder the program would look for its files in the wrong place.
        QMessageBox::critical(nullptr, QStringLiteral("Tessaline"),
                              QStringLiteral("The program folder cannot be read!"));
        return 1;
    }
    tess::ui::CSingleInstance instance(QString::fromStdU16String(folder));
    switch (instance.Start())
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
    tess::ui::CTessalineInterfaceDlg window(sharedState);
    QObject::connect(&instance, &tess::ui::CSingleInstance::restoreRequested, &window,
                     &tess::ui::CTessalineInterfaceDlg::Restore);
    window.exec();
    instance.Release();
    return 0;
}
