// The most bytes each field of a request can carry, in one place: what the system can make of a
// field of that kind (a path PATH_MAX, a command line the kernel's longest argument). A request
// is measured on the frame's bytes before any handler widens or copies it, so an oversized field
// costs nothing beyond the frame that brought it.
#pragma once

#include "engine/session/RequestTable.h"

#include <climits>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tess
{

namespace FieldBytes
{
// A path, a file or program name, a certificate name: PATH_MAX, in UTF-8 up to 3 bytes per unit.
inline constexpr size_t Path = 3 * PATH_MAX;
// The files one request sends, their paths one a line.
inline constexpr size_t FileList = 1024 * 1024;
// A command line or a program's parameters: one argument the kernel passes (MAX_ARG_STRLEN).
inline constexpr size_t CommandLine = 32 * 4096;
// A URL, its server or its object.
inline constexpr size_t Url = 64 * 1024;
// The request headers an HTTP request forwards.
inline constexpr size_t HttpHeaders = 64 * 1024;
// An SQL statement.
inline constexpr size_t Statement = 1024 * 1024;
// A data source, a connection string and the other fields that open a database connection.
inline constexpr size_t Connection = 64 * 1024;
// A printer's name: a CUPS queue name is far shorter; a Windows share name with its server too.
inline constexpr size_t PrinterName = 1024;
// A user, a domain, a verb, a number, a flag.
inline constexpr size_t Name = 1024;
// A password as the terminal sends it, scrambled.
inline constexpr size_t Secret = 8 * 1024;
// The paper and options that open a print document (its texts come later, counted in the
// print memory).
inline constexpr size_t PrintOptions = 64 * 1024;
} // namespace FieldBytes

// The name of the first field of a request's first frame that is longer than it can be, as
// the terminal and the log are told ("command line"); empty when every field fits. `bytes` is
// the payload as received (plain text).
std::u16string_view OversizedRequestField(RequestKind kind, std::string_view bytes);

// The answer that refuses a request with an oversized field, in the form of that request's own
// refusals; an empty code means the request gets no answer.
RequestRefusal OversizedFieldRefusal(RequestKind kind, std::u16string_view field);

// "The command line is longer than this server takes!"
std::u16string OversizedFieldText(std::u16string_view field);

// Each field of `bytes` split at `separator` against its maximum in `maxima` (the last one for
// every field beyond them; not empty); the index of the first longer one, or -1.
int OversizedField(std::string_view bytes, char separator, std::span<const size_t> maxima);

} // namespace tess
