// The least any client can do for a run: the same requests in the same order
// with the same pauses, each on a new connection, but with no HTTP library, no
// decoding, no threads and no files. bench/run-overhead --reference runs it
// against the same scripted server, so that the part of the overhead that
// comes from the server, the loopback and the machine's timers shows apart
// from the tool's own.
//
//   reference_client PORT TOKEN (L|P)PATH...
//
// L: pause 0.5 s, then request (a list); P: request, then pause 1/6 s (a page).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Sends a GET for `path` on a new connection and reads the whole answer,
// whose head must carry a Content-Length.
void get(int port, const std::string& token, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAuthorization: Token " + token + "\r\nUser-Agent: reference\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) fail("send");
  std::string in;
  size_t need = std::string::npos;
  char buf[65536];
  while (need == std::string::npos || in.size() < need) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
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
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT TOKEN (L|P)PATH...\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string token = argv[2];
  for (int k = 3; k < argc; ++k) {
    std::string arg = argv[k];
    if (arg[0] == 'L') {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      get(port, token, arg.substr(1));
    } else {
      get(port, token, arg.substr(1));
      std::this_thread::sleep_for(std::chrono::nanoseconds(166666666));
    }
  }
  return 0;
}
