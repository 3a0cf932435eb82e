#include "interface/SkinArt.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace tess::ui
{
namespace
{

const QColor kGlyphDark{0x38, 0x38, 0x38};
const QColor kCloseDark{0x17, 0x17, 0x17};
const QColor kHotGrey{0xBE, 0xBE, 0xBE};
const QColor kCloseRed{0xE8, 0x11, 0x23};

void DrawGear(QPainter& painter, QPointF centre, qreal radius, const QColor& colour)
{
    QPainterPath gear;
    const int teeth = 8;
    for (int i = 0; i < teeth * 2; ++i)
    {
        const qreal angle = M_PI * i / teeth;
        const qreal r = (i % 2 == 0) ? radius : radius * 0.75;
        const QPointF point(centre.x() + r * qCos(angle), centre.y() + r * qSin(angle));
        if (i == 0)
            gear.moveTo(point);
        else
            gear.lineTo(point);
    }
    gear.closeSubpath();
    gear.addEllipse(centre, radius * 0.3, radius * 0.3);
    gear.setFillRule(Qt::OddEvenFill);
    painter.fillPath(gear, colour);
}

} // namespace

QImage DrawGlyph(Glyph glyph, bool hot)
{
    QImage image(kGlyphWidth, kGlyphHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QColor ink = glyph == Glyph::Close ? kCloseDark : kGlyphDark;
    if (hot)
    {
        painter.fillRect(image.rect(), glyph == Glyph::Close ? kCloseRed : kHotGrey);
        if (glyph == Glyph::Close)
            ink = Qt::white;
    }
    QPen pen(ink, 1.2);
    painter.setPen(pen);
    const QPointF c(kGlyphWidth / 2.0, kGlyphHeight / 2.0);
    switch (glyph)
    {
    case Glyph::Close:
        painter.drawLine(c + QPointF(-5, -5), c + QPointF(5, 5));
        painter.drawLine(c + QPointF(-5, 5), c + QPointF(5, -5));
        break;
    case Glyph::Minimize:
        painter.drawLine(c + QPointF(-5, 0.5), c + QPointF(5, 0.5));
        break;
    case Glyph::Maximize:
        painter.drawRect(QRectF(c + QPointF(-5, -5), QSizeF(10, 10)));
        break;
    case Glyph::Restore:
        painter.drawRect(QRectF(c + QPointF(-5, -3), QSizeF(8, 8)));
        painter.drawPolyline(QPolygonF({c + QPointF(-3, -3), c + QPointF(-3, -5), c + QPointF(5, -5),
                                        c + QPointF(5, 3), c + QPointF(3, 3)}));
        break;
    case Glyph::Menu:
        DrawGear(painter, c, 9, ink);
        break;
    }
    return image;
}

QImage DrawProductLogo(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const qreal side = height * 0.8;
    const QRectF mark(height * 0.1, height * 0.1, side, side);
    // A tessellated square: four tiles in two blues.
    const QColor deep(0x1F, 0x4E, 0x79);
    const QColor light(0x5B, 0x9B, 0xD5);
    const qreal half = side / 2;
    painter.fillRect(QRectF(mark.topLeft(), QSizeF(half - 2, half - 2)), deep);
    painter.fillRect(QRectF(mark.topLeft() + QPointF(half + 2, 0), QSizeF(half - 2, half - 2)), light);
    painter.fillRect(QRectF(mark.topLeft() + QPointF(0, half + 2), QSizeF(half - 2, half - 2)), light);
    painter.fillRect(QRectF(mark.topLeft() + QPointF(half + 2, half + 2), QSizeF(half - 2, half - 2)), deep);
    QFont font = InterfaceFont(22, QFont::Black);
    font.setPixelSize(qMax(10, height / 3));
    painter.setFont(font);
    painter.setPen(deep);
    painter.drawText(QRectF(mark.right() + height * 0.2, 0, width - mark.right(), height),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Tessaline"));
    return image;
}

QFont InterfaceFont(int points, QFont::Weight weight)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(points);
    font.setWeight(weight);
    return font;
}

const QFont& CaptionFont()
{
    static const QFont font = InterfaceFont(12, QFont::Black);
    return font;
}

} // namespace tess::ui
