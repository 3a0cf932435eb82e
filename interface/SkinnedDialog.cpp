#include "interface/SkinnedDialog.h"

#include "interface/SkinArt.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QLinearGradient>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tess::ui
{
namespace
{

const QImage& GlyphImage(Glyph glyph, bool hot)
{
    // Drawn once per process, like the caption font.
    static const QImage images[5][2] = {
        {DrawGlyph(Glyph::Close, false), DrawGlyph(Glyph::Close, true)},
        {DrawGlyph(Glyph::Minimize, false), DrawGlyph(Glyph::Minimize, true)},
        {DrawGlyph(Glyph::Maximize, false), DrawGlyph(Glyph::Maximize, true)},
        {DrawGlyph(Glyph::Restore, false), DrawGlyph(Glyph::Restore, true)},
        {DrawGlyph(Glyph::Menu, false), DrawGlyph(Glyph::Menu, true)},
    };
    return images[static_cast<int>(glyph)][hot ? 1 : 0];
}

} // namespace

QRect UsableScreenArea(const QScreen* screen)
{
    const QRect area = screen->availableGeometry();
    const qreal ratio = screen->devicePixelRatio();
    if (ratio == std::floor(ratio))
        return area;
    // The far edges may lie up to half a logical pixel beyond the screen's, and a window manager
    // may keep a one-pixel border round a window without a frame: two logical pixels less.
    return area.adjusted(0, 0, -2, -2);
}

CMyDialogEx::CMyDialogEx(QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint | Qt::Window)
{
    setAttribute(Qt::WA_NoSystemBackground, false);
    setMouseTracking(true);
    setAutoFillBackground(false);
    static const char* const names[ButtonCount] = {"Minimize", "Maximize", "Close"};
    for (int i = 0; i < ButtonCount; ++i)
    {
        // Placeholders mark where a button is drawn and hit; the dialog handles the mouse itself.
        m_buttons[i] = new QWidget(this);
        m_buttons[i]->setAccessibleName(QString::fromLatin1(names[i]));
        m_buttons[i]->setObjectName(QString::fromLatin1(names[i]));
        m_buttons[i]->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_buttons[i]->resize(kGlyphWidth, kGlyphHeight);
    }
    m_buttons[MaximizeButton]->hide();
    m_caption = new QLabel(this);
    m_caption->setAccessibleName(QStringLiteral("Caption"));
    m_caption->setFont(CaptionFont());
    QPalette palette = m_caption->palette();
    palette.setColor(QPalette::WindowText, kCaptionTextColor);
    m_caption->setPalette(palette);
    m_caption->setGeometry(10, 4, 300, 24);
    m_caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette own = this->palette();
    own.setColor(QPalette::Window, Qt::white);
    setPalette(own);
    PlaceButtons();
}

CMyDialogEx::~CMyDialogEx() = default;

int CMyDialogEx::exec()
{
    const bool own = parentWidget() != nullptr && windowModality() == Qt::NonModal;
    if (own)
        setWindowModality(Qt::WindowModal);
    const int result = QDialog::exec();
    if (own)
        setWindowModality(Qt::NonModal);
    return result;
}

namespace
{
// Over the middle of its window's client area: Qt learns the window manager's frame around a
// window late and keeps the first reading, which can come while the frame is still being made.
void PlaceOverOwner(QMessageBox* box)
{
    const QWidget* owner = box->parentWidget()->window();
    QPoint place = owner->geometry().center() - QPoint(box->width() / 2, box->height() / 2);
    if (const QScreen* screen = owner->screen())
    {
        const QRect area = UsableScreenArea(screen);
        place.setX(std::clamp(place.x(), area.left(), std::max(area.left(), area.right() - box->width())));
        place.setY(std::clamp(place.y(), area.top(), std::max(area.top(), area.bottom() - box->height())));
    }
    if (box->pos() != place)
        box->move(place);
}

class CMessagePlacer : public QObject
{
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (event->type() != QEvent::Show || event->spontaneous() || box == nullptr || !box->isWindow() ||
            box->parentWidget() == nullptr)
            return false;
        // The box takes its size in its own show handling; placed right after, before it is
        // mapped, the window manager gets the place with the map instead of choosing one itself.
        static_cast<QObject*>(box)->event(event);
        PlaceOverOwner(box);
        // Once more after the map, for a window manager that places new windows whatever they ask.
        QTimer::singleShot(0, box, [box] { PlaceOverOwner(box); });
        return true;
    }
};
} // namespace

