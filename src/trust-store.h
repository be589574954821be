// The system's trusted roots, read once per process. libcurl reads and parses
// the whole CA bundle again for every connection made on a new handle (tens of
// milliseconds for a system store of some 150 certificates); here the bundle is
// loaded once, into one X509_STORE that every TLS connection's context shares.
// What is trusted is what libcurl would load itself: its built-in CA bundle
// file and CA folder, with the same verification flags.
#pragma once

#include <openssl/x509_vfy.h>

#include <string>

namespace folvane::http {

// The process's one store of the roots that libcurl loads by default, read at
// the first call (thread-safe) and kept until the process ends. Returns it, or
// null with the cause in `error`, in libcurl's own words, when the bundle or
// the folder cannot be read ("error setting certificate file: <path>"); the
// same on every later call.
// REQUIRES: the transfers that use the store run on one thread at a time:
// libcurl sets its verification flags on the store again at each connection
// (the same flags, which the store already has).
X509_STORE* SystemTrustStore(std::string& error);

}  // namespace folvane::http
