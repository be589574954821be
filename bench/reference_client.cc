// The least any client can do for a run: the same requests in the same order
// with the same pauses, each on a new connection, but with no HTTP library, no
// decoding, no threads and no files. bench/run-overhead --reference and
// bench/run-side-by-side run it against the same server as the tool, so that
// the part of the overhead that comes from the server, the loopback and the
// machine's timers shows apart from the tool's own.
//
//   reference_client [--tls] [--host NAME] PORT TOKEN (L|P)PATH...
//
// L: pause 0.5 s, then request (a list, with the tool's form body); P: request,
// then pause 1/6 s (a page). NAME (default 127.0.0.1) is resolved for every
// request, as a client that keeps nothing between requests must. With --tls,
// every request makes a full TLS 1.2 or 1.3 handshake (no session resumption,
// no ALPN) that verifies the server's chain against the system's trusted roots,
// read once at start, and its certificate against NAME.

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_run.h"

namespace {

void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void failTls(const char* what) {
  std::fprintf(stderr, "%s: ", what);
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

// The command line, and the TLS context made from it once.
struct Client : bench::ClientArgs {
  SSL_CTX* Context = nullptr;  // null for plain HTTP
};

int connectTo(const Client& client) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(client.Host.c_str(), client.Port.c_str(), &hints, &found) != 0)
    fail("getaddrinfo");
  int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) fail("connect");
  ::freeaddrinfo(found);
  return fd;
}

// Sends a GET for `path` (with `body`, when not empty) on a new connection and
// reads the whole answer, whose head must carry a Content-Length.
void get(const Client& client, const std::string& path, const std::string& body) {
  int fd = connectTo(client);
  SSL* ssl = nullptr;
  if (client.Context != nullptr) {
    ssl = SSL_new(client.Context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) failTls("SSL_new");
    if (SSL_set_tlsext_host_name(ssl, client.Host.c_str()) != 1 ||
        SSL_set1_host(ssl, client.Host.c_str()) != 1)
      failTls("host name");
    if (SSL_connect(ssl) != 1) failTls("SSL_connect");
  }
  auto send = [&](const std::string& data) {
    int n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                           : static_cast<int>(::send(fd, data.data(), data.size(), 0));
    if (n != static_cast<int>(data.size())) fail("send");
  };
  auto recv = [&](char* buf, int size) {
    return ssl != nullptr ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, size, 0));
  };
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + client.Host + ":" + client.Port +
                    "\r\nAccept-Encoding: gzip\r\nAuthorization: Token " + client.Token +
                    "\r\nUser-Agent: reference\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  send(req);
  std::string in;
  size_t need = std::string::npos;
  char buf[65536];
  while (need == std::string::npos || in.size() < need) {
    int n = recv(buf, sizeof buf);
    if (n <= 0) fail("recv");
    in.append(buf, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t head = in.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      size_t cl = in.find("Content-Length: ");
      if (cl == std::string::npos || cl > head) fail("no Content-Length");
      need = head + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    }
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

SSL_CTX* newTlsContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) failTls("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) failTls("the system's trusted roots");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  Client client;
  if (!bench::ParseClientArgs(argc, argv, client)) return 2;
  if (client.Tls) client.Context = newTlsContext();
  bench::RunRequests(argc, argv, client, [&](const std::string& path, const std::string& body) {
    get(client, path, body);
  });
  return 0;
}
