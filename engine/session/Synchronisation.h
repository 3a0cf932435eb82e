// The file synchronisation: the request without a code of its own. The terminal's files come
// in ("03" ... "05", "07" when it has no more), land in its ToPC folder with their backups in
// ToPC_BO, the connection's and the product's Application1 programs run, the files waiting in
// ToPDA are backed up into ToPDA_BO, packed and sent one at a time (each deleted once the
// terminal answered "06" "OK"), and "07" "1" ends the exchange. Two sessions of one terminal
// never synchronise at once: the second waits on the engine's in-use list, sending "99".
//
//     case RequestKind::Synchronisation:
//         return ServeSynchronisation(session, context, InUse(), InstanceWaitBound);
#pragma once

#include "engine/session/EndOfSession.h"
#include "engine/session/RequestDispatch.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

// Runs (tests) once the synchronisation holds one of its folders (the folder's path).
using SynchronisationFolderHook = std::function<void(std::u16string_view)>;

// Serves a synchronisation whose first frame is in hand. Success leaves the in-use entry
// released, SynchronizationDone set and the end frame to the dispatcher; every failure ends
// the session (-1) with the entry released.
HandlerExit ServeSynchronisation(CSincroniza& session, SessionContext& context, CInUseList& inUse,
                                 std::chrono::seconds instanceWaitBound,
                                 const SynchronisationFolderHook& afterFolderHeld = {});

// Runs one configured program (Application1 or Application2) of a session and waits for it:
// a drive path in argv[0] maps through [Drives], a POSIX path stays, a bare name is looked up
// in PATH. With `keepAlives` a "96" goes out at the session's pace while it waits (logged
// 1.153/1.154 when the engine logs keep-alives). A non-parallel entry without a time-out waits
// at most `instanceWaitBound` for another instance to end. RunApplicationResult.
int32_t RunSessionProgram(CSincroniza& session, const std::vector<std::u16string>& argv,
                          const Application2Entry& entry, bool keepAlives, std::chrono::seconds instanceWaitBound,
                          std::u16string& exitCode, std::u16string& error);

// The first character of the "03" header of a file of ToPDA: "A" for TRF_A_B.TXT,
// TRF_A_B_BO.TXT, *.MFD and *.FWF (any case), "R" for every other name.
char16_t SendModeOf(std::u16string_view name);

} // namespace tess
