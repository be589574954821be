// HTTP/1.1 over libcurl, in the one form this tool speaks: a fresh connection
// for every request (never reused), no proxy, no ALPN, TLS 1.2 or 1.3 verified
// against the system's roots, no time limit, only http and https, and
// redirects followed by our own loop. Every failure aborts the process.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace folvane::http {

struct Request {
  std::string Method;  // upper case, e.g. "GET"
  std::string Url;     // absolute http or https URL; may hold user:password@
  // Sent as given, after Host and before the body. A Content-Length here is
  // not sent twice: the real one is computed from Body.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;    // empty means no body (and no Content-Length)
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
// it with the same port, and never from https to http; a Referer names the
// previous URL except from https to http. User name and password in the URL
// are never sent, and show as "***" in messages.
//
// A failure aborts with `<Method> "<url>": <cause>`, the method in title case
// and the URL of the request that failed; the token never appears.
Response Send(const Request& request);

// Initialises libcurl for the process. Call once from main before any thread
// starts.
void GlobalInit();

}  // namespace folvane::http
