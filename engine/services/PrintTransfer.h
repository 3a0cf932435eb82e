// The file reception of the session (ReceiveFile) in the two shapes the print requests take:
// "62" receives its pictures with store mode "R", "22" its PDF document with "C" and needs the
// path it was stored under.
#pragma once

#include "engine/services/PdfPrint.h"
#include "engine/services/PrintSession.h"

namespace tess
{

class CSincroniza;

// ReceiveFile bound to a session. A store mode that is not one letter is refused like any
// unknown mode.
FileReceiver PrintFileReceiver(CSincroniza& session);
StoredFileReceiver StoredPrintFileReceiver(CSincroniza& session);

} // namespace tess
