// CConfigurationDialog: "Advanced Configuration". Edits the ten keys of Configurations.ini that
// the operator may change, installs and removes the engine's and the monitor's systemd units and
// runs an install verb of the program's command line. The main window opens it modally while the
// engine is stopped:
//
//     tess::ui::CConfigurationDialog dialog(sharedState, commandLine, this);
//     dialog.exec();
//
// Service operations run in this process first; when they lack rights (error 5) and the operator
// started them, they run again through `pkexec TessalineServiceHelper VERB` (Elevation.h) and the
// helper's message is shown. Controls carry accessible names equal to their labels ("Service
// Name", "Install Service", "Activate Monitor", "Monitor Interval (s)", "ODBC Max Connections",
// "Max Connections", "Log to database", "Log to file", "Log Keep Alive", "Nº of days",
// "Send Date and Time", "PrintOnPC Redirect File", "Browse", "Save", "Cancel", "Service state").
#pragma once

#include "interface/SkinnedDialog.h"
#include "interface/servicehelper/ServiceVerbs.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tess::ui
{

class CDadosCarregados;

class CConfigurationDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    // The result of Save.
    static constexpr int kSavedResult = 5;

    CConfigurationDialog(CDadosCarregados& sharedState, QString commandLine = {}, QWidget* parent = nullptr);

    // Messages go to a box, or to the sink a test sets.
    void SetMessageSink(std::function<void(const QString&)> sink) { m_messageSink = std::move(sink); }
    // Whether an engine runs on these files; asked again at Save and Install Service, since one
    // may have been started (from a shell, as a service) after the dialog opened. By default an
    // engine of the program folder or the running service.
    void SetRunningCheck(std::function<bool()> check) { m_running = std::move(check); }

    // The file the dialog reads and writes.
    std::u16string SettingsPath() const;

    void LoadSettings();
    // Writes the ten keys in one rewrite; false (after its message) when the file was not written.
    bool SaveSettings();
    void UpdateServiceState();

    // The service operations; interactive: the operator started it (elevation is offered).
    void InstallEngineService(bool interactive);
    void UninstallEngineService(bool interactive);
    bool InstallMonitorService(bool interactive);
    bool UninstallMonitorService(bool interactive);

    // The install verb of the command line, if any, runs once the dialog is first shown.
    std::optional<servicehelper::ServiceVerb> CommandLineVerb() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private slots:
    void OnSave();
    void OnLogOptionChanged();
    void OnActivateMonitor(bool checked);
    void OnInstallService();
    void OnUninstallService();
    void OnUseConnectionPool(bool checked);
    void OnBrowse();

  private:
    // Controls -> fields, after checking every field; false (after its message) when one is bad.
    bool TakeControlValues();
    void ShowFields();
    void ShowMessage(const QString& text);
    // True (after its message) when an engine runs and the operator's settings may not be written.
    bool RefusedWhileRunning();
    void UpdateLogControls();
    // Runs a verb here, and through the helper when rights are missing and `interactive`.
    // Returns the status (HelperExit) and shows its messages.
    int RunVerb(servicehelper::ServiceVerb verb, bool interactive);
    servicehelper::ServiceSettings CurrentServiceSettings() const;

    CDadosCarregados& m_sharedState;
    QString m_commandLine;
    bool m_verbRun = false;
    // Why Configurations.ini could not be read when the dialog opened; then nothing is saved.
    std::u16string m_readProblem;
    std::function<void(const QString&)> m_messageSink;
    std::function<bool()> m_running;

    int m_activateMonitor = 0;
    int m_logKeepAlive = 0;
    int m_logToDatabase = 0;
    int m_logToFile = 0;
    int m_monitorInterval = 0;
    int m_numberOfDays = 0;
    int m_sendDateTime = 0;
    int m_useConnectionPool = 0;
    int m_odbcMaxConnections = 0;

    QLabel* m_title = nullptr;
    QLabel* m_serviceState = nullptr;
    QLineEdit* m_serviceName = nullptr;
    QPushButton* m_install = nullptr;
    QPushButton* m_uninstall = nullptr;
    QCheckBox* m_activateMonitorBox = nullptr;
    QLabel* m_monitorIntervalLabel = nullptr;
    QLineEdit* m_monitorIntervalEdit = nullptr;
    QCheckBox* m_connectionPoolBox = nullptr;
    QLineEdit* m_maxConnectionsEdit = nullptr;
    QCheckBox* m_logToDatabaseBox = nullptr;
    QCheckBox* m_logToFileBox = nullptr;
    QCheckBox* m_logKeepAliveBox = nullptr;
    QLineEdit* m_numberOfDaysEdit = nullptr;
    QLabel* m_numberOfDaysLabel = nullptr;
    QCheckBox* m_sendDateTimeBox = nullptr;
    QLineEdit* m_redirectFileEdit = nullptr;
    QToolButton* m_browse = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace tess::ui
