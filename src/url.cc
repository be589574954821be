#include "url.h"

#include <algorithm>

#include "quote.h"

namespace folvane::url {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The authority of `url` as written: after the first "//" and up to the next
// '/', '?' or '#'. Empty when there is no "//".
struct Span {
  size_t begin = 0, end = 0;
};
Span authorityOf(std::string_view url) {
  size_t slashes = url.find("//");
  size_t stop = url.find_first_of("?#");
  if (slashes == std::string_view::npos || slashes > stop) return {};
  size_t begin = slashes + 2;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  return {begin, end};
}

Parsed newUrl(CURLU* u = nullptr) {
  return Parsed(u ? curl_url_dup(u) : curl_url(), &curl_url_cleanup);
}

std::string getPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return "";
  std::string out(s);
  curl_free(s);
  return out;
}

bool isIpLiteral(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

std::string ParseAbsolute(std::string_view text, unsigned flags, Parsed& out) {
  std::string scheme = Scheme(text);
  if (scheme != "http" && scheme != "https")
    return "unsupported protocol scheme \"" + scheme + "\"";
  out = newUrl();
  std::string s(text);
  CURLUcode rc = curl_url_set(out.get(), CURLUPART_URL, s.c_str(), flags);
  // CURLU takes "http:///p" as host "p"; a URL without a host is refused.
  if (rc == CURLUE_OK && HostHeader(text).empty()) rc = CURLUE_NO_HOST;
  if (rc != CURLUE_OK) return "parse " + Quote(Redact(text)) + ": " + curl_url_strerror(rc);
  return "";
}

Parsed Sendable(CURLU* u) {
  Parsed out = newUrl(u);
  curl_url_set(out.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(out.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(out.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(out.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return out;
}

std::string Text(CURLU* u) { return getPart(u, CURLUPART_URL); }

std::string Part(CURLU* u, CURLUPart part, unsigned flags) { return getPart(u, part, flags); }

bool IsIpLiteral(std::string_view host) { return isIpLiteral(host); }

std::string HostHeader(std::string_view url) {
  Span a = authorityOf(url);
  std::string_view host = url.substr(a.begin, a.end - a.begin);
  size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host);
}

std::string WithQuery(std::string_view url, std::string_view query) {
  std::string out;
  Span a = authorityOf(url);
  Parsed u = newUrl();
  std::string s(url);
  // A password may hold '?' or '#' ("http://u:pa?ss@h"), and Redact then
  // hides up to the last '@': cutting the text there could show a part of the
  // password where Redact no longer finds it. Such text keeps its form.
  auto password = PasswordSpan(url);
  if ((password && password->second > a.end) ||
      curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    out.append(url);
    if (!query.empty()) out.append("?").append(query);
    return out;
  }
  size_t stop = url.find_first_of("?#", a.end);
  if (stop == std::string_view::npos) stop = url.size();
  size_t fragment = url.find('#', stop);
  out.append(url.substr(0, stop));
  if (!query.empty()) out.append("?").append(query);
  if (fragment != std::string_view::npos) out.append(url.substr(fragment));
  return out;
}

std::optional<std::pair<size_t, size_t>> PasswordSpan(std::string_view url) {
  Span a = authorityOf(url);
  size_t begin = a.begin, end = a.end;
  if (begin != 0 && begin == end && begin < url.size() && url[begin] == '/') {
    // "http:///u:pw@h": libcurl skips the extra slashes and finds a host.
    begin = url.find_first_not_of('/', begin);
    if (begin == std::string_view::npos) return std::nullopt;
    end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
  } else if (begin == 0) {
    // No "//": a malformed URL may still hold userinfo, at its start
    // ("u:pw@h") or after a scheme with one slash ("http:/u:pw@h").
    std::string scheme = Scheme(url);
    if (!scheme.empty() && url.substr(scheme.size() + 1).starts_with("/")) {
      begin = url.find_first_not_of('/', scheme.size() + 1);
      if (begin == std::string_view::npos) return std::nullopt;
    }
    end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
  }
  std::string_view authority = url.substr(begin, end - begin);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (colon > at) return std::nullopt;
    return std::pair{begin + colon + 1, begin + at};
  }
  // A '/', '?' or '#' in the password ends the authority early
  // ("http://u:pa/ss@h"): an '@' further on may still close a userinfo. Better
  // hide too much of such a URL than show a password.
  at = url.rfind('@');
  if (at == std::string_view::npos || at < end) return std::nullopt;
  return std::pair{begin + colon + 1, at};
}

std::string Redact(std::string_view url) {
  auto span = PasswordSpan(url);
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->first));
  out.append("***").append(url.substr(span->second));
  return out;
}

std::string Scheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); i++) {
    char c = url[i];
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return toLower(url.substr(0, i));
    return "";
  }
  return "";
}

std::string ResolveReference(std::string_view base, std::string_view location, std::string& out) {
  // The fragment is never sent, so it is dropped here; CURLU also resolves an
  // empty or fragment-only reference to the wrong path.
  std::string_view ref = location.substr(0, location.find('#'));
  std::string scheme = Scheme(ref);
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    out = std::string(ref);
    return "unsupported protocol scheme \"" + scheme + "\"";
  }

  Parsed u = newUrl();
  std::string b(base);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_PATH_AS_IS);
  if (rc == CURLUE_OK && !ref.empty()) {
    std::string r(ref);
    rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), 0);
  }
  if (rc != CURLUE_OK) return "parse " + Quote(Redact(location)) + ": " + curl_url_strerror(rc);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  out = getPart(u.get(), CURLUPART_URL);
  // A scheme-relative target ("//host/x") takes the base's scheme; check the
  // result as a whole as well.
  scheme = Scheme(out);
  if (scheme != "http" && scheme != "https")
    return "unsupported protocol scheme \"" + scheme + "\"";
  if (HostHeader(out).empty())
    return "parse " + Quote(Redact(location)) + ": " + curl_url_strerror(CURLUE_NO_HOST);
  return "";
}

bool KeepsCredentials(std::string_view from, std::string_view to) {
  Parsed a = newUrl(), b = newUrl();
  std::string fs(from), ts(to);
  if (curl_url_set(a.get(), CURLUPART_URL, fs.c_str(), 0) != CURLUE_OK ||
      curl_url_set(b.get(), CURLUPART_URL, ts.c_str(), 0) != CURLUE_OK)
    return false;
  std::string fromScheme = toLower(getPart(a.get(), CURLUPART_SCHEME));
  std::string toScheme = toLower(getPart(b.get(), CURLUPART_SCHEME));
  if (fromScheme == "https" && toScheme == "http") return false;
  if (getPart(a.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) !=
      getPart(b.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT))
    return false;
  std::string fromHost = toLower(getPart(a.get(), CURLUPART_HOST));
  std::string toHost = toLower(getPart(b.get(), CURLUPART_HOST));
  if (fromHost.empty() || toHost.empty()) return false;
  if (fromHost == toHost) return true;
  if (isIpLiteral(fromHost) || isIpLiteral(toHost)) return false;
  return toHost.size() > fromHost.size() + 1 &&
         toHost.compare(toHost.size() - fromHost.size(), fromHost.size(), fromHost) == 0 &&
         toHost[toHost.size() - fromHost.size() - 1] == '.';
}

}  // namespace folvane::url
