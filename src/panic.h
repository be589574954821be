// The one way this program fails. Every failure, on the main thread or on a
// page-writing thread, ends the whole process through Panic: no error is ever
// handed back to a caller and nothing is retried.
#pragma once

#include <string>
#include <string_view>

namespace folvane {

// Writes "panic: " and `message` to standard error, then an empty line and a
// trace of the calling thread, one line per frame (at most 20): the function's
// qualified name, and its file and line where the binary carries line tables.
// Then ends the process at once with status 2. Safe to call from any thread;
// files already written stay on disk.
[[noreturn]] void Panic(std::string_view message);

// Routes what would otherwise end the process some other way (an exception
// nobody catches, such as running out of memory) through Panic, so that every
// failure looks the same to the user and ends with status 2.
void PanicOnTerminate();

// Makes every later abort run `cleanup` first, before its message. The
// cleanup must not abort itself; it runs on the thread that failed.
void SetPanicCleanup(void (*cleanup)());

// The short name of a frame: a demangled signature such as
// "std::vector<int> ns::f<int>(char const*) const" becomes "ns::f" (no return
// type, parameters or template arguments). Text it cannot read is returned as
// it is.
std::string frameName(std::string_view demangled);

}  // namespace folvane
