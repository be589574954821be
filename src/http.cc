#include "http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

#include "gzip.h"
#include "panic.h"
#include "quote.h"
#include "trust-store.h"
#include "url.h"

namespace folvane::http {
namespace {

// An answer's body, as received and once inflated, may be no larger; nothing
// is allocated ahead of the data beyond it, whatever a Content-Length or a
// compression ratio promises.
constexpr size_t kMaxBody = size_t{1} << 30;
constexpr char kMaxBodyText[] = "1 GiB";
constexpr int kMaxRequests = 10;
// An answer's header block (status line to blank line) may be no larger, and
// neither may it with the trailer lines of a chunked body added.
constexpr size_t kMaxHeaderBlock = size_t{100} * 1024;
// A peer that vanishes without a reset is noticed by TCP keepalive probes:
// the first after this many seconds of silence, then one at the same interval.
constexpr long kKeepAliveSeconds = 15;
constexpr char kUserAgent[] = "folvane-export/" FOLVANE_VERSION;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Headers that carry credentials: they follow a redirect only to the same
// site (see url::KeepsCredentials).
bool isCredentialHeader(std::string_view name) {
  for (std::string_view h :
       {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2", "Www-Authenticate"})
    if (equalsIgnoreCase(name, h)) return true;
  return false;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// "GET" -> "Get", as the failing operation is named in messages.
std::string titleCase(std::string_view method) {
  std::string out = toLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 32);
  return out;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// One request of a call: its URL as shown in messages (with any userinfo)
// and parsed.
struct Target {
  std::string Text;
  url::Parsed Parsed{nullptr, &curl_url_cleanup};
};

[[noreturn]] void fail(std::string_view method, std::string_view target, std::string_view cause) {
  std::string msg = titleCase(method);
  msg.append(" ").append(Quote(url::Redact(target))).append(": ").append(cause);
  Panic(msg);
}

// Whether `cert` names a host in a subject alternative name (a DNS name or an
// IP address). Without one, libcurl would take the common name instead.
bool hasAltName(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; i++) {
    int type = sk_GENERAL_NAME_value(names, i)->type;
    found = type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Refuses a server certificate whose host names lie in the common name only,
// as current verifiers do: the common name is not checked against the host.
int verifyAltNames(int preverified, X509_STORE_CTX* store) {
  if (preverified == 0 || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  if (hasAltName(X509_STORE_CTX_get_current_cert(store))) return 1;
  // No server name sent means the host is an IP address.
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  bool byName = ssl != nullptr && SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) != nullptr;
  X509_STORE_CTX_set_error(store,
                           byName ? X509_V_ERR_HOSTNAME_MISMATCH : X509_V_ERR_IP_ADDRESS_MISMATCH);
  return 0;
}

// libcurl's hook into each TLS context before its handshake. libcurl has set
// peer verification already, with no callback of its own, and has loaded no
// roots (see perform): `roots` is the process's one store of them.
CURLcode onSslContext(CURL* /*handle*/, void* sslctx, void* roots) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &verifyAltNames);
  if (roots != nullptr) SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(roots));
  return CURLE_OK;
}

// Whether this machine can make IPv6 sockets, asked once, as libcurl asks
// before it looks a name up: without, it asks for IPv4 addresses only.
bool ipv6Works() {
  static const bool works = [] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return works;
}

// Whether `host` is a name that libcurl would hand to a resolver thread of its
// own: plain ASCII letters, digits, '-', '_' and '.', not an IP address, not
// ending in '.', and not "localhost" or below it (which libcurl answers itself).
bool isPlainHostName(std::string_view host) {
  if (host.empty() || host.back() == '.' || url::IsIpLiteral(host)) return false;
  bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
           c == '_' || c == '.';
  });
  std::string lower = toLower(host);
  return plain && lower != "localhost" && !lower.ends_with(".localhost");
}

// Looks `host` up on this thread, as libcurl's resolver would (getaddrinfo for
// a stream socket, IPv6 too where it works), and gives the answer in the form
// of CURLOPT_RESOLVE ("host:port:addr,[addr6],..."), so that libcurl starts no
// thread for it. Returns "" or the cause in libcurl's words.
[[nodiscard]] std::string resolveHere(const std::string& host, const std::string& port,
                                      std::string& entry) {
  addrinfo hints{};
  hints.ai_family = ipv6Works() ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
    return "Could not resolve host: " + host;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  entry = host + ":" + port + ":";
  bool first = true;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (a->ai_family == AF_INET)
      addr = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6)
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (addr == nullptr || ::inet_ntop(a->ai_family, addr, text, sizeof text) == nullptr) continue;
    if (!first) entry += ',';
    bool v6 = a->ai_family == AF_INET6;
    if (v6) entry += '[';
    entry += text;
    if (v6) entry += ']';
    first = false;
  }
  if (first) return "Could not resolve host: " + host;
  return "";
}

