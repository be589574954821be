// The system's trusted roots, read once per process. libcurl reads and parses
// the whole CA bundle again for every connection made on a new handle (tens of
// milliseconds for a system store of some 150 certificates); here the bundle is
// loaded once, into one X509_STORE that every TLS connection's context shares.
// What is trusted is what libcurl would load itself: its built-in CA bundle
// file and CA folder, with the same verification flags.
#pragma once

#include <curl/curl.h>

#include <string>

namespace folvane::http {

// Makes `handle`, an https transfer, verify its peer against the process's one
// trust store instead of loading libcurl's CA bundle itself. The store is read
// on the first call (thread-safe) and kept until the process ends. Returns ""
// or the cause, in libcurl's own words, when the bundle or folder cannot be
// read ("error setting certificate file: <path>"); the same cause on every
// later call. A libcurl built on another TLS library (or another OpenSSL) is
// left to load its roots as usual.
// REQUIRES: the transfers that use the store run on one thread at a time:
// libcurl sets its verification flags on the store again at each connection
// (the same flags, which the store already has).
[[nodiscard]] std::string UseSharedTrustStore(CURL* handle);

}  // namespace folvane::http
