// Hand-made GIF bytes for the block-walk tests: every block as the format lays it out.
#pragma once

#include <QByteArray>

namespace tess::test
{

inline QByteArray Le16(int value)
{
    QByteArray bytes;
    bytes.append(static_cast<char>(value & 0xFF));
    bytes.append(static_cast<char>((value >> 8) & 0xFF));
    return bytes;
}

// Header, logical screen and a two-colour global table (black, white).
inline QByteArray GifScreenBytes(int width, int height)
{
    QByteArray bytes("GIF89a");
    bytes += Le16(width) + Le16(height);
    bytes.append('\x80').append('\0').append('\0');
    bytes.append(QByteArray::fromHex("000000FFFFFF"));
    return bytes;
}

inline QByteArray GifControl(int delay, int disposal)
{
    QByteArray bytes = QByteArray::fromHex("21F904");
    bytes.append(static_cast<char>(disposal << 2));
    bytes += Le16(delay);
    bytes.append('\0').append('\0');
    return bytes;
}

inline QByteArray GifComment(const QByteArray& text)
{
    QByteArray bytes = QByteArray::fromHex("21FE");
    bytes.append(static_cast<char>(text.size()));
    bytes += text;
    bytes.append('\0');
    return bytes;
}

// A 1 x 1 image of colour 0 at (left, top): clear, 0, end of information in 3-bit codes.
inline QByteArray GifImage(int left, int top, int width = 1, int height = 1)
{
    QByteArray bytes("\x2C", 1);
    bytes += Le16(left) + Le16(top) + Le16(width) + Le16(height);
    bytes.append('\0');
    bytes.append(QByteArray::fromHex("0202440100"));
    return bytes;
}

inline QByteArray GifLoop()
{
    return QByteArray::fromHex("21FF0B") + QByteArray("NETSCAPE2.0") + QByteArray::fromHex("030100000000").left(5);
}

} // namespace tess::test
