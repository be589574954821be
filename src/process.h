// Start-up hardening of the process, so that nothing from outside steers it
// and nothing of the token leaks from it: the environment is dropped before
// any library can read it, the process cannot be dumped or inspected by
// others, and secrets are wiped from the argument memory that `ps` shows.
#pragma once

#include <cstddef>

namespace folvane {

// Drops the whole environment, so that neither libcurl, OpenSSL nor the
// resolver reads a variable (SSLKEYLOGFILE, OPENSSL_CONF, HOSTALIASES, ...),
// and makes the process non-dumpable with no core size: a crash leaves no
// core file, and processes of the same user cannot read its memory.
// REQUIRES: called first in main, before any library is initialised and any
// thread starts. Aborts if the process cannot be made non-dumpable.
void HardenProcess();

// Overwrites `length` bytes of `arg` from `offset` on, in place, so that the
// process table (/proc/PID/cmdline) no longer shows them. Bytes past the end
// of `arg` are not touched.
void WipeArgument(char* arg, size_t offset, size_t length);

// Ends the process by signal `sig` with its default action, from the calling
// thread (the signal is unblocked there only), so that the parent sees it
// killed by that signal, as it would be without a handler of ours.
[[noreturn]] void EndBySignal(int sig);

}  // namespace folvane
