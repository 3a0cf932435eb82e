#include "interface/RemoteControllerWindow.h"
#include "interface/SkinnedDialog.h"

#include "common/DateHelpers.h"
#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "common/sqlite/DataBase.h"
#include "interface/Clipboard.h"
#include "interface/RemoteControllerDialogs.h"
#include "interface/RemoteControllerKeys.h"
#include "interface/SharedState.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess::ui
{

namespace
{

constexpr int kInitialWidth = 240;
constexpr int kInitialHeight = 320;

// The open windows (GUI thread only).
QList<QPointer<CRemoteControllerWindow>>& Windows()
{
    static QList<QPointer<CRemoteControllerWindow>> windows;
    return windows;
}

int g_windowCounter = 0;

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }
std::u16string U(const QString& text) { return text.toStdU16String(); }
QString ErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

int32_t PackPosition(QPointF position)
{
    const auto x = static_cast<uint16_t>(static_cast<int16_t>(position.x()));
    const auto y = static_cast<uint16_t>(static_cast<int16_t>(position.y()));
    return static_cast<int32_t>(static_cast<uint32_t>(x) | (static_cast<uint32_t>(y) << 16));
}

// A screen file from the engine: a JPEG (FF D8) within the size bounds, checked before decoding.
QImage ReadScreenFile(const QString& path)
{
    // Only a regular file, opened without waiting: a FIFO in the data folder would hold the window.
    FilePlace place;
    const int fd = place.Open(QFile::encodeName(path).toStdString()) ? place.OpenForReading() : -1;
    struct stat st{};
    if (fd < 0)
        return {};
    QFile file;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    if (file.size() < 4 || file.size() > kMaxScreenFileBytes)
        return {};
    const QByteArray head = file.peek(2);
    if (head.size() != 2 || static_cast<uint8_t>(head[0]) != 0xFF || static_cast<uint8_t>(head[1]) != 0xD8)
        return {};
    QImageReader reader(&file, "jpeg");
    const QSize size = reader.size();
    if (!size.isValid() || size.width() < 1 || size.height() < 1 || size.width() > kMaxScreenSide ||
        size.height() > kMaxScreenSide)
        return {};
    QImage image;
    if (!reader.read(&image) || image.size() != size)
        return {};
    return image;
}

// Moves a received file to the operator's choice, replacing it only when `replace`; across
// file systems through a copy next to the target.
bool MoveIntoPlace(const QString& source, const QString& target, bool replace, QString& error)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    auto place = [&](const QByteArray& file) {
        if (replace)
            return ::rename(file.constData(), to.constData()) == 0;
        if (::link(file.constData(), to.constData()) != 0)
            return false;
        ::unlink(file.constData());
        return true;
    };
    if (place(from))
        return true;
    if (errno != EXDEV) {
        error = ErrorText(errno);
        return false;
    }
    const QString part = target + QStringLiteral(".part");
    QFile::remove(part);
    if (!QFile::copy(source, part)) {
        error = QStringLiteral("copy failed");
        return false;
    }
    if (!place(QFile::encodeName(part))) {
        error = ErrorText(errno);
        QFile::remove(part);
        return false;
    }
    QFile::remove(source);
    return true;
}

// The regular files in a folder.
std::vector<QString> RegularFiles(const QString& folder)
{
    std::vector<QString> files;
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks))
        files.push_back(info.absoluteFilePath());
    return files;
}

} // namespace

// ---- the screen ----

CRemoteScreenView::CRemoteScreenView(CRemoteControllerWindow* window) : QWidget(window), m_window(window)
{
    setAccessibleName(QStringLiteral("Screen"));
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(kInitialWidth, kInitialHeight);
}

void CRemoteScreenView::SetImage(const QImage& image)
{
    m_image = image;
    update();
}

void CRemoteScreenView::SetTransferShown(bool shown)
{
    m_transferShown = shown;
    update();
}

void CRemoteScreenView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (m_transferShown) {
        painter.fillRect(rect(), QColor(240, 240, 240));
    } else if (!m_image.isNull()) {
        if (size() == m_image.size()) {
            painter.drawImage(0, 0, m_image);
        } else {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(rect(), m_image);
        }
        m_imageShown = true;
    } else if (!m_imageShown) {
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("Waiting for image ..."));
    }
}

QPointF CRemoteScreenView::ImagePoint(QPointF point) const
{
    if (m_image.isNull() || size() == m_image.size() || width() <= 0 || height() <= 0)
        return point;
    return QPointF(point.x() * m_image.width() / width(), point.y() * m_image.height() / height());
}

