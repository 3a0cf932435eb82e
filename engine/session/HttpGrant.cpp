#include "engine/session/HttpGrant.h"

#include "common/TextHelpers.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace tess
{
namespace
{

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

std::u16string_view TrimBlanks(std::u16string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A host name or IPv4 address: nothing a URL or a resolver reads as another part.
bool PlainHostText(std::u16string_view host)
{
    if (host.empty())
        return false;
    for (char16_t c : host)
        if (c <= 0x20 || c == 0x7F ||
            std::u16string_view(u"/\\?#@:%[]<>\"'`{}|^;,=+&$!*()~").find(c) != std::u16string_view::npos)
            return false;
    return true;
}

struct Authority
{
    std::u16string Host; // an IPv6 address keeps its brackets
    int32_t Port = 0;    // 0: none given
};

// host[:port] or [v6][:port]; false for anything else (userinfo, an empty or bad port...).
bool ParseAuthority(std::u16string_view text, Authority& out)
{
    std::u16string_view host = text;
    std::u16string_view port;
    bool hasPort = false;
    if (!text.empty() && text.front() == u'[')
    {
        const size_t close = text.find(u']');
        if (close == std::u16string_view::npos)
            return false;
        host = text.substr(0, close + 1);
        const std::u16string_view rest = text.substr(close + 1);
        if (!rest.empty())
        {
            if (rest.front() != u':')
                return false;
            port = rest.substr(1);
            hasPort = true;
        }
        const std::u16string inside(host.substr(1, host.size() - 2));
        in6_addr v6{};
        if (inet_pton(AF_INET6, ToUtf8(inside).c_str(), &v6) != 1)
            return false;
    }
    else
    {
        const size_t colon = text.find(u':');
        if (colon != std::u16string_view::npos)
        {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            hasPort = true;
        }
        if (!PlainHostText(host))
            return false;
    }
    if (hasPort)
    {
        if (port.empty() || port.size() > 5)
            return false;
        int32_t value = 0;
        for (char16_t c : port)
        {
            if (c < u'0' || c > u'9')
                return false;
            value = value * 10 + (c - u'0');
        }
        if (value < 1 || value > 65535)
            return false;
        out.Port = value;
    }
    out.Host = std::u16string(host);
    return true;
}

bool SameHost(std::u16string_view a, std::u16string_view b)
{
    if (a.size() > 2 && b.size() > 2 && a.front() == u'[' && b.front() == u'[' && a.back() == u']' &&
        b.back() == u']')
    {
        in6_addr x{}, y{};
        if (inet_pton(AF_INET6, ToUtf8(a.substr(1, a.size() - 2)).c_str(), &x) == 1 &&
            inet_pton(AF_INET6, ToUtf8(b.substr(1, b.size() - 2)).c_str(), &y) == 1)
            return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return EqualsAsciiNoCase(a, b);
}

std::string PercentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0)
        {
            out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

// The path as a server that resolves dot segments reads it: "\" as "/", "." and ".." (also with
// a ";" parameter, as some servers read "..;x") resolved; empty segments dropped when `merge`
// (as most servers do). Always from "/"; a trailing "/" kept.
std::string ResolvedPath(std::string_view path, bool merge)
{
    std::string unified(path);
    for (char& c : unified)
        if (c == '\\')
            c = '/';
    std::string_view text = unified;
    if (text.starts_with('/'))
        text.remove_prefix(1);
    if (text.empty())
        return "/";
    std::vector<std::string_view> segments;
    bool trailing = false;
    for (size_t start = 0;;)
    {
        const size_t end = text.find('/', start);
        const std::string_view segment =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::string_view name = segment.substr(0, segment.find(';'));
        trailing = true;
        if (name == "..")
        {
            if (!segments.empty())
                segments.pop_back();
        }
        else if (name == "." || (segment.empty() && (merge || end == std::string_view::npos)))
        {
            // nothing to add; the last empty segment is the trailing "/"
        }
        else
        {
            segments.push_back(segment);
            trailing = false;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    std::string out;
    for (std::string_view s : segments)
        out += "/" + std::string(s);
    if (out.empty() || trailing)
        out += "/";
    return out;
}

// `path` lies in the granted path `granted` (resolved, from "/"): equal, or below it by whole
// segments.
bool PathInside(std::string_view path, std::string_view granted)
{
    if (granted == "/" || path == granted)
        return true;
    // "api/" names the folder /api as well as what lies in it.
    if (granted.ends_with('/') && path.size() + 1 == granted.size() && granted.starts_with(path))
        return true;
    if (granted.ends_with('/'))
        return path.starts_with(granted);
    return path.size() > granted.size() && path.starts_with(granted) && path[granted.size()] == '/';
}

struct Grant
{
    std::u16string Scheme; // empty: any
    Authority Server;
    std::string Path; // resolved, from "/"
    bool HasQuery = false;
    std::string Query;
};

bool ParseGrant(std::u16string_view detail, Grant& grant)
{
    std::u16string_view rest = detail;
    const size_t scheme = rest.find(u"://");
    if (scheme != std::u16string_view::npos)
    {
        grant.Scheme = std::u16string(rest.substr(0, scheme));
        if (!EqualsAsciiNoCase(grant.Scheme, u"http") && !EqualsAsciiNoCase(grant.Scheme, u"https"))
            return false;
        rest.remove_prefix(scheme + 3);
    }
    const size_t slash = rest.find(u'/');
    if (!ParseAuthority(rest.substr(0, slash), grant.Server))
        return false;
    std::string path = slash == std::u16string_view::npos ? std::string("/") : ToUtf8(rest.substr(slash));
    const size_t question = path.find('?');
    if (question != std::string::npos)
    {
        grant.HasQuery = true;
        grant.Query = path.substr(question + 1);
        path.resize(question);
    }
    grant.Path = ResolvedPath(PercentDecoded(path), true);
    return true;
}

bool PortMatches(int32_t named, const HttpTarget& target)
{
    return (named != 0 ? named : DefaultHttpPort(target.Scheme)) == target.Port && target.Port != 0;
}

} // namespace

int32_t DefaultHttpPort(std::u16string_view scheme)
{
    if (EqualsAsciiNoCase(scheme, u"http"))
        return 80;
    if (EqualsAsciiNoCase(scheme, u"https"))
        return 443;
    return 0;
}

bool HttpGrantCovers(std::u16string_view detail, const HttpTarget& target)
{
    if (detail.find(u'/') == std::u16string_view::npos)
    {
        // The request's prefix text begins with the detail (A-Z folded).
        return !target.Prefix.empty() && target.Prefix.size() >= detail.size() &&
               EqualsAsciiNoCase(std::u16string_view(target.Prefix).substr(0, detail.size()), detail);
    }
    Grant grant;
    if (!ParseGrant(detail, grant))
        return false;
    if (!grant.Scheme.empty() && !EqualsAsciiNoCase(grant.Scheme, target.Scheme))
        return false;
    Authority host;
    if (!ParseAuthority(target.Host, host) || host.Port != 0 || !SameHost(host.Host, grant.Server.Host) ||
        !PortMatches(grant.Server.Port, target))
        return false;
    if (!target.PathKnown)
        return grant.Path == "/" && !grant.HasQuery;

    const std::string sent = ToUtf8(target.Path);
    const size_t question = sent.find('?');
    const std::string path = sent.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : sent.substr(question + 1);
    // Every reading a server may give the path must lie in the grant; some end it at a "#" as
    // a browser would, so "/admin#/../api" is /admin to them.
    const std::string decoded = PercentDecoded(path);
    const std::string cut = path.substr(0, path.find('#'));
    for (const std::string* spelling : {&path, &decoded, &cut})
        for (bool merge : {true, false})
        {
            const std::string resolved = ResolvedPath(*spelling, merge);
            if (grant.HasQuery ? resolved != grant.Path : !PathInside(resolved, grant.Path))
                return false;
        }
    return !grant.HasQuery || (question != std::string::npos && query.starts_with(grant.Query));
}

bool HostNamesTarget(std::u16string_view value, const HttpTarget& target)
{
    Authority named;
    Authority host;
    return ParseAuthority(TrimBlanks(value), named) && ParseAuthority(target.Host, host) && host.Port == 0 &&
           SameHost(named.Host, host.Host) && PortMatches(named.Port, target);
}

bool IsHostHeaderLine(std::string_view line, std::string_view& value)
{
    return IsHeaderLineNamed(line, "host", value);
}

bool IsHeaderLineNamed(std::string_view line, std::string_view header, std::string_view& value)
{
    const size_t end = line.find_first_of(":;");
    if (end == std::string_view::npos)
        return false;
    std::string_view name = line.substr(0, end);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
        name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    if (!EqualsAsciiNoCase(Widen(name), Widen(header)))
        return false;
    value = line[end] == ':' ? line.substr(end + 1) : std::string_view();
    return true;
}

} // namespace tess
