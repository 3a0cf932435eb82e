#include "interface/MainWindow.h"

#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "common/sqlite/DataBase.h"
#include "interface/AboutDialog.h"
#include "interface/AdvancedConfigDialog.h"
#include "interface/ConnectionWidgets.h"
#include "interface/ConnectionsDialog.h"
#include "interface/ConnectionsStatusDialog.h"
#include "interface/Elevation.h"
#include "interface/EngineControl.h"
#include "interface/PictureEx.h"
#include "interface/ProductsDialog.h"
#include "interface/RemoteControllerWindow.h"
#include "interface/SharedState.h"
#include "interface/SkinArt.h"
#include "interface/ViewLogDialog.h"
#include "interface/core/SectionListFile.h"
#include "platform/ServiceControl.h"

#include <QApplication>
#include <QEventLoop>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QShortcut>
#include <QKeyEvent>
#include <QFocusEvent>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tess::ui
{

namespace
{

// Dialog units of the window's 8-point font to pixels.
QRect Units(int x, int y, int w, int h)
{
    return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8);
}

const QColor kFaceGrey{100, 100, 100};
// Between the state line and the list above it or the engine buttons beside it.
constexpr int kStateGap = 10;
const QColor kHotFrame{50, 50, 50};

// Every text the state line shows; the window's minimum width holds the longest.
const char* const kStateService = "RUNNING AS A WINDOWS SERVICE";
const char* const kStateDesktop = "RUNNING AS A DESKTOP APPLICATION";
const char* const kStateStopped = "NOT RUNNING";

const char* const kColumnTitles[] = {"SessionID", "Terminal", "Product", "Status", "Progress",
                                     "Speed",     "File",     "Connection Description", "IsRemoteControl", "CHECKED"};

// The tray pictures: a disc for sessions (green), not running (grey, a square) and running (blue).
QIcon TrayIcon(int id)
{
    QIcon icon;
    for (int size : {16, 22, 32, 64})
    {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = id == CTessalineInterfaceDlg::kTraySessions   ? QColor(46, 160, 67)
                              : id == CTessalineInterfaceDlg::kTrayRunning ? QColor(36, 110, 200)
                                                                           : QColor(130, 130, 130);
        painter.setBrush(colour);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRectF(1, 1, size - 2, size - 2));
        painter.setBrush(Qt::white);
        const qreal s = size / 3.0;
        if (id == CTessalineInterfaceDlg::kTrayNotRunning)
        {
            painter.drawRect(QRectF(s, s, s, s));
        }
        else
        {
            painter.drawEllipse(QPointF(size / 2.0, size / 2.0), s / 2, s / 2);
        }
        if (id == CTessalineInterfaceDlg::kTraySessions)
        {
            painter.drawEllipse(QPointF(size / 2.0 - s, size / 2.0), s / 3, s / 3);
            painter.drawEllipse(QPointF(size / 2.0 + s, size / 2.0), s / 3, s / 3);
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The stopped picture: a square in a circle.
void DrawStoppedPicture(QPainter& painter, QPoint centre)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(170, 170, 170), 6));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(centre), 58, 58);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(170, 170, 170));
    painter.drawRect(QRectF(centre.x() - 26, centre.y() - 26, 52, 52));
    painter.restore();
}

// A unit of this installation: its install step wrote it from this program folder, and
// [Service] Name (a file the group writes) reaches no other installation's units.
bool OurUnit(std::u16string_view engineKey, std::u16string_view key, const std::u16string& folder,
             uint32_t& code, std::u16string& text)
{
    return CheckServiceNameIsOwn(engineKey, false, code, text) &&
           CheckOurServiceUnit(key, ToUtf8(folder), code, text);
}

} // namespace

CEngineButton::CEngineButton(Face face, const QString& caption, QWidget* parent) : QAbstractButton(parent), m_face(face)
{
    setText(caption);
    setAccessibleName(caption);
    setObjectName(caption);
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
}

void CEngineButton::focusInEvent(QFocusEvent* event)
{
    m_focusFromKeyboard = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void CEngineButton::focusOutEvent(QFocusEvent* event)
{
    m_focusFromKeyboard = false;
    QAbstractButton::focusOutEvent(event);
}

void CEngineButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect area = rect();
    if (underMouse() || isDown())
    {
        painter.setPen(kHotFrame);
        painter.drawRect(area.adjusted(0, 0, -1, -1));
    }
    // Where Tab has put the input, so that Space starts or stops from the keyboard.
    if (hasFocus() && m_focusFromKeyboard)
    {
        painter.setPen(QPen(kHotFrame, 1, Qt::DotLine));
        painter.drawRect(area.adjusted(2, 2, -3, -3));
    }
    // The face: 32 x 32 (38 x 33 for the desktop), centred, 3 pixels below the top.
    const int faceWidth = m_face == Face::Desktop ? 38 : 32;
    const int faceHeight = m_face == Face::Desktop ? 33 : 32;
    const QRectF face((area.width() - faceWidth) / 2.0, 3, faceWidth, faceHeight);
    const QColor ink(70, 70, 70);
    switch (m_face)
    {
    case Face::Service:
    {
        // A cog: the engine as a background service.
        QPainterPath cog;
        const QPointF c = face.center();
        for (int i = 0; i < 16; ++i)
        {
            const qreal angle = M_PI * i / 8;
            const qreal r = (i % 2 == 0) ? 15 : 11;
            const QPointF p(c.x() + r * std::cos(angle), c.y() + r * std::sin(angle));
            i == 0 ? cog.moveTo(p) : cog.lineTo(p);
        }
        cog.closeSubpath();
        cog.addEllipse(c, 5, 5);
        cog.setFillRule(Qt::OddEvenFill);
        painter.fillPath(cog, ink);
        break;
    }
    case Face::Desktop:
        // A screen on its stand.
        painter.setPen(QPen(ink, 3));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(face.adjusted(2, 2, -2, -9));
        painter.drawLine(QPointF(face.center().x(), face.bottom() - 8), QPointF(face.center().x(), face.bottom() - 2));
        painter.drawLine(QPointF(face.left() + 10, face.bottom() - 1), QPointF(face.right() - 10, face.bottom() - 1));
        break;
    case Face::Stop:
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(200, 40, 40));
        painter.drawEllipse(face.adjusted(1, 1, -1, -1));
        painter.setBrush(Qt::white);
        painter.drawRect(QRectF(face.center().x() - 6, face.center().y() - 6, 12, 12));
        break;
    }
    painter.setFont(InterfaceFont(8, QFont::Normal));
    painter.setPen(kFaceGrey);
    painter.drawText(area.adjusted(0, 0, 0, -3), Qt::AlignHCenter | Qt::AlignBottom | Qt::TextSingleLine, text());
}

