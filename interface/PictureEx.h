// CPictureEx: a picture control. An animated GIF (two or more frames) is cut into one stream per
// frame by our own block walk (interface/core/GifWalk.h), each decoded by QImageReader, and
// played by a GUI-thread timer with the file's own delays and disposals; any other picture, and
// a GIF with one frame, is shown still.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <vector>

namespace tess::ui
{

class CPictureEx : public QWidget
{
    Q_OBJECT

  public:
    struct Frame
    {
        QImage image; // the frame's own rectangle, already cut out of its decoded stream
        QRect rect;   // on the logical screen, clipped to it
        int delayMs = 100;
        uint32_t disposal = 0;
    };

    explicit CPictureEx(QWidget* parent = nullptr);
    ~CPictureEx() override;

    bool LoadFile(const QString& path);
    bool LoadMemory(const QByteArray& data);
    // Shows a still picture (true) or starts the animation (false, as the animation runs on).
    bool StartDisplay();
    void StopAnimation();
    void Clear();

    bool IsLoaded() const { return m_loaded; }
    bool IsAnimating() const { return m_timer.isActive(); }
    QSize PictureSize() const { return m_image.size(); }
    const std::vector<Frame>& Frames() const { return m_frames; }
    int CurrentFrame() const { return m_currentFrame; }
    QColor BackgroundColor() const { return m_background; }
    // What painting copies to the control.
    const QImage& MemoryImage() const { return m_image; }
    // One tick of the animation as the timer runs it: disposes of the current frame, advances
    // (clearing the picture after the last frame) and draws the next. Returns its delay.
    int Advance();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void DrawFrame();
    void DisposeFrame();
    void ScheduleNext();

    QImage m_image;
    QImage m_still;
    QImage m_savedArea;
    std::vector<Frame> m_frames;
    int m_currentFrame = 0;
    bool m_loaded = false;
    bool m_frameDrawn = false;
    QColor m_background{Qt::white};
    QTimer m_timer;
};

} // namespace tess::ui
