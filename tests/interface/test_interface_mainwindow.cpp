// The main window against a copy of the real engine in a temporary program folder: the desktop
// start and the watch, the live session list with terminals over loopback, the stop with its
// maintenance mode, the caption and the menu.
#include "ConnectionsTestSupport.h"
#include "HeldTerminal.h"
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "interface/AdvancedConfigDialog.h"
#include "interface/ConnectionPropertiesDialog.h"
#include "interface/ConnectionsDialog.h"
#include "interface/ConnectionsStatusDialog.h"
#include "interface/EngineControl.h"
#include "interface/MainWindow.h"
#include "interface/PictureEx.h"
#include "interface/RemoteControllerWindow.h"
#include "interface/ProductsDialog.h"
#include "interface/SharedState.h"
#include "platform/Process.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/SessionTestSupport.h"
#include "tests/support/EventNamespace.h"
#include "tests/support/FreePort.h"
#include "tests/support/HangCeiling.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QPushButton>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>

#include <dirent.h>

#include <csignal>
#include <deque>
#include <memory>
#include <sys/stat.h>

using namespace tess;
using namespace tess::ui;

namespace
{

constexpr char kPassword[] = "window-secret";
// An engine's start runs at the pace of the machine's whole load (a busy two-core machine, the
// sanitizers): waits for it have the ceiling of other processes, not the one for a hang.
constexpr int kStart = tess::test::kOtherProcessCeilingMs;

// A terminal held connected with this test's password.
class Terminal : public test::HeldTerminal
{
  public:
    Terminal(int port, int number) : HeldTerminal(port, number, kPassword) {}
};

QString Sqlite(const QString& file, const QString& sql)
{
    QByteArray output;
    test::Run(QStringLiteral("sqlite3"),
              {QStringLiteral("-cmd"), QStringLiteral(".timeout %1").arg(tess::test::kUntestedTimeOutMs),
               file, sql},
              &output);
    return QString::fromUtf8(output).trimmed();
}

// The status database's files this process holds open after they were deleted.
QStringList DeletedStatusFiles()
{
    QStringList found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return {QStringLiteral("/proc/self/fd cannot be read")};
    while (dirent* entry = ::readdir(folder))
    {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const QString text = QString::fromUtf8(target, n);
        if (text.contains(QStringLiteral("TessalineStatus.sdf")) && text.endsWith(QStringLiteral(" (deleted)")))
            found << text;
    }
    ::closedir(folder);
    return found;
}

// Calls `seen` for every event of the application's objects while it lives.
class EventWatch : public QObject
{
  public:
    explicit EventWatch(std::function<void(QObject*, QEvent*)> seen) : m_seen(std::move(seen))
    {
        qApp->installEventFilter(this);
    }
    ~EventWatch() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* object, QEvent* event) override
    {
        m_seen(object, event);
        return false;
    }

