#include "engine/services/PrintTransfer.h"

#include "engine/services/FileTransfer.h"

namespace tess
{

namespace
{

char16_t ModeLetter(std::u16string_view storeMode) { return storeMode.size() == 1 ? storeMode[0] : u'\0'; }

} // namespace

FileReceiver PrintFileReceiver(CSincroniza& session)
{
    return [&session](std::u16string_view mode, std::u16string_view name, int32_t size, std::u16string_view work,
                      std::u16string_view target, std::u16string_view backup) {
        return ReceiveFile(session, ModeLetter(mode), name, size, work, target, backup);
    };
}

StoredFileReceiver StoredPrintFileReceiver(CSincroniza& session)
{
    return [&session](std::u16string_view mode, std::u16string_view name, int32_t size, std::u16string_view work,
                      std::u16string_view target, std::u16string* stored) {
        return ReceiveFile(session, ModeLetter(mode), name, size, work, target, u"", stored);
    };
}

} // namespace tess
