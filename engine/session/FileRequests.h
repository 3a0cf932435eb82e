// The file requests of a session: "35" (the terminal sends files to the server), "36" (the
// server sends files to the terminal) and "38" (a listing of server files). Paths from the
// terminal are resolved against its terminal folder and the product path, mapped through
// [Drives], and checked with the security policy before anything is opened.
#pragma once

#include "engine/session/RequestDispatch.h"

#include <functional>
#include <string>
#include <string_view>

namespace tess
{

// Where a terminal's path points.
struct TerminalPath
{
    bool Ok = false;
    std::u16string Folder;         // the mapped, canonical POSIX folder
    std::u16string Name;           // the part after the last separator (a name or a pattern)
    bool DefaultFolder = false;    // the path had no separator: the terminal's own folder
    std::u16string TerminalFolder; // the folder as the terminal writes it ("C:\Data", "\IN")
};

// "\" and "/" both separate. A text without a separator lies in the terminal folder's
// `defaultFolder` ("ToPC" or "ToPDA"); one that starts with a single separator lies below the
// product path (not Ok for a product without a path: its terminal folders lie in the program
// folder); anything else (a drive path, a relative path) is mapped as it is. UNC paths,
// unmapped drives and ".." above a root are not Ok.
TerminalPath ResolveTerminalPath(std::u16string_view text, const SessionContext& context,
                                 std::u16string_view defaultFolder, const PathMapper& drives);

// Runs (tests) once a request's folder is checked and held, before anything is done in it.
using FolderHeldHook = std::function<void(RequestKind)>;
// Tests: BeforeHeld runs once the folder's path is checked and resolved, before it is held
// ("35" and "36"); AfterHeld once it is held.
struct FolderHeldHooks
{
    FolderHeldHook BeforeHeld;
    FolderHeldHook AfterHeld;
};

// Serves "35", "36" or "38", the request frame in hand.
HandlerExit ServeFileRequest(RequestKind kind, CSincroniza& session, SessionContext& context,
                             const FolderHeldHooks& hooks = {});

} // namespace tess