void PlaceMessagesOverOwners()
{
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->installEventFilter(new CMessagePlacer(QCoreApplication::instance()));
}

void CMyDialogEx::SetShowMaximizeButton(bool show)
{
    m_showMaximizeButton = show;
    m_buttons[MaximizeButton]->setVisible(show);
    PlaceButtons();
}

void CMyDialogEx::SetCaption(const QString& text)
{
    m_caption->setText(text);
    setWindowTitle(text);
}

void CMyDialogEx::PlaceButtons()
{
    const int w = width();
    m_buttons[CloseButton]->move(w - kGlyphWidth, 0);
    if (m_showMaximizeButton)
    {
        m_buttons[MaximizeButton]->move(w - 2 * kGlyphWidth, 0);
        m_buttons[MinimizeButton]->move(w - 3 * kGlyphWidth, 0);
    }
    else
    {
        m_buttons[MinimizeButton]->move(w - 2 * kGlyphWidth, 0);
    }
}

void CMyDialogEx::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    PlaceButtons();
}

void CMyDialogEx::KeepInScreenArea()
{
    const QWidget* anchor = parentWidget() != nullptr ? parentWidget()->window() : this;
    const QScreen* screen = anchor->screen() != nullptr ? anchor->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr || m_maximized)
        return;
    // A size made for a smaller font, or a larger screen, is cut to the room there is (never below
    // what the layout needs), and the whole window is put where the operator can reach it.
    const QRect area = UsableScreenArea(screen);
    const QSize fitting = size().boundedTo(area.size());
    if (fitting != size())
        resize(fitting);
    const QPoint place(std::clamp(x(), area.left(), std::max(area.left(), area.right() + 1 - width())),
                       std::clamp(y(), area.top(), std::max(area.top(), area.bottom() + 1 - height())));
    if (place != pos())
        move(place);
}

void CMyDialogEx::showEvent(QShowEvent* event)
{
    if (!event->spontaneous())
        KeepInScreenArea();
    QDialog::showEvent(event);
    // Edits filled before the window opens show the start of their text, not its end (where
    // setText leaves the cursor). Not when the window comes back from being minimised: the
    // operator's cursor stays where it was.
    if (!event->spontaneous())
        for (QLineEdit* edit : findChildren<QLineEdit*>())
            edit->setCursorPosition(0);
}

QRect CMyDialogEx::ButtonRect(int button) const
{
    return m_buttons[button]->geometry();
}

bool CMyDialogEx::ButtonActive(int button) const
{
    return button != MaximizeButton || m_showMaximizeButton;
}

void CMyDialogEx::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    DrawSkin(painter);
}

