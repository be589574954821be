// The command line and the run that bench/reference_client.cc and
// bench/curl_client.cc share, so that both floors make exactly the same
// requests with the same pauses:
//
//   CLIENT [--tls] [--host NAME] PORT TOKEN (L|P)PATH...
//
// L: pause 0.5 s, then request (a list, with the tool's form body: the query);
// P: request, then pause 1/6 s (a page).

#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace bench {

struct ClientArgs {
  bool Tls = false;
  std::string Host = "127.0.0.1";
  std::string Port;
  std::string Token;
  int First = 0;  // argv index of the first request
};

// False (after the usage line) when the command line is not of that form.
inline bool ParseClientArgs(int argc, char** argv, ClientArgs& out) {
  int k = 1;
  for (; k < argc; ++k) {
    std::string arg = argv[k];
    if (arg == "--tls") {
      out.Tls = true;
    } else if (arg == "--host" && k + 1 < argc) {
      out.Host = argv[++k];
    } else {
      break;
    }
  }
  if (argc - k < 2) {
    std::fprintf(stderr, "usage: %s [--tls] [--host NAME] PORT TOKEN (L|P)PATH...\n", argv[0]);
    return false;
  }
  out.Port = argv[k++];
  out.Token = argv[k++];
  out.First = k;
  return true;
}

// Makes the requests from argv[args.First] on, calling get(path, body) for each.
template <typename Get>
void RunRequests(int argc, char** argv, const ClientArgs& args, Get get) {
  for (int k = args.First; k < argc; ++k) {
    std::string arg = argv[k];
    std::string path = arg.substr(1);
    if (arg[0] == 'L') {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      size_t query = path.find('?');
      get(path, query == std::string::npos ? std::string() : path.substr(query + 1));
    } else {
      get(path, std::string());
      std::this_thread::sleep_for(std::chrono::nanoseconds(166666666));
    }
  }
}

}  // namespace bench
