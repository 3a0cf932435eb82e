// What the engine's settings have it open, run or write, as paths to judge before root does any
// of it: the start judges everything the INI files name, a session what it is about to serve.
#pragma once

#include "common/FileHelpers.h"
#include "common/PathMapper.h"
#include "engine/link/ConnectionSettings.h"
#include "engine/services/HttpForward.h"
#include "engine/session/ProductConfig.h"

#include <string>
#include <vector>

namespace tess
{

// An Application1 or Application2 setting (command lines run one after another): each program
// as the session finds it, what its "#!" line runs, and every argument that may name a path (a
// response file "@path" as the path it names). What only a shell could tell counts as
// Kind::Unresolved.
void AddCommandLinePaths(const std::u16string& setting, const PathMapper& drives, std::vector<ServedPath>& paths);

// What a program makes of each argument of a command line (one element per argument): data;
// shell text, every argument after a shell's name ("sh -c ...", su -c, ssh...), as the check of a
// root start judges them; or code an interpreter runs inline (the value of "python3 -c" or
// "perl -e", an awk or sed program, env -S text). The check of a root start reads a line the
// same way.
enum class ArgumentUse
{
    Data,
    ShellText,
    InlineCode
};
std::vector<ArgumentUse> ArgumentUses(const std::vector<std::u16string>& argv);

// Whether a shell reads `text` as one plain word wherever it stands in its text: ASCII letters
// and digits, ".", "_", "@" and "-" (not first; no option). No quote, expansion, glob, blank,
// line end, separator, redirection, escape, assignment or comment can be spelled with these.
bool IsPlainShellWord(std::u16string_view text);

// What a permission lets terminals have the engine read, write or run: the folders of file
// transfers and listings (with what is below them) and the programs it starts.
void AddPermissionPaths(const PermissionEntry& permission, const PathMapper& drives, std::vector<ServedPath>& paths);

// What one session of a product is about to serve or run: Products.ini, Connections.ini and
// Configurations.ini (read again for it), the product's folder, the terminal's folder with all in
// it, the programs the product and the connection name with the paths on their command lines, and
// the programs the connection's permissions start.
std::vector<ServedPath> SessionNamedPaths(const std::u16string& programFolder, const ProductLookup& product,
                                          const std::u16string& terminalFolder,
                                          const CConnectionSettings& connection, const PathMapper& drives);

// The uses that open again, after the start, what the settings name.
enum class SettingReopen
{
    PrintDocument, // PrintOnPCRedirectFile, written for each document
    HttpRequest,   // HttpsTrustedCAFile, for each "51" (a redirect may lead to HTTPS)
    HttpsRequest,  // HttpsTrustedCAFile and the HttpsCertificateFolder tree, for each "53"
    SerialPort,    // a serial connection's device, opened again after each session and hang-up
};
inline constexpr SettingReopen kSettingReopens[] = {SettingReopen::PrintDocument, SettingReopen::HttpRequest,
                                                    SettingReopen::HttpsRequest, SettingReopen::SerialPort};

// What `use` opens of the paths the settings name, as the use read and mapped them
// (`redirectFile` and `http` of [General], a serial connection's `serialDevice`) from
// `configurationsIni` (empty: not judged here), which comes first when any is opened: who may
// change it names what root opens. The start judges them for every use; a root engine judges
// each use's own again as it opens them, since others may have made them changeable meanwhile.
// A setting a use opens again belongs here.
std::vector<ServedPath> ReopenedSettingPaths(SettingReopen use, const std::u16string& configurationsIni,
                                             const std::u16string& redirectFile, const HttpServiceSettings& http,
                                             const std::string& serialDevice = {});

// The first of `paths` others than root can change when the engine runs as root, else empty:
// root must not open it now.
std::string RootMayNotOpen(const std::vector<ServedPath>& paths);

// The refusal's text (log kRootRefusalLog) for what RootMayNotOpen found.
std::u16string RootRefusalText(const std::string& changeable);

} // namespace tess
