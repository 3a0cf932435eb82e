#include "interface/PictureEx.h"

#include "interface/core/GifWalk.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>

namespace tess::ui
{
namespace
{

QImage Decode(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    QImage image = reader.read();
    if (image.isNull())
    {
        return {};
    }
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// All frames of one picture together hold at most this many pixels (64 MiB as 32-bit pixels).
constexpr qint64 kMaxFramePixels = qint64{16} * 1024 * 1024;

int DelayMs(uint32_t delay)
{
    // No control extension, or a delay of 0: 100 ms.
    if (delay == kGifNoDelay || delay == 0)
    {
        return 100;
    }
    return static_cast<int>(delay) * 10;
}

} // namespace

CPictureEx::CPictureEx(QWidget* parent) : QWidget(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { m_timer.start(Advance()); });
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CPictureEx::~CPictureEx()
{
    Clear();
}

bool CPictureEx::LoadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
        return false;
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
    {
        return false;
    }
    return LoadMemory(data);
}

bool CPictureEx::LoadMemory(const QByteArray& data)
{
    Clear();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    const size_t size = static_cast<size_t>(data.size());
    QSize pictureSize;
    if (!IsGifData(bytes, size))
    {
        m_still = Decode(data);
        if (m_still.isNull())
        {
            return false;
        }
        pictureSize = m_still.size();
    }
    else
    {
        GifScreen screen;
        if (!ReadGifScreen(bytes, size, screen))
        {
            return false;
        }
        pictureSize = QSize(screen.width, screen.height);
        const size_t blocks = CountGifBlocks(bytes, size, screen);
        if (blocks == 0)
        {
            return false;
        }
        if (blocks == 1)
        {
            m_still = Decode(data);
            if (m_still.isNull())
            {
                return false;
            }
        }
        else
        {
            const QRect screenRect(0, 0, screen.width, screen.height);
            qint64 pixels = 0;
            for (GifFrameStream& stream : CutGifFrames(bytes, size, screen))
            {
                if (pixels + qint64{screen.width} * screen.height > kMaxFramePixels)
                {
                    break; // the frames so far still play
                }
                const QImage decoded = Decode(QByteArray(reinterpret_cast<const char*>(stream.bytes.data()),
                                                         static_cast<qsizetype>(stream.bytes.size())));
                if (decoded.isNull())
                {
                    continue;
                }
                const QRect rect = QRect(stream.left, stream.top, stream.width, stream.height) & screenRect &
                                   decoded.rect();
                if (rect.isEmpty())
                {
                    continue;
                }
                pixels += qint64{rect.width()} * rect.height();
                m_frames.push_back(Frame{decoded.copy(rect), rect, DelayMs(stream.delay), stream.disposal});
            }
            if (m_frames.empty())
            {
                return false;
            }
        }
    }
    resize(pictureSize);
    m_image = QImage(pictureSize, QImage::Format_ARGB32_Premultiplied);
    if (m_image.isNull())
    {
        return false;
    }
    m_background = palette().color(QPalette::Button);
    m_image.fill(palette().color(QPalette::Window));
    m_loaded = true;
    return true;
}

bool CPictureEx::StartDisplay()
{
    if (!m_loaded)
    {
        return false;
    }
    if (m_frames.size() >= 2)
    {
        StopAnimation();
        // After a stop this continues at the frame shown then, once it is disposed of.
        DisposeFrame();
        DrawFrame();
        m_timer.start(m_frames[static_cast<size_t>(m_currentFrame)].delayMs);
        return false;
    }
    // A lone frame that decoded out of several is shown still where it stands.
    QPainter painter(&m_image);
    if (m_frames.size() == 1)
    {
        painter.drawImage(m_frames[0].rect.topLeft(), m_frames[0].image);
    }
    else
    {
        painter.drawImage(QRect(QPoint(0, 0), m_image.size()), m_still);
    }
    painter.end();
    update();
    return true;
}

int CPictureEx::Advance()
{
    if (m_frames.size() < 2)
    {
        return 100;
    }
    DisposeFrame();
    ++m_currentFrame;
    if (static_cast<size_t>(m_currentFrame) >= m_frames.size())
    {
        m_currentFrame = 0;
        m_image.fill(m_background);
    }
    DrawFrame();
    return m_frames[static_cast<size_t>(m_currentFrame)].delayMs;
}

void CPictureEx::DrawFrame()
{
    const Frame& frame = m_frames[static_cast<size_t>(m_currentFrame)];
    if (frame.disposal == 3)
    {
        m_savedArea = m_image.copy(frame.rect);
    }
    QPainter painter(&m_image);
    painter.drawImage(frame.rect.topLeft(), frame.image);
    painter.end();
    m_frameDrawn = true;
    update(frame.rect);
}

void CPictureEx::DisposeFrame()
{
    if (!m_frameDrawn)
    {
        return;
    }
    const Frame& frame = m_frames[static_cast<size_t>(m_currentFrame)];
    if (frame.disposal == 2)
    {
        QPainter painter(&m_image);
        painter.fillRect(frame.rect, m_background);
    }
    else if (frame.disposal == 3 && !m_savedArea.isNull())
    {
        QPainter painter(&m_image);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(frame.rect.topLeft(), m_savedArea);
        m_savedArea = QImage();
    }
    m_frameDrawn = false;
    update(frame.rect);
}

void CPictureEx::StopAnimation()
{
    m_timer.stop();
}

void CPictureEx::Clear()
{
    StopAnimation();
    m_frames.clear();
    m_still = QImage();
    m_image = QImage();
    m_savedArea = QImage();
    m_loaded = false;
    m_frameDrawn = false;
    m_currentFrame = 0;
    m_background = Qt::white;
}

void CPictureEx::paintEvent(QPaintEvent*)
{
    if (m_image.isNull())
    {
        return;
    }
    QPainter painter(this);
    painter.drawImage(0, 0, m_image);
}

} // namespace tess::ui