void CRemoteScreenView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_window->MouseEvent(WM_LBUTTONDOWN, event);
    else if (event->button() == Qt::RightButton)
        m_window->MouseEvent(WM_RBUTTONDOWN, event);
}

void CRemoteScreenView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_window->MouseEvent(WM_LBUTTONUP, event);
    else if (event->button() == Qt::RightButton)
        m_window->MouseEvent(WM_RBUTTONUP, event);
}

void CRemoteScreenView::mouseMoveEvent(QMouseEvent* event) { m_window->MouseEvent(WM_MOUSEMOVE, event); }

// Double clicks are not carried.
void CRemoteScreenView::mouseDoubleClickEvent(QMouseEvent*) {}

// ---- the window ----

CRemoteControllerWindow::CRemoteControllerWindow(CDadosCarregados& state, std::u16string sessionId, int terminal,
                                                 QWidget* parent)
    : QWidget(parent, Qt::Window), m_state(state), m_sessionId(std::move(sessionId)), m_terminal(terminal)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Remote Controler"));
    setObjectName(QStringLiteral("RemoteController_%1").arg(++g_windowCounter));
    setAccessibleName(QStringLiteral("Remote Controler"));
    m_screenFile = RemoteScreenFilePath(m_state.RemoteControlTempFolder(), m_sessionId);
    m_takenScreenFile = RemoteTakenScreenFilePath(m_state.RemoteControlTempFolder(), m_sessionId);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_view = new CRemoteScreenView(this);
    BuildMenu(this, layout);
    layout->addWidget(m_view);

    m_stateText = new QLabel(m_view);
    m_stateText->setAccessibleName(QStringLiteral("State"));
    m_stateText->setGeometry(7, 7, kInitialWidth - 14, 30);
    m_stateText->hide();
    m_progress = new QProgressBar(m_view);
    m_progress->setAccessibleName(QStringLiteral("Progress"));
    m_progress->setRange(0, 100);
    m_progress->setTextVisible(false);
    m_progress->setGeometry(7, 40, kInitialWidth - 14, 15);
    m_progress->hide();

    setFocusProxy(m_view);
    installEventFilter(this);
    m_view->installEventFilter(this);
}

void CRemoteControllerWindow::BuildMenu(QWidget* host, QVBoxLayout* layout)
{
    auto* bar = new QMenuBar(host);
    m_menuBar = bar;
    QMenu* options = bar->addMenu(QStringLiteral("Options"));
    connect(options->addAction(QStringLiteral("Send Text")), &QAction::triggered, this, [this] { OnSendText(); });
    connect(options->addAction(QStringLiteral("Send File")), &QAction::triggered, this, [this] { OnSendFile(); });
    connect(options->addAction(QStringLiteral("Get File")), &QAction::triggered, this, [this] { OnGetFile(); });
    QMenu* capture = options->addMenu(QStringLiteral("Capture"));
    m_captureStart = capture->addAction(QStringLiteral("Start"));
    m_captureStop = capture->addAction(QStringLiteral("Stop"));
    m_captureStop->setEnabled(false);
    connect(m_captureStart, &QAction::triggered, this, [this] { OnCaptureStart(); });
    connect(m_captureStop, &QAction::triggered, this, [this] { OnCaptureStop(); });
    // Closing leaves the terminal in remote control: the window can be opened again.
    connect(options->addAction(QStringLiteral("Close Window")), &QAction::triggered, this, [this] { close(); });
    connect(options->addAction(QStringLiteral("Terminate Session")), &QAction::triggered, this,
            [this] { OnTerminateSession(); });
    layout->setMenuBar(bar);
}

QAction* CRemoteControllerWindow::Action(const QString& text) const
{
    for (QAction* action : findChildren<QAction*>())
        if (action->text() == text)
            return action;
    return nullptr;
}

CRemoteControllerWindow::~CRemoteControllerWindow()
{
    StopListener();
    Unlist();
    for (const std::u16string& folder : m_pendingSends)
        DeleteFolderTree(folder);
    for (const PendingGet& get : m_pendingGets)
        DeleteFolderTree(get.Folder);
}

