// Products.ini look-ups, the maintenance switch and the terminal's folders.
// Both INI files are read again at every identification, so the operator's changes count from
// the next session on.
#pragma once

#include "common/PathMapper.h"

#include <set>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tess
{

struct ProductConfig
{
    std::u16string Path;
    std::u16string Application1;
    std::u16string TimeoutApplication1{u"0"};
    std::u16string ParallelApplication1{u"0"};
    std::u16string IgnoreExitCodeApplication1{u"0"};
    std::u16string Application2;
    std::u16string TimeoutApplication2{u"0"};
    std::u16string ParallelApplication2{u"0"};
    std::u16string IgnoreExitCodeApplication2{u"0"};
};

// Sections Product_1, Product_2, ... up to the first without Code; Code compares without regard
// to case. A code beginning with "NL" (exact) that has no section is looked up as "NV" + rest.
// No match gives the defaults.
ProductConfig LoadProductConfig(std::u16string_view productsIniPath, std::u16string_view code);

struct ProductLookup
{
    ProductConfig Config;
    // Path as found, less one trailing "\" or "/" (may be empty).
    std::u16string ProductPath;
    // The POSIX folder of the terminal folders: ProductPath mapped, or the program folder.
    std::u16string BaseFolder;
    // False: the terminal is refused with the product reason (NV/NL without a path, or a path
    // that the drive table cannot map).
    bool Defined = false;
};

// The product and its family's fallbacks: empty Path of an "NV..." code looks up "NV"; of an
// "NL..." code "NL", then "NV"; of a "VT..." code "VT" (prefix tests exact).
ProductLookup LookupProduct(std::u16string_view productsIniPath, std::u16string_view code,
                            const PathMapper& mapper, std::u16string_view programFolder);

// The refusal reason of an undefined product.
std::u16string ProductNotDefinedReason(std::u16string_view code);

// [Service] MaintenanceMode of Configurations.ini as a number; not 0 is on. Missing: off.
bool IsMaintenanceMode(std::u16string_view configurationsIniPath);

// "TR" + the terminal number in at least 4 digits ("TR0007", "TR12345", "TR-007").
std::u16string TerminalFolderName(int32_t terminal);

// Application1 and Application2 of every product of Products.ini, in order, the empty ones left out.
std::vector<std::u16string> ProductCommandLines(std::u16string_view productsIniPath);

// The folders that hold terminal folders: the program folder always (terminals of a product
// without a path, or of a code that Products.ini does not name, have their folders there) and
// every product's path, mapped through `mapper`.
std::set<std::string> TerminalBases(std::u16string_view productsIniPath, const PathMapper& mapper,
                                    std::u16string_view programFolder);

// Removes the "TempR_" receiving folders (and all in them) from ToPC and ToPDA of every terminal
// folder of every product in Products.ini and of the program folder, and empties the "Temp"
// work folders there: what an engine that ended without cleaning up (killed, a power loss) left
// there. Only at start, before any session runs: then none of them is in use. Links are neither
// followed nor removed (a link inside Temp is removed itself). Returns how many folders and
// work files went.
int SweepReceivingFolders(std::u16string_view productsIniPath, const PathMapper& mapper,
                          std::u16string_view programFolder);

// Settles the sent files on their way out (EngineFiles.h: EngineWorkName::SentAside) in every
// terminal folder of every product and of the program folder, and in the folders directly in
// them (ToPDA, ToPC, ...), what a run killed while it took a sent file away left
// (SettleSentAsideFiles: only the file that was sent goes, any other goes back); and removes from the
// terminal folder and its ToPC, ToPDA, ToPC_BO and ToPDA_BO the copies on their way to their
// names (EngineWorkName::Copy) of a run killed while it stored, replaced or backed up a file.
// Other folders, a terminal's grants into other programs' folders among them, are left alone.
// Names are judged by EngineWorkNameOf, as every listing is. Only at start, before any session
// runs. Only regular files go: links are neither followed nor removed. Returns how many files
// went.
int SweepSentAsideFiles(std::u16string_view productsIniPath, const PathMapper& mapper,
                        std::u16string_view programFolder);

// base/TRnnnn: the folder of terminal `terminal` in the product folder `baseFolder`.
std::u16string TerminalFolderPath(std::u16string_view baseFolder, int32_t terminal);

// Creates base/TRnnnn with ToPDA and ToPC (not for "QBRD"), and ToPDA_BO and ToPC_BO for codes
// beginning with "NV" or "NL". Failures are ignored (a missing base leaves them uncreated).
// Each is made from the descriptor of the folder above it: a link in the base or in the
// terminal's folder is never followed, and nothing is made where it leads.
// Returns the terminal folder's POSIX path, also for "QBRD".
std::u16string CreateTerminalFolders(std::u16string_view baseFolder, std::u16string_view productCode,
                                     int32_t terminal);

} // namespace tess