struct Transfer {
  CURLcode Code = CURLE_OK;
  std::string Error;  // libcurl's text when Code is not CURLE_OK
  // The answer's status once its header block is complete, else 0; set also
  // when its body could not be read, which BodyFailed then tells.
  long Status = 0;
  bool BodyFailed = false;
  bool HasLocation = false;
  std::string Location;
  bool Gzip = false;
  std::string Body;
};

// Follows the header block of the answer being read, so that an answer cut
// short inside it is told from a complete one, and a huge one is refused.
struct HeaderState {
  size_t BlockBytes = 0;  // the header block's, and then its trailers' too
  long Status = 0;        // from the block's status line
  bool Interim = false;   // the block is a 1xx answer's: another block follows
  bool Complete = false;  // the blank line that ends the block has arrived
  bool TooLarge = false;
  bool TrailersTooLarge = false;
};

// The code of a status line such as "HTTP/1.1 404 Not Found", or 0.
long statusOf(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Whether `line` is the status line of a 1xx answer ("HTTP/1.1 103 ...").
bool isInterimStatusLine(std::string_view line) {
  size_t space = line.find(' ');
  return line.starts_with("HTTP/") && space != std::string_view::npos && space + 1 < line.size() &&
         line[space + 1] == '1';
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HeaderState*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (st->Complete) {
    if (st->Interim && line.starts_with("HTTP/")) {
      *st = HeaderState{};
    } else {
      // Trailer lines after a chunked body (libcurl keeps each one): they
      // count against the header block's limit, which they may not reset.
      st->BlockBytes += n;
      if (st->BlockBytes <= kMaxHeaderBlock) return n;
      st->TrailersTooLarge = true;
      return 0;
    }
  }
  if (st->BlockBytes == 0) {
    st->Status = statusOf(line);
    st->Interim = isInterimStatusLine(line);
  }
  st->BlockBytes += n;
  if (st->BlockBytes > kMaxHeaderBlock) {
    st->TooLarge = true;
    return 0;  // makes libcurl stop the transfer
  }
  if (line == "\r\n" || line == "\n") st->Complete = true;
  return n;
}

struct WriteState {
  CURL* Handle;
  std::string* Body;
  bool Reserved = false;
  bool TooLarge = false;  // the body grew past kMaxBody
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<WriteState*>(user);
  size_t n = size * count;
  if (!st->Reserved) {
    st->Reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(st->Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
      st->Body->reserve(std::min(static_cast<size_t>(length), kMaxBody));
  }
  if (!AppendWithin(*st->Body, {data, n}, kMaxBody)) {
    st->TooLarge = true;
    return 0;  // makes libcurl stop the transfer
  }
  return n;
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Every option a request sets is a limit or a check it must have (the
// protocols, the roots, the TLS versions, no proxy): a libcurl that refuses
// one, too old to know it or built without what it needs, stops the run
// rather than send the request without it.
[[noreturn]] void refusedOption(CURLoption option, CURLcode rc) {
  const curl_easyoption* known = curl_easy_option_by_id(option);
  Panic("libcurl " + std::string(curl_version_info(CURLVERSION_NOW)->version) + " refused " +
        (known != nullptr ? "CURLOPT_" + std::string(known->name)
                          : "option " + std::to_string(static_cast<int>(option))) +
        ": " + curl_easy_strerror(rc));
}

template <typename T>
void setOption(CURL* c, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(c, option, value);
  if (rc != CURLE_OK) refusedOption(option, rc);
}

using SlistPtr = std::unique_ptr<curl_slist, CurlFree>;

// The request's header lines: Host as the caller wrote it, the caller's, and
// empty ones that remove what libcurl would add on its own.
SlistPtr headerList(const std::string& host, const std::vector<std::string>& headerLines) {
  SlistPtr list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) Panic("out of memory building request headers");
    // The new head is the old one, or the first node: taken over, never freed here.
    static_cast<void>(list.release());
    list.reset(next);
  };
  add("Host: " + host);
  for (const std::string& line : headerLines) add(line);
  add("Accept:");
  add("Expect:");
  add("Transfer-Encoding:");
  return list;
}

// The last name looked up, kept for kNameKept as libcurl keeps one in the DNS
// cache of a handle: each request has a handle of its own, so without this
// every page would ask the resolver again (nsswitch.conf, resolv.conf and the
// hosts file read each time). Only an answer is kept, never a failure.
constexpr std::chrono::seconds kNameKept{60};

struct KeptName {
  std::mutex Lock;
  std::string HostPort;  // guarded by Lock, as the rest
  std::string Entry;
  std::chrono::steady_clock::time_point Until;
};

KeptName& keptName() {
  static KeptName* const kept = new KeptName;  // never destroyed: no exit-time order
  return *kept;
}

// The CURLOPT_RESOLVE entry for `host` and `port`, looked up here rather than
// on a thread that libcurl would start for every request. Returns "" or the
// cause.
[[nodiscard]] std::string lookUp(const std::string& host, const std::string& port,
                                 std::string& entry) {
  KeptName& kept = keptName();
  const std::string hostPort = host + ":" + port;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(kept.Lock);
    if (kept.HostPort == hostPort && now < kept.Until) {
      entry = kept.Entry;
      return "";
    }
  }
  if (std::string err = resolveHere(host, port, entry); !err.empty()) return err;
  std::lock_guard lock(kept.Lock);
  kept.HostPort = hostPort;
  kept.Entry = entry;
  kept.Until = now + kNameKept;
  return "";
}

// The CURLOPT_RESOLVE list for the URL's host; none for an address. Returns ""
// or the cause.
[[nodiscard]] std::string resolvedList(CURLU* sendUrl, SlistPtr& resolved) {
  std::string name = url::Part(sendUrl, CURLUPART_HOST);
  if (!isPlainHostName(name)) return "";
  std::string entry;
  std::string err = lookUp(name, url::Part(sendUrl, CURLUPART_PORT, CURLU_DEFAULT_PORT), entry);
  if (!err.empty()) return err;
  resolved.reset(curl_slist_append(nullptr, entry.c_str()));
  if (!resolved) Panic("out of memory building the request");
  return "";
}

// What every request is held to: the protocols, HTTP/1.1 without ALPN,
// TLS 1.2 or later with our certificate hook, no proxy, no time limit at any
// stage, a new connection each time with keepalive probes, no redirects
// followed by libcurl.
void setTransportOptions(CURL* c) {
  setOption(c, CURLOPT_PATH_AS_IS, 1L);
  setOption(c, CURLOPT_PROTOCOLS_STR, "http,https");
  setOption(c, CURLOPT_PROXY, "");  // empty, not NULL: no environment proxy
  setOption(c, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  setOption(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
  setOption(c, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  setOption(c, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  setOption(c, CURLOPT_NOSIGNAL, 1L);
  // 0 would mean libcurl's 300 s default; no stage has a time limit.
  setOption(c, CURLOPT_CONNECTTIMEOUT_MS, long{INT_MAX});
  setOption(c, CURLOPT_FORBID_REUSE, 1L);
  setOption(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  setOption(c, CURLOPT_TCP_KEEPALIVE, 1L);
  setOption(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  setOption(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  setOption(c, CURLOPT_FOLLOWLOCATION, 0L);
}

// Gives an https request the process's one store of roots. Returns "" or the
// cause when the store cannot be read.
[[nodiscard]] std::string setTrustedRoots(CURL* c, CURLU* sendUrl) {
  if (!equalsIgnoreCase(url::Part(sendUrl, CURLUPART_SCHEME), "https")) return "";
  std::string err;
  X509_STORE* roots = SystemTrustStore(err);
  if (roots == nullptr) return err;
  // With neither set, libcurl reads no roots of its own; onSslContext gives
  // the connection these.
  setOption(c, CURLOPT_SSL_CTX_DATA, roots);
  setOption(c, CURLOPT_CAINFO, nullptr);
  setOption(c, CURLOPT_CAPATH, nullptr);
  return "";
}

// REQUIRES: `body` outlives the transfer (libcurl does not copy POSTFIELDS).
void setMethod(CURL* c, std::string_view method, const std::string& body) {
  if (method == "HEAD") {
    setOption(c, CURLOPT_NOBODY, 1L);
    return;
  }
  if (method != "GET" || !body.empty()) {
    // libcurl copies string options (POSTFIELDS excepted).
    std::string m(method);
    setOption(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!body.empty()) {
    setOption(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    setOption(c, CURLOPT_POSTFIELDS, body.data());
  }
}

// Fills `t` for a transfer that did not end with a complete answer, in our
// words where libcurl's would mislead. Returns false when the answer is whole.
bool describeFailure(Transfer& t, const HeaderState& hs, const WriteState& ws, const char* errbuf) {
  // libcurl refuses a single header line over 100 KB as "Out of memory".
  if (hs.TooLarge || (t.Code == CURLE_OUT_OF_MEMORY && !hs.Complete)) {
    t.Code = CURLE_RECV_ERROR;
    t.Error = "the answer's header block is larger than " + std::to_string(kMaxHeaderBlock / 1024) +
              " KB";
    return true;
  }
  // libcurl takes a connection closed inside the header block for a complete
  // answer; no answer arrived.
  if (t.Code == CURLE_OK && !hs.Complete) {
    t.Code = CURLE_RECV_ERROR;
    t.Error = "connection closed inside the answer's header block";
    return true;
  }
  if (t.Code == CURLE_OK) return false;
  if (ws.TooLarge) {
    t.Error = std::string("the answer's body is larger than ") + kMaxBodyText;
  } else if (hs.TrailersTooLarge) {
    t.Error = "the answer's header block and trailers are larger than " +
              std::to_string(kMaxHeaderBlock / 1024) + " KB";
  } else {
    t.Error = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(t.Code);
  }
  while (!t.Error.empty() && (t.Error.back() == '\n' || t.Error.back() == '\r')) t.Error.pop_back();
  // A final answer's header block had come whole: what failed was its body.
  // (A 1xx block is not the answer; its end says nothing of the body.)
  if (hs.Complete && hs.Status >= 200) {
    t.Status = hs.Status;
    t.BodyFailed = true;
  }
  return true;
}

// The status, the Location and whether the body is gzip, from a whole answer.
void readAnswerHeaders(CURL* c, Transfer& t) {
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.Status);
  curl_header* hdr = nullptr;
  // An empty Location names no target: it counts as missing, as it does for
  // other HTTP clients. (libcurl 7.88 leaves the line's CR in an empty value.)
  if (curl_easy_header(c, "Location", 0, CURLH_HEADER, -1, &hdr) == CURLHE_OK) {
    std::string_view v = hdr->value;
    while (!v.empty() && std::string_view(" \t\r\n").find(v.back()) != std::string_view::npos)
      v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t.HasLocation = !v.empty();
    t.Location = v;
  }
  if (curl_easy_header(c, "Content-Encoding", 0, CURLH_HEADER, -1, &hdr) == CURLHE_OK) {
    std::string_view v = hdr->value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    t.Gzip = equalsIgnoreCase(v, "gzip");
  }
}

// Sends one request on a new handle (so on a new connection) and reads the
// whole answer.
Transfer perform(std::string_view method, CURLU* target, const std::string& host,
                 const std::vector<std::string>& headerLines, const std::string& body) {
  Transfer t;
  // Credentials in the URL are never sent, and a fragment never leaves us.
  url::Parsed sendUrl = url::Sendable(target);
  SlistPtr list = headerList(host, headerLines);
  SlistPtr resolved;
  if (std::string err = resolvedList(sendUrl.get(), resolved); !err.empty()) {
    t.Code = CURLE_COULDNT_RESOLVE_HOST;
    t.Error = err;
    return t;
  }

  // Declared last, so the handle goes before the URL and the headers it uses.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) {
    t.Code = CURLE_FAILED_INIT;
    t.Error = curl_easy_strerror(t.Code);
    return t;
  }
  CURL* c = h.get();
  setOption(c, CURLOPT_ERRORBUFFER, errbuf);
  setOption(c, CURLOPT_CURLU, sendUrl.get());
  setTransportOptions(c);
  setOption(c, CURLOPT_HTTPHEADER, list.get());
  if (resolved) setOption(c, CURLOPT_RESOLVE, resolved.get());
  if (std::string err = setTrustedRoots(c, sendUrl.get()); !err.empty()) {
    t.Code = CURLE_SSL_CACERT_BADFILE;
    t.Error = err;
    return t;
  }
  setMethod(c, method, body);

  WriteState ws{c, &t.Body};
  setOption(c, CURLOPT_WRITEFUNCTION, &onWrite);
  setOption(c, CURLOPT_WRITEDATA, &ws);
  HeaderState hs;
  setOption(c, CURLOPT_HEADERFUNCTION, &onHeader);
  setOption(c, CURLOPT_HEADERDATA, &hs);

  t.Code = curl_easy_perform(c);
  if (!describeFailure(t, hs, ws, errbuf)) readAnswerHeaders(c, t);
  return t;
}

// A request that cannot be sent as it is fails as a request does; the URL
// must be an absolute http or https one.
Target checkRequest(const Request& request) {
  const std::string& method = request.Method;
  if (!isToken(method)) Panic("invalid method " + Quote(method));
  for (const auto& [name, value] : request.Headers) {
    if (!isToken(name)) fail(method, request.Url, "invalid header field name " + Quote(name));
    // The value may be a credential: name the header, never show the value.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      fail(method, request.Url, "invalid header field value for " + Quote(name));
  }
  Target first;
  first.Text = request.Url;
  std::string scheme = url::Scheme(request.Url);
  if (scheme != "http" && scheme != "https")
    fail(method, request.Url, "unsupported protocol scheme \"" + scheme + "\"");
  std::string err = url::ParseAbsolute(request.Url, CURLU_PATH_AS_IS, first.Parsed);
  if (!err.empty()) Panic(err);
  return first;
}

bool hasHeader(const Request& request, std::string_view name) {
  return std::any_of(request.Headers.begin(), request.Headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// What changes from one request of a redirect chain to the next.
struct Hop {
  Target Cur;
  std::string Method;
  std::string Body;
  std::string Host;  // host and port exactly as written: in the URL, later in the Location
  std::string Referer;
  bool KeepCredentials = true;
};

// The header lines of the request `hop` sends: ours, then the caller's less
// those a redirect drops.
std::vector<std::string> requestLines(const Request& request, const Hop& hop, bool ownEncoding) {
  std::vector<std::string> lines;
  if (!hasHeader(request, "User-Agent")) lines.push_back(std::string("User-Agent: ") + kUserAgent);
  if (ownEncoding) lines.push_back("Accept-Encoding: gzip");
  for (const auto& [name, value] : request.Headers) {
    if (equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length")) continue;
    if (!hop.Referer.empty() && equalsIgnoreCase(name, "Referer")) continue;
    if (!hop.KeepCredentials && isCredentialHeader(name)) continue;
    // "Name;" is libcurl's form for a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hop.Referer.empty()) lines.push_back("Referer: " + hop.Referer);
  if (!hop.Body.empty() && hop.Method != "HEAD" && !hasHeader(request, "Content-Type"))
    lines.push_back("Content-Type:");  // no form type of libcurl's own
  return lines;
}

// Moves `hop` on to the target of a redirect answer `t` (a 301, 302 or 303
// turns the request into a GET without a body).
void followRedirect(const std::string& firstMethod, const Transfer& t, bool seeOther, Hop& hop) {
  Target next;
  std::string err = url::ResolveReference(hop.Cur.Text, t.Location, next.Text);
  if (!err.empty()) fail(firstMethod, next.Text.empty() ? hop.Cur.Text : next.Text, err);
  err = url::ParseAbsolute(next.Text, 0, next.Parsed);
  if (!err.empty()) fail(firstMethod, hop.Cur.Text, err);
  // next.Text is libcurl's normalised form ("2130706433" became
  // "127.0.0.1"): a Location that names an authority gives the Host as
  // written there; a relative one keeps the host as it was written.
  std::string_view ref = std::string_view(t.Location).substr(0, t.Location.find('#'));
  std::string refScheme = url::Scheme(ref);
  if (ref.substr(refScheme.empty() ? 0 : refScheme.size() + 1).starts_with("//"))
    hop.Host = url::HostHeader(ref);

  if (hop.KeepCredentials && !url::KeepsCredentials(hop.Cur.Text, next.Text))
    hop.KeepCredentials = false;
  bool downgrade = equalsIgnoreCase(url::Scheme(hop.Cur.Text), "https") &&
                   equalsIgnoreCase(url::Scheme(next.Text), "http");
  if (downgrade) {
    hop.Referer.clear();
  } else {
    hop.Referer = url::Text(url::Sendable(hop.Cur.Parsed.get()).get());
  }
  if (seeOther) {
    if (hop.Method != "HEAD") hop.Method = "GET";
    hop.Body.clear();
  }
  hop.Cur = std::move(next);
}

// When this thread's last transfer ended.
thread_local std::chrono::steady_clock::time_point lastAnswerAt;

}  // namespace

std::chrono::steady_clock::time_point LastAnswerAt() { return lastAnswerAt; }

Response Send(const Request& request, const std::function<void(long status)>& onStatus) {
  const std::string& firstMethod = request.Method;
  Hop hop;
  hop.Cur = checkRequest(request);
  hop.Method = request.Method;
  hop.Body = request.Body;
  hop.Host = url::HostHeader(request.Url);
  const bool ownEncoding =
      !hasHeader(request, "Accept-Encoding");  // we asked for gzip, so we inflate

  for (int sent = 1;; sent++) {
    Transfer t = perform(hop.Method, hop.Cur.Parsed.get(), hop.Host,
                         requestLines(request, hop, ownEncoding), hop.Body);
    lastAnswerAt = std::chrono::steady_clock::now();
    if (onStatus) onStatus(t.Status);
    if (t.BodyFailed) Panic(t.Error);
    if (t.Code != CURLE_OK) fail(firstMethod, hop.Cur.Text, t.Error);

    bool seeOther = t.Status == 301 || t.Status == 302 || t.Status == 303;
    bool keepMethod = t.Status == 307 || t.Status == 308;
    if (seeOther && !t.HasLocation)
      fail(firstMethod, hop.Cur.Text,
           std::to_string(t.Status) + " response missing Location header");
    if ((seeOther || keepMethod) && t.HasLocation) {
      if (sent == kMaxRequests)
        fail(firstMethod, hop.Cur.Text,
             "stopped after " + std::to_string(kMaxRequests) + " redirects");
      followRedirect(firstMethod, t, seeOther, hop);
      continue;
    }

    Response response;
    response.Status = t.Status;
    if (ownEncoding && t.Gzip) {
      std::string err = InflateGzip(t.Body, kMaxBody, response.Body);
      if (!err.empty()) Panic(err);
    } else {
      response.Body = std::move(t.Body);
    }
    return response;
  }
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) Panic(std::string("curl_global_init: ") + curl_easy_strerror(rc));
  });
}

}  // namespace folvane::http
