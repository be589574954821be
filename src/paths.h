// Lexical path handling for the export tree (POSIX separators). Nothing here
// touches the file system except AbsolutePath, which reads the working
// directory.
#pragma once

#include <string>
#include <string_view>

namespace folvane {

// The shortest equivalent path by lexical processing: repeated separators
// become one, "." parts vanish, ".." removes the part before it (and ".."
// directly below the root is dropped). "" gives ".".
std::string CleanPath(std::string_view path);

// Joins the parts with "/" and cleans the result. Empty parts are dropped; if
// every part is empty the result is "".
std::string JoinPath(std::string_view first, std::string_view second);

// `path` made absolute against the working directory, and cleaned. Aborts if
// the working directory cannot be determined.
std::string AbsolutePath(std::string_view path);

// Whether the clean absolute `path` is `root` itself or lies below it.
bool IsSameOrBelow(std::string_view path, std::string_view root);
// Whether the clean absolute `path` lies strictly below `root`.
bool IsBelow(std::string_view path, std::string_view root);

}  // namespace folvane
