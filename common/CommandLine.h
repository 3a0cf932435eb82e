// Windows command lines: split once into argv by the rules Windows programs use, then fill in
// the session placeholders inside single argv elements. Nothing is ever run through a shell.
//
//     std::vector<std::u16string> argv = SplitCommandLine(u"\"C:\\App\\run.exe\" P1 [TERMINAL]");
//     if (argv.empty()) refuse;
//     argv = SubstitutePlaceholders(argv, {u"7", u"PROD", u"5.1_beta", u"ann"});
//     // argv[0] is what both the permission check and the spawn use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tess
{

// Splits a command line (CommandLineToArgvW rules for argv[0], the modern C run-time rules for
// the arguments):
// - argv[0]: a leading double quote runs to the next double quote (no escapes; what follows
//   the closing quote starts the next argument); otherwise it runs to the first blank or tab.
//   A line starting with a blank has an empty argv[0].
// - arguments are separated by blanks and tabs outside quotes. 2n backslashes before a double
//   quote give n backslashes and the quote opens or closes quoting; 2n+1 give n backslashes
//   and a literal quote. Inside quotes, "" gives a literal quote and quoting goes on.
//   Backslashes not before a quote are literal.
// An empty line gives an empty vector.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// The values of the placeholders of a session. The caller prepares them as the session rules
// say (terminal number in decimal, client version with blanks turned into "_").
struct CommandPlaceholders
{
    std::u16string terminal; // [TERMINAL]
    std::u16string product;  // [PRODUCT]
    std::u16string version;  // [VERSION]
    std::u16string user;     // [USER]
};

// Replaces "[TERMINAL]", "[PRODUCT]", "[VERSION]" and "[USER]" (exact case) inside each
// element in one left-to-right pass: a value is never split into more elements and a value
// that holds a placeholder name is not replaced again.
std::u16string SubstitutePlaceholders(std::u16string_view element, const CommandPlaceholders& values);
std::vector<std::u16string> SubstitutePlaceholders(const std::vector<std::u16string>& argv,
                                                   const CommandPlaceholders& values);

// The reverse of SplitCommandLine for one argument: quoted when it is empty or holds a blank,
// tab or double quote, with backslashes doubled before quotes. Used to log or show an argv.
std::u16string QuoteArgument(std::u16string_view argument);

} // namespace tess
