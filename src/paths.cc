/*
 * Treats paths purely as text, so a path need not exist and symbolic links are not followed.
 * JoinPath and AbsolutePath both finish in CleanPath, which splits on '/' and rebuilds from the
 * parts that survive. The containment tests compare bytes and rely on both operands being in that
 * cleaned form.
 */
#include "paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "panic.h"

namespace folvane {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Unmatched ".." parts gather at the front: "../../a" keeps both, while "a/../b" becomes
      // "b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // A relative path may climb; a rooted one stops at "/".
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached empty only by a relative path whose parts all cancelled, such as "a/..".
  if (out.empty()) out.push_back('.');
  return out;
}

std::string JoinPath(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return "";
  // Adding the separator to an empty first part would turn "b" into the rooted "/b".
  if (first.empty()) return CleanPath(second);
  if (second.empty()) return CleanPath(first);
  std::string joined;
  joined.reserve(first.size() + 1 + second.size());
  joined.append(first).push_back('/');
  joined.append(second);
  return CleanPath(joined);
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) Panic(std::string("getwd: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), path);
}

bool IsSameOrBelow(std::string_view path, std::string_view root) {
  return path == root || IsBelow(path, root);
}

bool IsBelow(std::string_view path, std::string_view root) {
  // "/" already ends in the separator, so the general test below would reject "/a".
  if (root == "/") return path.size() > 1 && path.front() == '/';
  // Requiring the separator keeps "/a/bc" from counting as below "/a/b"; the size test keeps that
  // index in range.
  return path.size() > root.size() + 1 && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

}  // namespace folvane
