#include "engine/session/HttpRequests.h"

#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "engine/host/CommandLinePaths.h"
#include "engine/host/DadosCarregados.h"
#include "engine/services/HttpForward.h"
#include "engine/services/HttpMemory.h"
#include "engine/services/HttpText.h"
#include "engine/services/HttpsForward.h"
#include "engine/session/SecurityPolicy.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace tess
{
namespace
{

constexpr char16_t kDeniedEnd[] = u" permission denied by Tessaline security policy!";
constexpr int32_t kPieceSize = 1000;

// The session's waits: its negotiated pace and the engine's stop; "96" while the server works.
ForwardWaits SessionWaits(CSincroniza& session)
{
    const bool logKeepAlive = session.LogEnabled() && session.Configuration().LogKeepAlive;
    return ForwardWaits{CSessionWait(session.Session()), [&session, logKeepAlive] {
                            if (logKeepAlive)
                                session.Log(u"1.152", u"Sent Keep Alive.");
                            return session.SendCode(KeepAliveCode, u"", 0);
                        }};
}

// The response in "14" frames of up to 1000 bytes, with the session's tries.
bool SendPieces(CSincroniza& session, const std::string& response)
{
    for (size_t offset = 0; offset < response.size(); offset += kPieceSize) {
        const size_t n = std::min<size_t>(kPieceSize, response.size() - offset);
        if (!session.Frames().SendFrame(u"14", response.data() + offset, static_cast<int32_t>(n),
                                        session.Session().Tries()))
            return false;
    }
    return true;
}

// The payload bytes up to the first NUL, split at 0x08 into at most `count` fields (the last
// holds the rest): views of the frame, no copies.
std::vector<std::string_view> SplitFields(const CFrameLayer& frames, size_t count)
{
    std::string_view bytes;
    if (frames.PayloadLength() > 0)
        bytes = std::string_view(frames.Payload(), static_cast<size_t>(frames.PayloadLength()));
    bytes = bytes.substr(0, bytes.find('\0'));
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t end = fields.size() + 1 < count ? bytes.find('\x08', start) : std::string_view::npos;
        fields.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return fields;
}

std::u16string Field(const std::vector<std::string_view>& fields, size_t index)
{
    return index < fields.size() ? FromUtf8(fields[index]) : std::u16string();
}

// The log's words for a line naming another server (a Host header): empty when the grant refused.
std::u16string LinePart(std::u16string_view line)
{
    return line.empty() ? std::u16string() : u" with \"" + LogExcerpt(line) + u"\"";
}

// Takes `bytes` of the request's memory before they are kept, waiting for room within the
// terminal's time-out.
HttpHoldEnd HoldRequestBytes(CSharedHold& memory, int64_t bytes, const ForwardWaits& waits)
{
    CForwardPacer pacer(waits);
    return TakeHttpMemory(memory, bytes, pacer, waits.Waits, std::chrono::steady_clock::time_point::max());
}

HandlerExit InvalidHttpRequest(CSincroniza& session, std::u16string_view why)
{
    session.Log(u"1.274", u"Invalid HTTP Request received.", LogExcerpt(why));
    session.SendCode(u"52",
                     u"NOTOK-100000\x08Invalid HTTP Request received!\r\nProbably VClient is outdated and sending "
                     u"binary data requests",
                     1);
    return HandlerExit::EndFailed;
}

} // namespace

HandlerExit ServeHttpRequest(CSincroniza& session, SessionContext& context)
{
    session.Log(u"1.61", u"HTTP Request received.");
    session.SetRequestStatus(u"Executing HTTP Request...");

    // The handler reads twelve fields; a thirteenth would hold whatever follows them.
    const std::vector<std::string_view> fields = SplitFields(session.Frames(), 13);
    if (fields.size() < 11)
        return InvalidHttpRequest(session, u"Probably VClient is outdated and sending binary data requests.");

    const HttpServiceSettings settings =
        ReadHttpServiceSettings(session.Configuration().ConfigurationsIniPath, session.Drives());
    HttpAnswerMemory().SetLimits(settings.AnswerMemory, settings.TerminalMemory);
    const ForwardWaits waits = SessionWaits(session);
    CSharedHold memory(HttpAnswerMemory(), session.Session().TerminalNumber);
    auto noRoom = [&](HttpHoldEnd end, int64_t bytes) {
        const std::u16string text = u"Error opening internet!\r\n" + HttpHoldText(end, bytes, waits.Waits);
        if (end == HttpHoldEnd::Ended || !session.SendCode(u"52", u"NOTOK-1\x08" + text, 1))
            return HandlerExit::EndFailed;
        return HandlerExit::ReadEndFrame;
    };
    // The fields as text are counted before they are made (two bytes a unit, a unit a byte at
    // most); the frame's receive memory goes back once they are.
    int64_t textBytes = 0;
    for (std::string_view field : fields)
        textBytes += 2 * static_cast<int64_t>(field.size());
    if (const HttpHoldEnd end = HoldRequestBytes(memory, textBytes, waits); end != HttpHoldEnd::Taken)
        return noRoom(end, textBytes);

    HttpForwardRequest request;
    request.Server = Field(fields, 0);
    request.Object = Field(fields, 1);
    request.Port = StringToInt(Field(fields, 2));
    request.User = Field(fields, 3);
    request.Password = Field(fields, 4);
    request.Verb = Field(fields, 5);
    request.Headers = Field(fields, 6);
    request.Body = Field(fields, 7);
    request.EncodingType = StringToInt(Field(fields, 8));
    request.Secure = StringToInt(Field(fields, 9)) == 1;
    request.TimeoutMs = std::max<int32_t>(0, StringToInt(Field(fields, 10)));
    request.IgnoreCertificateErrors = StringToInt(Field(fields, 11)) != 0;
    session.Frames().ReleaseReceiveBuffer();
    auto textHeld = [&] {
        int64_t units = 0;
        for (const std::u16string* text : {&request.Server, &request.Object, &request.User, &request.Password,
                                           &request.Verb, &request.Headers, &request.Body})
            units += static_cast<int64_t>(text->size());
        return 2 * units;
    };
    memory.Give(memory.Held() - textHeld());
    if (StringToInt(context.ProtocolVersion) > 1 && !request.Password.empty()) {
        DescrambleResult plain = Descramble(request.Password, session.Security().RequestKey);
        if (!plain.Ok)
            return InvalidHttpRequest(session, u"The password field is not a scrambled text.");
        request.Password = std::move(plain.Text);
    }

    const HttpTarget target = HttpRequestTarget(request);
    auto refuse = [&](std::u16string_view refused, std::u16string_view line)
    {
        session.Log(u"1.261",
                    u"HTTP request to \"" + LogExcerpt(refused) + u"\"" + LinePart(line) + kDeniedEnd);
        session.SendCode(u"52", u"NOTOK-100000\x08" + std::u16string(kHttpPolicyRefusal), 1);
        return HandlerExit::EndFailed;
    };
    auto permitted = [&](const HttpTarget& t)
    { return CheckHttpPermission(session.Settings().Permissions, t); };
    if (!permitted(target))
        return refuse(target.Prefix, u"");

    // The body in its encoding, counted before it is made; its text goes then.
    const int64_t encodedBound = EncodedHttpBodyBound(request.Body, request.EncodingType);
    if (const HttpHoldEnd end = HoldRequestBytes(memory, encodedBound, waits); end != HttpHoldEnd::Taken)
        return noRoom(end, encodedBound);
    request.EncodedBody = EncodeHttpBody(request.Body, request.EncodingType);
    request.EncodedBody->shrink_to_fit();
    std::u16string().swap(request.Body);
    memory.Give(memory.Held() - textHeld() - static_cast<int64_t>(request.EncodedBody->size()));

    HttpForwardControl control;
    control.AllowIgnoreCertificateErrors = session.Settings().AllowIgnoreCertificateErrors;
    control.PermitRedirect = permitted;
    control.Waits = waits;
    control.Memory = &memory;
    HttpForwardOutcome outcome;
    int32_t result = -1;
    // Root reads the trusted CA file through the folders on its way as they are now.
    if (const std::string changeable = RootMayNotOpen(ReopenedSettingPaths(
            SettingReopen::HttpRequest, session.Configuration().ConfigurationsIniPath, u"", settings));
        !changeable.empty()) {
        session.Log(kRootRefusalLog, RootRefusalText(changeable));
        outcome.ErrorText = u"Error opening internet!\r\n" + std::u16string(kRootRefusalReason);
    } else {
        result = ForwardHttpRequest(request, settings, control, outcome);
    }
    // Only the answer is held while it goes out.
    request = HttpForwardRequest{};
    memory.Give(memory.Held() - static_cast<int64_t>(outcome.Response.size()));
    if (CSessionWait(session.Session()).Stopping())
        return HandlerExit::EndFailed; // the engine stops: no further frame
    if (result == kHttpRefusedByPolicy)
        return refuse(outcome.RefusedPrefix, outcome.RefusedLine);

    const std::u16string answer = result == 0
                                      ? u"OK" + FromUtf8(std::to_string(outcome.Response.size()))
                                      : u"NOTOK" + IntToString(result) + u"\x08" + outcome.ErrorText;
    if (!session.SendCode(u"52", answer, 1)) {
        session.Log(u"1.62", u"Error sending answer.");
        return HandlerExit::EndFailed;
    }
    if (result != 0)
        return HandlerExit::ReadEndFrame;

    session.Log(u"1.63", u"HTTP Sending answer...");
    session.SetRequestStatus(u"HTTP Sending answer...");
    if (!SendPieces(session, outcome.Response)) {
        session.Log(u"1.64", u"Error sending answer!");
        return HandlerExit::EndFailed;
    }
    if (!session.SendCode(u"17",
                          IntToString(outcome.StatusCode) + u"\x08" + outcome.StatusText + u"\x08" + outcome.RawHeaders,
                          1)) {
        session.Log(u"1.65", u"Error sending answer!");
        return HandlerExit::EndFailed;
    }
    session.Log(u"1.66",
                u"HTTP Finished sending answer. (" + FromUtf8(std::to_string(outcome.Response.size())) + u" bytes)");
    return HandlerExit::ReadEndFrame;
}

HandlerExit ServeHttpsRequest(CSincroniza& session, SessionContext& context)
{
    session.Log(u"1.204", u"HTTP SSL Request received.");
    session.SetRequestStatus(u"Executing HTTP SSL Request...");

    // One character per byte, whatever the session's text encoding.
    const std::u16string payload = PayloadText(session.Frames(), 0);
    HttpsForwardRequest request;
    request.Url = GetField(payload, 0, u'\x08');
    request.CertificateName = GetField(payload, 1, u'\x08');
    request.Password = NarrowToBuffer(GetField(payload, 2, u'\x08'));

    if (!session.ReceiveFrame()) {
        session.Log(u"1.205", u"Error receiving request data!");
        return HandlerExit::EndFailed;
    }
    const std::u16string code = session.Frames().RequestCode();
    if (code != u"54") {
        session.Log(u"1.206", u"Error receiving request data! Invalid request code " + code + u".");
        return HandlerExit::EndFailed;
    }
    const HttpServiceSettings settings =
        ReadHttpServiceSettings(session.Configuration().ConfigurationsIniPath, session.Drives());
    HttpAnswerMemory().SetLimits(settings.AnswerMemory, settings.TerminalMemory);
    const ForwardWaits waits = SessionWaits(session);
    CSharedHold memory(HttpAnswerMemory(), session.Session().TerminalNumber);
    // The request's bytes are counted before they are copied; the frame's receive memory goes
    // back once they are.
    const int64_t requestBytes = std::max<int32_t>(0, session.Frames().PayloadLength());
    if (const HttpHoldEnd end = HoldRequestBytes(memory, requestBytes, waits); end != HttpHoldEnd::Taken) {
        if (end == HttpHoldEnd::Ended)
            return HandlerExit::EndFailed;
        const std::u16string text = u"Error in SSL step 10!\r\nError sending request to server.";
        session.Log(u"1.212", text, HttpHoldText(end, requestBytes, waits.Waits));
        return session.SendCode(u"52", u"NOTOK-42\x08" + text, 1) ? HandlerExit::ReadEndFrame : HandlerExit::EndFailed;
    }
    if (requestBytes > 0)
        request.Request.assign(session.Frames().Payload(), static_cast<size_t>(requestBytes));
    session.Frames().ReleaseReceiveBuffer();

    std::vector<HttpTarget> targets;
    std::u16string refusedLine;
    const bool named = HttpsRequestTargets(request, targets, refusedLine);
    const bool permitted =
        named && std::all_of(targets.begin(), targets.end(),
                             [&](const HttpTarget& t)
                             { return CheckHttpPermission(session.Settings().Permissions, t); });
    if (!permitted)
    {
        session.Log(u"1.262", u"HTTP request to \"" + LogExcerpt(HttpsRequestPrefix(request.Url)) + u"\"" +
                                  LinePart(refusedLine) + kDeniedEnd);
        session.SendCode(u"52", u"NOTOK" + std::u16string(kHttpPolicyRefusal), 1);
        return HandlerExit::EndFailed;
    }

    // The certificate must lie in the operator's certificate folder, links resolved.
    if (!settings.CertificateFolder.empty() && !request.CertificateName.empty()) {
        PathResult mapped = session.Drives().MapPath(request.CertificateName, context.ProductFolder);
        if (mapped) {
            PathResult real = CheckInside(mapped.path, settings.CertificateFolder);
            if (real)
                request.CertificatePath = real.path;
        }
    }

    HttpsForwardOutcome outcome;
    int32_t result = 0;
    // Root reads the trusted CA file and the certificate through the folders on their way as they
    // are now; each refusal fails the step that would have read it.
    if (const std::string changeable = RootMayNotOpen(ReopenedSettingPaths(
            SettingReopen::HttpsRequest, session.Configuration().ConfigurationsIniPath, u"", settings));
        !changeable.empty()) {
        session.Log(kRootRefusalLog, RootRefusalText(changeable));
        const bool trust = changeable == ToUtf8(settings.TrustedCaFile);
        result = trust ? -35 : -31;
        outcome.ErrorText = trust ? u"Error in SSL step 5!\r\nError creating context."
                                  : u"Error in SSL step 1!\r\nError reading certificate file: " + request.CertificateName;
        outcome.Reason = RootRefusalText(changeable);
    } else {
        result = ForwardHttpsRequest(request, settings, waits, outcome, &memory);
    }
    // Only the answer is held while it goes out.
    std::string().swap(request.Request);
    memory.Give(memory.Held() - static_cast<int64_t>(outcome.Response.size()));
    if (CSessionWait(session.Session()).Stopping())
        return HandlerExit::EndFailed;
    std::u16string answer;
    if (result != 0) {
        answer = u"NOTOK" + IntToString(result) + u"\x08" + outcome.ErrorText;
        session.Log(u"1.212", outcome.ErrorText, outcome.Reason);
    } else {
        answer = u"OK" + FromUtf8(std::to_string(outcome.Response.size()));
    }
    if (!session.SendCode(u"52", answer, 1)) {
        session.Log(u"1.207", u"Error sending answer!");
        return HandlerExit::EndFailed;
    }
    if (result != 0)
        return HandlerExit::ReadEndFrame;

    session.Log(u"1.208", u"HTTP SSL Sending answer...");
    session.SetRequestStatus(u"HTTP SSL Sending answer...");
    if (!SendPieces(session, outcome.Response)) {
        session.Log(u"1.209", u"Error sending answer!");
        return HandlerExit::EndFailed;
    }
    if (!session.SendCode(u"17", u"", 1)) {
        session.Log(u"1.210", u"Error sending answer!");
        return HandlerExit::EndFailed;
    }
    session.Log(u"1.211", u"HTTP SSL Finished sending answer. (" + FromUtf8(std::to_string(outcome.Response.size())) + u")");
    return HandlerExit::ReadEndFrame;
}

} // namespace tess