  private:
    std::function<void(QObject*, QEvent*)> m_seen;
};

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    int m_port = 0;
    std::unique_ptr<CDadosCarregados> m_shared;
    std::unique_ptr<CTessalineInterfaceDlg> m_window;
    QStringList m_messages;
    QStringList m_questions;
    std::deque<QMessageBox::StandardButton> m_answers;
    QProcess m_engine;

    QString Bin() const { return QDir(m_root.path()).canonicalPath() + QStringLiteral("/bin"); }
    QString StatusFile() const { return Bin() + QStringLiteral("/TessalineStatus.sdf"); }
    QString Ini() const { return Bin() + QStringLiteral("/Configurations.ini"); }

    static void Write(const QString& path, const std::string& text)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }

    QString MaintenanceKey() const
    {
        const QString text = QString::fromUtf8(test::ReadBytes(Ini()));
        const int at = text.indexOf(QStringLiteral("MaintenanceMode="));
        return at < 0 ? QString() : text.mid(at + 16, 1);
    }

    QString StateText() const { return test::FindAs<QLabel>(m_window.get(), QStringLiteral("Engine state"))->text(); }
    QAbstractButton* Button(const char* caption) const
    {
        return test::FindAs<QAbstractButton>(m_window.get(), QString::fromLatin1(caption));
    }
    QStringList ShownButtons() const
    {
        QStringList shown;
        for (const char* caption : {"Start as Service", "Start as Desktop App.", "Stop"})
            if (Button(caption)->isVisible())
                shown << QString::fromLatin1(caption);
        return shown;
    }
    QTableWidget* List() const { return m_window->SessionList(); }
    QStringList Column(int column) const
    {
        QStringList values;
        for (int row = 0; row < List()->rowCount(); ++row)
            values << List()->item(row, column)->text();
        return values;
    }

    void NewWindow()
    {
        m_window.reset();
        m_shared = std::make_unique<CDadosCarregados>(Bin().toStdU16String());
        m_window = std::make_unique<CTessalineInterfaceDlg>(*m_shared);
        m_window->SetMessageSink([this](const QString& text) { m_messages << text; });
        m_window->SetQuestionSink([this](const QString& text, QMessageBox::StandardButtons) {
            m_questions << text;
            if (m_answers.empty())
                return QMessageBox::Cancel;
            const QMessageBox::StandardButton answer = m_answers.front();
            m_answers.pop_front();
            return answer;
        });
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // The engine started by the test, so that its exit code can be read.
    void StartEngineHere()
    {
        m_engine.setProgram(Bin() + QStringLiteral("/TessalineEngine"));
        m_engine.setWorkingDirectory(m_root.path());
        m_engine.start();
        QVERIFY(m_engine.waitForStarted(tess::test::kHangCeilingMs));
        QElapsedTimer clock;
        clock.start();
        int fd = -1;
        while ((fd = test::ConnectTo(m_port)) < 0 && m_engine.state() != QProcess::NotRunning &&
               clock.elapsed() < kStart)
            QTest::qWait(50);
        QVERIFY(fd >= 0);
        ::close(fd);
    }

    // Waits (with events) for the test's own engine to end; its exit code or -1.
    int EngineExit(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (m_engine.state() != QProcess::NotRunning && clock.elapsed() < timeoutMs)
            QTest::qWait(50);
        if (m_engine.state() != QProcess::NotRunning)
            return -1;
        return m_engine.exitStatus() == QProcess::NormalExit ? m_engine.exitCode() : -1;
    }

    void StopAnyEngine()
    {
        TerminateEngineProcess(Bin().toStdU16String(), 5000);
        if (m_engine.state() != QProcess::NotRunning)
            m_engine.waitForFinished(10000);
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(QDir().mkpath(Bin() + QStringLiteral("/c/nv")));
        QVERIFY(test::EngineCopy::Install(Bin()));
        m_port = test::FreePort();
        QVERIFY(m_port > 0);
        Write(Bin() + QStringLiteral("/Connections.ini"),
              "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(m_port) +
                  "\r\nTimeout=" + std::to_string(tess::test::kUntestedTimeOutSeconds) +
                  "\r\nTries=1\r\nDescription=Counter\r\nPassword=" +
                  ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey)) + "\r\nEncrypted=0\r\nPermissions=0\r\n");
        Write(Bin() + QStringLiteral("/Products.ini"), "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n");
    }

    void init()
    {
        Write(Ini(), "[Drives]\r\nC=" + Bin().toStdString() + "/c\r\n");
        m_messages.clear();
        m_questions.clear();
        m_answers.clear();
    }

    void cleanup()
    {
        m_window.reset();
        m_shared.reset();
        StopAnyEngine();
    }

    // Start, watch, the session list and an outside kill.
    void desktopEngineAndSessionList()
    {
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        // No service manager here: no service to start.
        QCOMPARE(ShownButtons(), QStringList{QStringLiteral("Start as Desktop App.")});
        QCOMPARE(m_window->TrayIconId(), CTessalineInterfaceDlg::kTrayNotRunning);

        QTest::mouseClick(Button("Start as Desktop App."), Qt::LeftButton);
        EngineProcess engine = FindEngineProcess(Bin().toStdU16String());
        QVERIFY(engine.Valid());
        QCOMPARE(QString::fromStdString(ProcessExePath(engine.Pid())), Bin() + QStringLiteral("/TessalineEngine"));
        QCOMPARE(StateText(), QStringLiteral("RUNNING AS A DESKTOP APPLICATION"));
        QCOMPARE(ShownButtons(), QStringList{QStringLiteral("Stop")});
        QCOMPARE(m_window->TrayIconId(), CTessalineInterfaceDlg::kTrayRunning);
        QCOMPARE(MaintenanceKey(), QStringLiteral("0"));
        QVERIFY(m_window->WatchBusy());

        // Three terminals in arrival order.
        std::vector<std::unique_ptr<Terminal>> terminals;
        for (int number : {7, 3, 5})
        {
            terminals.push_back(std::make_unique<Terminal>(m_port, number));
            QVERIFY(terminals.back()->Identified());
            QTRY_COMPARE_WITH_TIMEOUT(List()->rowCount(), static_cast<int>(terminals.size()), 30000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(Column(1), (QStringList{"7", "3", "5"}), 30000);
        QVERIFY(List()->isVisible());
        QLabel* state = test::FindAs<QLabel>(m_window.get(), QStringLiteral("Engine state"));
        QVERIFY(state->alignment() & Qt::AlignLeft);
        QVERIFY(state->geometry().top() > List()->geometry().bottom());
        QVERIFY(state->geometry().right() < Button("Stop")->geometry().left());
        QCOMPARE(m_window->TrayIconId(), CTessalineInterfaceDlg::kTraySessions);
        QVERIFY(m_window->WorkingAnimation()->isVisible());

        // A row with a smaller session id goes to the end all the same.
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("insert into CurrentStatus(SessionID, Terminal, Product, "
                                                     "Description, Status, Progress, Speed, File, IsRemoteControl) "
                                                     "values ('!first', 99, 'NV41', 'Extra', 'Idle', '', '', '', 1)")),
                 QString());
        QTRY_COMPARE_WITH_TIMEOUT(Column(1), (QStringList{"7", "3", "5", "99"}), 30000);

        // Select terminal 3; terminal 7 ends: order and selection stay.
        List()->setCurrentCell(1, 1);
        const QString selected = List()->item(1, 0)->text();
        terminals[0]->End();
        QTRY_COMPARE_WITH_TIMEOUT(Column(1), (QStringList{"3", "5", "99"}), 30000);
        QCOMPARE(List()->currentRow(), 0);
        QCOMPARE(List()->item(0, 0)->text(), selected);
        QVERIFY(List()->item(0, 1)->isSelected());

        // No "Open Remote Control" for a session without remote control, and for one with it.
        std::unique_ptr<QMenu> menu(m_window->CreateMenu());
        QStringList items;
        for (QAction* action : menu->actions())
            items << action->text();
        QCOMPARE(items, (QStringList{"Connections", "Products", "Advanced Options", "View Log Database", "", "About",
                                     "", "Exit"}));
        List()->setCurrentCell(2, 1);
        menu.reset(m_window->CreateMenu());
        QCOMPARE(menu->actions().at(4)->text(), QStringLiteral("Open Remote Control"));
        QVERIFY(menu->actions().at(4)->isEnabled());
        List()->setCurrentCell(0, 1);

        // A changed Progress rewrites that cell only.
        QSignalSpy changes(List()->model(), &QAbstractItemModel::dataChanged);
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("update CurrentStatus set Progress='42%' where Terminal=5")),
                 QString());
        QTRY_COMPARE_WITH_TIMEOUT(List()->item(1, 4)->text(), QStringLiteral("42%"), 30000);
        QTest::qWait(600); // a few more refreshes
        QVERIFY(changes.size() >= 1);
        for (const QList<QVariant>& change : changes)
        {
            QCOMPARE(change.at(0).toModelIndex(), List()->model()->index(1, 4));
            QCOMPARE(change.at(1).toModelIndex(), List()->model()->index(1, 4));
        }
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("delete from CurrentStatus where SessionID='!first'")), QString());
        for (auto& terminal : terminals)
            terminal->End();
        QTRY_COMPARE_WITH_TIMEOUT(List()->rowCount(), 0, 30000);
        QCOMPARE(state->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
        QCOMPARE(m_window->TrayIconId(), CTessalineInterfaceDlg::kTrayRunning);

        // Killed from outside: the watch sees it at once.
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(engine.Pid(), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), tess::test::kHangCeilingMs);
        QVERIFY(clock.elapsed() < tess::test::kHangCeilingMs);
        QCOMPARE(m_window->TrayIconId(), CTessalineInterfaceDlg::kTrayNotRunning);
        QVERIFY(!m_window->WatchBusy());
        QVERIFY(m_messages.isEmpty());
    }

    // The engine of another folder is not this folder's engine.
    void engineOfAnotherFolderIsNotRunning()
    {
        QTemporaryDir other;
        const QString folder = QDir(other.path()).canonicalPath();
        QVERIFY(QFile::copy(Bin() + QStringLiteral("/TessalineEngine"), folder + QStringLiteral("/TessalineEngine")));
        const int port = test::FreePort();
        QVERIFY(port > 0);
        Write(folder + QStringLiteral("/Connections.ini"),
              "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) + "\r\n");
        QProcess foreign;
        foreign.start(folder + QStringLiteral("/TessalineEngine"), {});
        QVERIFY(foreign.waitForStarted(tess::test::kHangCeilingMs));
        QTRY_VERIFY_WITH_TIMEOUT(FindEngineProcess(folder.toStdU16String()).Valid(), 30000);
        // Listening: its stop signals are handled by now.
        QTRY_VERIFY_WITH_TIMEOUT(
            [port] {
                const int fd = test::ConnectTo(port);
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0;
            }(),
            tess::test::kHangCeilingMs);
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        QVERIFY(!FindEngineProcess(Bin().toStdU16String()).Valid());
        // A stop from this folder leaves the other engine alone.
        QVERIFY(!TerminateEngineProcess(Bin().toStdU16String(), 1000));
        QCOMPARE(foreign.state(), QProcess::Running);
        foreign.terminate();
        QVERIFY(foreign.waitForFinished(tess::test::kHangCeilingMs));
        QCOMPARE(foreign.exitCode(), 0);
    }

    // Stop with no sessions: one question, and the engine ends cleanly (exit code 0).
    void stopWithoutSessions()
    {
        StartEngineHere();
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("RUNNING AS A DESKTOP APPLICATION"), kStart);
        // "No" keeps it running.
        m_answers = {QMessageBox::No};
        QTest::mouseClick(Button("Stop"), Qt::LeftButton);
        QCOMPARE(m_engine.state(), QProcess::Running);
        m_answers = {QMessageBox::Yes};
        QTest::mouseClick(Button("Stop"), Qt::LeftButton);
        QCOMPARE(m_questions, (QStringList{"Stop Tessaline Engine?", "Stop Tessaline Engine?"}));
        QCOMPARE(EngineExit(tess::test::kHangCeilingMs), 0);
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        QVERIFY(m_messages.isEmpty());
    }

    // A FIFO or a folder put in place of the status database while a terminal is served: the
    // window says once that the status database cannot be read and why, instead of a silent
    // list; the list keeps what it showed.
    void unreadableStatusDatabaseIsSaid_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("FIFO") << true;
        QTest::newRow("folder") << false;
    }
    void unreadableStatusDatabaseIsSaid()
    {
        QFETCH(bool, fifo);
        StartEngineHere();
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("RUNNING AS A DESKTOP APPLICATION"), kStart);
        Terminal terminal(m_port, 7);
        QVERIFY(terminal.Identified());
        QTRY_COMPARE_WITH_TIMEOUT(List()->rowCount(), 1, 30000);

        const QByteArray path = StatusFile().toLocal8Bit();
        const QByteArray aside = path + ".aside";
        QCOMPARE(::rename(path.constData(), aside.constData()), 0);
        // The real file comes back however the test ends, so the next engine can start.
        struct PutBack
        {
            const QByteArray& path;
            const QByteArray& aside;
            ~PutBack()
            {
                ::unlink(path.constData());
                ::rmdir(path.constData());
                (void)::rename(aside.constData(), path.constData());
            }
        } putBack{path, aside};
        if (fifo)
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        else
            QCOMPARE(::mkdir(path.constData(), 0700), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_messages.size(), 1, tess::test::kHangCeilingMs);
        QVERIFY2(m_messages[0].startsWith(QStringLiteral("The status database cannot be read!\r\nUnable to read ")),
                 qPrintable(m_messages[0]));
        QVERIFY2(m_messages[0].contains(StatusFile()), qPrintable(m_messages[0]));
        QCOMPARE(List()->rowCount(), 1);
        // Said once, not at every refresh.
        QTest::qWait(1500);
        QCOMPARE(m_messages.size(), 1);
        terminal.End();
    }

    // Stop with a live session: maintenance mode drains it, No stops at once, Cancel changes nothing.
    void stopWithSessionsAndMaintenanceMode()
    {
        StartEngineHere();
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("RUNNING AS A DESKTOP APPLICATION"), kStart);
        auto first = std::make_unique<Terminal>(m_port, 1);
        QVERIFY(first->Identified());
        QTRY_COMPARE_WITH_TIMEOUT(List()->rowCount(), 1, 30000);

        m_answers = {QMessageBox::Yes, QMessageBox::Yes};
        QTest::mouseClick(Button("Stop"), Qt::LeftButton);
        QCOMPARE(m_questions.size(), 2);
        QVERIFY(m_questions[1].startsWith(QStringLiteral("There are connections still active!\r\n")));
        QCOMPARE(MaintenanceKey(), QStringLiteral("1"));
        QTRY_VERIFY_WITH_TIMEOUT(test::FindByName(m_window.get(), QStringLiteral("Maintenance warning"))->isVisible(), 30000);
        QCOMPARE(m_window->TrayIconId(), CTessalineInterfaceDlg::kTrayRunning);
        Terminal refused(m_port, 2);
        QCOMPARE(refused.Code, std::string("02"));
        QCOMPARE(refused.Answer, std::string("NOTOKServer is in maintenance mode!"));
        refused.Close();
        QTRY_COMPARE_WITH_TIMEOUT(List()->rowCount(), 1, 30000);
        QTest::qWait(600);
        QCOMPARE(m_engine.state(), QProcess::Running);

        // The status table gone for a while: the list stays, the engine keeps running.
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("alter table CurrentStatus rename to CurrentStatusAway")), QString());
        QTest::qWait(1000);
        QCOMPARE(List()->rowCount(), 1);
        QCOMPARE(m_engine.state(), QProcess::Running);
        QCOMPARE(Sqlite(StatusFile(), QStringLiteral("alter table CurrentStatusAway rename to CurrentStatus")), QString());

        // The last session ends: the engine stops by itself and the key goes back to 0.
        first->End();
        QCOMPARE(EngineExit(tess::test::kHangCeilingMs), 0);
        QTRY_COMPARE_WITH_TIMEOUT(MaintenanceKey(), QStringLiteral("0"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);

        // No: stopped at once with the session.
        StartEngineHere();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("RUNNING AS A DESKTOP APPLICATION"), kStart);
        first = std::make_unique<Terminal>(m_port, 1);
        QVERIFY(first->Identified());
        QTRY_COMPARE_WITH_TIMEOUT(List()->rowCount(), 1, 30000);
        m_answers = {QMessageBox::Yes, QMessageBox::No};
        QTest::mouseClick(Button("Stop"), Qt::LeftButton);
        QCOMPARE(EngineExit(tess::test::kHangCeilingMs), 0);
        QCOMPARE(MaintenanceKey(), QStringLiteral("0"));
        first.reset();

        // Cancel: the key is written 0 and the engine runs on.
        StartEngineHere();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("RUNNING AS A DESKTOP APPLICATION"), kStart);
        first = std::make_unique<Terminal>(m_port, 1);
        QVERIFY(first->Identified());
        QTRY_COMPARE_WITH_TIMEOUT(List()->rowCount(), 1, 30000);
        m_answers = {QMessageBox::Yes, QMessageBox::Cancel};
        QTest::mouseClick(Button("Stop"), Qt::LeftButton);
        QTest::qWait(600);
        QCOMPARE(m_engine.state(), QProcess::Running);
        QCOMPARE(MaintenanceKey(), QStringLiteral("0"));
        first->End();
        QVERIFY(m_messages.isEmpty());
    }

    // "Connections": the editor while the engine is stopped; after a desktop start the status
    // window opens and closes by itself once the connection is active; from the menu while the
    // engine runs it shows the live state and stays open.
    void connectionsEntry()
    {
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        std::unique_ptr<QMenu> menu(m_window->CreateMenu());
        QVERIFY(menu->actions().at(0)->isEnabled());
        QVERIFY(menu->actions().at(1)->isEnabled());
        QString opened;
        test::WhenModal<QDialog>([&opened](QDialog* dialog) {
            opened = dialog->accessibleName();
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Exit"))->click();
        });
        m_window->OnConnections();
        QCOMPARE(opened, QStringLiteral("Connections"));

        // The window may close within a few milliseconds: watch its show and hide events.
        bool closeFlag = false;
        int shown = 0;
        int hidden = 0;
        bool forced = false;
        EventWatch watch([&](QObject* object, QEvent* event) {
            auto* dialog = qobject_cast<CConnectionsStatusDialog*>(object);
            if (dialog == nullptr)
                return;
            if (event->type() == QEvent::Show) {
                ++shown;
                closeFlag = dialog->CloseWhenSettled();
                // Never leave the test hanging on a window that does not close.
                QTimer::singleShot(30000, dialog, [&forced, dialog] {
                    forced = true;
                    dialog->done(0);
                });
            } else if (event->type() == QEvent::Hide) {
                ++hidden;
            }
        });
        QTest::mouseClick(Button("Start as Desktop App."), Qt::LeftButton);
        QCOMPARE(shown, 1);
        QCOMPARE(hidden, 1);
        QVERIFY(closeFlag);
        QVERIFY2(!forced, "the status window did not close once the connection was active");
        QCOMPARE(StateText(), QStringLiteral("RUNNING AS A DESKTOP APPLICATION"));

        QStringList row;
        bool stayed = false;
        test::WhenModal<CConnectionsStatusDialog>([&](CConnectionsStatusDialog* dialog) {
            closeFlag = dialog->CloseWhenSettled();
            QElapsedTimer clock;
            clock.start();
            while (dialog->PassCount() < 3 && clock.elapsed() < tess::test::kHangCeilingMs)
                QTest::qWait(20);
            stayed = dialog->isVisible();
            for (int c = 0; c < 6; ++c)
                row << dialog->List()->model()->index(0, c).data().toString();
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Exit"))->click();
        });
        m_window->OnConnections();
        QVERIFY(!closeFlag);
        QVERIFY(stayed);
        QCOMPARE(row, (QStringList{"1", "Counter", "TCP/IP", QString::number(m_port), "Connection active", "0"}));

        // "Products" while the engine runs: the list shows, New is refused and nothing changes.
        const QByteArray products = test::ReadBytes(Bin() + QStringLiteral("/Products.ini"));
        QStringList refusals;
        int listed = -1;
        test::WhenModal<CProductsDialog>([&](CProductsDialog* dialog) {
            listed = dialog->List()->model()->rowCount();
            test::AnswerBox(QMessageBox::Ok, &refusals);
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("New"))->click();
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Exit"))->click();
        });
        m_window->OnProducts();
        QCOMPARE(listed, 1);
        QCOMPARE(refusals,
                 QStringList{"Tessaline is running!\r\nYou need to stop it to change the configurations!"});
        QCOMPARE(test::ReadBytes(Bin() + QStringLiteral("/Products.ini")), products);
    }

    // Both editors asked for while a start runs (the window's state refresh is skipped then):
    // the connections editor does not open, the products editor only shows its list.
    void editorsAskedForDuringAStart()
    {
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        const QString productsPath = Bin() + QStringLiteral("/Products.ini");
        const QByteArray connections = test::ReadBytes(Bin() + QStringLiteral("/Connections.ini"));
        const QByteArray products = test::ReadBytes(productsPath);
        bool engineUp = false;
        QStringList opened;
        bool productsWritable = true;
        QStringList refusals;
        // Closes whichever editor opens; the start's own status window closes by itself.
        QTimer closer;
        closer.setInterval(5);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible() || qobject_cast<CConnectionsStatusDialog*>(dialog) != nullptr ||
                qobject_cast<QMessageBox*>(dialog) != nullptr)
                return;
            opened << dialog->accessibleName();
            if (auto* list = qobject_cast<CProductsDialog*>(dialog))
            {
                productsWritable = !list->EngineRunning();
                if (!productsWritable)
                {
                    test::AnswerBox(QMessageBox::Ok, &refusals);
                    test::FindAs<QAbstractButton>(dialog, QStringLiteral("New"))->click();
                }
            }
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Exit"))->click();
        });
        closer.start();
        QTimer::singleShot(0, m_window.get(), [&] {
            engineUp = FindEngineProcess(Bin().toStdU16String()).Valid();
            m_window->OnConnections();
            m_window->OnProducts();
        });
        QTest::mouseClick(Button("Start as Desktop App."), Qt::LeftButton);
        closer.stop();
        QVERIFY(engineUp);
        QCOMPARE(opened, QStringList{QStringLiteral("Products")});
        QCOMPARE(m_messages,
                 QStringList{"Tessaline is running!\r\nYou need to stop it to change the configurations!"});
        QVERIFY(!productsWritable);
        QCOMPARE(refusals,
                 QStringList{"Tessaline is running!\r\nYou need to stop it to change the configurations!"});
        QCOMPARE(test::ReadBytes(Bin() + QStringLiteral("/Connections.ini")), connections);
        QCOMPARE(test::ReadBytes(productsPath), products);
        QCOMPARE(StateText(), QStringLiteral("RUNNING AS A DESKTOP APPLICATION"));
    }

    // Both editors and the advanced configuration opened while the engine is stopped; then the
    // engine is started outside the program (as from a shell): a Save and a Delete are refused with
    // the running message, a refused Save keeps its dialog open with the edit, and no file changes.
    void editorsRefuseChangesOnceAnEngineRunsThatTheProgramDidNotStart()
    {
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        const QString connectionsPath = Bin() + QStringLiteral("/Connections.ini");
        const QString productsPath = Bin() + QStringLiteral("/Products.ini");
        const QByteArray connections = test::ReadBytes(connectionsPath);
        const QByteArray products = test::ReadBytes(productsPath);
        const QString running = QStringLiteral("Tessaline is running!\r\nYou need to stop it to change the configurations!");
        // Every box is answered Yes (a question) or OK, and its text kept.
        QStringList boxes;
        QTimer answer;
        answer.setInterval(5);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible())
                return;
            boxes << box->text();
            (box->button(QMessageBox::Yes) != nullptr ? box->button(QMessageBox::Yes) : box->button(QMessageBox::Ok))
                ->click();
        });
        answer.start();
        bool engineUp = false;
        bool keptOpen = false;
        bool keptEdit = false;
        test::WhenModal<CConnectionsDialog>([&](CConnectionsDialog* dialog) {
            dialog->List()->selectRow(0);
            test::WhenModal<CConnectionPropertiesDialog>([&](CConnectionPropertiesDialog* properties) {
                StartEngineHere();
                engineUp = m_engine.state() == QProcess::Running;
                test::FindAs<QCheckBox>(properties, QStringLiteral("Active"))->setChecked(false);
                test::FindAs<QAbstractButton>(properties, QStringLiteral("Save"))->click();
                // The refusal keeps the dialog open with the edit.
                keptOpen = properties->isVisible();
                keptEdit = !test::FindAs<QCheckBox>(properties, QStringLiteral("Active"))->isChecked();
                test::FindAs<QAbstractButton>(properties, QStringLiteral("Cancel"))->click();
            });
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Modify"))->click();
            dialog->List()->selectRow(0);
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Delete"))->click();
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Exit"))->click();
        });
        m_window->OnConnections();
        QVERIFY(engineUp);
        QVERIFY(keptOpen);
        QVERIFY(keptEdit);
        QCOMPARE(boxes, QStringList({running, QStringLiteral("Do you want to delete this line?"), running}));
        QCOMPARE(test::ReadBytes(connectionsPath), connections);
        StopAnyEngine();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);

        // The advanced configuration: a setting changed and saved once an engine runs is refused
        // with the same message; the dialog stays open and the file keeps its bytes.
        const QString configurationsPath = Bin() + QStringLiteral("/Configurations.ini");
        const QByteArray configurations = test::ReadBytes(configurationsPath);
        boxes.clear();
        QStringList configurationMessages;
        bool configurationKept = false;
        test::WhenModal<CConfigurationDialog>([&](CConfigurationDialog* dialog) {
            dialog->SetMessageSink([&](const QString& text) { configurationMessages << text; });
            StartEngineHere();
            test::FindAs<QLineEdit>(dialog, QStringLiteral("Nº of days"))->setText(QStringLiteral("9"));
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Save"))->click();
            configurationKept = dialog->isVisible();
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Cancel"))->click();
        });
        m_window->ShowAdvancedConfiguration();
        QCOMPARE(configurationMessages, QStringList({running}));
        QVERIFY(configurationKept);
        QCOMPARE(test::ReadBytes(configurationsPath), configurations);
        StopAnyEngine();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);

        boxes.clear();
        test::WhenModal<CProductsDialog>([&](CProductsDialog* dialog) {
            StartEngineHere();
            dialog->List()->selectRow(0);
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Delete"))->click();
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Exit"))->click();
        });
        m_window->OnProducts();
        answer.stop();
        QCOMPARE(boxes, QStringList({running}));
        QCOMPARE(test::ReadBytes(productsPath), products);
    }

    // A remote-controller window opened and closed, the engine stopped and started again from
    // the window: the session list and the connections status show what the new engine writes.
    void statusAfterRemoteControlAndRestart()
    {
        tess::test::UseOwnEventNamespace();
        NewWindow();
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), 30000);
        // The start's status window closes by itself once settled; a stale one is closed here.
        bool forced = false;
        EventWatch watch([&](QObject* object, QEvent* event) {
            auto* dialog = qobject_cast<CConnectionsStatusDialog*>(object);
            if (dialog != nullptr && event->type() == QEvent::Show && dialog->CloseWhenSettled())
                QTimer::singleShot(tess::test::kHangCeilingMs, dialog, [&forced, dialog] {
                    forced = true;
                    dialog->done(0);
                });
        });
        QTest::mouseClick(Button("Start as Desktop App."), Qt::LeftButton);
        QCOMPARE(StateText(), QStringLiteral("RUNNING AS A DESKTOP APPLICATION"));

        // Terminal 4 in remote control; its window opened from the list, then closed.
        int fd = test::ConnectTo(m_port);
        QVERIFY(fd >= 0);
        test::ClientFrame frame;
        QVERIFY(test::WriteAll(fd, test::Frame("01", test::Separated("2", "NV41", 4, test::Proof(kPassword)))));
        QVERIFY(test::ReadClientFrame(fd, frame, tess::test::kHangCeilingMs));
        QCOMPARE(QString::fromStdString(frame.Payload), QStringLiteral("OK"));
        QVERIFY(test::WriteAll(fd, test::Frame("40", "240,320")));
        QTRY_COMPARE_WITH_TIMEOUT(Column(CTessalineInterfaceDlg::kColumnIsRemoteControl), QStringList{"1"},
                                  tess::test::kHangCeilingMs);
        const std::u16string session = List()->item(0, CTessalineInterfaceDlg::kColumnSessionId)->text().toStdU16String();
        m_window->OnOpenRemoteControl(QString::fromStdU16String(session));
        QPointer<CRemoteControllerWindow> remote = FindRemoteControllerWindow(*m_shared, session);
        QVERIFY(remote);
        QVERIFY(QTest::qWaitForWindowExposed(remote.data()));
        remote->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_VERIFY_WITH_TIMEOUT(remote.isNull(), tess::test::kHangCeilingMs);
        ::close(fd);
        QTRY_COMPARE_WITH_TIMEOUT(List()->rowCount(), 0, tess::test::kHangCeilingMs);

        // Stop and start again.
        m_answers.push_back(QMessageBox::Yes);
        QTest::mouseClick(Button("Stop"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(StateText(), QStringLiteral("NOT RUNNING"), tess::test::kHangCeilingMs);
        QTest::mouseClick(Button("Start as Desktop App."), Qt::LeftButton);
        QCOMPARE(StateText(), QStringLiteral("RUNNING AS A DESKTOP APPLICATION"));
        QVERIFY2(!forced, "the status window after the second start did not see the connection active");

        // Another terminal: its session shows in the list, and the status window says active.
        Terminal other(m_port, 6);
        QVERIFY(other.Identified());
        QTRY_COMPARE_WITH_TIMEOUT(Column(1), QStringList{"6"}, tess::test::kHangCeilingMs);
        QStringList row;
        test::WhenModal<CConnectionsStatusDialog>([&](CConnectionsStatusDialog* dialog) {
            QElapsedTimer clock;
            clock.start();
            while (dialog->PassCount() < 2 && clock.elapsed() < tess::test::kHangCeilingMs)
                QTest::qWait(20);
            for (int c = 0; c < 6; ++c)
                row << dialog->List()->model()->index(0, c).data().toString();
            test::FindAs<QAbstractButton>(dialog, QStringLiteral("Exit"))->click();
        });
        m_window->OnConnections();
        QCOMPARE(row.mid(4, 1), QStringList{"Connection active"});
        QCOMPARE(DeletedStatusFiles(), QStringList());
        other.End();
    }

    // Exit, the close button and Escape all stop and join the watch.
    void everyEndStopsTheWatch()
    {
        StartEngineHere();
        for (int way = 0; way < 3; ++way)
        {
            NewWindow();
            QTRY_VERIFY_WITH_TIMEOUT(m_window->WatchBusy(), 30000);
            if (way == 0)
                m_window->RunMenuCommand(CTessalineInterfaceDlg::MenuCommand::Exit);
            else if (way == 1)
                m_window->close();
            else
                QTest::keyClick(m_window.get(), Qt::Key_Escape);
            QVERIFY(!m_window->isVisible());
            QVERIFY(!m_window->WatchBusy());
        }
        QCOMPARE(m_engine.state(), QProcess::Running);
    }

    // The caption shows the service name unless it is the product's own, in any case.
    void captionShowsTheServiceName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::newRow("own") << "My Server" << "My Server";
        QTest::newRow("product") << "tESSALINE" << "";
        QTest::newRow("default") << "" << "";
    }
    void captionShowsTheServiceName()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        if (!name.isEmpty())
            Write(Ini(), "[Service]\r\nName=" + name.toStdString() + "\r\n");
        NewWindow();
        QCOMPARE(test::FindAs<QLabel>(m_window.get(), QStringLiteral("Caption"))->text(), caption);
        QCOMPARE(test::FindAs<QLabel>(m_window.get(), QStringLiteral("Product"))->text(), QStringLiteral("TESSALINE"));
    }

    // "Advanced Options" with the engine stopped opens the configuration; a saved service name
    // shows in the caption at once.
    void advancedOptionsSavesAndRenamesTheCaption()
    {
        NewWindow();
        bool opened = false;
        auto* timer = new QTimer(m_window.get());
        timer->setInterval(5);
        connect(timer, &QTimer::timeout, this, [&opened, timer] {
            auto* dialog = qobject_cast<CConfigurationDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible())
                return;
            timer->stop();
            opened = true;
            auto* name = test::FindAs<QLineEdit>(dialog, QStringLiteral("Service Name"));
            name->setText(QStringLiteral("Depot Nord"));
            test::FindAs<QPushButton>(dialog, QStringLiteral("Save"))->click();
        });
        timer->start();
        m_window->RunMenuCommand(CTessalineInterfaceDlg::MenuCommand::AdvancedOptions);
        QVERIFY(opened);
        QCOMPARE(test::FindAs<QLabel>(m_window.get(), QStringLiteral("Caption"))->text(), QStringLiteral("Depot Nord"));
    }

    // Without a tray to come back from, a minimised window stays a minimised window.
    void minimiseWithoutTrayKeepsTheWindow()
    {
        NewWindow();
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        m_window->showMinimized();
        QTest::qWait(100);
        QVERIFY(m_window->isVisible());
        m_window->Restore();
        QVERIFY(!m_window->isMinimized());
    }
};

QTEST_MAIN(MainWindowTest)
#include "test_interface_mainwindow.moc"
