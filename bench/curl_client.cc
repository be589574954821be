// The least a client built on libcurl can do for a run: the requests, order
// and pauses of reference_client, each on a new easy handle and so on a new
// connection (curl_easy_perform, the connection closed after the answer),
// with the name looked up by getaddrinfo and handed over as the tool does,
// and nothing kept between requests. No decoding, no folders, no files, no
// threads. Beside reference_client it tells how much of the tool's cost per
// request is libcurl's own.
//
//   curl_client [--tls] [--host NAME] PORT TOKEN (L|P)PATH...
//
// With --tls the system's trusted roots are read once, at start, and given to
// every connection's TLS context, as the tool gives them; no session is kept.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client_run.h"

namespace {

// The command line, and the roots read from the system once.
struct Client : bench::ClientArgs {
  X509_STORE* Roots = nullptr;  // null for plain HTTP
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

size_t onBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

CURLcode onSslContext(CURL*, void* sslCtx, void* roots) {
  X509_STORE* store = static_cast<X509_STORE*>(roots);
  if (X509_STORE_up_ref(store) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
  return CURLE_OK;
}

// "host:port:address" for CURLOPT_RESOLVE, from a fresh lookup.
std::string resolve(const Client& client) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(client.Host.c_str(), client.Port.c_str(), &hints, &found) != 0)
    fail("getaddrinfo");
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr =
      found->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  ::inet_ntop(found->ai_family, addr, text, sizeof text);
  bool v6 = found->ai_family == AF_INET6;
  std::string entry = client.Host + ":" + client.Port + ":";
  if (v6) entry += '[';
  entry += text;
  if (v6) entry += ']';
  ::freeaddrinfo(found);
  return entry;
}

void get(const Client& client, const std::string& path, const std::string& body) {
  curl_slist* resolved = curl_slist_append(nullptr, resolve(client).c_str());
  curl_slist* headers =
      curl_slist_append(nullptr, ("Authorization: Token " + client.Token).c_str());
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  CURL* c = curl_easy_init();
  if (c == nullptr || resolved == nullptr || headers == nullptr) fail("out of memory");
  std::string url =
      std::string(client.Roots ? "https://" : "http://") + client.Host + ":" + client.Port + path;
  std::string answer;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolved);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "curl_client");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  if (client.Roots != nullptr) {
    curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, client.Roots);
  }
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }
  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) fail(std::string("GET ") + path + ": " + curl_easy_strerror(code));
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolved);
}

}  // namespace

int main(int argc, char** argv) {
  Client client;
  if (!bench::ParseClientArgs(argc, argv, client)) return 2;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("curl_global_init");
  if (client.Tls) {
    client.Roots = X509_STORE_new();
    if (client.Roots == nullptr || X509_STORE_set_default_paths(client.Roots) != 1)
      fail("the system's trusted roots");
  }
  bench::RunRequests(argc, argv, client, [&](const std::string& path, const std::string& body) {
    get(client, path, body);
  });
  return 0;
}