void CMyDialogEx::DrawSkin(QPainter& painter)
{
    painter.fillRect(rect(), Qt::white);
    if (m_showShadow)
    {
        // A band along the right and bottom edges that darkens towards the edge.
        const int w = width();
        const int h = height();
        const int d = kShadowDepth;
        QLinearGradient right(w - d, 0, w, 0);
        right.setColorAt(0, QColor(255, 255, 255));
        right.setColorAt(1, QColor(128, 128, 128));
        painter.fillRect(QRect(w - d, d, d, h - d), right);
        QLinearGradient bottom(0, h - d, 0, h);
        bottom.setColorAt(0, QColor(255, 255, 255));
        bottom.setColorAt(1, QColor(128, 128, 128));
        painter.fillRect(QRect(d, h - d, w - 2 * d, d), bottom);
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const auto hot = [this](int b) { return m_pressed[b] || m_hot[b]; };
    painter.drawImage(ButtonRect(MinimizeButton), GlyphImage(Glyph::Minimize, hot(MinimizeButton)));
    if (m_showMaximizeButton)
    {
        painter.drawImage(ButtonRect(MaximizeButton),
                          GlyphImage(m_maximized ? Glyph::Restore : Glyph::Maximize, hot(MaximizeButton)));
    }
    painter.drawImage(ButtonRect(CloseButton), GlyphImage(Glyph::Close, hot(CloseButton)));
}

void CMyDialogEx::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
    {
        QDialog::mousePressEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    for (int b = 0; b < ButtonCount; ++b)
    {
        if (ButtonActive(b) && ButtonRect(b).contains(point))
        {
            m_pressed[b] = true;
            QDialog::mousePressEvent(event);
            update(ButtonRect(b));
            return;
        }
    }
    m_dragOriginTopLeft = pos();
    m_dragOriginCursor = event->globalPosition().toPoint();
    m_lastDragPoint = m_dragOriginCursor;
    if (point.y() < kDragStripHeight)
    {
        m_dragging = true;
    }
    QDialog::mousePressEvent(event);
}

void CMyDialogEx::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
    {
        QDialog::mouseReleaseEvent(event);
        return;
    }
    m_dragging = false;
    const QPoint point = event->position().toPoint();
    if (m_pressed[MinimizeButton] && ButtonRect(MinimizeButton).contains(point))
    {
        m_pressed[MinimizeButton] = false;
        update(ButtonRect(MinimizeButton));
        showMinimized();
    }
    // A release over maximise acts wherever the press began, so a drag can end in a maximise.
    if (m_showMaximizeButton && ButtonRect(MaximizeButton).contains(point))
    {
        m_pressed[MaximizeButton] = false;
        m_hot[MaximizeButton] = false;
        update(ButtonRect(MaximizeButton));
        ToggleMaximized();
    }
    if (m_pressed[CloseButton] && ButtonRect(CloseButton).contains(point))
    {
        m_pressed[CloseButton] = false;
        update(ButtonRect(CloseButton));
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
    QDialog::mouseReleaseEvent(event);
}

void CMyDialogEx::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging && (event->buttons() & Qt::LeftButton))
    {
        const QPoint cursor = event->globalPosition().toPoint();
        if (std::abs(cursor.x() - m_lastDragPoint.x()) > 1 || std::abs(cursor.y() - m_lastDragPoint.y()) > 1)
        {
            move(m_dragOriginTopLeft + (cursor - m_dragOriginCursor));
            m_lastDragPoint = cursor;
        }
    }
    // The window may just have moved: place the point by the cursor, not the old origin.
    const QPoint point = mapFromGlobal(event->globalPosition().toPoint());
    for (int b = 0; b < ButtonCount; ++b)
    {
        if (!ButtonActive(b))
        {
            continue;
        }
        const bool inside = ButtonRect(b).contains(point);
        const bool hot = inside;
        const bool pressed = inside && m_pressed[b];
        if (hot != m_hot[b] || pressed != m_pressed[b])
        {
            m_hot[b] = hot;
            m_pressed[b] = pressed;
            update(ButtonRect(b));
        }
    }
    QDialog::mouseMoveEvent(event);
}

void CMyDialogEx::ToggleMaximized()
{
    if (m_maximized)
    {
        m_maximized = false;
        setGeometry(m_normalGeometry);
    }
    else
    {
        QScreen* target = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
        m_normalGeometry = geometry();
        m_maximized = true;
        if (target != nullptr)
        {
            setGeometry(UsableScreenArea(target));
        }
    }
    update();
}

} // namespace tess::ui
