// HTTP/1.1 over libcurl, in the one form this tool speaks: a fresh connection
// for every request (never reused), no proxy, no ALPN, TLS 1.2 or 1.3 verified
// against the system's roots (the host named in a subject alternative name,
// never in the common name only), no time limit, only http and https, and
// redirects followed by our own loop. Every failure aborts the process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace folvane::http {

struct Request {
  std::string Method;  // upper case, e.g. "GET"
  std::string Url;     // absolute http or https URL; may hold user:password@
  // Sent as given, after Host and Accept-Encoding and before the body. A
  // Content-Length or Host here is not sent: both are computed. Authorization
  // (and the other credential headers) may be dropped on redirects.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // empty means no body (and no Content-Length)
};

struct Response {
  long Status = 0;
  std::string Body;  // whole and inflated when it came gzip-encoded
};

// Sends `request` and returns the final answer, whatever its status.
//
// Sends "Accept-Encoding: gzip" and inflates a gzip answer, checking its end
// and trailer. Follows redirects: after 301/302/303 a GET without body (HEAD
// stays HEAD), failing without Location; after 307/308 the same method and
// body, returning the answer when it has no Location; at most 10 requests in
// all. Authorization goes on only to the same host and port or a subdomain of
// it with the same port, never from https to http, and once dropped it stays
// dropped; a Referer names the previous URL except from https to http. User
// name and password in the URL are never sent, and show as "***" in messages.
// A HEAD request carries no body. Sends "User-Agent: folvane-export/<version>"
// unless the request has its own. Host names the host and port as written in
// the URL (an empty port keeps its ':'), and after a redirect as written in the
// Location. Every connection has TCP keepalive on (15 s idle, then a probe
// every 15 s), so a peer that vanished ends the call instead of hanging it; a
// slow live peer is waited for.
//
// An answer cut short inside its header block, or with a header block over
// 100 KB, is a failed request, not an answer. The body fails to read when it
// is larger than 1 GiB as received or once inflated ("the answer's body is
// larger than 1 GiB", "gzip: the body inflates to more than 1 GiB"), or when
// the trailer lines of a chunked body take the header block past 100 KB.
//
// `onStatus`, when given, hears of every request of the call once it is
// done: the status of its answer, or 0 when no answer arrived (no header
// block, or one cut short). So whoever names the request in a message knows
// which answer the call ended on, also when it aborts.
//
// A URL that does not parse aborts with `parse "<url>": <cause>`. A body that
// cannot be read to its end (the connection closed or reset inside it, broken
// chunking, a gzip stream that does not inflate) aborts with the cause alone,
// such as "transfer closed with 90 bytes remaining to read" or "gzip: invalid
// checksum". Any other failure (no answer) aborts with `<Method> "<url>":
// <cause>`, the method in title case and the URL of the request that failed;
// no header value ever appears (a value holding CR, LF or NUL aborts so,
// naming only the header).
Response Send(const Request& request, const std::function<void(long status)>& onStatus = {});

// When the last answer that this thread's Send received had come whole (or
// failed), or the zero time point before its first request.
std::chrono::steady_clock::time_point LastAnswerAt();

// Initialises libcurl for the process.
// REQUIRES: called once, from main, before any thread starts.
void GlobalInit();

}  // namespace folvane::http
