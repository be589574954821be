#include "panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "file-io.h"

#ifdef FOLVANE_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace folvane {
namespace {

constexpr int kMaxFrames = 20;

std::string demangled(const char* symbol) {
  int status = 0;
  char* name = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return symbol;
  std::string out = name;
  std::free(name);
  return out;
}

// One frame as it is printed: "name (file:line)", "name" or "module+0xoffset".
struct Frame {
  std::string name;
  std::string file;
  int line = 0;
};

std::string hex(uintptr_t value) {
  char buffer[2 + 2 * sizeof value + 1];
  std::snprintf(buffer, sizeof buffer, "0x%jx", static_cast<uintmax_t>(value));
  return buffer;
}

// Without a symbol the module and the offset into it are still worth having:
// addr2line can turn them into a line later.
std::string whereInModule(uintptr_t pc) {
  Dl_info info{};
  // The program counter comes as a number; dladdr wants it as an address.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) {
    return "?? " + hex(pc);
  }
  std::string module = info.dli_fname;
  size_t slash = module.rfind('/');
  if (slash != std::string::npos) module.erase(0, slash + 1);
  return module + "+" + hex(pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

#ifdef FOLVANE_HAVE_LIBBACKTRACE
backtrace_state* sharedState() {
  // Made once: it reads the executable's symbols and line tables on first use.
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}
#endif

void appendFrame(std::string& out, const Frame& frame) {
  out.append("  ").append(frame.name);
  if (!frame.file.empty()) {
    out.append(" (").append(frame.file);
    if (frame.line > 0) out.append(":").append(std::to_string(frame.line));
    out.append(")");
  }
  out.append("\n");
}

// Appends the lines of the frame at return address `pc`; an inlined call adds
// a line of its own. Returns the number of lines appended.
int describe(uintptr_t pc, std::string& out, int left) {
  // A return address points after the call; the call itself is one byte back.
  uintptr_t call = pc - 1;
#ifdef FOLVANE_HAVE_LIBBACKTRACE
  if (backtrace_state* state = sharedState()) {
    struct Found {
      std::string* out;
      int left;
      int lines = 0;
    } found{&out, left};
    backtrace_pcinfo(
        state, call,
        [](void* data, uintptr_t, const char* file, int line, const char* function) {
          auto* f = static_cast<Found*>(data);
          if (function == nullptr) return 1;  // No line table here: ask the symbols.
          Frame frame{frameName(demangled(function)), file ? file : "", line};
          appendFrame(*f->out, frame);
          return ++f->lines >= f->left ? 1 : 0;
        },
        [](void*, const char*, int) {}, &found);
    if (found.lines > 0) return found.lines;
    std::string symbol;
    backtrace_syminfo(
        state, call,
        [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
          if (name != nullptr) *static_cast<std::string*>(data) = name;
        },
        [](void*, const char*, int) {}, &symbol);
    if (!symbol.empty()) {
      appendFrame(out, Frame{frameName(demangled(symbol.c_str())), "", 0});
      return 1;
    }
  }
#else
  (void)left;
#endif
  Dl_info info{};
  // As in whereInModule: an address that came as a number.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (::dladdr(reinterpret_cast<void*>(call), &info) != 0 && info.dli_sname != nullptr) {
    appendFrame(out, Frame{frameName(demangled(info.dli_sname)), "", 0});
  } else {
    appendFrame(out, Frame{whereInModule(pc), "", 0});
  }
  return 1;
}

// Whether one of the lines of a frame is Panic itself.
bool isPanicFrame(std::string_view lines) {
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    if (line == "  folvane::Panic" || line.starts_with("  folvane::Panic (")) return true;
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  return false;
}

std::atomic<void (*)()> cleanupHook{nullptr};
std::atomic<bool> traceOmitted{false};
std::function<std::string(std::string)>& panicFilter() {
  static auto* filter = new std::function<std::string(std::string)>();
  return *filter;
}

// The calling thread's innermost context; each thread has its own.
thread_local ScopedPanicContext* currentContext = nullptr;

}  // namespace

ScopedPanicContext::ScopedPanicContext(std::function<std::string()> describe)
    : describe_(std::move(describe)), outer_(currentContext) {
  currentContext = this;
}

ScopedPanicContext::~ScopedPanicContext() { currentContext = outer_; }

void SetPanicCleanup(void (*cleanup)()) { cleanupHook.store(cleanup); }

void OmitPanicTrace() { traceOmitted.store(true); }

void SetPanicFilter(std::function<std::string(std::string)> filter) {
  panicFilter() = std::move(filter);
}

