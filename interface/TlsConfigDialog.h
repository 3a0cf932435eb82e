// The TLS settings of a connection ("TLS Configuration") and the "Certificate Request" dialog of
// its three certificate generators. The dialog works on a TlsServerSettings value handed in and
// taken back after Save (result 5); it never writes Connections.ini. Save runs the engine's own
// loading steps (common/tls/TlsLoader.h), so it accepts exactly what the engine loads.
#pragma once

#include "common/tls/Certificates.h"
#include "common/tls/TlsLoader.h"
#include "interface/SkinnedDialog.h"

#include <QString>

#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tess::ui
{

using MessageSink = std::function<void(const QString&)>;
// A Yes/No question; true for Yes.
using QuestionSink = std::function<bool(const QString&)>;

class CCertificateRequestDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    static constexpr int kAccepted = 5;

    explicit CCertificateRequestDialog(QWidget* parent = nullptr);

    // Pre-fills the subject and both password boxes ("Renew"); the days box shows 365.
    void SetRequest(const CertificateSubject& subject, const QString& password);
    CertificateRequest Request() const;

    void SetMessageSink(MessageSink sink) { m_messageSink = std::move(sink); }
    void SetQuestionSink(QuestionSink sink) { m_questionSink = std::move(sink); }

  private slots:
    void OnAccept();

  private:
    void Message(const QString& text);
    bool Ask(const QString& text);

    QLineEdit* m_subject[kSubjectFieldCount] = {};
    QLineEdit* m_days = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_confirmation = nullptr;
    MessageSink m_messageSink;
    QuestionSink m_questionSink;
};

class CTLSConfigurationDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    static constexpr int kSaved = 5;
    // (save, default suffix, filter) -> the chosen full path, empty when cancelled.
    using FileChooser = std::function<QString(bool save, const QString& suffix, const QString& filter)>;
    // Runs a request dialog to its end and gives its result (5 when accepted).
    using RequestRunner = std::function<int(CCertificateRequestDialog&)>;

    // `programFolder`: where Configurations.ini ([Drives]) lies, the base of relative paths and
    // the group of new certificate files, as for the engine.
    CTLSConfigurationDialog(const QString& programFolder, const TlsServerSettings& settings, QWidget* parent = nullptr);

    // The dialog's values; the opener takes them only after result 5.
    TlsServerSettings Settings() const;

    void RefreshCertificateInfo();
    // True when the engine would load these settings; otherwise shows why and gives false.
    bool ValidateSettings();

    void SetMessageSink(MessageSink sink) { m_messageSink = std::move(sink); }
    void SetQuestionSink(QuestionSink sink) { m_questionSink = std::move(sink); }
    void SetFileChooser(FileChooser chooser) { m_fileChooser = std::move(chooser); }
    void SetRequestRunner(RequestRunner runner) { m_requestRunner = std::move(runner); }

    // The file dialog "Select" (open) and the generators (save) use by default.
    static QFileDialog* MakeFileDialog(QWidget* parent, bool save, const QString& suffix, const QString& filter);

  public slots:
    void reject() override;

  private slots:
    void OnSave();
    void OnSelectCertificateFile();
    void OnSelectCAListFile();
    void OnCreateServerCertificate();
    void OnCreateClientCertificate();
    void OnRenewCertificate();
    void OnRequireClientCertificate();

  private:
    void Message(const QString& text);
    bool Ask(const QString& text);
    QString ChooseFile(bool save, const QString& suffix, const QString& filter);
    int RunRequest(CCertificateRequestDialog& request);
    // The path as the engine opens it (UTF-8); empty when it cannot be mapped.
    std::string MappedPath(const QString& text) const;
    void NoteWritten(const std::string& path);

    QString m_programFolder;
    std::string m_originalCertificate; // mapped, to know when Cancel would strand the connection
    bool m_rewroteConnectionFile = false;

    QLineEdit* m_certificateFile = nullptr;
    QLineEdit* m_password = nullptr;
    QComboBox* m_minimumVersion = nullptr;
    QLineEdit* m_expiration = nullptr;
    QLineEdit* m_certificateFingerprint = nullptr;
    QLineEdit* m_publicKeyFingerprint = nullptr;
    QCheckBox* m_requireClient = nullptr;
    QLabel* m_caListLabel = nullptr;
    QLineEdit* m_caListFile = nullptr;
    QPushButton* m_selectCaList = nullptr;
    QPushButton* m_createClient = nullptr;

    MessageSink m_messageSink;
    QuestionSink m_questionSink;
    FileChooser m_fileChooser;
    RequestRunner m_requestRunner;
};

// "Configure TLS" of the connection properties: runs the dialog modally on `settings`; after Save
// (result 5) `settings` takes the dialog's values and the result is true. Anything else leaves
// `settings` as it was.
bool ConfigureTls(const QString& programFolder, TlsServerSettings& settings, QWidget* parent = nullptr);

} // namespace tess::ui
