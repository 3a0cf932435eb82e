#include "interface/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace tess::ui
{

std::u16string GetClipboardText()
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard != nullptr ? clipboard->mimeData() : nullptr;
    if (data == nullptr || !data->hasText())
    {
        return {};
    }
    return data->text().toStdU16String();
}

void SetClipboardText(const std::u16string& text)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
    {
        clipboard->setText(QString::fromStdU16String(text));
    }
}

} // namespace tess::ui
