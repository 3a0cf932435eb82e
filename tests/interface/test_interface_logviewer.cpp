// The log viewer against a real log database that a second connection keeps writing, as the
// engine does from its own process.
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/sqlite/DataBase.h"
#include "common/sqlite/Schema.h"
#include "common/sqlite/SqliteFiles.h"
#include "interface/Clipboard.h"
#include "interface/SharedState.h"
#include "interface/ViewLogDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include "tests/support/HangCeiling.h"

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <thread>

using namespace tess;
using namespace tess::ui;

namespace
{

QString Today()
{
    return QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
}

// The engine's side: its own read-write connection in WAL mode.
class LogWriter
{
  public:
    explicit LogWriter(const QString& path)
    {
        m_ok = m_db.Open(path.toStdU16String(), u"", false);
        m_db.SetBusyTimeout(tess::test::kUntestedTimeOutMs);
        CDataBaseRecordset setup(m_db);
        m_ok = m_ok && setup.Execute(u"PRAGMA journal_mode=WAL", false) &&
               setup.Execute(CreateLogTable, false) && setup.Execute(CreateLogIndex2, false);
    }
    bool Ok() const { return m_ok; }
    bool Add(const QString& session, int64_t terminal, const QString& date, const QString& time,
             const QString& description)
    {
        CDataBaseRecordset insert(m_db);
        return insert.Execute(u"Insert Into Log(SessionID, Terminal, InternalID, Date, Time, Description, "
                              u"AdditionalErrorDescription) Values(?, ?, 'I', ?, ?, ?, 'details')",
                              {session.toStdU16String(), terminal, date.toStdU16String(), time.toStdU16String(),
                               description.toStdU16String()},
                              false);
    }
    bool Run(const std::u16string& sql)
    {
        CDataBaseRecordset run(m_db);
        return run.Execute(sql, false);
    }

  private:
    CDataBaseConnection m_db;
    bool m_ok = false;
};

QStringList Descriptions(CViewLogDialog& dialog)
{
    QStringList out;
    for (int row = 0; row < dialog.Model()->rowCount(); ++row)
    {
        out << dialog.Model()->RowAt(row)[3];
    }
    return out;
}

} // namespace

class LogViewerTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<CDadosCarregados> m_shared;
    std::unique_ptr<LogWriter> m_writer;
    std::unique_ptr<CViewLogDialog> m_dialog;
    QStringList m_messages;

    QString LogPath() const { return m_folder->path() + QStringLiteral("/Log/LogDB.sdf"); }

    void OpenViewer()
    {
        m_dialog = std::make_unique<CViewLogDialog>(*m_shared);
        m_dialog->SetMessageSink([this](const QString& text) { m_messages << text; });
        m_dialog->show();
        QVERIFY(m_dialog->Initialise());
    }
    template <typename T>
    T* Find(const char* name)
    {
        return test::FindAs<T>(m_dialog.get(), QString::fromLatin1(name));
    }

  private slots:
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(m_folder->path() + QStringLiteral("/Log")));
        m_shared = std::make_unique<CDadosCarregados>(m_folder->path().toStdU16String());
        m_writer = std::make_unique<LogWriter>(LogPath());
        QVERIFY(m_writer->Ok());
        m_messages.clear();
    }
    void cleanup()
    {
        m_dialog.reset();
        m_writer.reset();
        m_shared.reset();
        m_folder.reset();
    }

    void defaultsShowTodayAndFollow()
    {
        QVERIFY(m_writer->Add("S2", 2, Today(), "100000000", "second"));
        QVERIFY(m_writer->Add("S1", 1, Today(), "090000000", "first"));
        QVERIFY(m_writer->Add("S0", 1, "20000101", "090000000", "old"));
        OpenViewer();
        QCOMPARE(Find<QLineEdit>("Query")->text(),
                 QStringLiteral("Select Terminal, Date, Time, Description, AdditionalErrorDescription, SessionID, "
                                "InternalID From Log"));
        QVERIFY(Find<QLineEdit>("Query")->isReadOnly());
        QCOMPARE(Find<QLineEdit>("Where")->text(), QStringLiteral("Date>='[FROM_DATE]' And Date<='[TO_DATE]'"));
        QCOMPARE(Find<QLineEdit>("Order By")->text(), QStringLiteral("Date, Time"));
        QVERIFY(Find<QCheckBox>("Auto Refresh")->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"first", "second"}), 30000);
        const auto& row = m_dialog->Model()->RowAt(0);
        QCOMPARE(row[1], QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
        QCOMPARE(row[2], QStringLiteral("09:00:00.000"));
        QCOMPARE(row[5], QStringLiteral("S1"));

        // Idle: the interval backs off to 1000 ms; a new line comes back at 100.
        QTRY_COMPARE_WITH_TIMEOUT(m_dialog->RefreshInterval(), 1000, 30000);
        // The interval as the refresh that shows the line leaves it: read later, idle refreshes
        // of a slow machine could have backed it off again.
        const QList<QTimer*> timers = m_dialog->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
        QCOMPARE(timers.size(), 1);
        int intervalAfterLine = -1;
        connect(timers.first(), &QTimer::timeout, this, [&] {
            if (intervalAfterLine < 0 && Descriptions(*m_dialog).value(2) == QStringLiteral("third"))
                intervalAfterLine = m_dialog->RefreshInterval();
        });
        QVERIFY(m_writer->Add("S3", 3, Today(), "110000000", "third"));
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog).value(2), QStringLiteral("third"), 30000);
        QCOMPARE(Descriptions(*m_dialog).size(), 3);
        QCOMPARE(intervalAfterLine, CViewLogDialog::kMinInterval);
    }

    void followsBusyWriterWithoutLossOrDoubles()
    {
        OpenViewer();
        std::atomic<bool> failed{false};
        std::thread engine([this, &failed] {
            LogWriter writer(LogPath());
            for (int i = 0; i < 600; ++i)
            {
                const QString time = QStringLiteral("%1").arg(i, 9, 10, QLatin1Char('0'));
                if (!writer.Add(QStringLiteral("S%1").arg(i % 7), i % 7, Today(), time,
                                QStringLiteral("line %1").arg(i)))
                {
                    failed = true;
                }
            }
        });
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 30000 && Descriptions(*m_dialog).size() < 600)
        {
            QTest::qWait(20);
        }
        engine.join();
        QTest::qWait(300);
        QVERIFY(!failed);
        QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join('|')));
        QVERIFY(Find<QCheckBox>("Auto Refresh")->isChecked());
        const QStringList shown = Descriptions(*m_dialog);
        QCOMPARE(shown.size(), 600);
        for (int i = 0; i < 600; ++i)
        {
            QCOMPARE(shown[i], QStringLiteral("line %1").arg(i));
        }
    }

    void bottomToTopReloadsOnlyOnExecute()
    {
        QVERIFY(m_writer->Add("S1", 1, Today(), "090000000", "a"));
        QVERIFY(m_writer->Add("S1", 1, Today(), "091000000", "b"));
        OpenViewer();
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"a", "b"}), 30000);
        auto* autoRefresh = Find<QCheckBox>("Auto Refresh");
        QTest::mouseClick(autoRefresh, Qt::LeftButton);
        QVERIFY(!autoRefresh->isChecked());
        QVERIFY(!m_dialog->RefreshTimerActive());
        QTest::mouseClick(Find<QCheckBox>("Bottom to top"), Qt::LeftButton);
        QVERIFY(m_dialog->LastQuery().empty());
        QTest::qWait(300);
        QCOMPARE(Descriptions(*m_dialog), QStringList({"a", "b"}));
        QTest::mouseClick(Find<QPushButton>("Execute Query"), Qt::LeftButton);
        QCOMPARE(Descriptions(*m_dialog), QStringList({"b", "a"}));

        QTest::mouseClick(autoRefresh, Qt::LeftButton);
        QVERIFY(m_dialog->RefreshTimerActive());
        QVERIFY(m_writer->Add("S1", 1, Today(), "092000000", "c"));
        QVERIFY(m_writer->Add("S1", 1, Today(), "093000000", "d"));
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"d", "c", "b", "a"}), 30000);
        auto* list = Find<QTableView>("Log");
        QCOMPARE(list->rowAt(0), 0);
    }

    // The first load already shows the newest row in full: the last one, or the first one with
    // bottom to top; a list that only scrolled on "Execute Query" stayed at the top for good.
    void firstLoadShowsTheNewestRow_data()
    {
        QTest::addColumn<bool>("bottomToTop");
        QTest::newRow("top to bottom") << false;
        QTest::newRow("bottom to top") << true;
    }
    void firstLoadShowsTheNewestRow()
    {
        QFETCH(bool, bottomToTop);
        for (int i = 0; i < 408; ++i)
        {
            QVERIFY(m_writer->Add(QStringLiteral("S%1").arg(i % 5), i % 5, Today(),
                                  QStringLiteral("%1").arg(i, 9, 10, QLatin1Char('0')), QStringLiteral("line %1").arg(i)));
        }
        OpenViewer();
        // Before the first refresh runs.
        Find<QCheckBox>("Bottom to top")->setChecked(bottomToTop);
        QTRY_COMPARE_WITH_TIMEOUT(m_dialog->Model()->rowCount(), 408, 30000);
        const int newest = bottomToTop ? 0 : 407;
        QCOMPARE(m_dialog->Model()->RowAt(newest)[3], QStringLiteral("line 407"));
        auto* list = Find<QTableView>("Log");
        const auto fullyShown = [list, this, newest] {
            const QRect cell = list->visualRect(m_dialog->Model()->index(newest, 0));
            return cell.isValid() && cell.top() >= 0 && cell.bottom() < list->viewport()->height();
        };
        QTRY_VERIFY_WITH_TIMEOUT(fullyShown(), 30000);
        // And it stays so.
        QTest::qWait(500);
        QVERIFY(fullyShown());
    }

    void emptyWhereAndDateSteps()
    {
        QVERIFY(m_writer->Add("S1", 1, Today(), "090000000", "today"));
        QVERIFY(m_writer->Add("S0", 1, "20000101", "090000000", "old"));
        OpenViewer();
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"today"}), 30000);
        Find<QLineEdit>("Where")->setText(QString());
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"old", "today"}), 30000);
        QVERIFY(Find<QCheckBox>("Auto Refresh")->isChecked());

        Find<QLineEdit>("Where")->setText(QStringLiteral("Date>='[FROM_DATE]' And Date<='[TO_DATE]'"));
        auto* from = Find<QDateEdit>("From");
        QCOMPARE(from->displayFormat(), QStringLiteral("yyyy-MM-dd"));
        QCOMPARE(from->minimumDate(), QDate(1970, 1, 1));
        QCOMPARE(from->maximumDate(), QDate(3000, 12, 31));
        from->setDate(QDate(2026, 1, 31));
        QTest::mouseClick(Find<QPushButton>("From next day"), Qt::LeftButton);
        QCOMPARE(from->date(), QDate(2026, 2, 1));
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdU16String(m_dialog->LastQuery()).contains("Date>='20260201'"), 30000);
        QTest::mouseClick(Find<QPushButton>("From previous day"), Qt::LeftButton);
        QCOMPARE(from->date(), QDate(2026, 1, 31));
        auto* to = Find<QDateEdit>("To");
        to->setDate(QDate(2024, 2, 28));
        QTest::mouseClick(Find<QPushButton>("To next day"), Qt::LeftButton);
        QCOMPARE(to->date(), QDate(2024, 2, 29));
        QTest::mouseClick(Find<QPushButton>("To previous day"), Qt::LeftButton);
        QTest::mouseClick(Find<QPushButton>("To previous day"), Qt::LeftButton);
        QCOMPARE(to->date(), QDate(2024, 2, 27));
    }

    void typingStopsAutoRefreshTheMenuDoesNot()
    {
        QVERIFY(m_writer->Add("S1", 5, Today(), "090000000", "x"));
        QVERIFY(m_writer->Add("it's", 6, Today(), "091000000", "y"));
        OpenViewer();
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"x", "y"}), 30000);
        auto* where = Find<QLineEdit>("Where");
        auto* autoRefresh = Find<QCheckBox>("Auto Refresh");
        auto* list = Find<QTableView>("Log");

        auto trigger = [&](int row, int column, const QString& text) {
            std::unique_ptr<QMenu> menu(m_dialog->CreateContextMenu(m_dialog->Model()->index(row, column)));
            for (QAction* action : menu->actions())
            {
                if (action->text() == text)
                {
                    QVERIFY(action->isEnabled());
                    action->trigger();
                    return;
                }
            }
            QFAIL(qPrintable("no menu entry " + text));
        };

        where->setText(QString());
        trigger(0, 0, "Add SessionID to filter");
        QCOMPARE(where->text(), QStringLiteral("SessionID='S1'"));
        QVERIFY(autoRefresh->isChecked());
        where->setText(QStringLiteral("Terminal=5"));
        trigger(0, 0, "Add SessionID to filter");
        QCOMPARE(where->text(), QStringLiteral("Terminal=5 And SessionID='S1'"));
        QVERIFY(autoRefresh->isChecked());
        QVERIFY(m_dialog->RefreshTimerActive());
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"x"}), 30000);

        // A quote in a session id stays inside its literal.
        where->setText(QString());
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog).size(), 2, 30000);
        trigger(1, 0, "Add SessionID to filter");
        QCOMPARE(where->text(), QStringLiteral("SessionID='it''s'"));
        trigger(1, 0, "Add Terminal to filter");
        QCOMPARE(where->text(), QStringLiteral("SessionID='it''s' And Terminal=6"));
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"y"}), 30000);
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(AddTerminalToFilter(QString(), QStringLiteral("5 Or 1=1")), QStringLiteral("Terminal='5 Or 1=1'"));

        // Off a row the two "Add" entries are off.
        std::unique_ptr<QMenu> offRow(m_dialog->CreateContextMenu(QModelIndex()));
        for (QAction* action : offRow->actions())
        {
            if (action->text().startsWith("Add "))
            {
                QVERIFY(!action->isEnabled());
            }
        }

        // Typing does switch it off, in Where and in Order By.
        where->setFocus();
        QTest::keyClick(where, Qt::Key_Space);
        QVERIFY(!autoRefresh->isChecked());
        QVERIFY(!m_dialog->RefreshTimerActive());
        QTest::mouseClick(autoRefresh, Qt::LeftButton);
        QVERIFY(autoRefresh->isChecked());
        QTest::keyClick(Find<QLineEdit>("Order By"), Qt::Key_Space);
        QVERIFY(!autoRefresh->isChecked());
        Q_UNUSED(list);
    }

    void failuresStopAutoRefresh()
    {
        QVERIFY(m_writer->Add("S1", 1, Today(), "090000000", "kept"));
        OpenViewer();
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"kept"}), 30000);
        // A failing follow keeps the rows.
        QVERIFY(m_writer->Run(u"Alter Table Log Rename To LogAway"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_messages.isEmpty(), 30000);
        QVERIFY(m_messages.first().contains("no such table"));
        QVERIFY(!Find<QCheckBox>("Auto Refresh")->isChecked());
        QCOMPARE(Descriptions(*m_dialog), QStringList({"kept"}));
        QVERIFY(m_writer->Run(u"Alter Table LogAway Rename To Log"));

        // A ';' outside quotes: refused, and a failed full load leaves the list empty.
        m_messages.clear();
        QTest::mouseClick(Find<QCheckBox>("Auto Refresh"), Qt::LeftButton);
        Find<QLineEdit>("Where")->setText(QStringLiteral("1=1; Delete From Log"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_messages.isEmpty(), 30000);
        QCOMPARE(m_messages.first(), QStringLiteral("Unauthorized SQL Injection detected!"));
        QVERIFY(!Find<QCheckBox>("Auto Refresh")->isChecked());
        QCOMPARE(m_dialog->Model()->rowCount(), 0);

        // An "Or" in the filter stays inside its parentheses while following: no row comes twice.
        m_messages.clear();
        Find<QLineEdit>("Where")->setText(QStringLiteral("Terminal=1 Or Terminal=2"));
        QTest::mouseClick(Find<QCheckBox>("Auto Refresh"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"kept"}), 30000);
        QVERIFY(m_writer->Add("S2", 2, Today(), "100000000", "new"));
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"kept", "new"}), 30000);
        QTest::qWait(400);
        QCOMPARE(Descriptions(*m_dialog), QStringList({"kept", "new"}));
        QVERIFY(m_messages.isEmpty());
    }

    void purgeWhileFollowing()
    {
        for (int i = 0; i < 5; ++i)
        {
            QVERIFY(m_writer->Add("S", 1, Today(), QStringLiteral("08000000%1").arg(i), QStringLiteral("p%1").arg(i)));
        }
        OpenViewer();
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog).size(), 5, 30000);
        QByteArray out;
        QCOMPARE(test::Run("sqlite3", {LogPath(), "Delete From Log Where rowid <= 3"}, &out), 0);
        QVERIFY(m_writer->Add("S", 1, Today(), "090000000", "after1"));
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog).count("after1"), 1, 30000);
        QCOMPARE(Descriptions(*m_dialog).size(), 6);
        // The table emptied: new rows take rowids below the ones shown and must still appear.
        QCOMPARE(test::Run("sqlite3", {LogPath(), "Delete From Log"}, &out), 0);
        QVERIFY(m_writer->Add("S", 1, Today(), "090100000", "after2"));
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"after2"}), 30000);
        QVERIFY(m_writer->Add("S", 1, Today(), "090200000", "after3"));
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog), QStringList({"after2", "after3"}), 30000);
        QTest::qWait(300);
        QCOMPARE(Descriptions(*m_dialog), QStringList({"after2", "after3"}));
        QVERIFY(m_messages.isEmpty());
    }

    void clipboard()
    {
        QVERIFY(m_writer->Add("S1", 5, Today(), "090000000", "one"));
        QVERIFY(m_writer->Add("S2", 6, Today(), "091000000", "two"));
        OpenViewer();
        QTRY_COMPARE_WITH_TIMEOUT(Descriptions(*m_dialog).size(), 2, 30000);
        const QString day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const QString row0 = QStringList({"5", day, "09:00:00.000", "one", "details", "S1", "I"}).join('\t');
        const QString row1 = QStringList({"6", day, "09:10:00.000", "two", "details", "S2", "I"}).join('\t');
        struct Case
        {
            int row;
            int column;
            QString entry;
            QString expected;
        };
        const Case cases[] = {
            {0, 0, "Copy Row", row0},
            {1, 3, "Copy \"two\"", "two"},
            {-1, 0, "Copy Row", "\t\t\t\t\t\t"},
            {0, 0, "Copy Table (Slow!)", row0 + "\r\n" + row1},
        };
        for (const Case& c : cases)
        {
            SetClipboardText(u"before");
            const QModelIndex index = c.row < 0 ? QModelIndex() : m_dialog->Model()->index(c.row, c.column);
            std::unique_ptr<QMenu> menu(m_dialog->CreateContextMenu(index));
            QAction* chosen = nullptr;
            for (QAction* action : menu->actions())
            {
                if (action->text() == c.entry)
                {
                    chosen = action;
                }
            }
            QVERIFY2(chosen != nullptr, qPrintable(c.entry));
            chosen->trigger();
            QCOMPARE(QString::fromStdU16String(GetClipboardText()), c.expected);
        }
        std::unique_ptr<QMenu> offRow(m_dialog->CreateContextMenu(QModelIndex()));
        QCOMPARE(offRow->actions().size(), 4); // no "Copy "K"" with an empty cell
    }

    void missingDatabaseIsNotMade()
    {
        m_writer.reset();
        QVERIFY(QFile::remove(LogPath()));
        QFile::remove(LogPath() + "-wal");
        QFile::remove(LogPath() + "-shm");
        m_dialog = std::make_unique<CViewLogDialog>(*m_shared);
        m_dialog->SetMessageSink([this](const QString& text) { m_messages << text; });
        m_dialog->show();
        QVERIFY(!m_dialog->Initialise());
        QCOMPARE(m_messages, QStringList({"Error connecting to log database or database no available!\r\n"
                                          "unable to open database file"}));
        QVERIFY(!m_dialog->isVisible());
        QVERIFY(!QFile::exists(LogPath()));
        QVERIFY(!m_dialog->RefreshTimerActive());
    }

    // A FIFO (or a link planted in the group's Log folder) in place of the log database, its
    // journal or the status database: the viewer says why it cannot open it and the status
    // database answers a failed query, at once. A call still waiting after the ceiling is freed by
    // a writer that feeds the FIFOs, and the case fails.
    void filesThatAreNotRegularAreRefusedWithoutWaiting_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("log database FIFO") << "Log/LogDB.sdf" << "fifo" << "not a regular file";
        QTest::newRow("log database planted link") << "Log/LogDB.sdf" << "link"
                                                   << "Too many levels of symbolic links(40)";
        QTest::newRow("status database FIFO") << "TessalineStatus.sdf" << "fifo" << "";
        // Every file SQLite opens beside either database; the databases hold rows, so SQLite
        // looks for a hot journal.
        for (const char* suffix : kSqliteSideFileSuffixes)
        {
            QTest::newRow(qPrintable(QStringLiteral("log database%1 FIFO").arg(QLatin1String(suffix))))
                << QStringLiteral("Log/LogDB.sdf") + QLatin1String(suffix) << "fifo" << "not a regular file";
            QTest::newRow(qPrintable(QStringLiteral("status database%1 FIFO").arg(QLatin1String(suffix))))
                << QStringLiteral("TessalineStatus.sdf") + QLatin1String(suffix) << "fifo" << "";
        }
    }
    void filesThatAreNotRegularAreRefusedWithoutWaiting()
    {
        QFETCH(QString, place);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        m_writer.reset();
        const QString folder = m_folder->path();
        const std::string path = (folder + QStringLiteral("/") + place).toStdString();
        if (place.startsWith(QStringLiteral("TessalineStatus.sdf-")))
        {
            // The engine's status database with its rows, as a running engine leaves it.
            CDataBaseConnection status;
            QVERIFY(status.Open(m_shared->StatusDatabasePath(), u"", false));
            CDataBaseRecordset create(status);
            QVERIFY(create.Execute(CreateCurrentStatusTable, false));
            QVERIFY(create.Execute(u"Insert Into CurrentStatus(SessionID) Values('S1')", false));
        }
        if (kind == "fifo")
        {
            ::unlink(path.c_str());
            QCOMPARE(::mkfifo(path.c_str(), 0660), 0);
        }
        else
        {
            // A member's link in the folder the service's group writes, to a database of ours.
            const std::string own = (folder + QStringLiteral("/own.sdf")).toStdString();
            QVERIFY(QFile::rename(LogPath(), QString::fromStdString(own)));
            QCOMPARE(::chmod((folder + QStringLiteral("/Log")).toUtf8().constData(), 02770), 0);
            QCOMPARE(::symlink(own.c_str(), path.c_str()), 0);
        }

        std::atomic<bool> done{false};
        std::atomic<bool> freed{false};
        std::thread rescue([&] {
            if (tess::test::WaitFor([&] { return done.load(); }))
                return;
            freed = true;
            const std::string bytes(4096, 'x');
            while (!done)
            {
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                {
                    (void)!::write(fd, bytes.data(), bytes.size());
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        bool opened = true;
        bool queried = true;
        if (place.startsWith(QStringLiteral("Log/")))
        {
            m_dialog = std::make_unique<CViewLogDialog>(*m_shared);
            m_dialog->SetMessageSink([this](const QString& text) { m_messages << text; });
            m_dialog->show();
            opened = m_dialog->Initialise();
        }
        else
        {
            CDataBaseRecordset query(m_shared->StatusDatabase());
            queried = query.Execute(u"Select Count(*) From sqlite_master", true);
            m_shared->ReleaseStatusDatabase();
        }
        done = true;
        rescue.join();
        QVERIFY2(!freed, "the open waited on a file that is no regular file");
        QVERIFY(!opened || !queried);
        if (!reason.isEmpty())
        {
            QCOMPARE(m_messages, QStringList({QStringLiteral("Error connecting to log database or database no "
                                                             "available!\r\nUnable to read ") +
                                              QString::fromStdString(path) + QStringLiteral(": ") + reason +
                                              QStringLiteral("!")}));
            QVERIFY(!m_dialog->RefreshTimerActive());
        }
        struct stat st
        {
        };
        QCOMPARE(::lstat(path.c_str(), &st), 0);
        QVERIFY(kind == "fifo" ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
    }

    void maximisedLayout()
    {
        OpenViewer();
        auto* list = Find<QTableView>("Log");
        auto* exitButton = Find<QPushButton>("Exit");
        auto check = [&] {
            const int width = m_dialog->width();
            QCOMPARE(list->geometry().right() + 1, width - 10);
            QCOMPARE(exitButton->geometry().right() + 1, width - 10);
            for (const char* name : {"Query", "Where", "Order By"})
            {
                QCOMPARE(Find<QLineEdit>(name)->geometry().right() + 1, width - 10);
            }
            QCOMPARE(Find<QCheckBox>("Auto Refresh")->geometry().right() + 1, width - 10);
        };
        check();
        // Shown at its first size, not only after a resize: the columns follow the list's width
        // (Details gives a heading that would not fit its column the few pixels it needs).
        const auto details = [list] {
            const int unit = list->viewport()->width() / 10;
            return list->columnWidth(4) <= unit * 9 && list->columnWidth(4) >= unit * 8;
        };
        QVERIFY(details());
        QCOMPARE(list->columnWidth(3), list->viewport()->width() / 10 * 5);
        const QRect dateBefore = Find<QDateEdit>("From")->geometry();
        m_dialog->ToggleMaximized();
        QTRY_COMPARE_WITH_TIMEOUT(m_dialog->geometry(), m_dialog->screen()->availableGeometry(), 30000);
        check();
        QCOMPARE(Find<QDateEdit>("From")->geometry(), dateBefore);
        QVERIFY(details());
    }
};

QTEST_MAIN(LogViewerTest)
#include "test_interface_logviewer.moc"
