// The TLS configuration dialog and its certificate generators on Qt's offscreen platform, then the
// real engine binary serving a connection saved through the dialogs, reached with openssl s_client.
// Two RSA 4096 keys are made for the whole program: "Create" and "Create Client Certificate".
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "common/PathMapper.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "engine/link/TlsTransport.h"
#include "interface/TlsConfigDialog.h"
#include "tests/support/HangCeiling.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>

#include <cstring>
#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace tess;
using tess::test::FreePort;
using namespace tess::ui;

namespace
{

struct RequestValues
{
    QString commonName;
    QString country;
    QString days = QStringLiteral("365");
    QString password;
    QString confirmation;
    bool keepPrefilled = false; // Renew: leave the subject as the dialog shows it
};

void Fill(CCertificateRequestDialog& request, const RequestValues& v)
{
    auto set = [&request](const char* name, const QString& text) {
        auto* edit = test::FindAs<QLineEdit>(&request, QString::fromLatin1(name));
        QVERIFY2(edit != nullptr, name);
        edit->setText(text);
    };
    if (!v.keepPrefilled)
    {
        set("(CN) Common Name", v.commonName);
        set("(C) Country Name", v.country);
    }
    set("Expiration Days", v.days);
    set("Password", v.password);
    set("Password Confirmation", v.confirmation);
}


QString Shell(const QString& command, int* status = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    bool finished = process.waitForFinished(60000);
    if (status)
        *status = finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAll());
}

} // namespace

class TlsDialogTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    test::EngineCopy m_engine;
    int m_port12 = 0;
    int m_port13 = 0;
    TlsServerSettings m_saved; // what the last Save handed back
    QString m_oldCertificateFingerprint;
    QString m_oldKeyFingerprint;

    QString Bin() const { return m_root.path() + QStringLiteral("/bin"); }
    QString Path(const QString& name) const { return m_root.path() + QLatin1Char('/') + name; }

    // A dialog with the test's sinks: messages collected, questions answered from `answers`.
    struct Harness
    {
        std::unique_ptr<CTLSConfigurationDialog> dialog;
        QStringList messages;
        QStringList questions;
        QList<bool> answers;
        QString chosen;
        int requests = 0;
        RequestValues values;
    };
    std::unique_ptr<Harness> Open(const TlsServerSettings& settings)
    {
        auto h = std::make_unique<Harness>();
        h->dialog = std::make_unique<CTLSConfigurationDialog>(Bin(), settings);
        Harness* raw = h.get();
        h->dialog->SetMessageSink([raw](const QString& text) { raw->messages << text; });
        h->dialog->SetQuestionSink([raw](const QString& text) {
            raw->questions << text;
            return raw->answers.isEmpty() ? false : raw->answers.takeFirst();
        });
        h->dialog->SetFileChooser([raw](bool, const QString&, const QString&) { return raw->chosen; });
        h->dialog->SetRequestRunner([raw](CCertificateRequestDialog& request) {
            ++raw->requests;
            request.show();
            Fill(request, raw->values);
            QTest::mouseClick(test::FindAs<QPushButton>(&request, QStringLiteral("OK")), Qt::LeftButton);
            return request.result();
        });
        h->dialog->show();
        return h;
    }
    static QString Text(Harness& h, const char* name)
    {
        auto* edit = test::FindAs<QLineEdit>(h.dialog.get(), QString::fromLatin1(name));
        return edit ? edit->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
    }
    static void SetText(Harness& h, const char* name, const QString& text)
    {
        test::FindAs<QLineEdit>(h.dialog.get(), QString::fromLatin1(name))->setText(text);
    }
    static void Click(Harness& h, const char* name)
    {
        auto* button = test::FindAs<QPushButton>(h.dialog.get(), QString::fromLatin1(name));
        QVERIFY2(button != nullptr && button->isVisible(), name);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // The engine's own loading of the same settings (its listener's step).
    bool EngineLoads(const TlsServerSettings& tls)
    {
        CConnectionSettings settings;
        settings.ServerCertificateFile = tls.ServerCertificateFile;
        settings.ServerCertificatePassword = tls.ServerCertificatePassword;
        settings.RequireClientCertificate = tls.RequireClientCertificate;
        settings.ClientCertificateCAListFile = tls.ClientCertificateCAListFile;
        settings.MinimumTLSVersion = tls.MinimumTLSVersion;
        PathMapper paths;
        paths.LoadDrives(Bin().toStdU16String() + u"/Configurations.ini");
        std::u16string status;
        bool ok = PrepareTlsContext(settings, status, paths, Bin().toStdU16String());
        ReleaseTlsContext(settings);
        return ok;
    }

    static std::string Section(int number, int port, const TlsServerSettings& tls, const std::u16string& minimum)
    {
        auto scrambled = [](const std::u16string& text) { return ToUtf8(Scramble(text, kDefaultConnectionKey)); };
        return "[Connection_" + std::to_string(number) + "]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) +
               "\r\nTimeout=" + std::to_string(tess::test::kUntestedTimeOutSeconds) +
               "\r\nTries=1\r\nDescription=TLS " + std::to_string(number) +
               "\r\nPassword=" + scrambled(u"tls-secret") + "\r\nEncrypted=2\r\nPermissions=0\r\nPermissions_Details=\r\n" +
               "ServerCertificateFile=" + ToUtf8(tls.ServerCertificateFile) +
               "\r\nServerCertificatePassword=" + scrambled(tls.ServerCertificatePassword) +
               "\r\nRequireClientCertificate=" + (tls.RequireClientCertificate ? "1" : "0") +
               "\r\nClientCertificateCAListFile=" + ToUtf8(tls.ClientCertificateCAListFile) +
               "\r\nMinimumTLSVersion=" + ToUtf8(minimum) + "\r\n";
    }

    void StartEngine(const TlsServerSettings& tls)
    {
        m_engine.Stop();
        std::string ini = Section(1, m_port12, tls, tls.MinimumTLSVersion) + Section(2, m_port13, tls, u"1.3");
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Connections.ini"), QByteArray::fromStdString(ini)));
        QVERIFY(m_engine.Start(Bin(), Path(QStringLiteral("work"))));
        // Ready when both listeners answer a HELLO over TLS (the client certificate is needed).
        QElapsedTimer clock;
        clock.start();
        while (!(Hello(m_port12, QStringLiteral("client")) && Hello(m_port13, QStringLiteral("client"))) &&
               clock.elapsed() < tess::test::kHangCeilingMs)
            QTest::qWait(200);
        QVERIFY2(clock.elapsed() < tess::test::kHangCeilingMs, "the engine's TLS listeners did not answer");
    }
    // "30" HELLO over TLS with the client certificate `who` (a file pair in the root, or "none"),
    // the server verified against the created certificate; true when "I AM ALIVE" came back.
    bool Hello(int port, const QString& who, const QString& extra = QString())
    {
        QString credentials = who == QLatin1String("none")
                                  ? QString()
                                  : QStringLiteral(" -cert '%1.crt' -key '%1.key'").arg(Path(who));
        QString output = Shell(QStringLiteral("printf '\\026300005HELLO\\027' | timeout 30 openssl s_client -connect "
                                              "127.0.0.1:%1 -quiet -verify_return_error -CAfile '%2'%3 %4 2>&1")
                                   .arg(port)
                                   .arg(Path(QStringLiteral("c/certs/server.pem")), credentials, extra));
        return output.contains(QStringLiteral("I AM ALIVE"));
    }

  private slots:
    void initTestCase()
    {
        std::signal(SIGPIPE, SIG_IGN);
        QVERIFY(m_root.isValid());
        QVERIFY(QDir().mkpath(Bin()));
        QVERIFY(QDir().mkpath(Path(QStringLiteral("work"))));
        QVERIFY(QDir().mkpath(Path(QStringLiteral("c/certs"))));
        QVERIFY(QDir().mkpath(Bin() + QStringLiteral("/rel")));
        QVERIFY(test::EngineCopy::Install(Bin()));
        QVERIFY(test::WriteBytes(Bin() + QStringLiteral("/Configurations.ini"),
                                 QByteArray("[Drives]\r\nC=") + Path(QStringLiteral("c")).toUtf8() + "\r\n"));
        m_port12 = FreePort();
        m_port13 = FreePort();
        QVERIFY(m_port12 > 0 && m_port13 > 0 && m_port12 != m_port13);
        // Another authority's client certificate, for the refusal.
        int status = 0;
        QString made = Shell(QStringLiteral("cd '%1' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                                            "-nodes -days 2 -subj /CN=stranger -keyout stranger.key -out stranger.crt")
                                 .arg(m_root.path()),
                             &status);
        QVERIFY2(status == 0, qPrintable(made));
    }
    void cleanupTestCase() { m_engine.Stop(); }

    void minimumVersionShowsWhatTheEngineApplies()
    {
        struct Case
        {
            const char16_t* stored;
            const char* shown;
            int items;
        } cases[] = {{u"", "1.2", 3},    {u"1.5", "1.2", 3}, {u"1.0", "1.0", 3},
                     {u"1.1", "1.1", 3}, {u"1.2", "1.2", 3}, {u"1.3", "1.3", 4}};
        for (const Case& c : cases)
        {
            TlsServerSettings settings;
            settings.MinimumTLSVersion = c.stored;
            auto h = Open(settings);
            auto* combo = test::FindAs<QComboBox>(h->dialog.get(), QStringLiteral("Minimum TLS version"));
            QVERIFY(combo != nullptr);
            QCOMPARE(combo->currentText(), QString::fromLatin1(c.shown));
            QCOMPARE(combo->count(), c.items);
            QCOMPARE(h->dialog->Settings().MinimumTLSVersion, std::u16string(QString::fromLatin1(c.shown).toStdU16String()));
        }

        // The client-certificate controls follow the check box; the list path stays.
        TlsServerSettings settings;
        settings.RequireClientCertificate = true;
        settings.ClientCertificateCAListFile = u"/nowhere/ca.pem";
        auto h = Open(settings);
        auto* check = test::FindAs<QCheckBox>(h->dialog.get(), QStringLiteral("Require Client Certificate"));
        const char* dependent[] = {"Authorized CA List File", "Authorized CA List File Label",
                                   "Select Authorized CA List File", "Create Client Certificate"};
        for (const char* name : dependent)
            QVERIFY2(test::FindByName(h->dialog.get(), QString::fromLatin1(name))->isVisible(), name);
        QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(6, check->height() / 2));
        for (const char* name : dependent)
            QVERIFY2(!test::FindByName(h->dialog.get(), QString::fromLatin1(name))->isVisible(), name);
        QCOMPARE(h->dialog->Settings().ClientCertificateCAListFile, std::u16string(u"/nowhere/ca.pem"));
        QVERIFY(!h->dialog->Settings().RequireClientCertificate);

        // The generators' chooser takes new names and confirms an existing one.
        std::unique_ptr<QFileDialog> save(CTLSConfigurationDialog::MakeFileDialog(nullptr, true, QStringLiteral("pem"),
                                                                                  QStringLiteral("Certificate Files (*.pem)")));
        QCOMPARE(save->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(save->fileMode(), QFileDialog::AnyFile);
        QVERIFY(!save->testOption(QFileDialog::DontConfirmOverwrite));
        QCOMPARE(save->defaultSuffix(), QStringLiteral("pem"));
        std::unique_ptr<QFileDialog> open(CTLSConfigurationDialog::MakeFileDialog(nullptr, false, QStringLiteral("pem"),
                                                                                  QStringLiteral("Certificate Files (*.pem)")));
        QCOMPARE(open->fileMode(), QFileDialog::ExistingFile);
    }

    void requestDialogRefusesEachBadValue()
    {
        struct Case
        {
            RequestValues values;
            QList<bool> answers;
            const char* message; // nullptr: accepted
        } cases[] = {
            {{QString(), QString(), QStringLiteral("365"), QStringLiteral("a"), QStringLiteral("a")}, {}, "(CN) Common Name is mandatory!"},
            {{QStringLiteral("cn"), QString(), QStringLiteral("0"), QStringLiteral("a"), QStringLiteral("b")}, {}, "Expiration days must be a positive value!"},
            {{QStringLiteral("cn"), QString(), QString(), QStringLiteral("a"), QStringLiteral("a")}, {}, "Expiration days must be a positive value!"},
            {{QStringLiteral("cn"), QString(), QStringLiteral("36501"), QStringLiteral("a"), QStringLiteral("a")}, {}, "Expiration days can not be more than 36500!"},
            {{QStringLiteral("cn"), QStringLiteral("USA"), QStringLiteral("10"), QStringLiteral("a"), QStringLiteral("a")}, {}, "(C) Country Name is not valid!"},
            {{QString(65, QLatin1Char('c')), QString(), QStringLiteral("10"), QStringLiteral("a"), QStringLiteral("a")}, {}, "(CN) Common Name is not valid!"},
            {{QStringLiteral("cn"), QString(), QStringLiteral("10"), QStringLiteral("a"), QStringLiteral("A")}, {}, "Passwords do not match!"},
            {{QStringLiteral("cn"), QString(), QStringLiteral("10"), QString(1024, QLatin1Char('p')), QString(1024, QLatin1Char('p'))}, {}, "The password can not be longer than 1023 bytes (UTF-8)!"},
            {{QStringLiteral("cn"), QString(), QStringLiteral("10"), QString(), QString()}, {false}, ""},
            {{QStringLiteral("cn"), QString(), QStringLiteral("10"), QString(), QString()}, {true}, nullptr},
            {{QStringLiteral("cn"), QStringLiteral("DE"), QStringLiteral("36500"), QString(1023, QLatin1Char('p')), QString(1023, QLatin1Char('p'))}, {}, nullptr},
        };
        for (const Case& c : cases)
        {
            CCertificateRequestDialog request;
            QStringList messages;
            QStringList questions;
            QList<bool> answers = c.answers;
            request.SetMessageSink([&messages](const QString& text) { messages << text; });
            request.SetQuestionSink([&](const QString& text) {
                questions << text;
                return answers.isEmpty() ? false : answers.takeFirst();
            });
            request.show();
            QCOMPARE(test::FindAs<QLineEdit>(&request, QStringLiteral("Expiration Days"))->text(), QStringLiteral("365"));
            Fill(request, c.values);
            QTest::mouseClick(test::FindAs<QPushButton>(&request, QStringLiteral("OK")), Qt::LeftButton);
            if (c.message == nullptr)
            {
                QCOMPARE(request.result(), int(CCertificateRequestDialog::kAccepted));
                QVERIFY(messages.isEmpty());
            }
            else
            {
                QVERIFY(request.result() != CCertificateRequestDialog::kAccepted);
                QVERIFY(request.isVisible());
                QCOMPARE(messages, *c.message ? QStringList{QString::fromUtf8(c.message)} : QStringList());
            }
            QCOMPARE(questions.size(), c.answers.size());
            if (!questions.isEmpty())
                QCOMPARE(questions.first(), QStringLiteral("Create certificate with empty password?"));
        }
    }

    void createMakesTheServerFileAndBothPaths()
    {
        auto h = Open({});
        h->values = {QStringLiteral("tls.example"), QStringLiteral("DE"), QStringLiteral("365"), QStringLiteral("pw one"),
                     QStringLiteral("pw one")};
        // A cancelled chooser changes nothing.
        h->chosen.clear();
        Click(*h, "Create");
        QCOMPARE(h->requests, 1);
        QVERIFY(h->messages.isEmpty());
        QCOMPARE(Text(*h, "Server Certificate File"), QString());

        const QString file = Path(QStringLiteral("c/certs/server.pem"));
        h->chosen = file;
        Click(*h, "Create");
        QCOMPARE(h->messages, QStringList{QStringLiteral("Certificate generated.")});
        QCOMPARE(Text(*h, "Server Certificate File"), file);
        QCOMPARE(Text(*h, "Authorized CA List File"), file);
        QCOMPARE(Text(*h, "Certificate Password"), QStringLiteral("pw one"));
        QString fingerprint = Shell(QStringLiteral("openssl x509 -in '%1' -noout -fingerprint -sha256").arg(file));
        QCOMPARE(Text(*h, "Certificate Fingerprint"), fingerprint.section(QLatin1Char('='), 1).trimmed().toLower());
        QCOMPARE(Text(*h, "Public Key Fingerprint").size(), 95);
        QString end = Shell(QStringLiteral("date -u -d \"$(openssl x509 -in '%1' -noout -enddate | cut -d= -f2)\" "
                                           "'+%Y/%m/%d  %H:%M:%S'").arg(file));
        QCOMPARE(Text(*h, "Expiration"), end.trimmed());
        QString subject = Shell(QStringLiteral("openssl x509 -in '%1' -noout -subject -issuer").arg(file));
        QCOMPARE(subject, QStringLiteral("subject=CN = tls.example, C = DE\nissuer=CN = tls.example, C = DE\n"));
        struct stat st{};
        QCOMPARE(::stat(file.toUtf8().constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
        // Keystrokes in the path: the details follow what the path names.
        SetText(*h, "Server Certificate File", file + QStringLiteral("x"));
        QCOMPARE(Text(*h, "Certificate Fingerprint"), QString());
        SetText(*h, "Server Certificate File", file);
        QVERIFY(!Text(*h, "Certificate Fingerprint").isEmpty());
        // A drive path shows the same file.
        SetText(*h, "Server Certificate File", QStringLiteral("C:\\certs\\server.pem"));
        QCOMPARE(Text(*h, "Certificate Fingerprint"), fingerprint.section(QLatin1Char('='), 1).trimmed().toLower());
        SetText(*h, "Server Certificate File", file);
        m_oldCertificateFingerprint = Text(*h, "Certificate Fingerprint");
        m_oldKeyFingerprint = Text(*h, "Public Key Fingerprint");
    }

    void saveRefusesExactlyWhenTheEngineDoes()
    {
        const QString file = Path(QStringLiteral("c/certs/server.pem"));
        QByteArray pem = test::ReadBytes(file);
        int keyAt = pem.indexOf("-----BEGIN ENCRYPTED PRIVATE KEY-----");
        QVERIFY(keyAt > 0);
        QVERIFY(test::WriteBytes(Path(QStringLiteral("cert-only.pem")), pem.left(keyAt)));
        QVERIFY(test::WriteBytes(Path(QStringLiteral("key-only.pem")), pem.mid(keyAt)));
        const QString wide = Path(QStringLiteral("\u670d\u52a1\u5668.pem"));
        QVERIFY(QFile::copy(file, wide));
        QVERIFY(QFile::copy(file, Bin() + QStringLiteral("/rel/server.pem")));
        auto s = [](const QString& certificate, const QString& password, bool require, const QString& ca) {
            TlsServerSettings t;
            t.ServerCertificateFile = certificate.toStdU16String();
            t.ServerCertificatePassword = password.toStdU16String();
            t.RequireClientCertificate = require;
            t.ClientCertificateCAListFile = ca.toStdU16String();
            return t;
        };
        const QString pw = QStringLiteral("pw one");
        struct Case
        {
            const char* what;
            TlsServerSettings settings;
            const char* message; // nullptr: saved
        } cases[] = {
            {"good", s(file, pw, false, QString()), nullptr},
            {"good with CA list", s(file, pw, true, file), nullptr},
            {"wrong pass phrase", s(file, QStringLiteral("pw two"), false, QString()), "Unable to load server private key file!"},
            {"no key", s(Path(QStringLiteral("cert-only.pem")), pw, false, QString()), "Unable to load server private key file!"},
            {"no certificate", s(Path(QStringLiteral("key-only.pem")), pw, false, QString()), "Unable to load server certificate file!"},
            {"no file", s(QString(), pw, false, QString()), "Unable to load server certificate file!"},
            {"no CA list", s(file, pw, true, QString()), "Unable to load authorized CA List from file!"},
            {"CA list without certificates", s(file, pw, true, Path(QStringLiteral("key-only.pem"))), "Unable to load authorized CA List from file!"},
            {"CA list not checked when off", s(file, pw, false, Path(QStringLiteral("none.pem"))), nullptr},
            {"non-Latin-1 path", s(wide, pw, false, QString()), nullptr},
            {"drive path", s(QStringLiteral("C:\\certs\\server.pem"), pw, true, QStringLiteral("C:/certs/server.pem")), nullptr},
            {"unmapped drive", s(QStringLiteral("D:\\certs\\server.pem"), pw, false, QString()), "Unable to load server certificate file!"},
            {"relative to the program folder", s(QStringLiteral("rel/server.pem"), pw, false, QString()), nullptr},
        };
        for (const Case& c : cases)
        {
            auto h = Open(c.settings);
            Click(*h, "Save");
            bool saved = h->dialog->result() == CTLSConfigurationDialog::kSaved;
            QVERIFY2(saved == (c.message == nullptr), c.what);
            QVERIFY2(saved == EngineLoads(c.settings), c.what);
            // A refusal says why, on its own line after what failed.
            QCOMPARE(h->messages.size(), c.message ? 1 : 0);
            if (c.message)
                QVERIFY2(h->messages[0].startsWith(QString::fromLatin1(c.message) + QStringLiteral("\r\n")) &&
                             h->messages[0].size() > int(std::strlen(c.message)) + 2,
                         qPrintable(QString::fromLatin1(c.what) + QStringLiteral(": ") + h->messages[0]));
            QVERIFY2(saved != h->dialog->isVisible(), c.what);
        }

        // Over 1023 UTF-8 bytes the pass phrase is refused before the library sees it.
        auto longer = Open(s(file, QString(342, QChar(0x20AC)), false, QString()));
        Click(*longer, "Save");
        QCOMPARE(longer->messages, QStringList{QStringLiteral("The password can not be longer than 1023 bytes (UTF-8)!")});
        QVERIFY(longer->dialog->isVisible());

        // A FIFO neither hangs the details nor Save.
        const QString fifo = Path(QStringLiteral("fifo.pem"));
        QCOMPARE(::mkfifo(fifo.toUtf8().constData(), 0600), 0);
        QElapsedTimer clock;
        clock.start();
        auto f = Open(s(fifo, pw, true, fifo));
        QCOMPARE(Text(*f, "Certificate Fingerprint"), QString());
        Click(*f, "Save");
        QCOMPARE(f->messages, QStringList{QStringLiteral("Unable to load server certificate file!\r\nnot a regular file")});
        QVERIFY(clock.elapsed() < tess::test::kHangCeilingMs);
    }

    void clientCertificateConnectsToTheEngine()
    {
        const QString file = Path(QStringLiteral("c/certs/server.pem"));
        TlsServerSettings settings;
        settings.ServerCertificateFile = file.toStdU16String();
        settings.ServerCertificatePassword = u"pw one";
        settings.RequireClientCertificate = true;
        settings.ClientCertificateCAListFile = u"C:\\certs\\server.pem";
        auto h = Open(settings);

        // The TLS dialog's pass phrase must open the issuing key; no output otherwise.
        SetText(*h, "Certificate Password", QStringLiteral("wrong"));
        h->values = {QStringLiteral("terminal 1"), QString(), QStringLiteral("30"), QStringLiteral("cp"), QStringLiteral("cp")};
        h->chosen = Path(QStringLiteral("never.p12"));
        Click(*h, "Create Client Certificate");
        QCOMPARE(h->messages, QStringList{QStringLiteral("Error reading private key from server certificate file!")});
        QVERIFY(!QFile::exists(h->chosen));
        SetText(*h, "Certificate Password", QStringLiteral("pw one"));

        h->messages.clear();
        h->chosen = Path(QStringLiteral("client.p12"));
        Click(*h, "Create Client Certificate");
        QCOMPARE(h->messages, QStringList{QStringLiteral("Certificate generated.")});
        QCOMPARE(Text(*h, "Server Certificate File"), file);
        QCOMPARE(Text(*h, "Authorized CA List File"), QStringLiteral("C:\\certs\\server.pem"));
        int status = 0;
        QString info = Shell(QStringLiteral("openssl pkcs12 -info -noout -in '%1' -passin pass:cp").arg(h->chosen), &status);
        QVERIFY2(status == 0, qPrintable(info));
        QVERIFY(Shell(QStringLiteral("openssl pkcs12 -in '%1' -passin pass:cp -nokeys").arg(h->chosen))
                    .contains(QStringLiteral("friendlyName: terminal 1")));
        QVERIFY(info.contains(QStringLiteral("MAC: sha1, Iteration 2048")));
        QString split = Shell(QStringLiteral("cd '%1' && openssl pkcs12 -in client.p12 -passin pass:cp -clcerts -nokeys -out client.crt"
                                             " && openssl pkcs12 -in client.p12 -passin pass:cp -nocerts -nodes -out client.key"
                                             " && openssl verify -CAfile c/certs/server.pem client.crt")
                                  .arg(m_root.path()),
                              &status);
        QVERIFY2(status == 0 && split.contains(QStringLiteral("client.crt: OK")), qPrintable(split));

        Click(*h, "Save");
        QCOMPARE(h->dialog->result(), int(CTLSConfigurationDialog::kSaved));
        m_saved = h->dialog->Settings();
        QCOMPARE(m_saved.MinimumTLSVersion, std::u16string(u"1.2"));

        StartEngine(m_saved);
        QVERIFY(Hello(m_port12, QStringLiteral("client")));
        QVERIFY(!Hello(m_port12, QStringLiteral("none")));
        QVERIFY(!Hello(m_port12, QStringLiteral("stranger")));
        // The kept "1.3": TLS 1.2 is refused there, TLS 1.3 served.
        QVERIFY(Hello(m_port12, QStringLiteral("client"), QStringLiteral("-tls1_2")));
        QVERIFY(!Hello(m_port13, QStringLiteral("client"), QStringLiteral("-tls1_2")));
        QVERIFY(Hello(m_port13, QStringLiteral("client"), QStringLiteral("-tls1_3")));
    }

    void renewKeepsTheKeyAndTheTerminals()
    {
        auto h = Open(m_saved);
        QCOMPARE(Text(*h, "Certificate Fingerprint"), m_oldCertificateFingerprint);

        // A wrong pass phrase ends Renew before the request is shown.
        SetText(*h, "Certificate Password", QStringLiteral("nope"));
        Click(*h, "Renew");
        QCOMPARE(h->requests, 0);
        QCOMPARE(h->messages, QStringList{QStringLiteral("Error reading private key from server certificate file!")});
        SetText(*h, "Certificate Password", QStringLiteral("pw one"));
        h->messages.clear();

        // An empty pass phrase, confirmed, on the same key.
        h->values = {QString(), QString(), QStringLiteral("700"), QString(), QString(), true};
        h->answers = {true};
        Click(*h, "Renew");
        QCOMPARE(h->requests, 1);
        QCOMPARE(h->messages, QStringList{QStringLiteral("Certificate generated.")});
        QCOMPARE(h->questions, QStringList{QStringLiteral("Create certificate with empty password?")});
        QCOMPARE(Text(*h, "Certificate Password"), QString());
        QVERIFY(Text(*h, "Certificate Fingerprint") != m_oldCertificateFingerprint);
        QCOMPARE(Text(*h, "Public Key Fingerprint"), m_oldKeyFingerprint);
        QString subject = Shell(QStringLiteral("openssl x509 -in '%1' -noout -subject")
                                    .arg(Path(QStringLiteral("c/certs/server.pem"))));
        QCOMPARE(subject, QStringLiteral("subject=CN = tls.example, C = DE\n"));

        // Cancel now would leave the connection with a pass phrase that no longer opens the file.
        h->questions.clear();
        h->answers = {false};
        Click(*h, "Cancel");
        QCOMPARE(h->questions.size(), 1);
        QVERIFY(h->dialog->isVisible());
        Click(*h, "Save");
        QCOMPARE(h->dialog->result(), int(CTLSConfigurationDialog::kSaved));
        m_saved = h->dialog->Settings();
        QCOMPARE(m_saved.ServerCertificatePassword, std::u16string());

        StartEngine(m_saved);
        QVERIFY(Hello(m_port12, QStringLiteral("client")));
        QVERIFY(!Hello(m_port12, QStringLiteral("stranger")));
        m_engine.Stop();
    }

    void configureTlsTakesValuesOnlyAfterSave()
    {
        // The opener's one call, through the real modal loop: Cancel keeps, Save takes.
        TlsServerSettings settings = m_saved;
        settings.MinimumTLSVersion = u"bogus";
        auto finish = [](const char* button, const QString& version) {
            QTimer::singleShot(0, [button, version] {
                auto* dialog = qobject_cast<CTLSConfigurationDialog*>(QApplication::activeModalWidget());
                QVERIFY(dialog != nullptr);
                if (!version.isEmpty())
                    test::FindAs<QComboBox>(dialog, QStringLiteral("Minimum TLS version"))->setCurrentText(version);
                QTest::mouseClick(test::FindAs<QPushButton>(dialog, QString::fromLatin1(button)), Qt::LeftButton);
            });
        };
        finish("Cancel", QStringLiteral("1.1"));
        QVERIFY(!ConfigureTls(Bin(), settings));
        QCOMPARE(settings.MinimumTLSVersion, std::u16string(u"bogus"));
        finish("Save", QString());
        QVERIFY(ConfigureTls(Bin(), settings));
        QCOMPARE(settings.MinimumTLSVersion, std::u16string(u"1.2"));
        QCOMPARE(settings.ServerCertificateFile, m_saved.ServerCertificateFile);
        finish("Save", QStringLiteral("1.0"));
        QVERIFY(ConfigureTls(Bin(), settings));
        QCOMPARE(settings.MinimumTLSVersion, std::u16string(u"1.0"));
    }

    void failedRenewLeavesTheFileAndTheFields()
    {
        const QString file = Path(QStringLiteral("c/certs/server.pem"));
        QByteArray before = test::ReadBytes(file);
        auto h = Open(m_saved);
        h->values = {QString(), QString(), QStringLiteral("10"), QStringLiteral("new"), QStringLiteral("new"), true};
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 1000;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        Click(*h, "Renew");
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, previous);
        QCOMPARE(h->messages.size(), 1);
        QVERIFY2(h->messages.first().startsWith(QStringLiteral("Error writing certificate to file!")),
                 qPrintable(h->messages.first()));
        QCOMPARE(test::ReadBytes(file), before);
        QCOMPARE(Text(*h, "Certificate Password"), QString());
        // Nothing was rewritten: Cancel asks nothing.
        Click(*h, "Cancel");
        QVERIFY(h->questions.isEmpty());
        QVERIFY(!h->dialog->isVisible());
    }
};

QTEST_MAIN(TlsDialogTest)
#include "test_interface_tls.moc"
