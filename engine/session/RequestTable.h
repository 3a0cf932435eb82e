// The request codes a session serves after "02" "OK", in the order the dispatcher tests them,
// and the refusal of the requests whose services this engine does not offer yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

enum class RequestKind
{
    OnlineQuery,      // "08"
    DatabaseSession,  // "11", "18", "19"
    ExecuteCommand,   // "20"
    PrintPdf,         // "22"
    KillProcess,      // "24"
    IsProcessRunning, // "26"
    ShellExecute,     // "28"
    FileFromTerminal, // "35"
    FileToTerminal,   // "36"
    ListFiles,        // "38"
    RemoteControl,    // "40"
    Information,      // "30"
    HttpForward,      // "51"
    HttpsForward,     // "53"
    CredentialCheck,  // "55"
    PrintSession,     // "62"
    Empty,            // no code: straight to the end frame
    Synchronisation,  // any other code: the first frame of a file synchronisation
};

// Exact, case-sensitive match of the two-character code.
RequestKind ClassifyRequest(std::u16string_view code);

// Answer code and payload that refuse a request this engine cannot serve, in the form of that
// request's own refusals; an empty code means the request gets no answer.
struct RequestRefusal
{
    std::u16string Code;
    std::u16string Payload;
};

inline constexpr char16_t kRequestNotAvailableText[] = u"Request not available on this server!";

RequestRefusal UnavailableRefusal(RequestKind kind);
// The refusal of a request in its own form, with `reason` where its answer carries a text.
RequestRefusal RefusalOf(RequestKind kind, std::u16string_view reason);

} // namespace tess
