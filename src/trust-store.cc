#include "trust-store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace folvane::http {
namespace {

struct Roots {
  X509_STORE* Store = nullptr;  // never freed: shared until the process ends
  std::string Error;
};

// Whether libcurl hands its callback an SSL_CTX of the very OpenSSL this
// program is linked with; any other library's context must not be touched.
bool curlSharesOurOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr) return false;
  return std::string(info->ssl_version) ==
         std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
}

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

const Roots& sharedRoots() {
  static const Roots roots = loadRoots();
  return roots;
}

// Called by libcurl for each connection's new SSL_CTX, after it has set up
// the context's own (here empty) store.
CURLcode installStore(CURL* /*handle*/, void* sslctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

std::string UseSharedTrustStore(CURL* handle) {
  static const bool shareable = curlSharesOurOpenSsl();
  if (!shareable) return "";
  const Roots& roots = sharedRoots();
  if (roots.Store == nullptr) return roots.Error;
  if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &installStore) != CURLE_OK) return "";
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, roots.Store);
  // With neither set, libcurl reads no roots of its own for this handle.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  return "";
}

}  // namespace folvane::http