bool CRemoteControllerWindow::Open()
{
    if (!IsEngineSessionId(m_sessionId))
        return false;
    if (!m_serverEvent.Open(RemoteServerEventName(m_sessionId), NamedEventReset::Manual)) {
        InformOperator(this, QStringLiteral("Error opening server event!\r\n") +
                                 QString::fromStdString(m_serverEvent.LastErrorText()));
        return false;
    }
    if (!m_clientEvent.Open(RemoteClientEventName(m_sessionId), NamedEventReset::Automatic)) {
        InformOperator(this, QStringLiteral("Error opening client event!\r\n") +
                                 QString::fromStdString(m_clientEvent.LastErrorText()));
        return false;
    }
    CDataBaseConnection& database = m_state.StatusDatabase();
    m_writer = std::make_unique<CControllerEventWriter>(database, m_sessionId, EventOrigin::Interface);
    // Rows written before this window existed belong to no one now; discarded before the
    // screen file is looked at, so an update after that look is never lost.
    CControllerEventReader(database, m_sessionId, EventOrigin::Engine).DiscardStale();
    m_stop = false;
    try {
        m_listening = true;
        m_listener = std::thread([this] { Listen(); });
    } catch (const std::system_error& error) {
        m_listening = false;
        InformOperator(this, QStringLiteral("Error creating event listner thread!\r\n") +
                                 QString::fromLocal8Bit(error.what()));
        return false;
    }
    LoadScreenImage();
    return true;
}

void CRemoteControllerWindow::Listen()
{
    CControllerEventReader reader(m_state.StatusDatabase(), m_sessionId, EventOrigin::Engine);
    std::vector<ControllerEvent> events;
    while (!m_stop.load()) {
        // The event is drained before the query: a row signalled after it is seen by the next round.
        if (!m_serverEvent.WaitAndReset(1000))
            continue;
        if (m_stop.load())
            break;
        m_state.StatusDatabase(); // reopens the reader's connection on a file the engine made anew
        if (!reader.Read(events) || m_stop.load())
            continue;
        bool handled = false;
        int32_t last = 0;
        for (const ControllerEvent& event : events) {
            if (m_stop.load())
                break;
            QMetaObject::invokeMethod(this, [this, event] { HandleEngineEvent(event); }, Qt::QueuedConnection);
            last = event.Sequence;
            handled = true;
        }
        if (handled)
            reader.DeleteThrough(last);
    }
    m_state.ReleaseStatusDatabase();
    m_listening = false;
}

void CRemoteControllerWindow::StopListener()
{
    m_stop = true;
    if (m_listener.joinable()) {
        m_serverEvent.Set(); // ends its wait now rather than after up to a second
        m_listener.join();
    }
}

void CRemoteControllerWindow::Unlist()
{
    if (m_listed)
        m_state.RemoveRemoteController(m_sessionId);
    m_listed = false;
}

void CRemoteControllerWindow::closeEvent(QCloseEvent* event)
{
    StopListener();
    // From now on a request for this session opens a new window, even before this one is gone.
    Unlist();
    event->accept();
}

void CRemoteControllerWindow::SendEvent(int32_t message, int32_t wParam, int32_t lParam,
                                        const std::u16string& param1, const std::u16string& param2)
{
    if (m_writer)
        m_writer->Write(message, wParam, lParam, param1, param2);
    m_clientEvent.Set();
}

void CRemoteControllerWindow::HandleEngineEvent(const ControllerEvent& event)
{
    // Rows posted before the window closed: the screen file belongs to the next window.
    if (m_stop.load())
        return;
    switch (event.Message) {
    case WM_RC_SCREEN_UPDATED:
        LoadScreenImage();
        break;
    case WM_RC_SEND_PROGRESS:
    case WM_RC_RECEIVE_PROGRESS:
        ShowProgress(event.Message, event.WParam);
        break;
    case WM_RC_CLIPBOARD_TEXT:
        // Only as the answer to this window's Ctrl+C.
        if (m_clipboardWanted) {
            m_clipboardWanted = false;
            SetClipboardText(event.Param1);
        }
        break;
    default:
        break;
    }
}

void CRemoteControllerWindow::LoadScreenImage()
{
    const QByteArray screen = QFile::encodeName(Q(m_screenFile));
    const QByteArray taken = QFile::encodeName(Q(m_takenScreenFile));
    ::unlink(taken.constData());
    // The rename frees the screen file's name for the engine's next screen.
    if (::rename(screen.constData(), taken.constData()) != 0) {
        if (errno == ENOENT)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::rename(screen.constData(), taken.constData()) != 0)
            return;
    }
    const QImage image = ReadScreenFile(Q(m_takenScreenFile));
    ::unlink(taken.constData());
    if (image.isNull())
        return; // the previous image stays
    ShowImage(image);
    if (m_capturing)
        SaveCapture(image);
}

