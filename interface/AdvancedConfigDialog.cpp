#include "interface/AdvancedConfigDialog.h"

#include "common/Ini.h"
#include "interface/core/SectionListFile.h"
#include "common/TextHelpers.h"
#include "interface/ConnectionWidgets.h"
#include "interface/DialogUnits.h"
#include "interface/Elevation.h"
#include "interface/EngineControl.h"
#include "interface/SharedState.h"
#include "platform/ServiceControl.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <vector>

namespace tess::ui
{

using servicehelper::ServiceVerb;

namespace
{

constexpr int kMaxCount = 999999999;

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

template <typename T> T* Make(QWidget* parent, const QString& name, QRect where)
{
    auto* control = new T(parent);
    control->setAccessibleName(name);
    control->setGeometry(where);
    return control;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, QRect where, const QString& name = {})
{
    auto* label = Make<QLabel>(parent, name.isEmpty() ? text : name, where);
    label->setText(text);
    return label;
}

QCheckBox* MakeCheck(QWidget* parent, const QString& text, QRect where)
{
    auto* box = Make<QCheckBox>(parent, text, where);
    box->setText(text);
    return box;
}

QLineEdit* MakeNumberEdit(QWidget* parent, const QString& name, QRect where)
{
    auto* edit = Make<QLineEdit>(parent, name, where);
    // Digits only, as the number edits take them.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    return edit;
}

// A decimal count 0 to 999999999, or nothing.
std::optional<int> ParseCount(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 9)
        return std::nullopt;
    int value = 0;
    for (QChar c : trimmed)
    {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value <= kMaxCount ? std::optional<int>(value) : std::nullopt;
}

bool HasControlCharacter(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return true;
    return false;
}

} // namespace

CConfigurationDialog::CConfigurationDialog(CDadosCarregados& sharedState, QString commandLine, QWidget* parent)
    : CMyDialogEx(parent), m_sharedState(sharedState), m_commandLine(std::move(commandLine))
{
    SetCaption(QStringLiteral("Advanced Configuration"));
    // The layout in dialog units of the font in use.
    CDialogUnits units(font());
    const QWidget* anchor = parent != nullptr ? parent->window() : nullptr;
    if (const QScreen* screen = anchor != nullptr && anchor->screen() != nullptr ? anchor->screen()
                                                                                : QGuiApplication::primaryScreen())
        units.ShrinkToFit(392, 238, UsableScreenArea(screen).size());
    const auto Place = [&units](int x, int y, int width, int height) { return units.Rect(x, y, width, height); };
    setFixedSize(Place(0, 0, 392, 238).size());

    m_title = MakeLabel(this, QStringLiteral("Advanced Configuration"), Place(7, 3, 160, 14), QStringLiteral("Title"));
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    titleFont.setPointSize(titleFont.pointSize() + 2);
    m_title->setFont(titleFont);
    m_title->hide(); // the caption bar shows the title

    m_serviceState = MakeLabel(this, QStringLiteral("The service is not installed"), Place(7, 28, 146, 13),
                               QStringLiteral("Service state"));
    MakeLabel(this, QStringLiteral("Service Name"), Place(7, 49, 50, 13), QStringLiteral("Service Name label"));
    m_serviceName = Make<QLineEdit>(this, QStringLiteral("Service Name"), Place(62, 47, 91, 15));
    m_install = Make<QPushButton>(this, QStringLiteral("Install Service"), Place(7, 67, 146, 20));
    m_install->setText(QStringLiteral("Install Service"));
    m_uninstall = Make<QPushButton>(this, QStringLiteral("Uninstall Service"), Place(7, 92, 146, 20));
    m_uninstall->setText(QStringLiteral("Uninstall Service"));
    m_activateMonitorBox = MakeCheck(this, QStringLiteral("Activate Monitor"), Place(7, 128, 77, 15));
    m_monitorIntervalLabel = MakeLabel(this, QStringLiteral("Monitor Interval (s)"), Place(17, 147, 80, 13),
                                       QStringLiteral("Monitor Interval label"));
    m_monitorIntervalEdit = MakeNumberEdit(this, QStringLiteral("Monitor Interval (s)"), Place(100, 145, 53, 15));
    m_connectionPoolBox = MakeCheck(this, QStringLiteral("ODBC Max Connections"), Place(7, 180, 89, 10));
    // A check box holds its text whole, up to the edit beside it: the indicator takes more room
    // than the layout's units allow for.
    for (QCheckBox* box : {m_activateMonitorBox, m_connectionPoolBox})
        box->resize(std::clamp(box->sizeHint().width(), box->width(), Place(0, 0, 93, 0).width()), box->height());
    m_maxConnectionsEdit = MakeNumberEdit(this, QStringLiteral("Max Connections"), Place(100, 178, 53, 15));

    auto* separator = Make<QFrame>(this, QStringLiteral("Separator"), Place(158, 21, 1, 178));
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);

