// The two processes of the data-exchange program:
// - ToPDA: the definition files (*.FWD) of a terminal's ToPC folder become data files (*.FWF)
//   in its ToPDA folder, written under a temporary name in ToPDA/FerrowellTemp (a folder the
//   engine's synchronisation never sends) and renamed into ToPDA only when complete.
// - ToPC: the terminal's data files (*.FWF) in ToPC are written into office databases record
//   by record, every record marked in place when done, the file moved to ToPC/Backup at the
//   end. A file is taken by renaming it to its working name (name + kWorkingSuffix) first, so
//   the engine stores a newer file of the same name as a new file, and a run that stopped
//   half-way finishes the working file in the next run before it takes new ones.
#pragma once

#include "driver/ExchangeDriver.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tess::driver
{

// A record holds values with framing bytes (0x02, 0x03, 0x08) or a move to the next row failed.
inline constexpr int32_t kRowValuesError = -310;

inline constexpr std::u16string_view kWorkingSuffix = u".ferrowell-work";
inline constexpr std::u16string_view kToPdaTempFolder = u"FerrowellTemp";

int32_t RunToPDAProcess(CExchangeDriver& driver, int32_t terminal);
// One definition file into one data file (POSIX paths). 0 or a negative code.
int32_t ProcessDefinitionFile(CExchangeDriver& driver, int32_t terminal, std::u16string_view definitionPath,
                              std::u16string_view dataPath);

int32_t RunToPCProcess(CExchangeDriver& driver, int32_t terminal);
// One data file: `name` is the file's own name (log texts, backup name), `workingPath` the path
// it is handled under. 0 when handled to its end and moved to Backup.
int32_t ProcessDataFile(CExchangeDriver& driver, int32_t terminal, std::u16string_view folder,
                        std::u16string_view name, std::u16string_view workingPath);

// Table and column names of a data file are taken as they stand when they cannot change the
// statement: one or more parts joined by "." ("dbo.orders", "db..orders"), each part either
// identifier characters (letters, digits, "_", "$", "#", "@"; between ANSI quotes also blanks and
// "-") or a name in brackets ("[Order No]") holding no bracket, quote, ";", control character or
// comment marker. With the ANSI-quotes flag the whole name goes between double quotes. The prefix
// stands outside the quotes: the same parts, unquoted, with empty parts allowed after the first
// ("db..", "dbo.").
bool IsSafeIdentifier(std::u16string_view name, bool ansiQuotes);
bool IsSafePrefix(std::u16string_view prefix);

// Installs both processes on the driver.
void InstallProcesses(CExchangeDriver& driver);

} // namespace tess::driver
