// Whether a grant of permission type 16 covers the place an HTTP request goes ("51", each of its
// redirects, "53"), and whether a Host header names that place.
//
//     HttpTarget target{u"http", u"erp", 80, u"/api/orders?id=1", u"erp/api/orders?id=1"};
//     HttpGrantCovers(u"erp/api/", target);   // true
//     HttpGrantCovers(u"erp.example/", target); // false
//
// A detail holding "/" names a server and a path on it: [scheme://]host[:port]/[path][?query].
// - The host is compared whole, A-Z folded (an IPv6 address in brackets by its value); a host
//   with userinfo, blanks or other signs a URL gives a meaning grants nothing.
// - The port is compared exactly; a detail without one means the scheme's default (80, 443).
// - A scheme, when the detail names one, must be the request's.
// - The path is compared by whole segments: "erp/api" and "erp/api/" grant /api and what lies
//   below, never /api2; "erp/" the whole server. Both paths are judged after percent-decoding,
//   "\" read as "/", empty segments dropped and "." and ".." (also "..;x") resolved, and the
//   request's also as written and cut at a "#": a spelling a server reads differently cannot
//   leave the grant.
// - A query in the detail is a beginning of the request's query, for that exact path only.
// A detail without "/" is a beginning of the request's prefix text, as such grants always were.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess
{

struct HttpTarget
{
    std::u16string Scheme; // "http" or "https"
    std::u16string Host;   // as in a URL: an IPv6 address in brackets
    int32_t Port = 0;      // the port connected to
    std::u16string Path;   // path and query as sent, from "/"
    bool PathKnown = true; // false: the path is not known (only a whole-server grant covers it)
    std::u16string Prefix; // the text a detail without "/" begins
};

bool HttpGrantCovers(std::u16string_view detail, const HttpTarget& target);

// The value of a Host header (or the authority of an absolute request target) names the
// target's host and port: the host compared as above, a port equal to the one connected to, no
// port only when that is the scheme's default. Blanks around the value are ignored.
bool HostNamesTarget(std::u16string_view value, const HttpTarget& target);

// A header line a server or libcurl may take as Host: its name, blanks around it ignored, is
// "Host" in any case, then ":" or (libcurl's form of an empty header) ";". `value` gets what
// follows ":" (empty after ";").
bool IsHostHeaderLine(std::string_view line, std::string_view& value);
// The same for a header of another name.
bool IsHeaderLineNamed(std::string_view line, std::string_view header, std::string_view& value);

// The default port of "http" and "https"; 0 for any other scheme.
int32_t DefaultHttpPort(std::u16string_view scheme);

} // namespace tess