    MakeLabel(this, QStringLiteral("Log"), Place(168, 27, 33, 13), QStringLiteral("Log group"));
    m_logToDatabaseBox = MakeCheck(this, QStringLiteral("Log to database"), Place(167, 37, 90, 15));
    m_logToFileBox = MakeCheck(this, QStringLiteral("Log to file"), Place(308, 37, 77, 15));
    m_logKeepAliveBox = MakeCheck(this, QStringLiteral("Log Keep Alive"), Place(177, 52, 90, 15));
    m_numberOfDaysEdit = MakeNumberEdit(this, QStringLiteral("Nº of days"), Place(177, 67, 43, 15));
    m_numberOfDaysLabel =
        MakeLabel(this, QStringLiteral("Nº of days"), Place(225, 70, 73, 13), QStringLiteral("Nº of days label"));
    MakeLabel(this, QStringLiteral("NVX Synchronization"), Place(168, 96, 107, 13),
              QStringLiteral("NVX Synchronization group"));
    m_sendDateTimeBox = MakeCheck(this, QStringLiteral("Send Date and Time"), Place(178, 106, 100, 15));
    MakeLabel(this, QStringLiteral("PrintOnPC  Redirect File"), Place(168, 179, 99, 13),
              QStringLiteral("PrintOnPC Redirect File label"));
    m_redirectFileEdit = Make<QLineEdit>(this, QStringLiteral("PrintOnPC Redirect File"), Place(271, 178, 98, 15));
    m_browse = Make<QToolButton>(this, QStringLiteral("Browse"), Place(369, 178, 15, 15));
    m_browse->setText(QStringLiteral("..."));
    m_save = Make<QPushButton>(this, QStringLiteral("Save"), Place(7, 201, 60, 30));
    m_save->setText(QStringLiteral("Save"));
    m_save->setDefault(true);
    m_cancel = Make<QPushButton>(this, QStringLiteral("Cancel"), Place(325, 201, 60, 30));
    m_cancel->setText(QStringLiteral("Cancel"));

    connect(m_save, &QPushButton::clicked, this, &CConfigurationDialog::OnSave);
    connect(m_cancel, &QPushButton::clicked, this, [this] { done(0); });
    connect(m_logToFileBox, &QCheckBox::clicked, this, &CConfigurationDialog::OnLogOptionChanged);
    connect(m_logToDatabaseBox, &QCheckBox::clicked, this, &CConfigurationDialog::OnLogOptionChanged);
    connect(m_activateMonitorBox, &QCheckBox::clicked, this, &CConfigurationDialog::OnActivateMonitor);
    connect(m_install, &QPushButton::clicked, this, &CConfigurationDialog::OnInstallService);
    connect(m_uninstall, &QPushButton::clicked, this, &CConfigurationDialog::OnUninstallService);
    connect(m_connectionPoolBox, &QCheckBox::clicked, this, &CConfigurationDialog::OnUseConnectionPool);
    connect(m_browse, &QToolButton::clicked, this, &CConfigurationDialog::OnBrowse);

    m_running = [this] { return EngineRunningIn(m_sharedState); };
    LoadSettings();
    ShowFields();
    UpdateServiceState();
}

std::u16string CConfigurationDialog::SettingsPath() const
{
    return m_sharedState.ProgramFile(u"Configurations.ini");
}

std::optional<ServiceVerb> CConfigurationDialog::CommandLineVerb() const
{
    return servicehelper::MatchInstallVerb(m_commandLine.toStdU16String());
}

