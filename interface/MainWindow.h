// CTessalineInterfaceDlg: the operator's main window. Shows whether and how the engine runs,
// its live sessions from the status database, starts and stops it (as the service, through the
// elevated service helper when rights are missing, or as a desktop process), drains it through
// maintenance mode, and lives on in the tray.
//
// Threads: everything here runs on the GUI thread except the engine watch, a worker that only
// waits (on the desktop engine's pidfd, or on the service state once a second) and posts its end
// back; a stop request wakes it at once. Blocking work (systemctl, pkexec, the engine's clean
// stop) runs on a short-lived worker while the window keeps handling events.
#pragma once

#include <optional>

#include "interface/SkinnedDialog.h"

#include <QAbstractButton>
#include <QMessageBox>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTableWidget;
class QTimer;

namespace tess::ui
{

class CDadosCarregados;
class CPictureEx;

// The three engine buttons: a painted face and the caption below it, framed while hovered.
class CEngineButton : public QAbstractButton
{
    Q_OBJECT

  public:
    enum class Face
    {
        Service,
        Desktop,
        Stop
    };
    CEngineButton(Face face, const QString& caption, QWidget* parent);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    Face m_face;
    // The focus frame shows only where Tab put the input, not where the window opened with it.
    bool m_focusFromKeyboard = false;
};

class CTessalineInterfaceDlg : public CMyDialogEx
{
    Q_OBJECT

  public:
    // Tray pictures.
    static constexpr int kTraySessions = 165;
    static constexpr int kTrayNotRunning = 166;
    static constexpr int kTrayRunning = 167;

    // Session list columns.
    static constexpr int kColumnSessionId = 0;
    static constexpr int kColumnIsRemoteControl = 8;
    static constexpr int kColumnChecked = 9;
    // The window's size where the screen has room for it.
    static constexpr QSize kDesignSize{825, 437};

    enum class MenuCommand
    {
        Connections,
        Products,
        AdvancedOptions,
        ViewLogDatabase,
        OpenRemoteControl,
        About,
        Exit
    };

    explicit CTessalineInterfaceDlg(CDadosCarregados& sharedState, QWidget* parent = nullptr);
    ~CTessalineInterfaceDlg() override;

    CPictureEx* WaitingAnimation() const { return m_waiting; }
    CPictureEx* WorkingAnimation() const { return m_working; }
    QTableWidget* SessionList() const { return m_list; }
    int TrayIconId() const { return m_trayIconId; }
    bool WatchBusy() const { return m_watchBusy; }
    bool EngineRunsAsService() const { return m_runsAsService; }
    bool EngineServiceInstalled() const { return m_serviceInstalled; }

    // The menu as the menu button shows it (the caller owns it); each action's data is its
    // MenuCommand.
    QMenu* CreateMenu();
    void RunMenuCommand(MenuCommand command);

    // The start and stop verbs of the command line ("START_SERVICE", "STOP_SERVICE", any case, as
    // a prefix): run as this copy's own start or stop, without offering the elevated helper.
    void DispatchCommandLine(const QString& commandLine);

    // Messages and questions go to boxes unless a test takes them.
    using MessageSink = std::function<void(const QString& text)>;
    using QuestionSink =
        std::function<QMessageBox::StandardButton(const QString& text, QMessageBox::StandardButtons buttons)>;
    void SetMessageSink(MessageSink sink) { m_messageSink = std::move(sink); }
    void SetQuestionSink(QuestionSink sink) { m_questionSink = std::move(sink); }

  public slots:
    // A second copy asked for this window: show it, restored, in front.
    void Restore();
    void OnMenuButton();
    void OnStartAsService();
    void OnStartAsDesktopApp();
    void OnStop();
    void StartEngineService(bool userInitiated);
    // fromDrain: the end of maintenance mode's drain, which says nothing of a service that is
    // not running (there is nothing to stop).
    void StopEngine(bool userInitiated, bool fromDrain = false);
    void RefreshEngineState(bool startWatch);
    void UpdateMaintenanceMode(bool fromStateRefresh);
    void ShowServiceNameInTitle();
    void ShowLocalAddresses();
    void ShowAdvancedConfiguration();

