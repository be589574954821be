// The configuration file's reader on any text, then the settings it gives
// resolved as a run would: an accepted file holds only keys a file may set,
// with values trimmed to one line, and reads the same written back; a setting
// refused is named, and a base URL that may hold a password is never shown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/options.h"
#include "fuzz_check.h"

namespace {

using folvane::fuzz::Check;

const char* const kFileOnly[] = {"config",   "pin",     "unpin", "rollback", "verify",
                                 "snapshot", "changes", "from",  "to",       "json",
                                 "help",     "version", "full"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane::backup;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings file;
  const std::string err = ParseConfigText(text, "f", file);
  if (!err.empty()) {
    Check(err.starts_with("f:"), "a message that names no line", err);
    return 0;
  }
  std::string written;
  for (const auto& [key, setting] : file) {
    for (const char* commandLineOnly : kFileOnly) {
      Check(key != commandLineOnly, "a key only the command line may give", key);
    }
    const std::string& v = setting.Value;
    Check(v.find('\n') == std::string::npos, "a value over two lines", v);
    Check(v.empty() || (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' &&
                        v.back() != '\t' && v.back() != '\r'),
          "a value not trimmed", v);
    Check(setting.Origin.starts_with("f:"), "a setting from nowhere", setting.Origin);
    written += key + " = " + v + "\n";
  }
  Settings again;
  Check(ParseConfigText(written, "f", again).empty(), "the settings written back are refused",
        written);
  for (const auto& [key, setting] : file) {
    Check(again.count(key) && again[key].Value == setting.Value, "a setting reads otherwise", key);
  }

  Options opts;
  const std::string resolved = ResolveOptions({}, file, opts);
  if (auto url = file.find("base-url"); url != file.end() && url->second.Value.size() >= 8 &&
                                        url->second.Value.find('@') != std::string::npos) {
    Check(resolved.find(url->second.Value) == std::string::npos,
          "a message shows the base URL, which may hold a password", resolved);
  }
  if (resolved.empty()) {
    Check(opts.Keep >= 1 && opts.FullEvery >= 0 && opts.RefreshEvery >= 0 && opts.MinShare >= 0 &&
              opts.MinShare <= 100 && opts.MaxRuntime.count() > 0,
          "a setting resolved out of range");
  }
  return 0;
}