void CConfigurationDialog::showEvent(QShowEvent* event)
{
    CMyDialogEx::showEvent(event);
    if (m_verbRun)
        return;
    m_verbRun = true;
    // After the window is up, so that its messages have a parent.
    QTimer::singleShot(0, this, [this] {
        if (!m_readProblem.empty())
            ShowMessage(Q(UnreadableFileMessage(SettingsPath(), m_readProblem)));
        const std::optional<ServiceVerb> verb = CommandLineVerb();
        if (!verb)
            return;
        switch (*verb)
        {
        case ServiceVerb::InstallService:
            InstallEngineService(false);
            break;
        case ServiceVerb::UninstallService:
            UninstallEngineService(false);
            break;
        case ServiceVerb::InstallMonitorService:
            InstallMonitorService(false);
            break;
        case ServiceVerb::UninstallMonitorService:
            UninstallMonitorService(false);
            break;
        default:
            break;
        }
        UpdateServiceState();
    });
}

void CConfigurationDialog::LoadSettings()
{
    CIni ini;
    ini.SetFileName(SettingsPath());
    // Read once; a file that cannot be read shows the defaults and is never saved over.
    bool exists = false;
    m_readProblem = ReadEditedIni(SettingsPath(), ini, exists);
    m_serviceName->setText(Q(ini.GetString(u"Service", u"Name", u"Tessaline")));
    m_activateMonitor = StringToInt(ini.GetString(u"Service", u"ActivateMonitor", u"0"));
    m_monitorInterval = StringToInt(ini.GetString(u"Service", u"MonitorInterval", u"60"));
    m_logToFile = StringToInt(ini.GetString(u"Log", u"LogToFile", u"0"));
    m_logToDatabase = StringToInt(ini.GetString(u"Log", u"LogToDatabase", u"1"));
    m_logKeepAlive = StringToInt(ini.GetString(u"Log", u"LogKeepAlive", u"0"));
    m_numberOfDays = StringToInt(ini.GetString(u"Log", u"NumberOfDays", u"0"));
    m_sendDateTime = StringToInt(ini.GetString(u"Synchronization", u"SendDateTimeToNVX", u"1"));
    m_odbcMaxConnections = StringToInt(ini.GetString(u"Database", u"ODBCMaxConnections", u"0"));
    m_useConnectionPool = m_odbcMaxConnections > 0 ? 1 : 0;
    m_redirectFileEdit->setText(Q(ini.GetString(u"General", u"PrintOnPCRedirectFile", u"")));
}

void CConfigurationDialog::ShowFields()
{
    m_activateMonitorBox->setChecked(m_activateMonitor != 0);
    m_logKeepAliveBox->setChecked(m_logKeepAlive != 0);
    m_logToDatabaseBox->setChecked(m_logToDatabase != 0);
    m_logToFileBox->setChecked(m_logToFile != 0);
    m_monitorIntervalEdit->setText(QString::number(m_monitorInterval));
    m_numberOfDaysEdit->setText(QString::number(m_numberOfDays));
    m_sendDateTimeBox->setChecked(m_sendDateTime != 0);
    m_connectionPoolBox->setChecked(m_useConnectionPool != 0);
    m_maxConnectionsEdit->setText(QString::number(m_odbcMaxConnections));
    m_maxConnectionsEdit->setEnabled(m_useConnectionPool != 0);
    UpdateLogControls();
    const bool monitor = m_activateMonitor != 0 && m_activateMonitorBox->isEnabled();
    m_monitorIntervalLabel->setEnabled(monitor);
    m_monitorIntervalEdit->setEnabled(monitor);
}

void CConfigurationDialog::UpdateLogControls()
{
    const bool logging = m_logToFileBox->isChecked() || m_logToDatabaseBox->isChecked();
    m_logKeepAliveBox->setEnabled(logging);
    m_numberOfDaysEdit->setEnabled(logging);
    m_numberOfDaysLabel->setEnabled(logging);
}

