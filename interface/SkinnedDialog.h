// CMyDialogEx: the skinned look of the operator's windows. A frameless white dialog with its own
// caption text, close and minimise (optionally maximise) buttons drawn at the top right, a soft
// 6-pixel shadow along the right and bottom edges, dragged by its top 29 pixels.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QRect>

class QLabel;

class QScreen;

namespace tess::ui
{

// The screen's available area in logical pixels that lie wholly on the screen. At a fractional
// scale (144 DPI is 1.5) Qt rounds the area's place and size to the nearest logical pixel, so a
// window of that size can be a device pixel wider than the screen, and the window manager's border
// round a frameless window takes more; this area is two logical pixels narrower and lower.
// Every window that fits itself to the screen takes its room from here.
QRect UsableScreenArea(const QScreen* screen);

class CMyDialogEx : public QDialog
{
    Q_OBJECT

  public:
    explicit CMyDialogEx(QWidget* parent = nullptr);
    ~CMyDialogEx() override;

    void SetShowShadow(bool show) { m_showShadow = show; }
    void SetShowMaximizeButton(bool show);
    // The caption text (accessible name "Caption").
    void SetCaption(const QString& text);
    QLabel* CaptionLabel() const { return m_caption; }

    bool IsSkinMaximized() const { return m_maximized; }
    void ToggleMaximized();
    // Modal over its own windows only (its owner and theirs), as the operator's windows always
    // were: the tray icon, a window of its own, still answers while an editor is open, and so
    // brings back an editor that was minimised.
    int exec() override;

    static constexpr int kDragStripHeight = 29;
    static constexpr int kShadowDepth = 6;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Cuts the window to its screen's available area and moves it wholly inside (on every show
    // but the return from being minimised).
    void KeepInScreenArea();
    // Paints the caption bar: background, shadow and the buttons.
    void DrawSkin(QPainter& painter);

  private:
    enum Button
    {
        MinimizeButton,
        MaximizeButton,
        CloseButton,
        ButtonCount
    };
    QRect ButtonRect(int button) const;
    bool ButtonActive(int button) const;
    void PlaceButtons();

    QWidget* m_buttons[ButtonCount] = {};
    QLabel* m_caption = nullptr;
    bool m_pressed[ButtonCount] = {};
    bool m_hot[ButtonCount] = {};
    bool m_dragging = false;
    QPoint m_dragOriginTopLeft;
    QPoint m_dragOriginCursor;
    QPoint m_lastDragPoint;
    bool m_showShadow = true;
    bool m_showMaximizeButton = false;
    bool m_maximized = false;
    QRect m_normalGeometry;
};

// Message boxes of the program open over the window they belong to: placed only by Qt, they
// would go where the window manager puts a new window (the screen's top left). Once, at start.
void PlaceMessagesOverOwners();

} // namespace tess::ui
