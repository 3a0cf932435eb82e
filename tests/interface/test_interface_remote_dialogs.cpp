// The remote-controller dialogs on their own: what each refuses (the message, the dialog staying
// open) and what each confirms.
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "interface/RemoteControllerDialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <functional>

using namespace tess;
using namespace tess::ui;

class RemoteDialogsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QStringList m_messages;
    QStringList m_questions;
    bool m_answer = false;

    QString Path(const QString& name) const { return m_dir.path() + QLatin1Char('/') + name; }

    // Fills the fields, presses the confirm button; true when the dialog confirmed.
    bool Confirm(QDialog& dialog, const QList<QPair<QString, QString>>& fields, const QString& button)
    {
        for (const auto& [name, value] : fields) {
            if (auto* edit = test::FindAs<QLineEdit>(&dialog, name))
                edit->setText(value);
            else if (auto* combo = test::FindAs<QComboBox>(&dialog, name))
                combo->setCurrentText(value);
            else
                qFatal("no field %s", qPrintable(name));
        }
        dialog.setResult(-1);
        auto* confirm = test::FindAs<QPushButton>(&dialog, button);
        if (confirm == nullptr)
            qFatal("no button %s", qPrintable(button));
        QTest::mouseClick(confirm, Qt::LeftButton);
        return dialog.result() == QDialog::Accepted;
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        SetRemoteControllerPrompts({[this](QWidget*, const QString& text) { m_messages << text; },
                                    [this](QWidget*, const QString& question) {
                                        m_questions << question;
                                        return m_answer;
                                    }});
        QVERIFY(test::WriteBytes(Path(QStringLiteral("file.bin")), QByteArray("x")));
        QVERIFY(QDir().mkpath(Path(QStringLiteral("folder"))));
        QVERIFY(test::WriteBytes(Path(QStringLiteral("existing.bin")), QByteArray("old")));
    }

    void refusalsLeaveTheDialogOpen()
    {
        const QString file = Path(QStringLiteral("file.bin"));
        struct Case
        {
            const char* Name;
            std::function<QDialog*()> Make;
            QList<QPair<QString, QString>> Fields;
            QString Button;
            QString Message; // empty: confirmed
        };
        const QString sendFile = QStringLiteral("Send File");
        const QString getFile = QStringLiteral("Get File");
        const QString start = QStringLiteral("Start Capture");
        const QString local = QStringLiteral("Local File");
        const QString remote = QStringLiteral("Remote File");
        const QString noLocal = QStringLiteral("You must specify a local file!");
        const QString missing = QStringLiteral("The specifyed local file does not exist!");
        const QString noRemote = QStringLiteral("You must specify a remote file!");
        const QString quality = QStringLiteral("The quality must be a value between 1 and 100!");
        auto send = [] { return new CRCSendFileDialog(nullptr); };
        auto get = [] { return new CRCGetFileDialog(nullptr); };
        auto capture = [this] { return new CRCCaptureDialog(nullptr, Path(QStringLiteral("cap"))); };
        const QList<Case> cases{
            {"send: no local", send, {{local, {}}, {remote, QStringLiteral("\\a")}}, sendFile, noLocal},
            {"send: missing", send, {{local, Path(QStringLiteral("none"))}, {remote, QStringLiteral("\\a")}}, sendFile,
             missing},
            {"send: folder", send, {{local, Path(QStringLiteral("folder"))}, {remote, QStringLiteral("\\a")}}, sendFile,
             missing},
            {"send: device", send, {{local, QStringLiteral("/dev/null")}, {remote, QStringLiteral("\\a")}}, sendFile,
             missing},
            {"send: wildcard", send, {{local, Path(QStringLiteral("*.bin"))}, {remote, QStringLiteral("\\a")}},
             sendFile, missing},
            {"send: no remote", send, {{local, file}, {remote, {}}}, sendFile, noRemote},
            {"send: good", send, {{local, file}, {remote, QStringLiteral("\\a")}}, sendFile, {}},
            {"get: no remote", get, {{remote, {}}, {local, Path(QStringLiteral("new.bin"))}}, getFile, noRemote},
            {"get: no local", get, {{remote, QStringLiteral("\\a")}, {local, {}}}, getFile, noLocal},
            {"get: good", get, {{remote, QStringLiteral("\\a")}, {local, Path(QStringLiteral("new.bin"))}}, getFile, {}},
            {"capture: no folder", capture, {{QStringLiteral("Folder"), {}}}, start,
             QStringLiteral("You must specify a capture folder!")},
            {"capture: 0", capture, {{QStringLiteral("Quality"), QStringLiteral("0")}}, start, quality},
            {"capture: 101", capture, {{QStringLiteral("Quality"), QStringLiteral("101")}}, start, quality},
            {"capture: letters", capture, {{QStringLiteral("Quality"), QStringLiteral("abc")}}, start, quality},
            {"capture: 30", capture, {{QStringLiteral("Quality"), QStringLiteral("30x")}}, start, {}},
        };
        for (const Case& c : cases) {
            m_messages.clear();
            std::unique_ptr<QDialog> dialog(c.Make());
            dialog->show();
            const bool confirmed = Confirm(*dialog, c.Fields, c.Button);
            QVERIFY2(confirmed == c.Message.isEmpty(), c.Name);
            QCOMPARE(m_messages, c.Message.isEmpty() ? QStringList() : QStringList{c.Message});
            QVERIFY2(dialog->isVisible() == !confirmed, c.Name);
        }
        // The capture folder was made by the confirmation, one level deep.
        QVERIFY(QFileInfo(Path(QStringLiteral("cap"))).isDir());
    }

    void captureDefaultsAndQuality()
    {
        CRCCaptureDialog dialog(nullptr, Path(QStringLiteral("cap2")));
        QCOMPARE(test::FindAs<QLineEdit>(&dialog, QStringLiteral("Folder"))->text(), Path(QStringLiteral("cap2")));
        auto* quality = test::FindAs<QComboBox>(&dialog, QStringLiteral("Quality"));
        QCOMPARE(quality->currentText(), QStringLiteral("80"));
        QCOMPARE(quality->count(), 10);
        quality->setCurrentText(QStringLiteral("1000"));
        QCOMPARE(quality->currentText(), QStringLiteral("100")); // at most three characters
        QCOMPARE(dialog.Quality(), 100);
    }

    void getFileOverExistingAsksFirst()
    {
        m_questions.clear();
        m_messages.clear();
        CRCGetFileDialog dialog(nullptr);
        dialog.show();
        const QList<QPair<QString, QString>> fields{{QStringLiteral("Remote File"), QStringLiteral("\\out\\b")},
                                                    {QStringLiteral("Local File"), Path(QStringLiteral("existing.bin"))}};
        m_answer = false;
        QVERIFY(!Confirm(dialog, fields, QStringLiteral("Get File")));
        QVERIFY(dialog.isVisible());
        QCOMPARE(test::FindAs<QLineEdit>(&dialog, QStringLiteral("Remote File"))->text(), QStringLiteral("\\out\\b"));
        m_answer = true;
        QVERIFY(Confirm(dialog, fields, QStringLiteral("Get File")));
        QVERIFY(dialog.OverwriteConfirmed());
        QCOMPARE(m_questions,
                 QStringList(2, QStringLiteral(
                                    "The specifyed local file already exists!\r\nDo you want to overwrite the exiting file?")));
        QVERIFY(m_messages.isEmpty());
    }

    void sendTextEnterMakesANewLine()
    {
        CRCSendTextDialog dialog(nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* text = test::FindAs<QPlainTextEdit>(&dialog, QStringLiteral("Text"));
        text->setFocus();
        QTest::keyClicks(text, QStringLiteral("ab"));
        QTest::keyClick(text, Qt::Key_Return);
        QTest::keyClicks(text, QStringLiteral("c"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.Text(), QStringLiteral("ab\nc"));
        QTest::mouseClick(test::FindAs<QPushButton>(&dialog, QStringLiteral("Send")), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
};

QTEST_MAIN(RemoteDialogsTest)
#include "test_interface_remote_dialogs.moc"
