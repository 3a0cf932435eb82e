// Qt keys as the terminal expects them: Windows virtual-key codes (US layout).
#pragma once

#include <Qt>

#include <cstdint>

namespace tess::ui
{

// The virtual-key code of a Qt key, or 0 for a key the terminal has no code for. Keypad keys
// (KeypadModifier) get the keypad codes; shifted punctuation gets the code of its key.
int32_t VirtualKeyFor(int qtKey, Qt::KeyboardModifiers modifiers);

} // namespace tess::ui