CTessalineInterfaceDlg::CTessalineInterfaceDlg(CDadosCarregados& sharedState, QWidget* parent)
    : CMyDialogEx(parent), m_sharedState(sharedState)
{
    SetShowShadow(false);
    SetCaption(QStringLiteral("Tessaline"));
    resize(kDesignSize);
    // Room for the two engine buttons beside a part of the address line, and a few list rows.
    setMinimumSize(400, 330);

    m_menuButton = new QWidget(this);
    m_menuButton->setAccessibleName(QStringLiteral("Menu"));
    m_menuButton->setObjectName(QStringLiteral("Menu"));
    m_menuButton->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_menuButton->resize(kGlyphWidth, kGlyphHeight);
    // The window draws and hits the gear; Tab reaches it and Space or Return opens the menu.
    m_menuButton->setFocusPolicy(Qt::TabFocus);
    m_menuButton->installEventFilter(this);
    // The keys that open a window's menu where it has no menu bar.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_F10), QKeySequence(Qt::SHIFT | Qt::Key_F10),
                                     QKeySequence(Qt::Key_Menu)})
    {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, [this] { OpenMenu(true); });
    }

    QPalette grey = palette();
    grey.setColor(QPalette::WindowText, kCaptionTextColor);

    m_title = new QLabel(QStringLiteral("TESSALINE"), this);
    m_title->setAccessibleName(QStringLiteral("Product"));
    m_title->setFont(InterfaceFont(18, QFont::Black));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setPalette(grey);

    m_maintenanceWarning = new QLabel(QStringLiteral("Warning: Tessaline is in Maintenance Mode"), this);
    m_maintenanceWarning->setAccessibleName(QStringLiteral("Maintenance warning"));
    m_maintenanceWarning->setAlignment(Qt::AlignCenter);
    m_maintenanceWarning->hide();

    m_list = new QTableWidget(0, 10, this);
    m_list->setAccessibleName(QStringLiteral("Sessions"));
    for (int column = 0; column < 10; ++column)
    {
        m_list->setHorizontalHeaderItem(column, new QTableWidgetItem(QString::fromLatin1(kColumnTitles[column])));
    }
    m_list->horizontalHeaderItem(0)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_list->verticalHeader()->hide();
    m_list->setShowGrid(true);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setSortingEnabled(false);
    m_list->setWordWrap(false);
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 6);
    m_list->setColumnHidden(kColumnSessionId, true);
    m_list->setColumnHidden(kColumnIsRemoteControl, true);
    m_list->setColumnHidden(kColumnChecked, true);
    m_list->hide();
    connect(m_list, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { OpenSessionRow(row); });
    // Return on a row opens what a double click opens.
    m_list->installEventFilter(this);

    m_stateLine = new QLabel(QStringLiteral("Tessaline is ???"), this);
    m_stateLine->setAccessibleName(QStringLiteral("Engine state"));
    m_stateLine->setFont(InterfaceFont(16, QFont::Light));
    m_stateLine->setAlignment(Qt::AlignCenter);
    m_stateLine->setPalette(grey);
    // The state line beside the list ends left of the engine buttons: at the narrowest the
    // longest state still fits there, in the font the screen gives it.
    {
        const QFontMetrics metrics(m_stateLine->font());
        int longest = 0;
        for (const char* text : {kStateService, kStateDesktop, kStateStopped})
            longest = std::max(longest, metrics.horizontalAdvance(QString::fromLatin1(text)));
        const int room = Units(463, 0, 0, 0).left() - kStateGap - Units(7, 0, 0, 0).left();
        setMinimumWidth(std::max(minimumWidth(), kDesignSize.width() - room + longest + 2));
    }

    m_startService = new CEngineButton(CEngineButton::Face::Service, QStringLiteral("Start as Service"), this);
    m_startDesktop = new CEngineButton(CEngineButton::Face::Desktop, QStringLiteral("Start as Desktop App."), this);
    m_stop = new CEngineButton(CEngineButton::Face::Stop, QStringLiteral("Stop"), this);
    for (CEngineButton* button : {m_startService, m_startDesktop, m_stop})
    {
        button->hide();
    }
    connect(m_startService, &QAbstractButton::clicked, this, &CTessalineInterfaceDlg::OnStartAsService);
    connect(m_startDesktop, &QAbstractButton::clicked, this, &CTessalineInterfaceDlg::OnStartAsDesktopApp);
    connect(m_stop, &QAbstractButton::clicked, this, &CTessalineInterfaceDlg::OnStop);

    m_localAddressesText = QStringLiteral("Local IP:");
    m_localAddresses = new QLabel(m_localAddressesText, this);
    m_localAddresses->setAccessibleName(QStringLiteral("Local IP"));
    m_localAddresses->setPalette(grey);

    m_waiting = new CPictureEx(this);
    m_waiting->setAccessibleName(QStringLiteral("Waiting animation"));
    m_waiting->hide();
    m_working = new CPictureEx(this);
    m_working->setAccessibleName(QStringLiteral("Working animation"));
    m_working->hide();

    PlaceControls();

    m_watchStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Errors of the service manager may come from the watch; they are shown on this thread, once
    // until a query succeeds again.
    m_sharedState.SetErrorReporter([this](const std::u16string& text) {
        if (!m_serviceErrorLatched.exchange(true))
        {
            const QString message = QString::fromStdU16String(text);
            QMetaObject::invokeMethod(this, [this, message] { ReportServiceError(message); }, Qt::QueuedConnection);
        }
    });

    m_tray = new QSystemTrayIcon(this);
    m_tray->setToolTip(QStringLiteral("Tessaline"));
    SetTrayIcon(kTrayRunning);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
            reason == QSystemTrayIcon::DoubleClick)
        {
            Restore();
        }
    });
    ShowTrayIconWhereAvailable();

    RefreshEngineState(false);

    m_timer1 = new QTimer(this);
    m_timer1->setSingleShot(true);
    m_timer1->setInterval(250);
    connect(m_timer1, &QTimer::timeout, this, &CTessalineInterfaceDlg::OnTimer1);
    m_timer2 = new QTimer(this);
    m_timer2->setSingleShot(true);
    m_timer2->setInterval(2500);
    connect(m_timer2, &QTimer::timeout, this, &CTessalineInterfaceDlg::OnTimer2);
    m_timer1->start();
    m_timer2->start();

    ShowServiceNameInTitle();
    LoadAnimations();
}

