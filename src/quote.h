// Quoting of text that comes from outside (a URL, a method, a default value)
// for messages and the usage text, so that it shows unambiguously on one line,
// and the lighter escaping of text shown bare, such as a page name in a
// progress line, so that it cannot steer the terminal; and the message of a
// failed file operation.
#pragma once

#include <string>
#include <string_view>

namespace folvane {

// `s` in double quotes, with '"', '\\', control characters (C0, DEL and C1),
// characters that do not print (format characters such as U+202E and U+FEFF,
// the line and paragraph separators, spaces other than U+0020, U+00AD) and
// bytes that are not well-formed UTF-8 escaped; other UTF-8 is kept. Escapes
// read "\n", "\x1b", "\u009b", "\u202e" or "\U000e0001".
std::string Quote(std::string_view s);

// `s` with its control characters (C0, DEL and C1) escaped as Quote escapes
// them; every other byte is kept as it is.
std::string EscapeControls(std::string_view s);

// The message of a failed operation on a file: `op`, the quoted `path`, ": "
// and the system's text for `err`, such as `mkdir "/x/b": Permission denied`;
// a negative `err` reads "not a regular file".
std::string FailureText(std::string_view op, std::string_view path, int err);

}  // namespace folvane
