// Quoting of text that comes from outside (a URL, a method, a default value)
// for messages and the usage text, so that it shows unambiguously on one line.
#pragma once

#include <string>
#include <string_view>

namespace folvane {

// `s` in double quotes, with '"', '\\', control characters (C0, DEL and C1)
// and bytes that are not well-formed UTF-8 escaped; other UTF-8 is kept.
std::string Quote(std::string_view s);

// The message of a failed operation on a file: `op`, the quoted `path`, ": "
// and the system's text for `err`, such as `mkdir "/x/b": Permission denied`.
std::string FailureText(std::string_view op, std::string_view path, int err);

}  // namespace folvane