CTessalineInterfaceDlg::~CTessalineInterfaceDlg()
{
    StopWatch();
    m_sharedState.SetErrorReporter({});
    if (m_watchStopFd >= 0)
    {
        ::close(m_watchStopFd);
    }
}

void CTessalineInterfaceDlg::PlaceControls()
{
    if (m_localAddresses == nullptr)
        return; // a resize while the controls are still being made
    // Drawn for the full size; a window cut to a smaller screen keeps its margins, the engine
    // buttons stay at the bottom right and the list and texts give up the room.
    const int dx = std::min(0, width() - kDesignSize.width());
    const int dy = std::min(0, height() - kDesignSize.height());
    m_title->setGeometry(Units(8, 21, 535, 20).adjusted(0, 0, dx, 0));
    m_maintenanceWarning->setGeometry(Units(7, 74, 536, 8).adjusted(0, -2, dx, 4));
    m_list->setGeometry(Units(7, 97, 536, 117).adjusted(0, 0, dx, dy));
    m_startService->setGeometry(Units(381, 223, 80, 39).translated(dx, dy));
    m_startDesktop->setGeometry(Units(463, 223, 80, 39).translated(dx, dy));
    m_stop->setGeometry(Units(463, 223, 80, 39).translated(dx, dy));
    m_localAddresses->setGeometry(Units(7, 251, 373, 17).translated(0, dy).adjusted(0, 0, dx, 0));
    ShowElidedAddresses();
    m_stateHomeRect = Units(7, 188, 536, 24).translated(0, dy).adjusted(0, 0, dx, 0);
    // Beside the list: below it, up to the engine buttons.
    m_stateListRect = m_stateHomeRect;
    m_stateListRect.moveTop(m_list->geometry().bottom() + kStateGap);
    m_stateListRect.setRight(m_startDesktop->geometry().left() - kStateGap);
    m_stateLine->setGeometry(m_sessionsLayout ? m_stateListRect : m_stateHomeRect);
    SizeColumns();
}

void CTessalineInterfaceDlg::ShowElidedAddresses()
{
    // A narrow window shows the start of the line; the whole line is the tooltip.
    const QString elided = m_localAddresses->fontMetrics().elidedText(m_localAddressesText, Qt::ElideRight,
                                                                      m_localAddresses->contentsRect().width());
    m_localAddresses->setText(elided);
    m_localAddresses->setToolTip(elided == m_localAddressesText ? QString() : m_localAddressesText);
}

void CTessalineInterfaceDlg::SizeColumns()
{
    // From the control's own width: the viewport is laid out only once the list is shown.
    const int u = (m_list->width() - 2 * m_list->frameWidth()) / 10;
    const int widths[] = {0, u, u, 2 * u, 2 * u, u * 3 / 2, u * 5 / 2, 2 * u};
    // A narrow window still shows each heading whole, in bold as it is drawn while a row is
    // selected; the list scrolls sideways for the rest.
    QHeaderView* header = m_list->horizontalHeader();
    QFont font = header->font();
    font.setBold(header->highlightSections());
    const QFontMetrics metrics(font);
    const int margin = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    for (int column = 1; column < 8; ++column)
    {
        const int heading = metrics.horizontalAdvance(QString::fromLatin1(kColumnTitles[column])) + margin;
        m_list->setColumnWidth(column, std::max(widths[column], heading));
    }
}

void CTessalineInterfaceDlg::LoadAnimations()
{
    const auto load = [this](CPictureEx* picture, const char16_t* name) {
        if (picture->LoadFile(QString::fromStdU16String(m_sharedState.ProgramFile(name))))
        {
            picture->StartDisplay();
        }
    };
    load(m_waiting, u"TLANM1.TLF");
    load(m_working, u"TLANM2.TLF");
    m_animationsLoaded = true;
    // Which animation shows follows the engine's state.
    if (m_sessionsLayout)
    {
        m_working->show();
    }
    else if (EngineKnownRunning())
    {
        m_waiting->show();
    }
}

void CTessalineInterfaceDlg::resizeEvent(QResizeEvent* event)
{
    CMyDialogEx::resizeEvent(event);
    PlaceControls();
    m_menuButton->move(width() - 3 * kGlyphWidth, 0);
    const QSize waiting = m_waiting->size();
    m_waiting->move((width() - waiting.width()) / 2, Units(0, 68, 0, 0).top());
    const QSize working = m_working->size();
    m_working->move((width() - working.width()) / 2, Units(0, 44, 0, 0).top());
}

