#include "interface/ConnectionPropertiesDialog.h"

#include "interface/ConnectionApplicationPage.h"
#include "interface/ConnectionPermissionPage.h"
#include "interface/ConnectionWidgets.h"
#include "interface/TlsConfigDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

namespace tess::ui
{

namespace
{

QComboBox* Combo(QWidget* parent, const QString& name, const QStringList& items)
{
    auto* combo = new QComboBox(parent);
    combo->setAccessibleName(name);
    combo->addItems(items);
    return combo;
}

QLabel* Label(QWidget* parent, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setAccessibleName(text + QStringLiteral(" Label"));
    return label;
}

constexpr int kTypeTcp = 1;
constexpr int kEncryptionAes = 1;
constexpr int kEncryptionTls = 2;

} // namespace

CConnectionPropertiesDialog::CConnectionPropertiesDialog(QWidget* parent) : CMyDialogEx(parent)
{
    SetCaption(QStringLiteral("Connection Properties"));
    setAccessibleName(QStringLiteral("Connection Properties"));
    m_tabs = new QTabWidget(this);
    m_tabs->setAccessibleName(QStringLiteral("Tabs"));

    auto* page = new QWidget(m_tabs);
    page->setAccessibleName(QStringLiteral("Properties"));
    m_description = new QLineEdit(page);
    m_description->setAccessibleName(QStringLiteral("Description"));
    m_type = Combo(page, QStringLiteral("Type"),
                   {QStringLiteral("Local COM Port"), QStringLiteral("TCP/IP"), QStringLiteral("Bluetooth")});
    m_active = new QCheckBox(QStringLiteral("Active"), page);
    m_active->setAccessibleName(QStringLiteral("Active"));
    m_portLabel = Label(page, QStringLiteral("Port"));
    m_port = MakeDigitsEdit(page, QStringLiteral("Port"));
    m_baudRate = Combo(page, QStringLiteral("Baudrate"),
                       {QStringLiteral("1200"), QStringLiteral("2400"), QStringLiteral("4800"), QStringLiteral("9600"),
                        QStringLiteral("14400"), QStringLiteral("19200"), QStringLiteral("38400"),
                        QStringLiteral("57600"), QStringLiteral("115200")});
    m_parity = Combo(page, QStringLiteral("Parity"), {QStringLiteral("None"), QStringLiteral("Even"), QStringLiteral("Odd")});
    m_dataBits = Combo(page, QStringLiteral("Data Bits"), {QStringLiteral("7"), QStringLiteral("8")});
    m_stopBits = Combo(page, QStringLiteral("Stop Bits"), {QStringLiteral("1"), QStringLiteral("2")});
    m_compression = Combo(page, QStringLiteral("Compression Level"),
                          {QStringLiteral("Lowest"), QStringLiteral("Very Low"), QStringLiteral("Low"),
                           QStringLiteral("Fair"), QStringLiteral("Below Normal (Default)"), QStringLiteral("Normal"),
                           QStringLiteral("Above Normal"), QStringLiteral("High"), QStringLiteral("Very High"),
                           QStringLiteral("Ultra")});
    m_tcpNoDelay = new QCheckBox(QStringLiteral("TCP No Delay"), page);
    m_tcpNoDelay->setAccessibleName(QStringLiteral("TCP No Delay"));
    m_note = new QLabel(QStringLiteral("Disables the Nagle algorithm.\r\nCan increase speed of small bursts of data "
                                       "transfer, but also increases network traffic and can have negative impact "
                                       "on network and application performance."),
                        page);
    m_note->setAccessibleName(QStringLiteral("Nagle Note"));
    m_note->setWordWrap(true);
    m_note->setEnabled(false);
    m_timeoutType = Combo(page, QStringLiteral("Timeout Type"),
                          {QStringLiteral("Fixed Values"), QStringLiteral("Client Defined")});
    m_timeout = MakeDigitsEdit(page, QStringLiteral("Timeout"));
    m_tries = MakeDigitsEdit(page, QStringLiteral("Tries"));
    m_timewait = MakeDigitsEdit(page, QStringLiteral("Timewait"));
    m_defaults = new QPushButton(QStringLiteral("Timeout Defaults"), page);
    m_defaults->setAccessibleName(QStringLiteral("Timeout Defaults"));
    m_defaults->setAutoDefault(false);
    m_defaultsMenu = new QMenu(QStringLiteral("Defaults"), m_defaults);
    const QString items[] = {QStringLiteral("Default"), QStringLiteral("Default for big files"),
                             QStringLiteral("Default for GPRS"), QStringLiteral("Default for 3G")};
    for (int i = 0; i < 4; ++i)
        connect(m_defaultsMenu->addAction(items[i]), &QAction::triggered, this, [this, i] { OnTimeoutDefaults(i); });
    m_defaults->setMenu(m_defaultsMenu);
    m_password = new QLineEdit(page);
    m_password->setAccessibleName(QStringLiteral("Password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_encryption = Combo(page, QStringLiteral("Encryption"),
                         {QStringLiteral("None"), QStringLiteral("AES256"), QStringLiteral("TLS")});
    m_configureTls = new QPushButton(QStringLiteral("Configure TLS"), page);
    m_configureTls->setAccessibleName(QStringLiteral("Configure TLS"));
    m_configureTls->setAutoDefault(false);
    m_configureTls->hide();

    QLabel* baudLabel = Label(page, QStringLiteral("Baudrate"));
    QLabel* parityLabel = Label(page, QStringLiteral("Parity"));
    QLabel* dataLabel = Label(page, QStringLiteral("Data Bits"));
    QLabel* stopLabel = Label(page, QStringLiteral("Stop Bits"));
    QWidget* serial[8] = {baudLabel, m_baudRate, parityLabel, m_parity, dataLabel, m_dataBits, stopLabel, m_stopBits};
    std::copy(std::begin(serial), std::end(serial), m_serial);

    auto* grid = new QGridLayout(page);
    grid->addWidget(Label(page, QStringLiteral("Description")), 0, 0);
    grid->addWidget(m_description, 0, 1, 1, 3);
    grid->addWidget(Label(page, QStringLiteral("Type")), 1, 0);
    grid->addWidget(m_type, 1, 1);
    grid->addWidget(m_active, 1, 3);
    grid->addWidget(m_portLabel, 2, 0);
    grid->addWidget(m_port, 2, 1);
    grid->addWidget(Label(page, QStringLiteral("Compression Level")), 2, 2);
    grid->addWidget(m_compression, 2, 3);
    grid->addWidget(baudLabel, 3, 0);
    grid->addWidget(m_baudRate, 3, 1);
    grid->addWidget(parityLabel, 3, 2);
    grid->addWidget(m_parity, 3, 3);
    grid->addWidget(dataLabel, 4, 0);
    grid->addWidget(m_dataBits, 4, 1);
    grid->addWidget(stopLabel, 4, 2);
    grid->addWidget(m_stopBits, 4, 3);
    grid->addWidget(m_tcpNoDelay, 5, 0);
    grid->addWidget(m_note, 5, 1, 1, 3);
    grid->addWidget(Label(page, QStringLiteral("Timeout Type")), 6, 0);
    grid->addWidget(m_timeoutType, 6, 1);
    grid->addWidget(m_defaults, 6, 3);
    grid->addWidget(Label(page, QStringLiteral("Timeout")), 7, 0);
    grid->addWidget(m_timeout, 7, 1);
    grid->addWidget(Label(page, QStringLiteral("Tries")), 7, 2);
    grid->addWidget(m_tries, 7, 3);
    grid->addWidget(Label(page, QStringLiteral("Timewait")), 8, 0);
    grid->addWidget(m_timewait, 8, 1);
    grid->addWidget(Label(page, QStringLiteral("Password")), 9, 0);
    grid->addWidget(m_password, 9, 1);
    grid->addWidget(Label(page, QStringLiteral("Encryption")), 10, 0);
    grid->addWidget(m_encryption, 10, 1);
    grid->addWidget(m_configureTls, 10, 3);
    grid->setRowStretch(11, 1);

    m_tabs->addTab(page, QStringLiteral("Properties"));
    m_pages[0] = new CApplicationListPage(1, m_tabs);
    m_pages[1] = new CApplicationListPage(2, m_tabs);
    m_tabs->addTab(m_pages[0], QStringLiteral("Application1"));
    m_tabs->addTab(m_pages[1], QStringLiteral("Application2"));
    m_permissions = new CConnectionPermissionsPage(m_tabs);
    m_tabs->addTab(m_permissions, QStringLiteral("Permissions"));

    auto* save = new QPushButton(QStringLiteral("Save"), this);
    save->setAccessibleName(QStringLiteral("Save"));
    save->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    cancel->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, kDragStripHeight + 8, 12 + kShadowDepth, 12 + kShadowDepth);
    layout->addWidget(m_tabs);
    layout->addLayout(buttons);

    connect(save, &QPushButton::clicked, this, &CConnectionPropertiesDialog::OnSave);
    connect(cancel, &QPushButton::clicked, this, [this] { done(0); });
    connect(m_type, &QComboBox::currentIndexChanged, this, &CConnectionPropertiesDialog::OnTypeChange);
    connect(m_timeoutType, &QComboBox::currentIndexChanged, this, &CConnectionPropertiesDialog::OnTimeoutTypeChange);
    connect(m_encryption, &QComboBox::currentIndexChanged, this, &CConnectionPropertiesDialog::OnEncryptionChange);
    connect(m_configureTls, &QPushButton::clicked, this, &CConnectionPropertiesDialog::OnConfigureTls);
    resize(720, 640);
}

int CConnectionPropertiesDialog::exec()
{
    m_tabs->setCurrentIndex(0);
    FillForm();
    m_pages[0]->Load({Form.Applications[0], Form.Applications[1], Form.Applications[2], Form.Applications[3]});
    m_pages[1]->Load({Form.Applications[4], Form.Applications[5], Form.Applications[6], Form.Applications[7]});
    m_permissions->Load(Form.Permissions, Form.PermissionsDetails);
    OnTypeChange();
    OnTimeoutTypeChange();
    OnEncryptionChange();
    return CMyDialogEx::exec();
}

void CConnectionPropertiesDialog::FillForm()
{
    const QSignalBlocker b1(m_type), b2(m_timeoutType), b3(m_encryption);
    m_description->setText(Q(Form.Description));
    m_active->setChecked(Form.Active);
    m_type->setCurrentIndex(Form.TypeIndex);
    m_port->setText(Q(Form.Port));
    m_baudRate->setCurrentIndex(Form.BaudRateIndex);
    m_parity->setCurrentIndex(Form.ParityIndex);
    m_dataBits->setCurrentIndex(Form.DataBitsIndex);
    m_stopBits->setCurrentIndex(Form.StopBitsIndex);
    m_compression->setCurrentIndex(Form.CompressionIndex);
    m_tcpNoDelay->setChecked(Form.TcpNoDelay);
    m_timeoutType->setCurrentIndex(Form.TimeoutTypeIndex);
    m_timeout->setText(Q(Form.Timeout));
    m_tries->setText(Q(Form.Tries));
    m_timewait->setText(Q(Form.Timewait));
    m_password->setText(Q(Form.Password));
    m_encryption->setCurrentIndex(Form.EncryptionIndex);
}

void CConnectionPropertiesDialog::ReadForm()
{
    Form.Description = U(m_description->text());
    Form.Active = m_active->isChecked();
    Form.TypeIndex = m_type->currentIndex();
    Form.Port = U(m_port->text());
    Form.BaudRateIndex = m_baudRate->currentIndex();
    Form.ParityIndex = m_parity->currentIndex();
    Form.DataBitsIndex = m_dataBits->currentIndex();
    Form.StopBitsIndex = m_stopBits->currentIndex();
    Form.CompressionIndex = m_compression->currentIndex();
    Form.TcpNoDelay = m_tcpNoDelay->isChecked();
    Form.TimeoutTypeIndex = m_timeoutType->currentIndex();
    Form.Timeout = U(m_timeout->text());
    Form.Tries = U(m_tries->text());
    Form.Timewait = U(m_timewait->text());
    Form.Password = U(m_password->text());
    Form.EncryptionIndex = m_encryption->currentIndex();
}

void CConnectionPropertiesDialog::OnTypeChange()
{
    const int type = m_type->currentIndex();
    m_tcpNoDelay->setHidden(type != kTypeTcp);
    m_note->setHidden(type != kTypeTcp);
    m_portLabel->setHidden(type == 2);
    m_port->setHidden(type == 2);
    for (QWidget* w : m_serial)
        w->setHidden(type != 0);
    // TLS runs on TCP/IP only: elsewhere the engine would send its "TLS" frames in the clear.
    OnEncryptionChange();
}

void CConnectionPropertiesDialog::OnTimeoutTypeChange()
{
    const bool fixed = m_timeoutType->currentIndex() != 1;
    m_timeout->setEnabled(fixed);
    m_tries->setEnabled(fixed);
}

void CConnectionPropertiesDialog::OnEncryptionChange()
{
    if (m_encryption->currentIndex() == kEncryptionTls && m_type->currentIndex() != kTypeTcp) {
        const QSignalBlocker block(m_encryption);
        m_encryption->setCurrentIndex(kEncryptionAes);
    }
    m_configureTls->setVisible(m_encryption->currentIndex() == kEncryptionTls && m_type->currentIndex() == kTypeTcp);
}

void CConnectionPropertiesDialog::OnConfigureTls()
{
    TlsServerSettings tls;
    tls.ServerCertificateFile = Form.ServerCertificateFile;
    // A stored pass phrase this installation cannot read is asked for again, never shown.
    if (!Form.ServerCertificatePasswordUnreadable)
        tls.ServerCertificatePassword = Form.ServerCertificatePassword;
    tls.RequireClientCertificate = Form.RequireClientCertificate;
    tls.ClientCertificateCAListFile = Form.ClientCertificateCAListFile;
    tls.MinimumTLSVersion = Form.MinimumTLSVersion;
    if (!ConfigureTls(ProgramFolder, tls, this))
        return;
    Form.ServerCertificateFile = tls.ServerCertificateFile;
    Form.ServerCertificatePassword = tls.ServerCertificatePassword;
    Form.ServerCertificatePasswordUnreadable = false;
    Form.RequireClientCertificate = tls.RequireClientCertificate;
    Form.ClientCertificateCAListFile = tls.ClientCertificateCAListFile;
    Form.MinimumTLSVersion = tls.MinimumTLSVersion;
}

void CConnectionPropertiesDialog::OnTimeoutDefaults(int item)
{
    static const char16_t* const values[4][3] = {
        {u"10", u"0", u"3"}, {u"20", u"0", u"3"}, {u"30", u"30", u"3"}, {u"20", u"20", u"3"}};
    if (item < 0 || item > 3)
        return;
    m_timeout->setText(Q(values[item][0]));
    m_timewait->setText(Q(values[item][1]));
    m_tries->setText(Q(values[item][2]));
}

void CConnectionPropertiesDialog::OnSave()
{
    ReadForm();
    if (auto refusal = CheckConnectionForm(Form)) {
        ShowOkMessage(this, Q(refusal->Message));
        m_tabs->setCurrentIndex(0);
        return;
    }
    m_description->setText(Q(Form.Description));
    if (Form.Password.empty() &&
        !AskYesNo(this,
                  QStringLiteral("Save connection without password?\r\n\r\nA connection without password can be a "
                                 "serious security problem!\r\nDo this only if you are certain of all the security "
                                 "issues involved!"),
                  true))
        return;
    if (m_permissions->RowCount() == 0 &&
        !AskYesNo(this, QStringLiteral("Save connection without any permission?\r\nThis connection will not allow "
                                       "any type of communication!")))
        return;
    for (int list = 0; list < 2; ++list) {
        const ApplicationListTexts texts = m_pages[list]->Collect();
        Form.Applications[list * 4 + 0] = texts.Application;
        Form.Applications[list * 4 + 1] = texts.Timeout;
        Form.Applications[list * 4 + 2] = texts.Parallel;
        Form.Applications[list * 4 + 3] = texts.IgnoreExitCode;
    }
    std::tie(Form.Permissions, Form.PermissionsDetails) = m_permissions->Collect();
    if (SaveRefused && SaveRefused())
        return;
    Form.PasswordUnreadable = false;
    done(5);
}

} // namespace tess::ui
