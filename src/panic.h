// The one way this program fails. Every failure, on the main thread or on a
// page-writing thread, ends the whole process through Panic: no error is ever
// handed back to a caller and nothing is retried.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace folvane {

// Writes "panic: " and `message` to standard error, then an empty line, the
// calling thread's context line if it has one (see ScopedPanicContext), and a
// trace of the calling thread, one line per frame (at most 20): the function's
// qualified name, and its file and line where the binary carries line tables.
// Then ends the process at once with status 2. Safe to call from any thread;
// files already written stay on disk.
[[noreturn]] void Panic(std::string_view message);

// What the calling thread is doing, for the abort to tell: while one lives,
// an abort on its thread prints the line that `describe` returns (one line,
// without its newline; nothing when empty) between the message's empty line
// and the trace. The innermost one counts. It belongs to the thread that made
// it: an abort on another thread (a page write) never shows it, so no lock is
// needed. `describe` runs only on that abort and must not abort itself; an
// exception from it leaves the line out.
// REQUIRES: destroyed on the thread that made it, innermost first (a scope).
class ScopedPanicContext {
 public:
  explicit ScopedPanicContext(std::function<std::string()> describe);
  ~ScopedPanicContext();
  ScopedPanicContext(const ScopedPanicContext&) = delete;
  ScopedPanicContext& operator=(const ScopedPanicContext&) = delete;

 private:
  friend void Panic(std::string_view message);
  std::function<std::string()> describe_;
  ScopedPanicContext* outer_;
};

// Routes what would otherwise end the process some other way (an exception
// nobody catches, such as running out of memory) through Panic, so that every
// failure looks the same to the user and ends with status 2.
void PanicOnTerminate();

// Makes every later abort run `cleanup` first, before its message. The
// cleanup must not abort itself; it runs on the thread that failed.
void SetPanicCleanup(void (*cleanup)());

// Makes every later abort pass its message and context line through
// `filter` before they are written (a program hides its credentials there).
// Set before any thread that may abort starts; an empty one filters nothing.
void SetPanicFilter(std::function<std::string(std::string)> filter);

// Makes every later abort leave out the trace and the empty line before the
// context: the message, then the context line when there is one. For a
// program whose aborts are read by administrators, in a mail or a journal,
// rather than by its developers.
void OmitPanicTrace();

// The short name of a frame: a demangled signature such as
// "std::vector<int> ns::f<int>(char const*) const" becomes "ns::f" (no return
// type, parameters or template arguments). Text it cannot read is returned as
// it is.
std::string frameName(std::string_view demangled);

}  // namespace folvane