void CTessalineInterfaceDlg::paintEvent(QPaintEvent*)
{
    if (m_firstPaintPending)
    {
        m_firstPaintPending = false;
        QTimer::singleShot(0, this, [this] { RefreshEngineState(true); });
    }
    QPainter painter(this);
    DrawSkin(painter);
    if (m_stoppedLayout)
    {
        DrawStoppedPicture(painter, QPoint(width() / 2, height() / 2 - 30));
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(m_menuButton->geometry(), DrawGlyph(Glyph::Menu, m_menuPressed || m_menuHot));
    if (m_menuFocusShown && m_menuButton->hasFocus())
    {
        painter.setPen(QPen(kHotFrame, 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(m_menuButton->geometry().adjusted(2, 2, -3, -3));
    }
}

bool CTessalineInterfaceDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_menuButton)
    {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        {
            // Framed only where Tab put the input, not where the window opened with it.
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            m_menuFocusShown = event->type() == QEvent::FocusIn &&
                               (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason);
            update(m_menuButton->geometry());
        }
        else if (event->type() == QEvent::KeyPress)
        {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Down)
            {
                OpenMenu(true);
                return true;
            }
        }
    }
    else if (watched == m_list && event->type() == QEvent::KeyPress)
    {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && m_list->currentRow() >= 0)
        {
            OpenSessionRow(m_list->currentRow());
            return true;
        }
    }
    return CMyDialogEx::eventFilter(watched, event);
}

void CTessalineInterfaceDlg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_menuButton->geometry().contains(event->position().toPoint()))
    {
        m_menuPressed = true;
        update(m_menuButton->geometry());
        return;
    }
    CMyDialogEx::mousePressEvent(event);
}

void CTessalineInterfaceDlg::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_menuPressed)
    {
        m_menuPressed = false;
        update(m_menuButton->geometry());
        if (m_menuButton->geometry().contains(event->position().toPoint()))
        {
            m_menuHot = false;
            OnMenuButton();
            return;
        }
    }
    CMyDialogEx::mouseReleaseEvent(event);
}

void CTessalineInterfaceDlg::mouseMoveEvent(QMouseEvent* event)
{
    const bool inside = m_menuButton->geometry().contains(event->position().toPoint());
    // Leaving the menu button forgets its press.
    if (inside != m_menuHot || (!inside && m_menuPressed))
    {
        m_menuHot = inside;
        if (!inside)
        {
            m_menuPressed = false;
        }
        update(m_menuButton->geometry());
    }
    CMyDialogEx::mouseMoveEvent(event);
}

void CTessalineInterfaceDlg::changeEvent(QEvent* event)
{
    CMyDialogEx::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
    {
        m_restoring = false;
    }
    if (event->type() != QEvent::WindowStateChange || !isMinimized())
    {
        return;
    }
    if (m_restoring)
    {
        // Mapped again, the window can come up iconic (the window manager still holds the old
        // minimised state): that is not the operator's minimise, so it is undone, not hidden.
        QTimer::singleShot(0, this, [this] {
            if (isMinimized())
            {
                showNormal();
                raise();
                activateWindow();
            }
        });
        return;
    }
    // Hidden only where a tray can bring it back: one that is there now and shows the icon.
    ShowTrayIconWhereAvailable();
    if (m_tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable())
    {
        const QPoint place = pos();
        QTimer::singleShot(0, this, [this, place] {
            if (isMinimized())
            {
                m_placeInTray = place;
                hide();
            }
        });
    }
}

QMenu* CTessalineInterfaceDlg::CreateMenu()
{
    auto* menu = new QMenu(this);
    menu->setAccessibleName(QStringLiteral("Main menu"));
    const auto add = [menu](const char* text, MenuCommand command, bool enabled) {
        QAction* action = menu->addAction(QString::fromLatin1(text));
        action->setData(static_cast<int>(command));
        action->setEnabled(enabled);
    };
    add("Connections", MenuCommand::Connections, true);
    add("Products", MenuCommand::Products, true);
    add("Advanced Options", MenuCommand::AdvancedOptions, true);
    add("View Log Database", MenuCommand::ViewLogDatabase, true);
    const int mark = m_list->currentRow();
    if (mark >= 0 && m_list->item(mark, kColumnIsRemoteControl) != nullptr &&
        StringToInt(m_list->item(mark, kColumnIsRemoteControl)->text().toStdU16String()) != 0)
    {
        add("Open Remote Control", MenuCommand::OpenRemoteControl, true);
    }
    menu->addSeparator();
    add("About", MenuCommand::About, true);
    menu->addSeparator();
    add("Exit", MenuCommand::Exit, true);
    return menu;
}

void CTessalineInterfaceDlg::OnMenuButton() { OpenMenu(false); }

void CTessalineInterfaceDlg::OpenSessionRow(int row)
{
    if (QTableWidgetItem* item = m_list->item(row, kColumnSessionId))
    {
        OnOpenRemoteControl(item->text());
    }
}