    // The windows the menu and the session list open.
    void OnConnections();
    void OnProducts();
    void OnOpenRemoteControl(const QString& sessionId);
    void ShowConnectionsStatus(bool closeAutomatically);
    void OnViewLogDatabase();
    void OnAbout();

    // Ends the window; Exit, the close button and Escape all come here and stop the watch first.
    void done(int result) override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The menu at the gear; from a key (F10, Shift+F10, the menu key, Space or Return on the gear)
    // with its first entry chosen.
    void OpenMenu(bool fromKeyboard);
    // What a double click, Return and "Open Remote Control" do with a session row.
    void OpenSessionRow(int row);
    void LoadAnimations();
    // Lays the controls out in the window's present size.
    void PlaceControls();
    void ShowElidedAddresses();
    void SizeColumns();
    void OnTimer1();
    void OnTimer2();
    // Timer 1's list refresh; true when the layout changed.
    bool RefreshSessionList();
    void ShowSessionsLayout(bool sessions);
    void ShowRunningState(const QString& text);
    void SetTrayIcon(int id);
    void ShowTrayIconWhereAvailable();
    void StartWatch(bool service, int pidfd);
    void StopWatch();
    void OnWatchEnded(unsigned generation);
    void ReportServiceError(const QString& text);
    void ShowMessage(const QString& text);
    QMessageBox::StandardButton Ask(const QString& text, QMessageBox::StandardButtons buttons);
    // Handles a failed service start or stop: the elevated helper for access denied when the
    // user asked, else (or when that fails too) the error text. True when the helper did it.
    bool HandleServiceFailure(uint32_t code, const std::u16string& text, bool userInitiated, const char* verb,
                              bool silentUnlessDenied);
    bool WriteMaintenanceMode(const char16_t* value, bool report);
    bool MaintenanceModeOn() const;
    bool EngineKnownRunning() const { return m_runsAsService || m_desktopEngineHeld; }
    // Asked afresh when an editor of the engine's files is asked for: a start or stop under way,
    // an engine process of this folder, or the service running, whatever the last refresh saw.
    bool EngineRunningOrStarting();
    std::u16string ConfigurationsPath() const;
    // Runs blocking work on a worker while this thread keeps handling events.
    void RunWithoutFreezing(const std::function<void()>& work);
    void Pause(int milliseconds);

    CDadosCarregados& m_sharedState;
    QWidget* m_menuButton = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_stateLine = nullptr;
    QLabel* m_maintenanceWarning = nullptr;
    QLabel* m_localAddresses = nullptr;
    QString m_localAddressesText;
    QTableWidget* m_list = nullptr;
    CEngineButton* m_startService = nullptr;
    CEngineButton* m_startDesktop = nullptr;
    CEngineButton* m_stop = nullptr;
    CPictureEx* m_waiting = nullptr;
    CPictureEx* m_working = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QTimer* m_timer1 = nullptr;
    QTimer* m_timer2 = nullptr;
    QRect m_stateHomeRect;
    QRect m_stateListRect;
    int m_trayIconId = 0;
    // Where the window was when it went into the tray: hidden, X forgets it.
    std::optional<QPoint> m_placeInTray;
    bool m_restoring = false;
    bool m_menuPressed = false;
    bool m_menuHot = false;
    bool m_menuFocusShown = false;
    bool m_animationsLoaded = false;
    bool m_firstPaintPending = true;
    bool m_stoppedLayout = false;
    bool m_sessionsLayout = false;
    bool m_runsAsService = false;
    bool m_serviceInstalled = false;
    bool m_desktopEngineHeld = false;
    bool m_commandBusy = false;
    bool m_lastListQueryFailed = false;
    // The status database's problem last said (said again only when it changes).
    std::u16string m_statusProblemShown;
    bool m_ending = false;
    bool m_maintenanceOn = false;
    // Engine watch.
    std::thread m_watch;
    int m_watchStopFd = -1;
    bool m_watchBusy = false;
    unsigned m_watchGeneration = 0;
    // A service-manager error is shown once until a query succeeds again.
    std::atomic<bool> m_serviceErrorLatched{false};
    MessageSink m_messageSink;
    QuestionSink m_questionSink;
};

} // namespace tess::ui
