#include "engine/session/RequestLimits.h"

#include "engine/session/ProgramRequests.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tess
{

int OversizedField(std::string_view bytes, char separator, std::span<const size_t> maxima)
{
    int index = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = bytes.find(separator, start);
        const size_t length = (end == std::string_view::npos ? bytes.size() : end) - start;
        const size_t max = static_cast<size_t>(index) < maxima.size() ? maxima[static_cast<size_t>(index)] : maxima.back();
        if (length > max)
            return index;
        if (end == std::string_view::npos)
            return -1;
        start = end + 1;
        ++index;
    }
}

namespace
{

// Fields split at `separator`, each named and bounded; the last for every field beyond.
struct Field
{
    std::u16string_view Name;
    size_t Max;
};

std::u16string_view Check(std::string_view bytes, char separator, std::initializer_list<Field> fields)
{
    size_t maxima[16] = {};
    size_t n = 0;
    size_t total = 0;
    for (const Field& f : fields)
        if (n < std::size(maxima)) {
            maxima[n++] = f.Max;
            total += f.Max + 1;
        }
    const int at = OversizedField(bytes, separator, std::span<const size_t>(maxima, n));
    if (at >= 0)
        return fields.begin()[std::min<size_t>(static_cast<size_t>(at), n - 1)].Name;
    // Fields beyond those named are the last one's kind, but all of them together no more than
    // the named ones could be: handlers widen the whole text before they pick their fields.
    return bytes.size() > total ? u"request" : std::u16string_view();
}

// A request of one field after `lead` bytes of fixed fields.
std::u16string_view Whole(std::string_view bytes, size_t lead, std::u16string_view name, size_t max)
{
    return bytes.size() > lead + max ? name : std::u16string_view();
}

} // namespace

std::u16string_view OversizedRequestField(RequestKind kind, std::string_view bytes)
{
    using namespace FieldBytes;
    switch (kind) {
    case RequestKind::OnlineQuery: {
        const char separator = bytes.find('\x08') != std::string_view::npos ? '\x08' : '|';
        // Without backspaces a statement may hold '|': what follows it is the statement's too.
        return Check(bytes, separator,
                     {{u"data source", Connection}, {u"user", Name}, {u"password", Secret}, {u"statement", Statement},
                      {u"statement", Statement}});
    }
    case RequestKind::DatabaseSession:
        // Server, database, user, password, connection string and their options.
        return Whole(bytes, 0, u"connection", 16 * Connection);
    case RequestKind::ExecuteCommand:
        return Whole(bytes, 11, u"command line", CommandLine);
    case RequestKind::PrintPdf:
        return Whole(bytes, 20, u"printer name", PrinterName);
    case RequestKind::KillProcess:
    case RequestKind::IsProcessRunning:
        return Whole(bytes, 0, u"program name", Path);
    case RequestKind::ShellExecute:
        return Check(bytes, '\x08',
                     {{u"file", Path}, {u"parameter list", CommandLine}, {u"verb", Name}, {u"working folder", Path},
                      {u"wait flag", Name}, {u"time-out", Name}, {u"request", Name}});
    case RequestKind::FileFromTerminal:
    case RequestKind::ListFiles:
        // A flag, a size and the path.
        return Whole(bytes, 32, u"path", Path);
    case RequestKind::FileToTerminal: {
        // A flag and the paths of the files to send, one a line.
        if (bytes.size() > FileList)
            return u"file list";
        const size_t path[] = {Path};
        return OversizedField(bytes, '\r', path) >= 0 ? u"path" : std::u16string_view();
    }
    case RequestKind::RemoteControl:
        return Whole(bytes, 0, u"screen size", Name);
    case RequestKind::HttpForward: {
        // The body is the request's to send and only bounded by the frame; the handler reads
        // the fields up to a NUL.
        const std::string_view text = bytes.substr(0, bytes.find('\0'));
        return Check(text, '\x08',
                     {{u"server", Url}, {u"object", Url}, {u"port", Name}, {u"user", Name}, {u"password", Secret},
                      {u"verb", Name}, {u"header list", HttpHeaders}, {u"body", text.size()}, {u"request", Name}});
    }
    case RequestKind::HttpsForward:
        return Check(bytes, '\x08', {{u"URL", Url}, {u"certificate name", Path}, {u"password", Secret}});
    case RequestKind::CredentialCheck:
        return Check(bytes, '\x08', {{u"domain", Name}, {u"user", Name}, {u"password", Secret}});
    case RequestKind::PrintSession:
        // A document's first frame: its command, the printer, the paper and its options.
        return Check(bytes, '\x08', {{u"print command", Name}, {u"printer name", PrinterName}, {u"print option", PrintOptions}});
    default:
        // "30" is measured by its keyword; a synchronisation's frames by their own handlers.
        return {};
    }
}

std::u16string OversizedFieldText(std::u16string_view field)
{
    return u"The " + std::u16string(field) + u" is longer than this server takes!";
}

RequestRefusal OversizedFieldRefusal(RequestKind kind, std::u16string_view field)
{
    switch (kind) {
    case RequestKind::FileFromTerminal:
    case RequestKind::FileToTerminal:
    case RequestKind::ListFiles:
        // A path no file can have is refused like any path the policy does not grant.
        return {u"37", kNotAuthorizedText};
    case RequestKind::PrintSession:
        // The print session's own refusals carry a separator.
        return {u"63", u"NOTOK\x08" + OversizedFieldText(field)};
    default:
        return RefusalOf(kind, OversizedFieldText(field));
    }
}

} // namespace tess