void CRemoteControllerWindow::ShowImage(const QImage& image)
{
    m_view->SetImage(image);
    FitToImage(image.size());
}

void CRemoteControllerWindow::FitToImage(QSize size)
{
    // A terminal screen larger than the room there is (a high DPI, a small screen) is shown at
    // scale, so that the whole window stays within the screen's available area.
    const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    QSize shown = size;
    if (screen != nullptr && !size.isEmpty()) {
        const QRect area = UsableScreenArea(screen);
        // The window manager's frame once known; until then room for a title bar and borders.
        QSize frame = frameGeometry().size() - geometry().size();
        if (frame.isEmpty())
            frame = QSize(8, style()->pixelMetric(QStyle::PM_TitleBarHeight) + 8);
        const QSize room(area.width() - frame.width(),
                         area.height() - frame.height() - m_menuBar->sizeHint().height());
        const double scale = std::min({1.0, double(std::max(room.width(), 1)) / size.width(),
                                       double(std::max(room.height(), 1)) / size.height()});
        if (scale < 1.0)
            shown = QSize(std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale)));
    }
    if (m_view->size() != shown) {
        m_view->setFixedSize(shown);
        m_stateText->resize(shown.width() - 14, 30);
        m_progress->resize(shown.width() - 14, 15);
        adjustSize();
    }
    KeepInArea();
}

void CRemoteControllerWindow::KeepInArea()
{
    const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr || !isVisible())
        return;
    const QRect area = UsableScreenArea(screen);
    const QRect frame = frameGeometry();
    const QPoint place(std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())),
                       std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
    if (place != frame.topLeft())
        move(place);
}

void CRemoteControllerWindow::SaveCapture(const QImage& image)
{
    std::u16string date, time;
    GetLocalDateTimeText(&date, &time);
    const QString base = m_captureFolder + QStringLiteral("/T") + Q(PadNumber(m_terminal, 4, false)) +
                         QLatin1Char('_') + Q(date) + QLatin1Char('_') + Q(time);
    QString reason;
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(m_captureQuality);
        if (!writer.write(image))
            reason = writer.errorString();
    }
    QString path;
    int fd = -1;
    // Never over a file: the same millisecond twice gets a numbered name.
    for (int n = 0; reason.isEmpty() && n < 1000; ++n) {
        path = base + (n == 0 ? QString() : QStringLiteral("_%1").arg(n)) + QStringLiteral(".JPG");
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            break;
        if (errno != EEXIST)
            reason = ErrorText(errno);
    }
    if (reason.isEmpty() && fd < 0)
        reason = QStringLiteral("no free file name");
    if (fd >= 0) {
        if (!WriteFully(fd, bytes.constData(), static_cast<size_t>(bytes.size())))
            reason = ErrorText(errno);
        if (::close(fd) != 0 && reason.isEmpty())
            reason = ErrorText(errno);
        if (!reason.isEmpty())
            ::unlink(QFile::encodeName(path).constData());
    }
    if (reason.isEmpty())
        return;
    // The first failure stops capturing and is said once.
    OnCaptureStop();
    InformOperator(this, QStringLiteral("Capture stopped: the screen could not be saved in\r\n") + m_captureFolder +
                             QStringLiteral("\r\n") + reason);
}

void CRemoteControllerWindow::ShowProgress(int32_t message, int32_t percent)
{
    m_progress->setValue(std::clamp(percent, 0, 100));
    if (percent == 100) {
        m_transferShown = false;
        m_progress->hide();
        m_stateText->hide();
        m_view->SetTransferShown(false);
        if (message == WM_RC_SEND_PROGRESS)
            FinishSend();
        else
            FinishGet();
        return;
    }
    if (!m_transferShown)
        m_stateText->setText(message == WM_RC_SEND_PROGRESS ? QStringLiteral("Sending file ...")
                                                            : QStringLiteral("Receiving file ..."));
    m_transferShown = true;
    m_view->SetTransferShown(true);
    m_stateText->show();
    m_progress->show();
}

