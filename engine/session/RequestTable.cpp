#include "engine/session/RequestTable.h"

namespace tess
{

RequestKind ClassifyRequest(std::u16string_view code)
{
    struct Row
    {
        std::u16string_view Code;
        RequestKind Kind;
    };
    static constexpr Row rows[] = {
        {u"08", RequestKind::OnlineQuery},      {u"11", RequestKind::DatabaseSession},
        {u"18", RequestKind::DatabaseSession},  {u"19", RequestKind::DatabaseSession},
        {u"20", RequestKind::ExecuteCommand},   {u"22", RequestKind::PrintPdf},
        {u"24", RequestKind::KillProcess},      {u"26", RequestKind::IsProcessRunning},
        {u"28", RequestKind::ShellExecute},     {u"35", RequestKind::FileFromTerminal},
        {u"36", RequestKind::FileToTerminal},   {u"38", RequestKind::ListFiles},
        {u"40", RequestKind::RemoteControl},    {u"30", RequestKind::Information},
        {u"51", RequestKind::HttpForward},      {u"53", RequestKind::HttpsForward},
        {u"55", RequestKind::CredentialCheck},  {u"62", RequestKind::PrintSession},
    };
    for (const Row& row : rows)
        if (code == row.Code)
            return row.Kind;
    return code.empty() ? RequestKind::Empty : RequestKind::Synchronisation;
}

RequestRefusal RefusalOf(RequestKind kind, std::u16string_view reason)
{
    const std::u16string text(reason);
    switch (kind) {
    case RequestKind::OnlineQuery:
        return {u"10", u"NOTOK" + text};
    case RequestKind::DatabaseSession:
        return {u"12", u"NOTOK" + text};
    case RequestKind::ExecuteCommand:
        return {u"21", u"0" + text};
    case RequestKind::PrintPdf:
        return {u"23", u"0" + text};
    case RequestKind::KillProcess:
        return {u"25", u"0" + text};
    case RequestKind::IsProcessRunning:
        return {u"27", u"0" + text};
    case RequestKind::ShellExecute:
        return {u"29", u"NOTOK\x08" + text};
    case RequestKind::FileFromTerminal:
        return {u"06", u"NOTOK" + text};
    case RequestKind::FileToTerminal:
        return {u"37", u"NOTOK" + text};
    case RequestKind::ListFiles:
        return {u"39", u"NOTOK" + text};
    case RequestKind::RemoteControl:
        return {u"41", u"NOTOK" + text};
    case RequestKind::HttpForward:
        return {u"52", u"NOTOK-100000\x08" + text};
    case RequestKind::HttpsForward:
        return {u"52", u"NOTOK" + text};
    case RequestKind::CredentialCheck:
        return {u"56", u"NOTOK" + text};
    case RequestKind::PrintSession:
        return {u"63", u"NOTOK" + text};
    case RequestKind::Synchronisation:
        return {u"97", text};
    default:
        return {};
    }
}

RequestRefusal UnavailableRefusal(RequestKind kind)
{
    switch (kind) {
    case RequestKind::ExecuteCommand:
    case RequestKind::KillProcess:
    case RequestKind::IsProcessRunning:
    case RequestKind::ShellExecute:
        // Always served here: no refusal of their own for a missing service.
        return {};
    default:
        return RefusalOf(kind, kRequestNotAvailableText);
    }
}

} // namespace tess
