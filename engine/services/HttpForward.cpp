#include "engine/services/HttpForward.h"

#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "engine/services/HttpText.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tess
{
namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;
constexpr int kPollSliceMs = 100;

constexpr char16_t kOpenText[] = u"Error opening internet!\r\n";
constexpr char16_t kConnectText[] = u"Error connecting to server!\r\n";
constexpr char16_t kRequestText[] = u"Error opening request to server!\r\n";
constexpr char16_t kSendText[] = u"Error sending request to server!\r\n";
constexpr char16_t kReadText[] = u"Error reading response!\r\n";

void InitCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter
{
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter
{
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter
{
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter
{
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlText
{
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
    std::string str() const { return text ? text : ""; }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool HasControl(std::u16string_view text)
{
    for (char16_t c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// One request and its response (headers of the latest response, body).
struct Transfer
{
    std::string Body;
    std::string Headers;
    int64_t Received = 0;
    int64_t Limit = 0;
    bool OverLimit = false;
    bool HeadersDone = false;
    Clock::time_point LastActivity = Clock::now();
    // Counts bytes before they are kept (none: not counted); Taken of them so far.
    std::function<HttpHoldEnd(int64_t)> Take;
    int64_t Taken = 0;
    HttpHoldEnd Refused = HttpHoldEnd::Taken;
    int64_t RefusedBytes = 0;
};

// Counts what the transfer keeps up to `upTo` bytes before they are kept; false aborts it.
bool CountUpTo(Transfer* t, int64_t upTo)
{
    if (!t->Take || upTo <= t->Taken)
        return true;
    const HttpHoldEnd end = t->Take(upTo - t->Taken);
    if (end != HttpHoldEnd::Taken) {
        t->Refused = end;
        t->RefusedBytes = upTo - t->Taken;
        return false;
    }
    t->Taken = upTo;
    t->LastActivity = Clock::now(); // a wait for room is not the server's silence
    return true;
}

// The Content-Length of the header lines, -1 without one.
int64_t AnnouncedLength(std::string_view headers)
{
    constexpr std::string_view name = "content-length:";
    for (size_t at = 0; at < headers.size();) {
        const size_t end = std::min(headers.find('\n', at), headers.size());
        const std::string_view line = headers.substr(at, end - at);
        at = end + 1;
        if (line.size() <= name.size())
            continue;
        bool named = true;
        for (size_t i = 0; i < name.size() && named; ++i)
            named = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        if (!named)
            continue;
        int64_t value = 0;
        bool digits = false;
        for (char c : line.substr(name.size())) {
            if (c >= '0' && c <= '9') {
                value = std::min<int64_t>(value * 10 + (c - '0'), INT64_MAX / 16);
                digits = true;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return -1;
            }
        }
        return digits ? value : -1;
    }
    return -1;
}

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->LastActivity = Clock::now();
    t->Received += static_cast<int64_t>(n);
    if (t->Received > t->Limit) {
        t->OverLimit = true;
        return 0; // aborts the transfer
    }
    // A body of unknown length is counted a step ahead; near the terminal's share, exactly.
    if (t->Received > t->Taken) {
        const int64_t ahead = std::min(std::max(t->Received, t->Taken + kHttpMemoryStep), t->Limit);
        if (!CountUpTo(t, ahead)) {
            if (t->Refused != HttpHoldEnd::BeyondShare || ahead == t->Received)
                return 0;
            t->Refused = HttpHoldEnd::Taken;
            if (!CountUpTo(t, t->Received))
                return 0;
        }
    }
    t->Body.append(data, n);
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->LastActivity = Clock::now();
    t->Received += static_cast<int64_t>(n);
    if (t->Received > t->Limit) {
        t->OverLimit = true;
        return 0;
    }
    if (!CountUpTo(t, t->Received))
        return 0;
    const std::string_view line(data, n);
    // Each response (interim ones and redirects included) starts with its status line.
    if (line.starts_with("HTTP/")) {
        t->Headers.clear();
        t->HeadersDone = false;
    }
    t->Headers.append(line);
    if (line == "\r\n" || line == "\n") {
        t->HeadersDone = true;
        // A body of announced length is counted whole now: the request never waits for room
        // while it holds a part of its answer.
        const int64_t announced = AnnouncedLength(t->Headers);
        if (announced > 0 && !CountUpTo(t, std::min(t->Received + announced, t->Limit)))
            return 0;
    }
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    // Uploaded bytes count as activity too (a large body on a slow link).
    auto* state = static_cast<std::pair<curl_off_t, Transfer*>*>(user);
    const curl_off_t moved = dlnow + ulnow;
    if (moved != state->first) {
        state->first = moved;
        state->second->LastActivity = Clock::now();
    }
    return 0;
}

CURLcode AddTrustedCa(CURL*, void* sslContext, void* user)
{
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// Where the request goes and what it carries; changes along redirects.
struct Hop
{
    std::string Scheme;
    std::string Host;
    int32_t Port = 0;
    std::string Path;  // with its query
    std::string Verb;
    bool SendBody = true;
};

std::u16string CurlReason(CURLcode code, const char* errorBuffer)
{
    std::string text = (errorBuffer && errorBuffer[0]) ? errorBuffer : curl_easy_strerror(code);
    return FromUtf8(text) + u"(" + IntToString(static_cast<int32_t>(code)) + u")";
}

std::u16string StatusTextOf(std::string_view statusLine)
{
    // "HTTP/1.0 200 OK\r\n": the text after the code.
    size_t end = statusLine.find_first_of("\r\n");
    std::string_view line = statusLine.substr(0, end);
    size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return {};
    size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return {};
    return FromUtf8(line.substr(second + 1));
}

// Splits the header text into lines; false when a line holds a control character.
bool SplitHeaderLines(std::u16string_view text, std::vector<std::string>& lines)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        std::u16string_view line = text.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos
                                                                                          : end - start);
        if (!line.empty() && line.back() == u'\r')
            line.remove_suffix(1);
        for (char16_t c : line)
            if ((c < 0x20 && c != u'\t') || c == 0x7F)
                return false;
        if (!line.empty())
            lines.push_back(ToUtf8(line));
        if (end == std::u16string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

bool HeaderNamed(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    return EqualsNoCase(Widen(line.substr(0, name.size())), Widen(name));
}

// The first hop from the request's fields: an IPv6 address goes into brackets, blanks in the
// object become %20 (not allowed in a request line), everything else as the terminal wrote it.
Hop FirstHop(const HttpForwardRequest& request)
{
    Hop hop;
    hop.Scheme = request.Secure ? "https" : "http";
    hop.Port = request.Port != 0 ? request.Port : (request.Secure ? 443 : 80);
    hop.Host = ToUtf8(request.Server);
    in6_addr v6{};
    if (inet_pton(AF_INET6, hop.Host.c_str(), &v6) == 1)
        hop.Host = "[" + hop.Host + "]";
    hop.Path = ToUtf8(ReplaceAll(request.Object, u" ", u"%20"));
    if (hop.Path.empty() || hop.Path.front() != '/')
        hop.Path.insert(0, "/");
    hop.Verb = request.Verb.empty() ? "GET" : ToUtf8(request.Verb);
    return hop;
}

HttpTarget TargetOf(const Hop& hop, std::u16string prefix)
{
    HttpTarget target;
    target.Scheme = FromUtf8(hop.Scheme);
    target.Host = FromUtf8(hop.Host);
    target.Port = hop.Port;
    target.Path = FromUtf8(hop.Path);
    target.Prefix = std::move(prefix);
    return target;
}

std::string PrefixOf(const std::string& host, const std::string& path)
{
    // The form of the first check: host, "/", then the path and query without its leading "/".
    std::string rest = path;
    if (!rest.empty() && rest.front() == '/')
        rest.erase(0, 1);
    return rest.empty() ? host : host + "/" + rest;
}

} // namespace

HttpServiceSettings ReadHttpServiceSettings(const std::u16string& configurationsIniPath, const PathMapper& drives)
{
    HttpServiceSettings s;
    CIni ini;
    ini.SetFileName(configurationsIniPath);
    const std::u16string bound = Trim(ini.GetString(u"General", u"HttpMaxResponseLength", u""));
    if (!bound.empty()) {
        const int32_t value = StringToInt(bound);
        if (value > 0)
            s.MaxResponseLength = value;
    }
    const std::u16string timeout = Trim(ini.GetString(u"General", u"HttpTimeout", u""));
    if (!timeout.empty()) {
        const int32_t value = StringToInt(timeout);
        if (value >= 1 && value <= 3600)
            s.TimeoutSeconds = value;
    }
    // Operator paths: a drive maps through [Drives], a POSIX path stays as it is.
    auto operatorPath = [&](const char16_t* key) -> std::u16string {
        const std::u16string text = Trim(ini.GetString(u"General", key, u""));
        if (text.empty())
            return {};
        PathResult mapped = drives.MapPath(text, u"/");
        return mapped ? mapped.path : std::u16string();
    };
    s.CertificateFolder = operatorPath(u"HttpsCertificateFolder");
    s.TrustedCaFile = operatorPath(u"HttpsTrustedCAFile");
    const std::u16string exchange = Trim(ini.GetString(u"General", u"HttpExchangeTimeout", u""));
    if (!exchange.empty()) {
        const int32_t value = StringToInt(exchange);
        if (value >= 1 && value <= 86400)
            s.ExchangeSeconds = value;
    }
    // Engine-wide bounds in MiB; a count that is not positive keeps the default.
    auto mib = [&](const char16_t* key, int64_t fallback) {
        const int32_t value = StringToInt(Trim(ini.GetString(u"General", key, u"")));
        return value > 0 ? int64_t(value) * 1024 * 1024 : fallback;
    };
    s.AnswerMemory = mib(u"HttpAnswerMemory", s.AnswerMemory);
    s.TerminalMemory = mib(u"HttpTerminalMemory", s.TerminalMemory);
    return s;
}

std::u16string HttpRequestPrefix(std::u16string_view server, std::u16string_view object)
{
    std::u16string prefix(server);
    if (!object.empty())
        prefix += u"/" + std::u16string(object);
    return prefix;
}

HttpTarget HttpRequestTarget(const HttpForwardRequest& request)
{
    return TargetOf(FirstHop(request), HttpRequestPrefix(request.Server, request.Object));
}

int32_t ForwardHttpRequest(const HttpForwardRequest& request, const HttpServiceSettings& settings,
                           const HttpForwardControl& control, HttpForwardOutcome& outcome)
{
    outcome = HttpForwardOutcome{};
    auto fail = [&](int32_t code, const char16_t* lead, std::u16string_view reason) {
        outcome.Response.clear();
        outcome.ErrorText = std::u16string(lead) + std::u16string(reason);
        return code;
    };
    InitCurl();

    // The pieces of the first URL, each checked on its own.
    if (request.Port < 0 || request.Port > 65535)
        return fail(-2, kConnectText, u"Invalid port number!");
    Hop hop = FirstHop(request);
    if (request.Server.empty() || HasControl(request.Server))
        return fail(-2, kConnectText, u"Invalid server name!");
    if (HasControl(request.Verb) || request.Verb.find(u' ') != std::u16string::npos)
        return fail(-3, kRequestText, u"Invalid request verb!");
    if (HasControl(request.Object))
        return fail(-3, kRequestText, u"Invalid request object!");
    std::vector<std::string> headerLines;
    if (!SplitHeaderLines(request.Headers, headerLines))
        return fail(-4, kSendText, u"Invalid request header line!");
    // A Host of the terminal's would send the request to another site behind a name-based front.
    const HttpTarget first = HttpRequestTarget(request);
    for (const std::string& line : headerLines)
    {
        std::string_view value;
        if (IsHostHeaderLine(line, value) && !HostNamesTarget(FromUtf8(value), first))
        {
            outcome.RefusedPrefix = first.Prefix;
            outcome.RefusedLine = FromUtf8(line);
            return fail(kHttpRefusedByPolicy, u"", u"Permission denied by Tessaline security policy!");
        }
    }
    // The body's length is libcurl's to write: a terminal's would end the body early for the
    // server, which then reads the rest as a request of its own that nobody judged.
    std::erase_if(headerLines,
                  [](const std::string& line)
                  {
                      std::string_view value;
                      return IsHostHeaderLine(line, value) ||
                             IsHeaderLineNamed(line, "content-length", value) ||
                             IsHeaderLineNamed(line, "transfer-encoding", value);
                  });
    bool hasContentType = false;
    for (const std::string& line : headerLines)
        hasContentType = hasContentType || HeaderNamed(line, "content-type");

    const std::string encoded =
        request.EncodedBody ? std::string() : EncodeHttpBody(request.Body, request.EncodingType);
    const std::string& body = request.EncodedBody ? *request.EncodedBody : encoded;
    const std::string user = ToUtf8(request.User);
    const std::string password = ToUtf8(request.Password);
    const bool ignoreCertificates = request.IgnoreCertificateErrors && control.AllowIgnoreCertificateErrors;
    const int32_t timeoutMs =
        request.TimeoutMs > 0 ? request.TimeoutMs : settings.TimeoutSeconds * 1000;
    const std::string trustedCa = ToUtf8(settings.TrustedCaFile);
    std::string origin;
    const Clock::time_point exchangeEnd = Clock::now() + std::chrono::seconds(settings.ExchangeSeconds);
    CForwardPacer pacer(control.Waits);
    // What this call took of the request's memory; the answer's bytes stay taken for the caller.
    HttpCounting counting(control.Memory);
    auto take = [&](int64_t bytes) {
        const HttpHoldEnd end = TakeHttpMemory(*control.Memory, bytes, pacer, control.Waits.Waits, exchangeEnd);
        if (end == HttpHoldEnd::Taken)
            counting.Bytes += bytes;
        return end;
    };
    Transfer transfer;

    for (int redirects = 0;; ++redirects) {
        // The URL from its parts: nothing in one part can move the request elsewhere.
        Url url(curl_url());
        if (!url)
            return fail(-1, kOpenText, u"Out of memory!");
        const std::string portText = std::to_string(hop.Port);
        const size_t question = hop.Path.find('?');
        const std::string path = hop.Path.substr(0, question);
        if (curl_url_set(url.get(), CURLUPART_SCHEME, hop.Scheme.c_str(), 0) != CURLUE_OK ||
            curl_url_set(url.get(), CURLUPART_HOST, hop.Host.c_str(), 0) != CURLUE_OK ||
            curl_url_set(url.get(), CURLUPART_PORT, portText.c_str(), 0) != CURLUE_OK)
            return fail(-2, kConnectText, u"Invalid server name!");
        if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
            (question != std::string::npos &&
             curl_url_set(url.get(), CURLUPART_QUERY, hop.Path.substr(question + 1).c_str(), 0) != CURLUE_OK))
            return fail(-3, kRequestText, u"Invalid request object!");
        const std::string hopOrigin = hop.Scheme + "://" + hop.Host + ":" + portText;
        if (origin.empty())
            origin = hopOrigin;
        const bool sameOrigin = hopOrigin == origin;

        Easy easy(curl_easy_init());
        Multi multi(curl_multi_init());
        if (!easy || !multi)
            return fail(-1, kOpenText, u"Unable to start the HTTP client!");
        CURL* e = easy.get();
        char errorBuffer[CURL_ERROR_SIZE] = {};
        List headers;
        auto addHeader = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(headers.get(), line.c_str());
            if (next) {
                (void)headers.release();
                headers.reset(next);
            }
            return next != nullptr;
        };
        bool headersOk = true;
        for (const std::string& line : headerLines) {
            // Credentials of the terminal's own header lines stay with the first origin too.
            std::string_view value;
            if (!sameOrigin &&
                (IsHeaderLineNamed(line, "authorization", value) || IsHeaderLineNamed(line, "cookie", value)))
                continue;
            headersOk = headersOk && addHeader(line);
        }
        if (!hasContentType)
            headersOk = headersOk && addHeader("Content-Type:");
        if (!headersOk)
            return fail(-1, kOpenText, u"Out of memory!");

        // An earlier hop's answer is let go.
        if (control.Memory) {
            control.Memory->Give(transfer.Taken);
            counting.Bytes -= transfer.Taken;
        }
        transfer = Transfer{};
        transfer.Limit = settings.MaxResponseLength;
        if (control.Memory)
            transfer.Take = take;
        std::pair<curl_off_t, Transfer*> progress{0, &transfer};

        curl_easy_setopt(e, CURLOPT_CURLU, url.get());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(e, CURLOPT_USERAGENT, "Vendrel");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.Verb.c_str());
        if (hop.Verb == "HEAD")
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        if (hop.SendBody && (!body.empty() || hop.Verb == "POST" || hop.Verb == "PUT" || hop.Verb == "PATCH")) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        if (!user.empty() && sameOrigin) {
            curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
        }
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::clamp<int64_t>(
                             std::chrono::ceil<std::chrono::milliseconds>(exchangeEnd - Clock::now()).count(), 1,
                             timeoutMs)));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, ignoreCertificates ? 0L : 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, ignoreCertificates ? 0L : 2L);
        if (!trustedCa.empty()) {
            curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, AddTrustedCa);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &trustedCa);
        }

        if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
            return fail(-1, kOpenText, u"Unable to start the HTTP client!");
        bool timedOut = false;
        bool exchangeOver = false;
        transfer.LastActivity = Clock::now();
        const SessionWaitEnd end = pacer.Until([&](CSessionWait::Ms slice) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK || running == 0)
                return true;
            if (Clock::now() - transfer.LastActivity > std::chrono::milliseconds(timeoutMs)) {
                timedOut = true;
                return true;
            }
            // A server that keeps sending a little at a time ends here.
            if (Clock::now() >= exchangeEnd) {
                exchangeOver = true;
                return true;
            }
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<int64_t>(slice.count(), kPollSliceMs)),
                            nullptr);
            return false;
        });
        const bool stopped = end == SessionWaitEnd::Stopped || end == SessionWaitEnd::LinkLost;
        CURLcode code = CURLE_OK;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == e)
                code = message->data.result;
        curl_multi_remove_handle(multi.get(), e);

        const bool answered = !transfer.Headers.empty();
        const char16_t* lead = transfer.HeadersDone ? kReadText : kSendText;
        if (stopped || transfer.Refused == HttpHoldEnd::Ended)
            return fail(answered ? -5 : -4, lead, u"The request was stopped!");
        if (exchangeOver || transfer.Refused == HttpHoldEnd::OutOfTime)
            return fail(answered ? -5 : -4, lead, HttpExchangeOverText(settings.ExchangeSeconds));
        if (transfer.Refused != HttpHoldEnd::Taken)
            return fail(answered ? -5 : -4, lead,
                        HttpHoldText(transfer.Refused, transfer.RefusedBytes, control.Waits.Waits));
        if (timedOut)
            return fail(answered ? -5 : -4, lead,
                        u"No answer from the server within " + IntToString(timeoutMs) + u" ms!");
        if (transfer.OverLimit)
            return fail(-5, kReadText,
                        u"The response is larger than " + FromUtf8(std::to_string(settings.MaxResponseLength)) +
                            u" bytes!");
        if (code != CURLE_OK) {
            if (code == CURLE_URL_MALFORMAT)
                return fail(-3, kRequestText, CurlReason(code, errorBuffer));
            return fail(transfer.HeadersDone ? -5 : -4, lead, CurlReason(code, errorBuffer));
        }

        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        // libcurl takes any run of digits as the code; the terminal gets a three-digit one.
        if (status != 0 && (status < 100 || status > 999))
            return fail(-5, kReadText, u"Invalid status code in the server's answer!");
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        char* location = nullptr;
        if (redirect)
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
        if (!redirect || location == nullptr || redirects >= kMaxRedirects) {
            if (status > 0)
                outcome.StatusCode = static_cast<int32_t>(status);
            outcome.StatusText = StatusTextOf(transfer.Headers);
            outcome.RawHeaders = FromUtf8(transfer.Headers);
            // A converted answer is held twice for a while: its bytes and what they become.
            const int64_t converted = DecodedHttpResponseBound(static_cast<int64_t>(transfer.Body.size()),
                                                               request.EncodingType);
            if (control.Memory && converted > 0) {
                const HttpHoldEnd end = take(converted);
                if (end == HttpHoldEnd::OutOfTime)
                    return fail(-5, kReadText, HttpExchangeOverText(settings.ExchangeSeconds));
                if (end != HttpHoldEnd::Taken)
                    return fail(-5, kReadText, HttpHoldText(end, converted, control.Waits.Waits));
            }
            outcome.Response = DecodeHttpResponseFrom(std::move(transfer.Body), request.EncodingType);
            std::string().swap(transfer.Body);
            counting.Kept = static_cast<int64_t>(outcome.Response.size());
            return 0;
        }

        // The next hop: an absolute http or https location, checked like the first request.
        Url next(curl_url());
        CurlText scheme, host, port, nextPath, query;
        if (!next || curl_url_set(next.get(), CURLUPART_URL, location, 0) != CURLUE_OK ||
            curl_url_get(next.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
            curl_url_get(next.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK ||
            curl_url_get(next.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) != CURLUE_OK ||
            curl_url_get(next.get(), CURLUPART_PATH, &nextPath.text, 0) != CURLUE_OK)
            return fail(-5, kReadText, u"Invalid redirect location!");
        curl_url_get(next.get(), CURLUPART_QUERY, &query.text, 0);
        if (scheme.str() != "http" && scheme.str() != "https")
            return fail(-5, kReadText, u"Redirect to an unsupported scheme!");
        Hop following;
        following.Scheme = scheme.str();
        following.Host = host.str();
        following.Port = static_cast<int32_t>(std::strtol(port.text, nullptr, 10));
        following.Path = nextPath.str() + (query.text ? "?" + query.str() : std::string());
        const HttpTarget target = TargetOf(following, FromUtf8(PrefixOf(following.Host, following.Path)));
        if (!control.PermitRedirect || !control.PermitRedirect(target))
        {
            outcome.RefusedPrefix = target.Prefix;
            return fail(kHttpRefusedByPolicy, u"", u"Permission denied by Tessaline security policy!");
        }
        // 303 always, and 301/302 after a POST, continue as GET without the body.
        following.Verb = hop.Verb;
        following.SendBody = hop.SendBody;
        if ((status == 303 && hop.Verb != "HEAD") || ((status == 301 || status == 302) && hop.Verb == "POST")) {
            following.Verb = "GET";
            following.SendBody = false;
        }
        hop = following;
    }
}

} // namespace tess
