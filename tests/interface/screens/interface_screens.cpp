// Shows one state of the operator's windows for scripts/screenshots.sh (a picture for a person
// to look at, not a test). Usage: interface_screens <state> [program folder]
#include "../WidgetFinder.h"
#include "interface/AboutDialog.h"
#include "interface/MainWindow.h"
#include "interface/SharedState.h"
#include "interface/SkinnedDialog.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <cstdio>

using namespace tess::ui;

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const QString state = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("main");
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QCoreApplication::applicationDirPath();
    CDadosCarregados shared(folder.toStdU16String());
    if (state == QLatin1String("main"))
    {
        CTessalineInterfaceDlg window(shared);
        window.move(40, 40);
        window.show();
        return application.exec();
    }
    if (state == QLatin1String("about"))
    {
        CAboutDialog dialog(shared);
        dialog.move(40, 40);
        dialog.show();
        return application.exec();
    }
    // Caption states: a dialog with a maximise button, the pointer over one of its buttons.
    CMyDialogEx dialog;
    dialog.SetShowMaximizeButton(true);
    dialog.SetCaption(QStringLiteral("Caption: ") + state);
    dialog.resize(420, 160);
    dialog.move(40, 40);
    dialog.show();
    QTimer::singleShot(300, [&dialog, state] {
        const QString name = state == QLatin1String("hot-close")      ? QStringLiteral("Close")
                             : state == QLatin1String("hot-minimize")  ? QStringLiteral("Minimize")
                             : state == QLatin1String("hot-maximize")  ? QStringLiteral("Maximize")
                                                                        : QString();
        if (state == QLatin1String("maximized"))
        {
            dialog.ToggleMaximized();
        }
        if (QWidget* button = name.isEmpty() ? nullptr : tess::test::FindByName(&dialog, name))
        {
            tess::test::SendMouse(&dialog, QEvent::MouseMove, tess::test::CentreOf(button), Qt::NoButton,
                                  Qt::NoButton);
        }
    });
    return application.exec();
}
