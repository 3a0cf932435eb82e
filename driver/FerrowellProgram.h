// The run of the Ferrowell program around its driver object: the command line (mode word,
// terminal word), the start and end log lines, the processes, the project file's removal,
// LastError.txt and the exit status.
#pragma once

#include "driver/ExchangeDriver.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tess::driver
{

// Words of the command line: blanks separate (a run of them counts once), a double quote
// toggles quoting and is dropped, a leading blank gives an empty first word, "" is a word.
std::vector<std::u16string> SplitDriverWords(std::u16string_view commandLine);
// Word 1 (empty when there is none).
std::u16string GetModeFromCommandLine(std::u16string_view commandLine);
// Word 3 as a decimal number (0 when there is none or it has no digits).
int32_t GetTerminalFromCommandLine(std::u16string_view commandLine);

// The arguments as one command line: each argument that holds a blank or is empty goes in
// double quotes, arguments joined by one blank.
std::u16string JoinArguments(int argc, char** argv);

// The manual dialog's command line: "ToPC_ToPDA n n", "ToPC n n", "ToPDA n n" or empty.
std::u16string ManualCommandLine(int32_t terminal, bool toPC, bool toPDA);

// One run for a command line: the driver's steps from its creation to its destruction.
// The result code (0 or negative).
int32_t RunCommandLine(CExchangeDriver& driver, std::u16string_view commandLine);

// Run as root, Ferrowell serves on files only root can change. Before anything is read: the
// first of its program folder (with the folders above it and its entries) and the folder above
// (Configurations.ini, Products.ini and their links) that others than root can change; empty
// when there is none.
std::string FirstProgramFileOthersCanChange(std::u16string_view programFolder);
// After the driver read those root-only files: the product's base folder, the terminal's folder
// and its entries, and the entries of its ToPC and ToPDA folders (the data files).
std::string FirstTerminalFileOthersCanChange(CExchangeDriver& driver, int32_t terminal);
// When running as root and `changeable` is not empty: takes the service account (as the engine
// does) or says why not on stderr. False when the run must not go on.
bool LeaveRootWhereOthersChange(const std::string& changeable, std::u16string_view programFolder);

// The process's exit status for a result code: its low byte (a process status keeps 8 bits);
// LastError.txt keeps the whole code.
int ExitStatusForResult(int32_t result);

} // namespace tess::driver
