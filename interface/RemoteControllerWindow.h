// The remote-controller window of one terminal in a remote-control session: shows the screen
// the engine composes, forwards keys and mouse, types texts, copies the clipboard both ways,
// sends and fetches files through RemoteControlTemp, captures screens and ends the session.
// All windows live on the GUI thread; each has one listener thread for the engine's events.
//
//     OpenRemoteControllerWindow(state, sessionId, mainWindow);   // opens, or raises the open one
#pragma once

#include "common/remote/RemoteControlEvents.h"
#include "platform/NamedEvent.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>

class QAction;
class QLabel;
class QMenuBar;
class QProgressBar;
class QVBoxLayout;

namespace tess::ui
{

class CDadosCarregados;
class CRemoteControllerWindow;

// Opens the window of a session, or brings its open window to the front. Ids that are not the
// engine's (digits only) open nothing.
void OpenRemoteControllerWindow(CDadosCarregados& state, const std::u16string& sessionId, QWidget* parent);
// The open window of a session (whole id), or null.
CRemoteControllerWindow* FindRemoteControllerWindow(CDadosCarregados& state, const std::u16string& sessionId);
// Closes every open window of this state and joins their listeners (the program calls it when it
// quits; a window also closes itself at the application's aboutToQuit).
void CloseRemoteControllerWindows(CDadosCarregados& state);

// Bounds of a screen file taken over from the engine.
inline constexpr qint64 kMaxScreenFileBytes = 32LL * 1024 * 1024;
inline constexpr int kMaxScreenSide = 8192;

// Draws the screen (unscaled at 0,0, or fitted to a smaller view) and turns mouse input into
// events in image pixels.
class CRemoteScreenView : public QWidget
{
    Q_OBJECT
  public:
    explicit CRemoteScreenView(CRemoteControllerWindow* window);
    void SetImage(const QImage& image);
    const QImage& Image() const { return m_image; }
    void SetTransferShown(bool shown);
    // A point of the view in the terminal's screen pixels (the image may be shown at scale).
    QPointF ImagePoint(QPointF point) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    CRemoteControllerWindow* m_window;
    QImage m_image;
    bool m_imageShown = false;
    bool m_transferShown = false;
};

class CRemoteControllerWindow : public QWidget
{
    Q_OBJECT
  public:
    CRemoteControllerWindow(CDadosCarregados& state, std::u16string sessionId, int terminal, QWidget* parent);
    ~CRemoteControllerWindow() override;

    // Opens the session's events, starts the listener and shows a screen already written.
    // False (the operator was told why) when the events are missing.
    bool Open();

    const std::u16string& SessionId() const { return m_sessionId; }
    CRemoteScreenView* View() const { return m_view; }
    bool Listening() const { return m_listening.load(); }
    bool Capturing() const { return m_capturing; }
    QAction* Action(const QString& text) const;
    // Shows a screen of the terminal, at scale where the screen's available area is too small.
    void ShowImage(const QImage& image);

    // Writes one event for the engine and wakes it.
    void SendEvent(int32_t message, int32_t wParam, int32_t lParam, const std::u16string& param1 = {},
                   const std::u16string& param2 = {});

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    friend class CRemoteScreenView;
    friend CRemoteControllerWindow* FindRemoteControllerWindow(CDadosCarregados&, const std::u16string&);
    friend void OpenRemoteControllerWindow(CDadosCarregados&, const std::u16string&, QWidget*);
    friend void CloseRemoteControllerWindows(CDadosCarregados&);

    void BuildMenu(QWidget* host, QVBoxLayout* layout);
    void Listen();
    void StopListener();
    void Unlist();
    void HandleEngineEvent(const ControllerEvent& event);
    void LoadScreenImage();
    void SaveCapture(const QImage& image);
    void ShowProgress(int32_t message, int32_t percent);
    void FitToImage(QSize size);
    void KeepInArea();
    bool HandleKey(QKeyEvent* event, bool press);
    void MouseEvent(int32_t message, QMouseEvent* event);
    void OnSendText();
    void OnSendFile();
    void OnGetFile();
    void OnCaptureStart();
    void OnCaptureStop();
    void OnTerminateSession();
    void FinishSend();
    void FinishGet();
    std::u16string MakeStagingFolder();

    CDadosCarregados& m_state;
    bool m_listed = false; // holds the session's entry in the shared state
    std::u16string m_sessionId;
    int m_terminal;
    QMenuBar* m_menuBar = nullptr;
    std::u16string m_screenFile;
    std::u16string m_takenScreenFile;

    CRemoteScreenView* m_view = nullptr;
    QLabel* m_stateText = nullptr;
    QProgressBar* m_progress = nullptr;
    QAction* m_captureStart = nullptr;
    QAction* m_captureStop = nullptr;
    bool m_transferShown = false;

    bool m_capturing = false;
    int m_captureQuality = 80;
    QString m_captureFolder;

    bool m_clipboardWanted = false; // a Ctrl+C of this window waits for the terminal's clipboard

    struct PendingGet
    {
        std::u16string Folder;
        QString Target;
        bool Overwrite = false;
    };
    std::deque<std::u16string> m_pendingSends; // staging folders, in request order
    std::deque<PendingGet> m_pendingGets;

    CNamedEvent m_serverEvent;
    CNamedEvent m_clientEvent;
    std::unique_ptr<CControllerEventWriter> m_writer;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_listening{false};
    std::thread m_listener;
};

} // namespace tess::ui