bool CRemoteControllerWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != this && watched != m_view)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Every key belongs to the terminal: no shortcut of ours may take it.
        event->accept();
        return true;
    case QEvent::KeyPress:
        return HandleKey(static_cast<QKeyEvent*>(event), true);
    case QEvent::KeyRelease:
        return HandleKey(static_cast<QKeyEvent*>(event), false);
    case QEvent::Show:
        // Mapped, the window has its frame and its place: fitted again with both.
        if (watched == this && !event->spontaneous())
            QTimer::singleShot(0, this, [this] {
                if (!m_view->Image().isNull())
                    FitToImage(m_view->Image().size());
                else
                    KeepInArea();
            });
        return QWidget::eventFilter(watched, event);
    default:
        return QWidget::eventFilter(watched, event);
    }
}

bool CRemoteControllerWindow::HandleKey(QKeyEvent* event, bool press)
{
    // Held keys repeat as downs without ups.
    if (event->isAutoRepeat() && !press)
        return true;
    const int32_t key = VirtualKeyFor(event->key(), event->modifiers());
    if (key == 0)
        return true;
    uint32_t lParam = 1u | ((event->nativeScanCode() & 0xFFu) << 16);
    if (event->isAutoRepeat())
        lParam |= 1u << 30;
    if (!press)
        lParam |= 3u << 30;
    if (!press) {
        SendEvent(WM_KEYUP, key, static_cast<int32_t>(lParam));
        return true;
    }
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    std::u16string paste;
    if (ctrl && key == 0x56)
        paste = GetClipboardText();
    if (ctrl && key == 0x43)
        m_clipboardWanted = true;
    SendEvent(WM_KEYDOWN, key, static_cast<int32_t>(lParam), ctrl ? u"32768" : u"0", paste);
    return true;
}

void CRemoteControllerWindow::MouseEvent(int32_t message, QMouseEvent* event)
{
    int32_t flags = 0;
    const Qt::MouseButtons buttons = event->buttons();
    if (buttons.testFlag(Qt::LeftButton))
        flags |= 0x0001;
    if (buttons.testFlag(Qt::RightButton))
        flags |= 0x0002;
    if (event->modifiers().testFlag(Qt::ShiftModifier))
        flags |= 0x0004;
    if (event->modifiers().testFlag(Qt::ControlModifier))
        flags |= 0x0008;
    if (buttons.testFlag(Qt::MiddleButton))
        flags |= 0x0010;
    SendEvent(message, flags, PackPosition(m_view->ImagePoint(event->position())));
}

std::u16string CRemoteControllerWindow::MakeStagingFolder()
{
    QByteArray pattern = QFile::encodeName(Q(m_state.RemoteControlTempFolder()) + QStringLiteral("/Operator_XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr) {
        InformOperator(this, QStringLiteral("Error creating a folder in RemoteControlTemp!\r\n") + ErrorText(errno));
        return {};
    }
    // The engine (the operators' group) reads and writes in it.
    ::chmod(pattern.constData(), 02770);
    return U(QFile::decodeName(pattern));
}

void CRemoteControllerWindow::OnSendText()
{
    auto* dialog = new CRCSendTextDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        // Lines end as the terminal's text fields expect them.
        QString text = dialog->Text();
        text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
        if (!text.isEmpty())
            SendEvent(WM_RC_SEND_TEXT, 0, 0, U(text));
    });
    dialog->open();
}

void CRemoteControllerWindow::OnSendFile()
{
    auto* dialog = new CRCSendFileDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        const QString local = dialog->LocalFile();
        if (!IsSendableLocalFile(local)) {
            InformOperator(this, QStringLiteral("The specifyed local file does not exist!"));
            return;
        }
        // The engine reads only inside RemoteControlTemp: the operator's copy goes there.
        const std::u16string folder = MakeStagingFolder();
        if (folder.empty())
            return;
        const QString staged = Q(folder) + QLatin1Char('/') + QFileInfo(local).fileName();
        QFile source(local);
        if (!source.copy(staged)) {
            DeleteFolderTree(folder);
            InformOperator(this, QStringLiteral("Error copying the local file to RemoteControlTemp!\r\n") +
                                     source.errorString());
            return;
        }
        QFile::setPermissions(staged, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                          QFileDevice::WriteGroup);
        m_pendingSends.push_back(folder);
        SendEvent(WM_RC_SEND_FILE, 0, 0, U(staged), U(dialog->RemoteFile()));
    });
    dialog->open();
}