bool CConfigurationDialog::TakeControlValues()
{
    // Every field is checked before any is taken, so a bad one changes nothing.
    struct NumberField
    {
        QLineEdit* edit;
        const char* name;
        int* field;
    };
    const NumberField numbers[] = {
        {m_monitorIntervalEdit, "Monitor Interval (s)", &m_monitorInterval},
        {m_numberOfDaysEdit, "N\u00BA of days", &m_numberOfDays},
        {m_maxConnectionsEdit, "ODBC Max Connections", &m_odbcMaxConnections},
    };
    std::vector<int> values;
    for (const NumberField& n : numbers)
    {
        std::optional<int> value = ParseCount(n.edit->text());
        if (!value)
        {
            n.edit->setFocus();
            ShowMessage(QString::fromUtf8(n.name) + QStringLiteral(": Please enter an integer between 0 and ") +
                        QString::number(kMaxCount) + QStringLiteral("."));
            return false;
        }
        values.push_back(*value);
    }
    const std::u16string name = m_serviceName->text().toStdU16String();
    if (!IsValidServiceName(name))
    {
        m_serviceName->setFocus();
        ShowMessage(QStringLiteral("Service Name: use letters, digits, blanks and \"_\", \".\", \":\", \"-\" only, "
                                   "at most 239 characters."));
        return false;
    }
    if (HasControlCharacter(m_redirectFileEdit->text()))
    {
        m_redirectFileEdit->setFocus();
        ShowMessage(QStringLiteral("PrintOnPC Redirect File: the name holds a control character."));
        return false;
    }
    for (size_t i = 0; i < values.size(); ++i)
        *numbers[i].field = values[i];
    m_activateMonitor = m_activateMonitorBox->isChecked() ? 1 : 0;
    m_logKeepAlive = m_logKeepAliveBox->isChecked() ? 1 : 0;
    m_logToDatabase = m_logToDatabaseBox->isChecked() ? 1 : 0;
    m_logToFile = m_logToFileBox->isChecked() ? 1 : 0;
    m_sendDateTime = m_sendDateTimeBox->isChecked() ? 1 : 0;
    m_useConnectionPool = m_connectionPoolBox->isChecked() ? 1 : 0;
    return true;
}

bool CConfigurationDialog::SaveSettings()
{
    if (!m_readProblem.empty())
    {
        ShowMessage(Q(UnreadableFileMessage(SettingsPath(), m_readProblem)));
        return false;
    }
    auto number = [](int value) { return IntToString(value); };
    const std::vector<IniEntry> entries = {
        {u"Service", u"Name", m_serviceName->text().toStdU16String()},
        {u"Service", u"ActivateMonitor", number(m_activateMonitor)},
        {u"Service", u"MonitorInterval", number(m_monitorInterval)},
        {u"Log", u"LogToFile", number(m_logToFile)},
        {u"Log", u"LogToDatabase", number(m_logToDatabase)},
        {u"Log", u"LogKeepAlive", number(m_logKeepAlive)},
        {u"Log", u"NumberOfDays", number(m_numberOfDays)},
        {u"Synchronization", u"SendDateTimeToNVX", number(m_sendDateTime)},
        {u"Database", u"ODBCMaxConnections", number(m_odbcMaxConnections)},
        {u"General", u"PrintOnPCRedirectFile", m_redirectFileEdit->text().toStdU16String()},
    };
    CIni ini;
    ini.SetOutputEncoding(IniEncoding::Utf16);
    ini.SetFileName(SettingsPath());
    // One rewrite: the engine and the monitor see all ten keys or none.
    if (ini.WriteStrings(entries))
        return true;
    ShowMessage(Q(UnwritableSettingsMessage(SettingsPath(), ini.GetLastError())));
    return false;
}

void CConfigurationDialog::UpdateServiceState()
{
    const int state = m_sharedState.GetServiceState();
    const bool installed = state == 1 || state == 2;
    m_serviceState->setText(installed ? QStringLiteral("The service is installed")
                                      : QStringLiteral("The service is not installed"));
    m_serviceName->setEnabled(!installed);
    m_install->setEnabled(!installed);
    m_uninstall->setEnabled(installed);
    m_activateMonitorBox->setEnabled(installed);
    const bool monitor = installed && m_activateMonitor != 0;
    m_monitorIntervalLabel->setEnabled(monitor);
    m_monitorIntervalEdit->setEnabled(monitor);
}

void CConfigurationDialog::ShowMessage(const QString& text)
{
    if (m_messageSink)
    {
        m_messageSink(text);
        return;
    }
    QMessageBox::information(this, QStringLiteral("Tessaline"), text, QMessageBox::Ok);
}

servicehelper::ServiceSettings CConfigurationDialog::CurrentServiceSettings() const
{
    servicehelper::ServiceSettings settings = servicehelper::ReadServiceSettings(ToUtf8(m_sharedState.ProgramFolder()));
    settings.Name = m_serviceName->text().toStdU16String();
    settings.ActivateMonitor = m_activateMonitor != 0 ? u"1" : u"0";
    return settings;
}

