// What every fuzz target checks besides the sanitizers: properties that hold
// for any input, each a hard failure (abort) that libFuzzer reports as a crash
// with its input, and that the corpus replay turns into a failed test.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace folvane::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s", what);
  if (!detail.empty()) {
    std::fprintf(stderr, ": %.*s", static_cast<int>(detail.size()), detail.data());
  }
  std::fputc('\n', stderr);
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// A file of the target's own for the whole run, in a fresh folder below
// /tmp, for readers that take a path: `name` is the file's name there.
inline std::string ScratchFile(const char* name) {
  char dir[] = "/tmp/fuzz-scratch-XXXXXX";
  Check(::mkdtemp(dir) != nullptr, "no scratch folder");
  return std::string(dir) + "/" + name;
}

// Replaces the content of the file at `path` with `text`.
inline void WriteScratch(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "cannot write the scratch file");
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    Check(n > 0, "cannot write the scratch file");
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// Well-formed UTF-8: shortest forms, no surrogates, nothing past U+10FFFF.
inline bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// A decoding's message: "" or, on a document that passed the syntax check,
// a type mismatch or a bad timestamp; otherwise exactly the check's message.
inline void CheckDecodeMessage(const std::string& syntax, const std::string& decoded) {
  if (!syntax.empty()) {
    Check(decoded == syntax, "decoding a malformed document must give the syntax message", decoded);
  } else {
    Check(decoded.empty() || decoded.starts_with("cannot decode "),
          "decoding a well-formed document may fail only by a mismatch", decoded);
  }
}

}  // namespace folvane::fuzz
