#include "interface/TlsConfigDialog.h"

#include "common/PathMapper.h"
#include "common/TextHelpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <openssl/ssl.h>

#include <sys/stat.h>

namespace tess::ui
{
namespace
{

QString Q(std::u16string_view text)
{
    return QString::fromStdU16String(std::u16string(text));
}

std::u16string U(const QString& text)
{
    return text.toStdU16String();
}

QLineEdit* AddEdit(QWidget* parent, QGridLayout* grid, int row, const QString& label, QLabel** labelOut = nullptr)
{
    auto* caption = new QLabel(label, parent);
    caption->setAccessibleName(label + QStringLiteral(" Label"));
    auto* edit = new QLineEdit(parent);
    edit->setAccessibleName(label);
    grid->addWidget(caption, row, 0);
    grid->addWidget(edit, row, 1);
    if (labelOut)
        *labelOut = caption;
    return edit;
}

QPushButton* MakeButton(QWidget* parent, const QString& text, const QString& name)
{
    auto* button = new QPushButton(text, parent);
    button->setAccessibleName(name);
    return button;
}

const QString kPemFilter = QStringLiteral("Certificate Files (*.pem)");
const QString kP12Filter = QStringLiteral("Certificate Files (*.p12)");
const QString kPassPhraseTooLong = QStringLiteral("The password can not be longer than 1023 bytes (UTF-8)!");

// A path that exists but is no regular file (a FIFO would hold the window in the library's read).
bool IsOtherThanRegularFile(const std::string& path)
{
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

} // namespace

// ---- Certificate Request ----

CCertificateRequestDialog::CCertificateRequestDialog(QWidget* parent) : CMyDialogEx(parent)
{
    SetCaption(QStringLiteral("Certificate Request"));
    setAccessibleName(QStringLiteral("Certificate Request"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 40, 14, 14);
    auto* grid = new QGridLayout;
    layout->addLayout(grid);
    for (int field = 0; field < kSubjectFieldCount; ++field)
        m_subject[field] = AddEdit(this, grid, field, Q(SubjectFieldLabel(field)));
    m_days = AddEdit(this, grid, kSubjectFieldCount, QStringLiteral("Expiration Days"));
    m_days->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), m_days));
    m_days->setText(QStringLiteral("365"));
    m_password = AddEdit(this, grid, kSubjectFieldCount + 1, QStringLiteral("Password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_confirmation = AddEdit(this, grid, kSubjectFieldCount + 2, QStringLiteral("Password Confirmation"));
    m_confirmation->setEchoMode(QLineEdit::Password);
    auto* buttons = new QHBoxLayout;
    auto* ok = MakeButton(this, QStringLiteral("OK"), QStringLiteral("OK"));
    ok->setDefault(true);
    auto* cancel = MakeButton(this, QStringLiteral("Cancel"), QStringLiteral("Cancel"));
    buttons->addWidget(ok);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &CCertificateRequestDialog::OnAccept);
    connect(cancel, &QPushButton::clicked, this, [this] { done(0); });
    resize(460, 430);
}

void CCertificateRequestDialog::SetRequest(const CertificateSubject& subject, const QString& password)
{
    for (int field = 0; field < kSubjectFieldCount; ++field)
        m_subject[field]->setText(Q(SubjectField(subject, field)));
    m_password->setText(password);
    m_confirmation->setText(password);
    m_days->setText(QStringLiteral("365"));
}

CertificateRequest CCertificateRequestDialog::Request() const
{
    CertificateRequest request;
    for (int field = 0; field < kSubjectFieldCount; ++field)
        SubjectField(request.Subject, field) = U(m_subject[field]->text());
    bool number = false;
    int days = m_days->text().toInt(&number);
    request.ExpirationDays = number ? days : 0;
    request.Password = U(m_password->text());
    return request;
}

void CCertificateRequestDialog::Message(const QString& text)
{
    if (m_messageSink)
        m_messageSink(text);
    else
        QMessageBox::warning(this, QStringLiteral("Certificate Request"), text, QMessageBox::Ok);
}

bool CCertificateRequestDialog::Ask(const QString& text)
{
    if (m_questionSink)
        return m_questionSink(text);
    return QMessageBox::question(this, QStringLiteral("Certificate Request"), text,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void CCertificateRequestDialog::OnAccept()
{
    CertificateRequest request = Request();
    if (request.Subject.CommonName.empty()) {
        Message(QStringLiteral("(CN) Common Name is mandatory!"));
        return;
    }
    // Days before the passwords: a bad number never lets the old password texts through.
    if (request.ExpirationDays <= 0) {
        Message(QStringLiteral("Expiration days must be a positive value!"));
        return;
    }
    if (request.ExpirationDays > kMaxExpirationDays) {
        Message(QStringLiteral("Expiration days can not be more than 36500!"));
        return;
    }
    int refused = FindRefusedSubjectField(request.Subject);
    if (refused >= 0) {
        Message(Q(SubjectFieldLabel(refused)) + QStringLiteral(" is not valid!"));
        return;
    }
    if (m_password->text() != m_confirmation->text()) {
        Message(QStringLiteral("Passwords do not match!"));
        return;
    }
    if (!PassPhraseFits(request.Password)) {
        Message(kPassPhraseTooLong);
        return;
    }
    if (request.Password.empty() && !Ask(QStringLiteral("Create certificate with empty password?")))
        return;
    done(kAccepted);
}

// ---- TLS Configuration ----

CTLSConfigurationDialog::CTLSConfigurationDialog(const QString& programFolder, const TlsServerSettings& settings,
                                                 QWidget* parent)
    : CMyDialogEx(parent), m_programFolder(programFolder)
{
    SetCaption(QStringLiteral("TLS Configuration"));
    setAccessibleName(QStringLiteral("TLS Configuration"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 40, 14, 14);
    auto* grid = new QGridLayout;
    layout->addLayout(grid);

    m_certificateFile = AddEdit(this, grid, 0, QStringLiteral("Server Certificate File"));
    auto* selectCertificate = MakeButton(this, QStringLiteral("Select"), QStringLiteral("Select Server Certificate File"));
    grid->addWidget(selectCertificate, 0, 2);
    m_password = AddEdit(this, grid, 1, QStringLiteral("Certificate Password"));
    m_password->setEchoMode(QLineEdit::Password);
    auto* create = MakeButton(this, QStringLiteral("Create"), QStringLiteral("Create"));
    grid->addWidget(create, 1, 2);

    auto* versionLabel = new QLabel(QStringLiteral("Minimum TLS version"), this);
    grid->addWidget(versionLabel, 2, 0);
    auto* versionRow = new QHBoxLayout;
    m_minimumVersion = new QComboBox(this);
    m_minimumVersion->setAccessibleName(QStringLiteral("Minimum TLS version"));
    m_minimumVersion->addItems({QStringLiteral("1.0"), QStringLiteral("1.1"), QStringLiteral("1.2")});
    versionRow->addWidget(m_minimumVersion);
    versionRow->addStretch(1);
    versionRow->addWidget(new QLabel(QStringLiteral("Expiration"), this));
    m_expiration = new QLineEdit(this);
    m_expiration->setAccessibleName(QStringLiteral("Expiration"));
    m_expiration->setReadOnly(true);
    versionRow->addWidget(m_expiration);
    grid->addLayout(versionRow, 2, 1);
    auto* renew = MakeButton(this, QStringLiteral("Renew"), QStringLiteral("Renew"));
    grid->addWidget(renew, 2, 2);

    m_certificateFingerprint = AddEdit(this, grid, 3, QStringLiteral("Certificate Fingerprint"));
    m_certificateFingerprint->setReadOnly(true);
    m_publicKeyFingerprint = AddEdit(this, grid, 4, QStringLiteral("Public Key Fingerprint"));
    m_publicKeyFingerprint->setReadOnly(true);

    m_requireClient = new QCheckBox(QStringLiteral("Require Client Certificate"), this);
    m_requireClient->setAccessibleName(QStringLiteral("Require Client Certificate"));
    grid->addWidget(m_requireClient, 5, 0, 1, 2);
    m_caListFile = AddEdit(this, grid, 6, QStringLiteral("Authorized CA List File"), &m_caListLabel);
    m_selectCaList = MakeButton(this, QStringLiteral("Select"), QStringLiteral("Select Authorized CA List File"));
    grid->addWidget(m_selectCaList, 6, 2);

    auto* buttons = new QHBoxLayout;
    auto* save = MakeButton(this, QStringLiteral("Save"), QStringLiteral("Save"));
    save->setDefault(true);
    m_createClient = MakeButton(this, QStringLiteral("Create Client\nCertificate"), QStringLiteral("Create Client Certificate"));
    auto* cancel = MakeButton(this, QStringLiteral("Cancel"), QStringLiteral("Cancel"));
    buttons->addWidget(save);
    buttons->addWidget(m_createClient);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addStretch(1);
    layout->addLayout(buttons);
    resize(720, 420);

    m_certificateFile->setText(Q(settings.ServerCertificateFile));
    m_password->setText(Q(settings.ServerCertificatePassword));
    m_requireClient->setChecked(settings.RequireClientCertificate);
    m_caListFile->setText(Q(settings.ClientCertificateCAListFile));
    // What the engine applies: "1.2" for an absent or unknown value; a stored "1.3" stays.
    const std::u16string& version = settings.MinimumTLSVersion;
    if (version == u"1.3") {
        m_minimumVersion->addItem(QStringLiteral("1.3"));
        m_minimumVersion->setCurrentIndex(3);
    } else {
        m_minimumVersion->setCurrentIndex(version == u"1.0" ? 0 : version == u"1.1" ? 1 : 2);
    }
    m_originalCertificate = MappedPath(m_certificateFile->text());

    connect(save, &QPushButton::clicked, this, &CTLSConfigurationDialog::OnSave);
    connect(cancel, &QPushButton::clicked, this, &CTLSConfigurationDialog::reject);
    connect(selectCertificate, &QPushButton::clicked, this, &CTLSConfigurationDialog::OnSelectCertificateFile);
    connect(m_selectCaList, &QPushButton::clicked, this, &CTLSConfigurationDialog::OnSelectCAListFile);
    connect(create, &QPushButton::clicked, this, &CTLSConfigurationDialog::OnCreateServerCertificate);
    connect(m_createClient, &QPushButton::clicked, this, &CTLSConfigurationDialog::OnCreateClientCertificate);
    connect(renew, &QPushButton::clicked, this, &CTLSConfigurationDialog::OnRenewCertificate);
    connect(m_requireClient, &QCheckBox::toggled, this, &CTLSConfigurationDialog::OnRequireClientCertificate);
    connect(m_certificateFile, &QLineEdit::textChanged, this, &CTLSConfigurationDialog::RefreshCertificateInfo);
    connect(m_password, &QLineEdit::textChanged, this, &CTLSConfigurationDialog::RefreshCertificateInfo);

    OnRequireClientCertificate();
    RefreshCertificateInfo();
}

TlsServerSettings CTLSConfigurationDialog::Settings() const
{
    TlsServerSettings settings;
    settings.ServerCertificateFile = U(m_certificateFile->text());
    settings.ServerCertificatePassword = U(m_password->text());
    settings.RequireClientCertificate = m_requireClient->isChecked();
    settings.ClientCertificateCAListFile = U(m_caListFile->text());
    settings.MinimumTLSVersion = U(m_minimumVersion->currentText());
    return settings;
}

std::string CTLSConfigurationDialog::MappedPath(const QString& text) const
{
    PathMapper paths;
    paths.LoadDrives(U(m_programFolder + QStringLiteral("/Configurations.ini")));
    std::string path;
    std::u16string base = U(m_programFolder);
    if (!MapTlsFile(paths, base.empty() ? u"/" : base, U(text), path))
        return {};
    return path;
}

void CTLSConfigurationDialog::RefreshCertificateInfo()
{
    CertificateDetails details;
    std::string path = MappedPath(m_certificateFile->text());
    if (!path.empty()) {
        X509Ptr certificate = ReadCertificateFile(path);
        details = DescribeCertificate(certificate.get());
    }
    m_certificateFingerprint->setText(Q(details.CertificateFingerprint));
    m_publicKeyFingerprint->setText(Q(details.PublicKeyFingerprint));
    m_expiration->setText(Q(details.Expiration));
}

bool CTLSConfigurationDialog::ValidateSettings()
{
    TlsServerSettings settings = Settings();
    if (!PassPhraseFits(settings.ServerCertificatePassword)) {
        Message(kPassPhraseTooLong);
        return false;
    }
    const auto refuse = [this](const char* what, const std::string& reason) {
        Message(QString::fromLatin1(what) +
                (reason.empty() ? QString() : QStringLiteral("\r\n") + QString::fromLocal8Bit(reason.c_str())));
        return false;
    };
    // The library would block on a FIFO or a device; the engine could not use one either.
    if (IsOtherThanRegularFile(MappedPath(m_certificateFile->text())))
        return refuse("Unable to load server certificate file!", "not a regular file");
    if (settings.RequireClientCertificate && IsOtherThanRegularFile(MappedPath(m_caListFile->text())))
        return refuse("Unable to load authorized CA List from file!", "not a regular file");
    PathMapper paths;
    paths.LoadDrives(U(m_programFolder + QStringLiteral("/Configurations.ini")));
    std::u16string base = U(m_programFolder);
    std::string reason;
    TlsLoadStep step = LoadTlsServerContext(settings, paths, base.empty() ? u"/" : base, nullptr, &reason);
    std::fill(settings.ServerCertificatePassword.begin(), settings.ServerCertificatePassword.end(), u'\0');
    switch (step) {
    case TlsLoadStep::Loaded:
        return true;
    case TlsLoadStep::Certificate:
        return refuse("Unable to load server certificate file!", reason);
    case TlsLoadStep::PrivateKey:
        return refuse("Unable to load server private key file!", reason);
    case TlsLoadStep::VerifyLocations:
    case TlsLoadStep::ClientCaList:
        return refuse("Unable to load authorized CA List from file!", reason);
    case TlsLoadStep::Context:
    default:
        return refuse("Unable to initialize ssl context to verify certificate!", reason);
    }
}

void CTLSConfigurationDialog::OnSave()
{
    if (ValidateSettings())
        done(kSaved);
}

void CTLSConfigurationDialog::reject()
{
    if (m_rewroteConnectionFile &&
        !Ask(QStringLiteral("The server certificate file of this connection was rewritten with a new password; the "
                            "connection's old password may not open it.\r\nClose without saving?")))
        return;
    done(0);
}

void CTLSConfigurationDialog::OnRequireClientCertificate()
{
    bool on = m_requireClient->isChecked();
    m_caListLabel->setVisible(on);
    m_caListFile->setVisible(on);
    m_selectCaList->setVisible(on);
    m_createClient->setVisible(on);
}

QFileDialog* CTLSConfigurationDialog::MakeFileDialog(QWidget* parent, bool save, const QString& suffix,
                                                     const QString& filter)
{
    auto* dialog = new QFileDialog(parent);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // A generator writes a new file: the name need not exist, an existing one is confirmed.
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog->setDefaultSuffix(suffix);
    dialog->setNameFilters({filter, QStringLiteral("All Files (*)")});
    return dialog;
}

QString CTLSConfigurationDialog::ChooseFile(bool save, const QString& suffix, const QString& filter)
{
    if (m_fileChooser)
        return m_fileChooser(save, suffix, filter);
    std::unique_ptr<QFileDialog> dialog(MakeFileDialog(this, save, suffix, filter));
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return {};
    return dialog->selectedFiles().constFirst();
}

int CTLSConfigurationDialog::RunRequest(CCertificateRequestDialog& request)
{
    request.SetMessageSink(m_messageSink);
    request.SetQuestionSink(m_questionSink);
    return m_requestRunner ? m_requestRunner(request) : request.exec();
}

void CTLSConfigurationDialog::Message(const QString& text)
{
    if (m_messageSink)
        m_messageSink(text);
    else
        QMessageBox::information(this, QStringLiteral("TLS Configuration"), text, QMessageBox::Ok);
}

bool CTLSConfigurationDialog::Ask(const QString& text)
{
    if (m_questionSink)
        return m_questionSink(text);
    return QMessageBox::question(this, QStringLiteral("TLS Configuration"), text,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void CTLSConfigurationDialog::OnSelectCertificateFile()
{
    QString path = ChooseFile(false, QStringLiteral("pem"), kPemFilter);
    if (!path.isEmpty())
        m_certificateFile->setText(path);
}

void CTLSConfigurationDialog::OnSelectCAListFile()
{
    QString path = ChooseFile(false, QStringLiteral("pem"), kPemFilter);
    if (!path.isEmpty())
        m_caListFile->setText(path);
}

void CTLSConfigurationDialog::NoteWritten(const std::string& path)
{
    if (!m_originalCertificate.empty() && path == m_originalCertificate)
        m_rewroteConnectionFile = true;
}

void CTLSConfigurationDialog::OnCreateServerCertificate()
{
    CCertificateRequestDialog request(this);
    if (RunRequest(request) != CCertificateRequestDialog::kAccepted)
        return;
    QString chosen = ChooseFile(true, QStringLiteral("pem"), kPemFilter);
    if (chosen.isEmpty())
        return;
    std::string path = MappedPath(chosen);
    CertificateRequest values = request.Request();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    GeneratorResult result = CreateServerCertificate(path, values, m_programFolder.toStdString());
    QApplication::restoreOverrideCursor();
    if (result.Ok) {
        // The fields follow only a file that was written.
        m_certificateFile->setText(chosen);
        m_caListFile->setText(chosen);
        m_password->setText(Q(values.Password));
        NoteWritten(path);
        RefreshCertificateInfo();
    }
    std::fill(values.Password.begin(), values.Password.end(), u'\0');
    Message(Q(result.Message));
}

void CTLSConfigurationDialog::OnCreateClientCertificate()
{
    CCertificateRequestDialog request(this);
    if (RunRequest(request) != CCertificateRequestDialog::kAccepted)
        return;
    QString chosen = ChooseFile(true, QStringLiteral("p12"), kP12Filter);
    if (chosen.isEmpty())
        return;
    std::string server = MappedPath(m_certificateFile->text());
    if (server.empty()) {
        Message(QStringLiteral("Error opening server certificate file for reading the private key!"));
        return;
    }
    CertificateRequest values = request.Request();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    GeneratorResult result = CreateClientCertificate(server, U(m_password->text()), MappedPath(chosen), values,
                                                     m_programFolder.toStdString());
    QApplication::restoreOverrideCursor();
    std::fill(values.Password.begin(), values.Password.end(), u'\0');
    Message(Q(result.Message));
}

void CTLSConfigurationDialog::OnRenewCertificate()
{
    std::string path = MappedPath(m_certificateFile->text());
    X509Ptr certificate = path.empty() ? nullptr : ReadCertificateFile(path);
    if (!certificate) {
        Message(QStringLiteral("Unable to load current certificate!"));
        return;
    }
    CCertificateRequestDialog request(this);
    request.SetRequest(ReadSubject(certificate.get()), m_password->text());
    certificate.reset();
    // The key first: a wrong pass phrase ends here, before the operator fills anything in.
    std::string probe;
    if (!ReadBoundedRegularFile(path, probe)) {
        Message(QStringLiteral("Error opening server certificate file for reading the private key!"));
        return;
    }
    std::fill(probe.begin(), probe.end(), '\0');
    PKeyPtr key = ReadPrivateKeyFile(path, U(m_password->text()));
    if (!key) {
        Message(QStringLiteral("Error reading private key from server certificate file!"));
        return;
    }
    if (RunRequest(request) != CCertificateRequestDialog::kAccepted)
        return;
    CertificateRequest values = request.Request();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    GeneratorResult result = RenewServerCertificate(path, key.get(), values, m_programFolder.toStdString());
    QApplication::restoreOverrideCursor();
    if (result.Ok) {
        m_password->setText(Q(values.Password));
        NoteWritten(path);
        RefreshCertificateInfo();
    }
    std::fill(values.Password.begin(), values.Password.end(), u'\0');
    Message(Q(result.Message));
}

bool ConfigureTls(const QString& programFolder, TlsServerSettings& settings, QWidget* parent)
{
    CTLSConfigurationDialog dialog(programFolder, settings, parent);
    if (dialog.exec() != CTLSConfigurationDialog::kSaved)
        return false;
    settings = dialog.Settings();
    return true;
}

} // namespace tess::ui