std::string frameName(std::string_view full) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  constexpr std::string_view kOperatorChars = "<>=!+-*/%^&|~[],";
  std::string out;
  size_t i = 0;
  int angles = 0;  // Depth inside template arguments, which are dropped.
  while (i < full.size()) {
    std::string_view rest = full.substr(i);
    char c = full[i];
    if (angles == 0 && rest.starts_with(kAnonymous)) {
      out.append(kAnonymous);
      i += kAnonymous.size();
    } else if (angles == 0 && rest.starts_with("operator") && (out.empty() || out.back() == ':')) {
      // The operator's own symbol is part of the name, not a template list.
      out.append("operator");
      i += 8;
      if (full.substr(i).starts_with("()")) {
        out.append("()");
        i += 2;
      } else {
        while (i < full.size() && kOperatorChars.find(full[i]) != std::string_view::npos) {
          out.push_back(full[i++]);
        }
        // "operator<< <char>": the space only separates the template list.
        if (full.substr(i).starts_with(" <")) ++i;
      }
    } else if (c == '<') {
      ++angles;
      ++i;
    } else if (c == '>') {
      if (angles > 0) --angles;
      ++i;
    } else if (angles > 0) {
      ++i;
    } else if (c == '[') {  // An ABI tag such as [abi:cxx11].
      size_t close = full.find(']', i);
      i = close == std::string_view::npos ? full.size() : close + 1;
    } else if (c == '{') {  // {lambda(int)#1}: kept without its parameters.
      int parens = 0;
      for (; i < full.size(); ++i) {
        if (full[i] == '(') ++parens;
        if (parens == 0) out.push_back(full[i]);
        if (full[i] == ')') --parens;
        if (full[i] == '}' && parens == 0) {
          ++i;
          break;
        }
      }
    } else if (c == '(') {
      // The parameter list ends the name, unless a local entity follows it
      // (a lambda or a local class: "f(int)::{lambda()#1}").
      int parens = 0;
      for (; i < full.size(); ++i) {
        if (full[i] == '(') ++parens;
        if (full[i] == ')' && --parens == 0) break;
      }
      ++i;
      if (!full.substr(i).starts_with("::")) break;
    } else if (c == ' ') {
      // A space outside brackets: what came before was the return type.
      out.clear();
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out.empty() ? std::string(full) : out;
}

void Panic(std::string_view message) {
  if (void (*cleanup)() = cleanupHook.load()) cleanup();
  std::string text;
  text.reserve(message.size() + 2048);
  bool trace = !traceOmitted.load();
  text.append("panic: ").append(message).append(trace ? "\n\n" : "\n");
  if (ScopedPanicContext* context = currentContext) {
    // Taken off first, so that a failure inside describe_ cannot loop.
    currentContext = nullptr;
    try {
      std::string line = context->describe_();
      if (!line.empty()) text.append(line).append("\n");
    } catch (...) {
    }
  }
  if (const auto& filter = panicFilter()) {
    try {
      text = filter(std::move(text));
    } catch (...) {
      text = "panic: a message that could not be shown\n";
    }
  }

  if (!trace) {
    WriteAll(STDERR_FILENO, text);
    ::_exit(2);
  }
  // The first frames are this function and, in a sanitizer build, the
  // sanitizer's own hook for backtrace(): the trace starts after Panic's frame.
  constexpr int kOwnFrames = 3;
  void* frames[kMaxFrames + kOwnFrames];
  int depth = ::backtrace(frames, kMaxFrames + kOwnFrames);
  std::string own[kOwnFrames];
  int first = 1;
  for (int i = 0; i < depth && i < kOwnFrames; ++i) {
    describe(reinterpret_cast<uintptr_t>(frames[i]), own[i], kMaxFrames);
    if (isPanicFrame(own[i])) first = i + 1;
  }
  int lines = 0;
  for (int i = first; i < depth && lines < kMaxFrames; ++i) {
    if (i < kOwnFrames) {
      // Already described; an inlined call may have given it several lines.
      size_t end = 0;
      for (int n = 0; n < kMaxFrames - lines && end < own[i].size(); ++n) {
        end = own[i].find('\n', end) + 1;
        ++lines;
      }
      text.append(own[i], 0, end);
    } else {
      lines += describe(reinterpret_cast<uintptr_t>(frames[i]), text, kMaxFrames - lines);
    }
  }
  // One write, so that two threads failing at once do not mix their lines.
  WriteAll(STDERR_FILENO, text);  // nothing better to do with a broken stderr

  // _exit: no destructors or atexit handlers run, so another thread cannot
  // observe half-destroyed state, and the status is 2 whoever calls it.
  ::_exit(2);
}

void PanicOnTerminate() {
  std::set_terminate([] {
    std::string message = "unexpected failure";
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
    }
    Panic(message);
  });
}

}  // namespace folvane
