// The file sub-protocol as the print requests use it: the terminal sends a package as "04"
// pieces and "05" with their count, the engine unpacks it by the session's compression type and
// answers "06". Store modes "R" (replace, atomically) and "C" (a new numbered name when the
// name is taken, never overwriting); other modes are refused.
#pragma once

#include "engine/services/PdfPrint.h"
#include "engine/services/PrintSession.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

class CSincroniza;

// 0 stored ("06" "OK"; `storedPath` is where), 1 refused ("06" "NOTOK"), -1 the exchange broke. Nothing is left in the
// work or target folder after 1 or -1. Folders are POSIX paths; the work folder is created.
int32_t ReceivePrintFile(CSincroniza& session, std::u16string_view storeMode, std::u16string_view name,
                         int32_t size, std::u16string_view workFolder, std::u16string_view targetFolder,
                         std::u16string* storedPath = nullptr);

// ReceivePrintFile bound to a session, in the two shapes the print requests take.
FileReceiver PrintFileReceiver(CSincroniza& session);
StoredFileReceiver StoredPrintFileReceiver(CSincroniza& session);

} // namespace tess
