// Every picture of the operator's program is drawn here by the program itself: the caption
// button glyphs, the menu gear and the built-in product logo.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>

namespace tess::ui
{

enum class Glyph
{
    Close,
    Minimize,
    Maximize,
    Restore,
    Menu
};

inline constexpr int kGlyphWidth = 46;
inline constexpr int kGlyphHeight = 32;

// A 46 x 32 caption glyph; hot images are opaque boxes, normal ones transparent around the glyph.
QImage DrawGlyph(Glyph glyph, bool hot);

// The built-in product logo.
QImage DrawProductLogo(int width, int height);

// The interface's faces: DejaVu Sans at the weights the windows ask for.
QFont InterfaceFont(int points, QFont::Weight weight);
// The shared caption font (12 pt, black weight).
const QFont& CaptionFont();

inline const QColor kCaptionTextColor{100, 100, 100};

} // namespace tess::ui
