#include "trust-store.h"

#include <curl/curl.h>
#include <openssl/err.h>

#include <memory>

namespace folvane::http {
namespace {

struct Roots {
  X509_STORE* Store = nullptr;  // never freed: shared until the process ends
  std::string Error;
};

// The roots libcurl loads for a handle left at its defaults, loaded the way it
// loads them (a file, then a folder looked up by subject hash when a chain
// needs it), with the flags it sets on the store when it verifies the peer.
Roots loadRoots() {
  Roots roots;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), &curl_easy_cleanup);
  if (!probe) {
    roots.Error = curl_easy_strerror(CURLE_FAILED_INIT);
    return roots;
  }
  char* file = nullptr;
  char* folder = nullptr;
  curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file);
  curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    roots.Error = "out of memory";
    return roots;
  }
  if (file != nullptr && X509_STORE_load_file(store, file) != 1) {
    roots.Error = std::string("error setting certificate file: ") + file;
  } else if (folder != nullptr && X509_STORE_load_path(store, folder) != 1) {
    roots.Error = std::string("error setting certificate path: ") + folder;
  } else {
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    roots.Store = store;
  }
  // Nothing of this may show up later as the cause of a transfer's failure.
  ERR_clear_error();
  if (roots.Store == nullptr) X509_STORE_free(store);
  return roots;
}

}  // namespace

X509_STORE* SystemTrustStore(std::string& error) {
  static const Roots roots = loadRoots();
  if (roots.Store == nullptr) error = roots.Error;
  return roots.Store;
}

}  // namespace folvane::http