int CConfigurationDialog::RunVerb(ServiceVerb verb, bool interactive)
{
    const std::string folder = ToUtf8(m_sharedState.ProgramFolder());
    servicehelper::VerbResult result = servicehelper::RunServiceVerb(verb, folder, CurrentServiceSettings());
    if (result.NeedsRights() && interactive)
    {
        // The helper reads the same settings from the file, beside its own executable.
        ElevationOutcome outcome = RunServiceHelperElevated(m_sharedState.ProgramFolder(), ServiceVerbText(verb));
        if (!outcome.message.empty())
            ShowMessage(Q(outcome.message));
        return outcome.declined ? servicehelper::kHelperFailed : outcome.exitCode;
    }
    for (const std::u16string& message : result.Messages)
        ShowMessage(Q(message));
    return result.Exit;
}

void CConfigurationDialog::InstallEngineService(bool interactive)
{
    RunVerb(ServiceVerb::InstallService, interactive);
    // systemctl start returns once the unit is ready, so the state is known now.
    UpdateServiceState();
}

void CConfigurationDialog::UninstallEngineService(bool interactive)
{
    const bool withMonitor = m_activateMonitor != 0;
    const std::u16string monitorKey = MonitorServiceKeyName(ServiceKeyName(m_serviceName->text().toStdU16String()));
    const int status = RunVerb(ServiceVerb::UninstallService, interactive);
    if (withMonitor && status != servicehelper::kHelperRefused)
    {
        // The removal took the monitor along when it could; the file records what is left.
        m_activateMonitor = IsOurServiceUnit(monitorKey, ToUtf8(m_sharedState.ProgramFolder())) &&
                                    GetServiceState(monitorKey) != 0
                                ? 1
                                : 0;
        ShowFields();
        SaveSettings();
    }
    UpdateServiceState();
}

bool CConfigurationDialog::InstallMonitorService(bool interactive)
{
    const int status = RunVerb(ServiceVerb::InstallMonitorService, interactive);
    const bool created = status == servicehelper::kHelperDone || status == servicehelper::kHelperInstalledNotStarted;
    m_activateMonitor = created ? 1 : 0;
    ShowFields();
    SaveSettings();
    return created;
}

bool CConfigurationDialog::UninstallMonitorService(bool interactive)
{
    const int status = RunVerb(ServiceVerb::UninstallMonitorService, interactive);
    const bool deleted = status == servicehelper::kHelperDone;
    m_activateMonitor = deleted ? 0 : 1;
    ShowFields();
    SaveSettings();
    return deleted;
}

bool CConfigurationDialog::RefusedWhileRunning()
{
    if (!m_running || !m_running())
        return false;
    ShowMessage(EngineRunningRefusal());
    return true;
}

void CConfigurationDialog::OnSave()
{
    if (!TakeControlValues() || RefusedWhileRunning() || !SaveSettings())
        return; // stays open with the operator's values; nothing was written
    done(kSavedResult);
}

void CConfigurationDialog::OnLogOptionChanged() { UpdateLogControls(); }

void CConfigurationDialog::OnActivateMonitor(bool checked)
{
    if (!TakeControlValues())
    {
        // Nothing acts on a bad field: the box goes back.
        m_activateMonitorBox->setChecked(!checked);
        return;
    }
    m_monitorIntervalLabel->setEnabled(checked);
    m_monitorIntervalEdit->setEnabled(checked);
    if (checked)
        InstallMonitorService(true);
    else
        UninstallMonitorService(true);
}

void CConfigurationDialog::OnInstallService()
{
    if (!TakeControlValues() || RefusedWhileRunning() || !SaveSettings())
        return;
    InstallEngineService(true);
}

void CConfigurationDialog::OnUninstallService()
{
    if (!TakeControlValues())
        return;
    UninstallEngineService(true);
}

void CConfigurationDialog::OnUseConnectionPool(bool checked)
{
    m_maxConnectionsEdit->setEnabled(checked);
    if (!checked)
    {
        m_odbcMaxConnections = 0;
        m_maxConnectionsEdit->setText(QStringLiteral("0"));
    }
}

void CConfigurationDialog::OnBrowse()
{
    const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("PrintOnPC Redirect File"),
                                                      m_redirectFileEdit->text(), QString(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    if (!file.isEmpty())
        m_redirectFileEdit->setText(file);
}

} // namespace tess::ui