void CTessalineInterfaceDlg::OpenMenu(bool fromKeyboard)
{
    QMenu* menu = CreateMenu();
    if (fromKeyboard)
    {
        // Opened by a key, the first entry is chosen, so Return opens it and the arrows move on.
        QTimer::singleShot(0, menu, [menu] { menu->setActiveAction(menu->actions().constFirst()); });
    }
    // Below the gear, kept inside the usable area: at a fractional scale Qt's own keeping can
    // leave the menu's far edge a pixel beyond the screen.
    QPoint place = mapToGlobal(m_menuButton->geometry().bottomLeft());
    if (const QScreen* shown = screen())
    {
        const QRect area = UsableScreenArea(shown);
        const QSize size = menu->sizeHint();
        place.setX(std::clamp(place.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        place.setY(std::clamp(place.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    }
    QAction* chosen = menu->exec(place);
    const int command = chosen != nullptr ? chosen->data().toInt() : -1;
    delete menu;
    if (command >= 0)
    {
        RunMenuCommand(static_cast<MenuCommand>(command));
    }
}

void CTessalineInterfaceDlg::RunMenuCommand(MenuCommand command)
{
    switch (command)
    {
    case MenuCommand::Connections:
        OnConnections();
        break;
    case MenuCommand::Products:
        OnProducts();
        break;
    case MenuCommand::AdvancedOptions:
        ShowAdvancedConfiguration();
        break;
    case MenuCommand::ViewLogDatabase:
        OnViewLogDatabase();
        break;
    case MenuCommand::OpenRemoteControl:
        OpenSessionRow(m_list->currentRow());
        break;
    case MenuCommand::About:
        OnAbout();
        break;
    case MenuCommand::Exit:
        done(0);
        break;
    }
}

bool CTessalineInterfaceDlg::EngineRunningOrStarting()
{
    // The refresh is skipped while a command runs, so the cached state may still say stopped
    // while the engine starts and reads its files.
    return m_commandBusy || EngineKnownRunning() || FindEngineProcess(m_sharedState.ProgramFolder()).Valid() ||
           m_sharedState.GetServiceState() == 2;
}

void CTessalineInterfaceDlg::OnConnections()
{
    RefreshEngineState(true);
    if (EngineKnownRunning())
    {
        ShowConnectionsStatus(false);
        return;
    }
    if (EngineRunningOrStarting())
    {
        ShowMessage(EngineRunningRefusal());
        return;
    }
    CConnectionsDialog dialog(m_sharedState, this);
    dialog.SetRunningCheck([this] { return EngineRunningOrStarting(); });
    dialog.exec();
}

void CTessalineInterfaceDlg::OnProducts()
{
    RefreshEngineState(true);
    CProductsDialog dialog(m_sharedState, EngineRunningOrStarting(), this);
    dialog.SetRunningCheck([this] { return EngineRunningOrStarting(); });
    dialog.exec();
}

void CTessalineInterfaceDlg::OnOpenRemoteControl(const QString& sessionId)
{
    OpenRemoteControllerWindow(m_sharedState, sessionId.toStdU16String(), this);
}

void CTessalineInterfaceDlg::ShowConnectionsStatus(bool closeAutomatically)
{
    CConnectionsStatusDialog dialog(m_sharedState, closeAutomatically, this);
    dialog.exec();
}

void CTessalineInterfaceDlg::ShowAdvancedConfiguration()
{
    RefreshEngineState(true);
    if (EngineKnownRunning())
    {
        ShowMessage(EngineRunningRefusal());
        return;
    }
    CConfigurationDialog dialog(m_sharedState, QString(), this);
    dialog.SetRunningCheck([this] { return EngineRunningOrStarting(); });
    dialog.exec();
    RefreshEngineState(true);
    ShowServiceNameInTitle();
}

void CTessalineInterfaceDlg::OnViewLogDatabase()
{
    RefreshEngineState(true);
    RunViewLogDialog(m_sharedState, this);
}

void CTessalineInterfaceDlg::OnAbout()
{
    CAboutDialog dialog(m_sharedState, this);
    dialog.exec();
}

void CTessalineInterfaceDlg::done(int result)
{
    m_ending = true;
    StopWatch();
    m_timer1->stop();
    m_timer2->stop();
    CMyDialogEx::done(result);
}

void CTessalineInterfaceDlg::Restore()
{
    // Until the window is active again (or a moment has passed), a minimised state is the
    // window manager's answer to the mapping.
    m_restoring = true;
    QTimer::singleShot(2000, this, [this] { m_restoring = false; });
    setWindowState(windowState() & ~Qt::WindowMinimized);
    // The native window may still hold the minimised state that the widget already dropped:
    // shown so, it would be mapped iconic and hidden into the tray again.
    if (QWindow* handle = windowHandle(); handle != nullptr && (handle->windowStates() & Qt::WindowMinimized))
        handle->setWindowStates(handle->windowStates() & ~Qt::WindowMinimized);
    // Shown again after hiding, the window would go where the window manager puts a new one.
    if (m_placeInTray && isHidden())
        move(*m_placeInTray);
    m_placeInTray.reset();
    show();
    raise();
    activateWindow();
    // The window that holds the input comes back too: a modal editor minimised with its own
    // glyph keeps every other window of the program blocked until it is back.
    QList<QWidget*> modal;
    for (QWidget* window = QApplication::activeModalWidget(); window != nullptr && window != this;
         window = window->parentWidget() != nullptr ? window->parentWidget()->window() : nullptr)
        modal.prepend(window);
    for (QWidget* window : std::as_const(modal))
    {
        if (window->isMinimized())
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
    }
    if (!modal.isEmpty())
        modal.last()->activateWindow();
}

std::u16string CTessalineInterfaceDlg::ConfigurationsPath() const
{
    return m_sharedState.ProgramFile(u"Configurations.ini");
}

void CTessalineInterfaceDlg::ShowServiceNameInTitle()
{
    CIni ini;
    ini.SetFileName(ConfigurationsPath());
    const QString name = QString::fromStdU16String(ini.GetString(u"Service", u"Name", u"Tessaline"));
    SetCaption(name.compare(QStringLiteral("Tessaline"), Qt::CaseInsensitive) == 0 ? QString() : name);
    update();
}

void CTessalineInterfaceDlg::ShowLocalAddresses()
{
    m_localAddressesText = QString::fromStdU16String(LocalAddressLine());
    ShowElidedAddresses();
}

void CTessalineInterfaceDlg::ShowMessage(const QString& text)
{
    if (m_messageSink)
    {
        m_messageSink(text);
        return;
    }
    QMessageBox::information(this, QStringLiteral("Tessaline"), text);
}

QMessageBox::StandardButton CTessalineInterfaceDlg::Ask(const QString& text, QMessageBox::StandardButtons buttons)
{
    if (m_questionSink)
    {
        return m_questionSink(text, buttons);
    }
    return QMessageBox::question(this, QStringLiteral("Tessaline"), text, buttons);
}

void CTessalineInterfaceDlg::ReportServiceError(const QString& text)
{
    ShowMessage(text);
}

void CTessalineInterfaceDlg::RunWithoutFreezing(const std::function<void()>& work)
{
    QEventLoop loop;
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
}

void CTessalineInterfaceDlg::Pause(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

void CTessalineInterfaceDlg::ShowTrayIconWhereAvailable()
{
    // A tray that comes after the program (a panel started later in the session) still gets
    // the icon; shown only where a tray is, so no platform without one is asked for it.
    if (!m_tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable())
    {
        m_tray->show();
    }
}

void CTessalineInterfaceDlg::SetTrayIcon(int id)
{
    if (id == m_trayIconId)
    {
        return;
    }
    m_trayIconId = id;
    m_tray->setIcon(TrayIcon(id));
}

// ---- Engine state -------------------------------------------------------------------------------

void CTessalineInterfaceDlg::ShowRunningState(const QString& text)
{
    m_stateLine->setText(text);
    m_startService->hide();
    m_startDesktop->hide();
    m_stop->show();
    m_stoppedLayout = false;
    m_sessionsLayout = false;
    m_stateLine->setGeometry(m_stateHomeRect);
    m_stateLine->setAlignment(Qt::AlignCenter);
    if (m_animationsLoaded)
    {
        m_waiting->show();
        m_working->hide();
    }
    SetTrayIcon(kTrayRunning);
}

void CTessalineInterfaceDlg::RefreshEngineState(bool startWatch)
{
    ShowLocalAddresses();
    if (m_watchBusy)
    {
        return; // the watch reports the engine's end itself
    }
    if (m_commandBusy)
    {
        // Mid-start the service manager can still say "inactive" while the engine's process
        // already exists, which would read as a desktop engine and hold that watch. The command
        // refreshes when it ends.
        return;
    }
    const bool wasStopped = m_stoppedLayout;
    const bool wasSessions = m_sessionsLayout;
    m_runsAsService = false;
    m_serviceInstalled = false;
    m_desktopEngineHeld = false;
    const int state = m_sharedState.GetServiceState();
    if (state < 0)
    {
        return; // shown state, buttons and icon stay
    }
    m_serviceErrorLatched = false;
    m_runsAsService = state == 2;
    m_serviceInstalled = state == 1 || state == 2;
    if (state == 2)
    {
        ShowRunningState(QString::fromLatin1(kStateService));
        if (startWatch)
        {
            StartWatch(true, -1);
        }
    }
    else
    {
        EngineProcess engine = FindEngineProcess(m_sharedState.ProgramFolder());
        if (engine.Valid())
        {
            ShowRunningState(QString::fromLatin1(kStateDesktop));
            if (startWatch)
            {
                // The watch owns its own descriptor of the process.
                const int fd = ::fcntl(engine.Fd(), F_DUPFD_CLOEXEC, 0);
                if (fd >= 0)
                {
                    m_desktopEngineHeld = true;
                    StartWatch(false, fd);
                }
            }
        }
        else
        {
            m_stateLine->setText(QString::fromLatin1(kStateStopped));
            m_startService->setVisible(m_serviceInstalled);
            m_startDesktop->show();
            m_stop->hide();
            m_list->hide();
            m_stateLine->setGeometry(m_stateHomeRect);
            m_stateLine->setAlignment(Qt::AlignCenter);
            m_stoppedLayout = true;
            m_sessionsLayout = false;
            m_waiting->hide();
            m_working->hide();
            SetTrayIcon(kTrayNotRunning);
        }
        UpdateMaintenanceMode(true);
    }
    if (wasStopped != m_stoppedLayout || wasSessions != m_sessionsLayout)
    {
        update();
    }
}

void CTessalineInterfaceDlg::StartWatch(bool service, int pidfd)
{
    StopWatch();
    uint64_t drained = 0;
    while (::read(m_watchStopFd, &drained, sizeof drained) > 0)
    {
    }
    m_watchBusy = true;
    const unsigned generation = ++m_watchGeneration;
    const int stopFd = m_watchStopFd;
    m_watch = std::thread([this, service, pidfd, stopFd, generation] {
        bool stopped = false;
        if (service)
        {
            for (;;)
            {
                pollfd wait{stopFd, POLLIN, 0};
                if (::poll(&wait, 1, 1000) > 0)
                {
                    stopped = true;
                    break;
                }
                const int state = m_sharedState.GetServiceState();
                if (state >= 0)
                {
                    m_serviceErrorLatched = false;
                }
                // An unreadable state keeps watching: only a stopped or vanished service ends it.
                if (state == 0 || state == 1)
                {
                    break;
                }
            }
            m_sharedState.ReleaseStatusDatabase();
        }
        else
        {
            pollfd waits[2] = {{pidfd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            while (::poll(waits, 2, -1) < 0 && errno == EINTR)
            {
            }
            stopped = (waits[1].revents & POLLIN) != 0;
            ::close(pidfd);
        }
        if (!stopped)
        {
            QMetaObject::invokeMethod(this, [this, generation] { OnWatchEnded(generation); }, Qt::QueuedConnection);
        }
    });
}

void CTessalineInterfaceDlg::StopWatch()
{
    if (!m_watch.joinable())
    {
        m_watchBusy = false;
        return;
    }
    const uint64_t one = 1;
    (void)!::write(m_watchStopFd, &one, sizeof one);
    m_watch.join();
    m_watchBusy = false;
    m_desktopEngineHeld = false;
}

void CTessalineInterfaceDlg::OnWatchEnded(unsigned generation)
{
    if (generation != m_watchGeneration || !m_watch.joinable())
    {
        return; // a watch that was stopped and replaced meanwhile
    }
    m_watch.join();
    m_watchBusy = false;
    m_desktopEngineHeld = false;
    RefreshEngineState(false);
}

// ---- Session list --------------------------------------------------------------------------------

void CTessalineInterfaceDlg::OnTimer1()
{
    const bool layoutChanged = RefreshSessionList();
    UpdateMaintenanceMode(false);
    if (layoutChanged)
    {
        update();
    }
    if (!m_ending)
    {
        m_timer1->start();
    }
}

void CTessalineInterfaceDlg::OnTimer2()
{
    ShowTrayIconWhereAvailable();
    if (!m_commandBusy)
    {
        RefreshEngineState(true);
    }
    if (!m_ending)
    {
        m_timer2->start();
    }
}

bool CTessalineInterfaceDlg::RefreshSessionList()
{
    QString remembered;
    const int mark = m_list->currentRow();
    if (mark >= 0 && m_list->item(mark, kColumnSessionId) != nullptr)
    {
        remembered = m_list->item(mark, kColumnSessionId)->text();
    }
    if (!EngineKnownRunning())
    {
        m_lastListQueryFailed = false;
        return false;
    }
    CDataBaseRecordset query(m_sharedState.StatusDatabase());
    if (!query.Execute(u"Select SessionID, Terminal, Product, Status, Progress, Speed, File, Description, "
                       u"IsRemoteControl From CurrentStatus Order By SessionID",
                       true))
    {
        // An unreadable table says nothing about the sessions: the list stays as it is. A file
        // that is no database at all (a FIFO, a folder) is said once, or the list stays empty
        // without a word while terminals are served.
        m_lastListQueryFailed = true;
        const std::u16string problem = m_sharedState.StatusDatabaseProblem();
        if (!problem.empty() && problem != m_statusProblemShown)
        {
            m_statusProblemShown = problem;
            ShowMessage(QString::fromStdU16String(problem));
        }
        return false;
    }
    m_lastListQueryFailed = false;
    m_statusProblemShown.clear();
    std::vector<bool> seen(static_cast<size_t>(m_list->rowCount()), false);
    int rememberedRow = -1;
    while (query.MoveNext())
    {
        const QString sessionId = QString::fromStdU16String(query.GetFieldValue(0));
        int row = -1;
        for (int i = 0; i < m_list->rowCount(); ++i)
        {
            if (m_list->item(i, kColumnSessionId)->text() == sessionId)
            {
                row = i;
                break;
            }
        }
        if (row < 0)
        {
            row = m_list->rowCount();
            m_list->insertRow(row);
            m_list->setItem(row, kColumnSessionId, new QTableWidgetItem(sessionId));
            for (int column = 1; column <= 8; ++column)
            {
                m_list->setItem(row, column, new QTableWidgetItem(QString::fromStdU16String(query.GetFieldValue(column))));
            }
            m_list->setItem(row, kColumnChecked, new QTableWidgetItem(QStringLiteral("x")));
            seen.push_back(true);
        }
        else
        {
            // Only changed cells are written, so the list does not flicker.
            for (int column = 1; column <= 8; ++column)
            {
                const QString value = QString::fromStdU16String(query.GetFieldValue(column));
                if (m_list->item(row, column)->text() != value)
                {
                    m_list->item(row, column)->setText(value);
                }
            }
            seen[static_cast<size_t>(row)] = true;
        }
        if (!remembered.isEmpty() && sessionId == remembered)
        {
            rememberedRow = row;
        }
    }
    for (int row = m_list->rowCount() - 1; row >= 0; --row)
    {
        if (!seen[static_cast<size_t>(row)])
        {
            if (row < rememberedRow)
            {
                --rememberedRow;
            }
            m_list->removeRow(row);
        }
    }
    if (rememberedRow >= 0 && m_list->currentRow() != rememberedRow)
    {
        m_list->setCurrentCell(rememberedRow, 1);
    }
    if (rememberedRow >= 0)
    {
        m_list->scrollToItem(m_list->item(rememberedRow, 1));
    }
    const bool wasSessions = m_sessionsLayout;
    ShowSessionsLayout(m_list->rowCount() > 0);
    return wasSessions != m_sessionsLayout;
}

void CTessalineInterfaceDlg::ShowSessionsLayout(bool sessions)
{
    if (sessions)
    {
        m_list->show();
        m_stateLine->setGeometry(m_stateListRect);
        m_stateLine->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        m_sessionsLayout = true;
        // Maintenance mode keeps the running picture while it drains.
        if (m_animationsLoaded)
        {
            m_waiting->hide();
            m_working->setVisible(!m_maintenanceOn);
        }
        SetTrayIcon(m_maintenanceOn ? kTrayRunning : kTraySessions);
        return;
    }
    m_list->hide();
    m_stateLine->setGeometry(m_stateHomeRect);
    m_stateLine->setAlignment(Qt::AlignCenter);
    m_sessionsLayout = false;
    if (EngineKnownRunning())
    {
        m_waiting->setVisible(m_animationsLoaded);
        SetTrayIcon(kTrayRunning);
    }
    else
    {
        m_waiting->hide();
        SetTrayIcon(kTrayNotRunning);
    }
    m_working->hide();
}

// ---- Start, stop and maintenance -----------------------------------------------------------------

bool CTessalineInterfaceDlg::MaintenanceModeOn() const
{
    CIni ini;
    ini.SetFileName(ConfigurationsPath());
    return StringToInt(ini.GetString(u"Service", u"MaintenanceMode", u"0")) != 0;
}

bool CTessalineInterfaceDlg::WriteMaintenanceMode(const char16_t* value, bool report)
{
    CIni ini;
    ini.SetFileName(ConfigurationsPath());
    if (ini.WriteString(u"Service", u"MaintenanceMode", value))
    {
        return true;
    }
    if (report)
    {
        ShowMessage(QString::fromStdU16String(UnwritableSettingsMessage(ConfigurationsPath(), ini.GetLastError())));
    }
    return false;
}

void CTessalineInterfaceDlg::UpdateMaintenanceMode(bool fromStateRefresh)
{
    const bool on = MaintenanceModeOn();
    m_maintenanceOn = on;
    if (on)
    {
        m_maintenanceWarning->show();
        SetTrayIcon(kTrayRunning);
        if (m_animationsLoaded)
        {
            m_working->hide();
        }
    }
    else
    {
        m_maintenanceWarning->hide();
    }
    // The last session has ended: drain complete. A failed query is no proof of that.
    if (!fromStateRefresh && on && m_list->rowCount() == 0 && !m_lastListQueryFailed && !m_commandBusy)
    {
        StopEngine(true, true);
        WriteMaintenanceMode(u"0", true);
    }
}

bool CTessalineInterfaceDlg::HandleServiceFailure(uint32_t code, const std::u16string& text, bool userInitiated,
                                                  const char* verb, bool silentUnlessDenied)
{
    if (userInitiated && code == kErrorAccessDenied)
    {
        ElevationOutcome elevated;
        const std::u16string folder = m_sharedState.ProgramFolder();
        const std::string theVerb = verb;
        RunWithoutFreezing([&] { elevated = RunServiceHelperElevated(folder, theVerb); });
        if (elevated.Succeeded())
        {
            return true;
        }
        // pkexec refused, failed or could not run: the first error. A helper that ran and
        // failed says why itself.
        ShowMessage(QString::fromStdU16String(elevated.declined || elevated.message.empty() ? text : elevated.message));
        return false;
    }
    if (!silentUnlessDenied)
    {
        ShowMessage(QString::fromStdU16String(text));
    }
    return false;
}

void CTessalineInterfaceDlg::DispatchCommandLine(const QString& commandLine)
{
    if (commandLine.startsWith(QStringLiteral("START_SERVICE"), Qt::CaseInsensitive))
    {
        StartEngineService(false);
    }
    else if (commandLine.startsWith(QStringLiteral("STOP_SERVICE"), Qt::CaseInsensitive))
    {
        StopEngine(false);
    }
}

void CTessalineInterfaceDlg::OnStartAsService()
{
    StartEngineService(true);
}

void CTessalineInterfaceDlg::StartEngineService(bool userInitiated)
{
    if (m_commandBusy)
    {
        return;
    }
    m_commandBusy = true;
    const std::u16string engineKey = m_sharedState.EngineServiceKeyName();
    uint32_t code = 0;
    std::u16string text;
    bool started = false;
    // Only a unit the install step wrote: [Service] Name comes from a file the group writes.
    RunWithoutFreezing(
        [&]
        {
            started = OurUnit(engineKey, engineKey, m_sharedState.ProgramFolder(), code, text) &&
                      StartServiceByName(engineKey, code, text);
        });
    if (!started)
    {
        HandleServiceFailure(code, text, userInitiated, "START_SERVICE", false);
    }
    CIni ini;
    ini.SetFileName(ConfigurationsPath());
    if (StringToInt(ini.GetString(u"Service", u"ActivateMonitor", u"0")) == 1)
    {
        const std::u16string monitorKey = MonitorServiceKeyName(engineKey);
        RunWithoutFreezing(
            [&]
            {
                started = OurUnit(engineKey, monitorKey, m_sharedState.ProgramFolder(), code, text) &&
                          StartServiceByName(monitorKey, code, text);
            });
        if (!started)
        {
            ShowMessage(QString::fromStdU16String(text));
        }
    }
    Pause(1000);
    m_commandBusy = false;
    RefreshEngineState(true);
    if (m_runsAsService)
    {
        ShowConnectionsStatus(true);
    }
}

void CTessalineInterfaceDlg::OnStartAsDesktopApp()
{
    if (m_commandBusy)
    {
        return;
    }
    if (FindEngineProcess(m_sharedState.ProgramFolder()).Valid())
    {
        RefreshEngineState(true);
        return;
    }
    m_commandBusy = true;
    std::string error;
    if (StartDesktopEngine(m_sharedState.ProgramFolder(), error))
    {
        Pause(1000);
        ShowConnectionsStatus(true);
    }
    else
    {
        Pause(2000);
    }
    WriteMaintenanceMode(u"0", true);
    m_commandBusy = false;
    RefreshEngineState(true);
}

void CTessalineInterfaceDlg::OnStop()
{
    if (m_commandBusy)
    {
        return;
    }
    if (Ask(QStringLiteral("Stop Tessaline Engine?"), QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    {
        return;
    }
    if (m_list->rowCount() == 0)
    {
        StopEngine(true);
        return;
    }
    const QMessageBox::StandardButton answer =
        Ask(QStringLiteral("There are connections still active!\r\nDo you want to enter maintenance mode?\r\n\r\n"
                           "In maintenance mode no new connections will be accepted but current connections are kept "
                           "active.\r\n\r\nYes: Enter maintenace mode.\r\nNo: Terminate active aconnections and stop "
                           "Tessaline.\r\nCancel: Leave Tessaline in normal operation mode."),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Yes)
    {
        WriteMaintenanceMode(u"1", true);
    }
    else if (answer == QMessageBox::No)
    {
        WriteMaintenanceMode(u"0", false);
        StopEngine(true);
    }
    else
    {
        WriteMaintenanceMode(u"0", false);
    }
}

void CTessalineInterfaceDlg::StopEngine(bool userInitiated, bool fromDrain)
{
    if (m_commandBusy)
    {
        return;
    }
    m_commandBusy = true;
    // The state shown may be a moment old: while the monitor restarts the engine the service is
    // briefly down, and a desktop stop there would find no process and do nothing. Without an
    // engine of the desktop, an installed service of ours is stopped: the monitor's stop waits
    // for the restart it has begun, and a service that stays down is said to be so.
    bool asService = m_runsAsService;
    if (!asService && m_serviceInstalled)
    {
        const std::u16string folder = m_sharedState.ProgramFolder();
        bool desktop = false;
        RunWithoutFreezing([&] { desktop = FindEngineProcess(folder).Valid(); });
        asService = !desktop;
    }
    if (asService)
    {
        const std::u16string engineKey = m_sharedState.EngineServiceKeyName();
        const std::u16string monitorKey = MonitorServiceKeyName(engineKey);
        uint32_t code = 0;
        std::u16string text;
        bool stopped = false;
        RunWithoutFreezing(
            [&]
            {
                stopped = OurUnit(engineKey, monitorKey, m_sharedState.ProgramFolder(), code, text) &&
                          StopServiceByName(monitorKey, code, text);
            });
        // The monitor need not be installed or running: only a refusal is worth a word.
        bool helperDone = false;
        if (!stopped)
        {
            helperDone = HandleServiceFailure(code, text, userInitiated, "STOP_SERVICE", true);
        }
        const bool denied = !stopped && userInitiated && code == kErrorAccessDenied;
        // The helper stops both services; without it the engine's stop follows.
        if (!helperDone && !denied)
        {
            RunWithoutFreezing(
                [&]
                {
                    stopped = OurUnit(engineKey, engineKey, m_sharedState.ProgramFolder(), code, text) &&
                              StopServiceByName(engineKey, code, text);
                });
            if (!stopped)
            {
                HandleServiceFailure(code, text, userInitiated, "STOP_SERVICE",
                                     fromDrain && !m_runsAsService);
            }
        }
    }
    else
    {
        const std::u16string folder = m_sharedState.ProgramFolder();
        RunWithoutFreezing([&] { TerminateEngineProcess(folder); });
    }
    Pause(1000);
    m_commandBusy = false;
    RefreshEngineState(true);
}

} // namespace tess::ui