void CRemoteControllerWindow::OnGetFile()
{
    auto* dialog = new CRCGetFileDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        // The engine writes only inside RemoteControlTemp; the window moves the file on.
        const std::u16string folder = MakeStagingFolder();
        if (folder.empty())
            return;
        const QString local = dialog->LocalFile();
        m_pendingGets.push_back({folder, local, dialog->OverwriteConfirmed()});
        SendEvent(WM_RC_GET_FILE, 0, 0, U(dialog->RemoteFile()),
                  folder + u"/" + U(QFileInfo(local).fileName()));
    });
    dialog->open();
}

void CRemoteControllerWindow::FinishSend()
{
    if (m_pendingSends.empty())
        return;
    DeleteFolderTree(m_pendingSends.front());
    m_pendingSends.pop_front();
}

void CRemoteControllerWindow::FinishGet()
{
    if (m_pendingGets.empty())
        return;
    const PendingGet get = m_pendingGets.front();
    m_pendingGets.pop_front();
    const std::vector<QString> files = RegularFiles(Q(get.Folder));
    QString error;
    if (files.size() != 1)
        InformOperator(this, QStringLiteral("The file was not received!"));
    else if (!MoveIntoPlace(files.front(), get.Target, get.Overwrite, error))
        InformOperator(this, QStringLiteral("The received file could not be stored as\r\n") + get.Target +
                                 QStringLiteral("\r\n") + error);
    DeleteFolderTree(get.Folder);
}

void CRemoteControllerWindow::OnCaptureStart()
{
    auto* dialog = new CRCCaptureDialog(this, Q(m_state.ProgramFolder()) + QStringLiteral("/RemoteControlCapture"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        m_captureQuality = dialog->Quality();
        m_captureFolder = dialog->Folder();
        m_capturing = true;
        m_captureStart->setEnabled(false);
        m_captureStop->setEnabled(true);
    });
    dialog->open();
}

void CRemoteControllerWindow::OnCaptureStop()
{
    m_capturing = false;
    m_captureStop->setEnabled(false);
    m_captureStart->setEnabled(true);
}

void CRemoteControllerWindow::OnTerminateSession()
{
    if (!AskOperator(this, QStringLiteral("Terminate Remote Controller Session?")))
        return;
    SendEvent(WM_RC_TERMINATE, 0, 0);
    close();
}

// ---- opening ----

CRemoteControllerWindow* FindRemoteControllerWindow(CDadosCarregados& state, const std::u16string& sessionId)
{
    const std::optional<std::u16string> key = state.FindRemoteController(sessionId);
    if (!key)
        return nullptr;
    for (const QPointer<CRemoteControllerWindow>& window : Windows())
        if (window && window->m_listed && &window->m_state == &state && window->objectName() == Q(*key))
            return window;
    return nullptr;
}

void OpenRemoteControllerWindow(CDadosCarregados& state, const std::u16string& sessionId, QWidget* parent)
{
    if (!IsEngineSessionId(sessionId))
        return;
    if (CRemoteControllerWindow* open = FindRemoteControllerWindow(state, sessionId)) {
        open->showMinimized();
        open->showNormal();
        open->raise();
        open->activateWindow();
        return;
    }
    int terminal = 0;
    {
        CDataBaseRecordset rs(state.StatusDatabase());
        if (rs.Execute(u"Select Terminal, IsRemoteControl From CurrentStatus Where SessionID=?", {SqlValue(sessionId)},
                       true) &&
            rs.MoveNext()) {
            // A session that is not in remote control has nothing to show.
            if (StringToInt(rs.GetFieldValue(1)) == 0)
                return;
            terminal = StringToInt(rs.GetFieldValue(0));
        }
    }
    if (!state.RegisterRemoteController(sessionId))
        return; // being opened already
    auto* window = new CRemoteControllerWindow(state, sessionId, terminal, parent);
    window->m_listed = true;
    if (!window->Open()) {
        delete window; // takes the list entry with it
        return;
    }
    state.BindRemoteController(sessionId, U(window->objectName()));
    Windows().removeIf([](const QPointer<CRemoteControllerWindow>& open) { return open.isNull(); });
    Windows().append(window);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, window, [window] { window->close(); });
    window->show();
    window->activateWindow();
    window->m_view->setFocus();
}

void CloseRemoteControllerWindows(CDadosCarregados& state)
{
    const QList<QPointer<CRemoteControllerWindow>> windows = Windows();
    for (const QPointer<CRemoteControllerWindow>& window : windows)
        if (window && &window->m_state == &state)
            window->close();
}

} // namespace tess::ui
