// The desktop clipboard as text (GUI thread only).
#pragma once

#include <string>

namespace tess::ui
{

// The clipboard's text, embedded NUL characters kept; empty when it holds no text.
std::u16string GetClipboardText();
void SetClipboardText(const std::u16string& text);

} // namespace tess::ui
