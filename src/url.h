// The text rules of the http and https URLs this tool sends to: the scheme,
// the authority and the Host it gives, a password in the userinfo and how it
// is hidden, the resolution of a redirect target, and which targets may get
// the credentials. Parsing goes through libcurl's URL API. Nothing here
// aborts: a URL that does not parse comes back as a cause for the caller.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace folvane::url {

// A URL parsed by libcurl; owns its handle.
using Parsed = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Parses the absolute http(s) URL `text` into `out` (with CURLU's `flags`).
// Returns "" or the cause of failure: an unsupported scheme, or
// `parse "<url>": <cause>` (password hidden), a URL without a host included.
[[nodiscard]] std::string ParseAbsolute(std::string_view text, unsigned flags, Parsed& out);

// A copy of `u` without user name, password, options and fragment: what goes
// on the wire and what a Referer names.
Parsed Sendable(CURLU* u);

// The whole URL that `u` holds, as text.
std::string Text(CURLU* u);

// One part of `u` (with CURLU's `flags`), or "" when it has none.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0);

// Whether `host`, as CURLU gives it, is an IP address rather than a name.
bool IsIpLiteral(std::string_view host);

// The Host header for `url`: host and port exactly as written (an empty port
// keeps its ':'), without userinfo.
std::string HostHeader(std::string_view url);

// `url` with its query replaced by `query` (no '?' when that is empty), and
// any fragment kept after it. The query begins at the first '?' or '#' after
// the authority. A URL that does not parse as a whole, or where PasswordSpan
// reaches past the authority, has `query` appended instead, so that its text
// (and what Redact hides of it) stays as written.
std::string WithQuery(std::string_view url, std::string_view query);

// Where the password of `url`'s userinfo lies, as [first, second) byte
// offsets, or nothing when it holds none. Works on the text, whatever its form:
// a URL that does not parse ("http:/u:pw@h", "u:pw@h"), or one whose password
// holds '/', '?' or '#' ("http://u:pa/ss@h"), where it rather covers too much.
std::optional<std::pair<size_t, size_t>> PasswordSpan(std::string_view url);

// `url` with the password that PasswordSpan finds replaced by "***".
std::string Redact(std::string_view url);

// The lower-cased scheme of `url` ("http"), or "" when it has none.
std::string Scheme(std::string_view url);

// Resolves the redirect target `location` against the absolute `base` URL
// (RFC 3986), dropping any fragment, into `out`. Returns "" or the cause of
// failure: an unsupported scheme, or a target that does not parse.
[[nodiscard]] std::string ResolveReference(std::string_view base, std::string_view location,
                                           std::string& out);

// Whether credentials sent to `from` may go on to the redirect target `to`:
// the same host (case-insensitive) and port (default ports filled in), or a
// subdomain of that host with the same port, and never https to http. An IP
// literal matches only itself. Both are absolute http(s) URLs.
bool KeepsCredentials(std::string_view from, std::string_view to);

}  // namespace folvane::url
