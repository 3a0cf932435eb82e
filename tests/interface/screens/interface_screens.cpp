// Shows one state of the operator's windows for scripts/screenshots.sh (a picture for a person
// to look at, not a test). Usage: interface_screens <state> [program folder]
#include "../WidgetFinder.h"
#include "interface/AboutDialog.h"
#include "interface/EngineControl.h"
#include "interface/MainWindow.h"
#include "interface/SharedState.h"
#include "interface/SkinnedDialog.h"
#include "interface/ViewLogDialog.h"
#include "common/sqlite/DataBase.h"
#include "common/sqlite/Schema.h"

#include <QDate>
#include <QDir>
#include <QTemporaryDir>

#include <QApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QMenu>
#include <QThread>
#include <QLabel>
#include <QTimer>
#include <cstdio>

using namespace tess;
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
    if (state.startsWith(QLatin1String("window-")))
    {
        // The main window on a program folder of its own: stopped, running (a copy of the engine
        // from the program folder), with sessions (rows as the engine writes them), the open menu,
        // and for the tray pictures the running window that scripts/screenshots.sh minimises.
        QTemporaryDir programFolder;
        const QString bin = programFolder.path();
        const bool running = state != QLatin1String("window-stopped") && state != QLatin1String("window-menu");
        const auto write = [&bin](const char* name, const QByteArray& text) {
            QFile file(bin + QLatin1Char('/') + QLatin1String(name));
            if (file.open(QIODevice::WriteOnly))
                file.write(text);
        };
        for (const char* animation : {"TLANM1.TLF", "TLANM2.TLF"})
            QFile::copy(folder + QLatin1Char('/') + QLatin1String(animation), bin + QLatin1Char('/') + QLatin1String(animation));
        write("Configurations.ini", "[Service]\r\nName=Tessaline\r\n");
        if (running)
        {
            QFile::copy(folder + QStringLiteral("/TessalineEngine"), bin + QStringLiteral("/TessalineEngine"));
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            const QByteArray port = QByteArray::number(probe.serverPort());
            probe.close();
            write("Connections.ini",
                  "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + port + "\r\nDescription=Counter\r\n");
            std::string error;
            StartDesktopEngine(bin.toStdU16String(), error);
            QThread::msleep(1500);
        }
        if (state == QLatin1String("window-sessions"))
        {
            CDataBaseConnection db;
            db.SetBusyTimeout(5000);
            db.Open((bin + QStringLiteral("/TessalineStatus.sdf")).toStdU16String(), u"", false);
            const char16_t* rows[][6] = {
                {u"S1", u"12", u"NV41", u"Receiving file", u"45%", u"118 KB/s"},
                {u"S2", u"7", u"NV41", u"Database session", u"", u""},
                {u"S3", u"31", u"PK20", u"Idle", u"", u""},
            };
            for (const auto& row : rows)
            {
                CDataBaseRecordset insert(db);
                insert.Execute(u"Insert Into CurrentStatus(SessionID, Terminal, Product, Description, Status, "
                               u"Progress, Speed, File, IsRemoteControl) Values(?, ?, ?, 'Counter', ?, ?, ?, ?, 0)",
                               {std::u16string(row[0]), std::u16string(row[1]), std::u16string(row[2]),
                                std::u16string(row[3]), std::u16string(row[4]), std::u16string(row[5]),
                                row[4][0] ? std::u16string(u"C:\\nv\\orders.dat") : std::u16string()},
                               false);
            }
        }
        CDadosCarregados windowShared(bin.toStdU16String());
        CTessalineInterfaceDlg window(windowShared);
        window.SetMessageSink([](const QString&) {});
        window.move(40, 40);
        window.show();
        if (state == QLatin1String("window-menu"))
        {
            QTimer::singleShot(500, &window, [&window] { window.OnMenuButton(); });
        }
        if (state == QLatin1String("window-tray"))
        {
            // No window manager on the virtual screen: the window minimises itself, and the tray
            // hides it.
            QTimer::singleShot(4000, &window, [&window] { window.showMinimized(); });
        }
        // Ends by itself, so that the engine it started goes too.
        QTimer::singleShot(state == QLatin1String("window-tray") ? 13000 : 6500, [&application] { application.quit(); });
        const int result = application.exec();
        TerminateEngineProcess(bin.toStdU16String(), 5000);
        return result;
    }
    if (state == QLatin1String("about"))
    {
        CAboutDialog dialog(shared);
        dialog.move(40, 40);
        dialog.show();
        return application.exec();
    }
    if (state.startsWith(QLatin1String("logviewer")))
    {
        // A log database of today's lines in a folder of its own, as the engine would write it.
        QTemporaryDir programFolder;
        QDir().mkpath(programFolder.path() + QStringLiteral("/Log"));
        {
            CDataBaseConnection db;
            db.Open((programFolder.path() + QStringLiteral("/Log/LogDB.sdf")).toStdU16String(), u"", false);
            CDataBaseRecordset run(db);
            run.Execute(CreateLogTable, false);
            const std::u16string today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdU16String();
            const char16_t* lines[] = {u"I received a PING.", u"End of Communication.", u"File send requested.",
                                       u"File sent.", u"Client forced end of communication!"};
            for (int i = 0; i < 24; ++i)
            {
                CDataBaseRecordset insert(db);
                const std::u16string time = QStringLiteral("%1%2%3")
                                                .arg(9 + i / 6, 2, 10, QLatin1Char('0'))
                                                .arg((i * 7) % 60, 2, 10, QLatin1Char('0'))
                                                .arg((i * 13) % 60, 2, 10, QLatin1Char('0'))
                                                    .toStdU16String() +
                                                u"000";
                insert.Execute(u"Insert Into Log(SessionID, Terminal, InternalID, Date, Time, Description, "
                               u"AdditionalErrorDescription) Values(?, ?, ?, ?, ?, ?, ?)",
                               {QStringLiteral("S%1").arg(100 + i / 2).toStdU16String(), int64_t{1 + i % 5},
                                QStringLiteral("1.%1").arg(58 + i % 5).toStdU16String(), today, time,
                                std::u16string(lines[i % 5]), i % 5 == 3 ? std::u16string(u"2048 bytes") : u""},
                               false);
            }
        }
        CDadosCarregados logShared(programFolder.path().toStdU16String());
        CViewLogDialog viewer(logShared);
        viewer.move(20, 20);
        viewer.show();
        viewer.Initialise();
        if (state == QLatin1String("logviewer-maximized"))
        {
            QTimer::singleShot(300, [&viewer] { viewer.ToggleMaximized(); });
        }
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
