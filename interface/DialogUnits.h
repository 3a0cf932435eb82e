// Dialog units of a font: the unit the window layouts are drawn in, turned into pixels the way a
// dialog template's font turns them. One horizontal unit is a quarter of the font's average Latin
// letter width, one vertical unit an eighth of its height, so a layout grows with a wider font and
// its texts still fit.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>
#include <QString>

namespace tess::ui
{

class CDialogUnits
{
  public:
    explicit CDialogUnits(const QFont& font)
    {
        const QFontMetrics metrics(font);
        const int letters =
            metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        m_baseX = (letters / 26 + 1) / 2;
        m_baseY = metrics.height();
    }

    // Rounded to the nearest pixel.
    int X(int units) const
    {
        return m_shrinkX < 1.0 ? int(units * m_baseX * m_shrinkX / 4 + 0.5) : (units * m_baseX + 2) / 4;
    }
    int Y(int units) const
    {
        return m_shrinkY < 1.0 ? int(units * m_baseY * m_shrinkY / 8 + 0.5) : (units * m_baseY + 4) / 8;
    }

    // A layout of width x height units that would not fit the room is drawn in smaller units:
    // whole units round the font's letter width up, so its texts still fit the little less.
    void ShrinkToFit(int width, int height, QSize room)
    {
        m_shrinkX = m_shrinkY = 1.0;
        if (X(width) > room.width() && room.width() > 0)
            m_shrinkX = double(room.width()) / X(width);
        if (Y(height) > room.height() && room.height() > 0)
            m_shrinkY = double(room.height()) / Y(height);
    }
    QRect Rect(int x, int y, int width, int height) const { return QRect(X(x), Y(y), X(width), Y(height)); }

    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }

  private:
    int m_baseX = 6;
    int m_baseY = 13;
    double m_shrinkX = 1.0;
    double m_shrinkY = 1.0;
};

} // namespace tess::ui
