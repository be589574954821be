// The manifest's reader on any text, as a damaged or forged file in the
// destination may hold: the text read from memory and from a file must give
// the same outcome, and a manifest accepted is exactly what its writer gives
// for what was read, with paths that stay below the snapshot's folder.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "backup/manifest.h"
#include "fuzz_check.h"

namespace {

using folvane::backup::Manifest;
using folvane::backup::ManifestEntry;
using folvane::fuzz::Check;

// A file of its own for the whole run, rewritten for each input.
const std::string& scratchFile() {
  static const std::string path = folvane::fuzz::ScratchFile("m.manifest");
  return path;
}

void checkPath(const std::string& path) {
  Check(!path.empty() && path.size() < PATH_MAX && path.front() != '/' &&
            path.find('\0') == std::string::npos,
        "a path accepted that names no file below the folder", path);
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    std::string_view part = std::string_view(path).substr(start, slash - start);
    Check(!part.empty() && part != "." && part != "..", "a path accepted that climbs out", path);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

bool sameEntries(const Manifest& a, const Manifest& b) {
  return folvane::backup::ManifestText(a) == folvane::backup::ManifestText(b);
}

// `text` as the writer gives it today: an entry of an earlier version has no
// fetch time, and is written again with its file's modification time as one.
std::string inWritersForm(std::string_view text) {
  std::string out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string line(text.substr(start, end - start));
    start = end;
    const size_t mtime = line.find(",\"mtime_ns\":");
    if (line.starts_with("{\"id\":") && mtime != std::string::npos &&
        line.find(",\"fetched_ns\":") == std::string::npos) {
      const size_t value = mtime + std::string_view(",\"mtime_ns\":").size();
      const size_t comma = line.find(',', value);
      if (comma != std::string::npos) {
        line.insert(comma, ",\"fetched_ns\":" + line.substr(value, comma - value));
      }
    }
    out += line;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane::backup;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Manifest parsed;
  const std::string err = ParseManifest(text, parsed);
  folvane::fuzz::WriteScratch(scratchFile(), text);
  Manifest read;
  bool found = false;
  const std::string readErr = ReadManifest(scratchFile(), read, found);
  Check(found, "a manifest file not found");
  // One built on another's is read only from its file, and the scratch
  // file's folder holds no base: both refuse it.
  if (text.starts_with("folvane-backup manifest 2\n")) {
    Check(!err.empty() && !readErr.empty() && read.Entries.empty() && parsed.Entries.empty(),
          "a manifest built on a missing base read");
    return 0;
  }
  Check(readErr == (err.empty() ? "" : "manifest \"" + scratchFile() + "\", " + err),
        "the file and the text read differently", readErr + " / " + err);

  if (!err.empty()) {
    Check(parsed.Entries.empty() && parsed.Kind.empty() && read.Entries.empty(),
          "a refused manifest left something read");
    Check(err.starts_with("line ") || err.starts_with("the path "), "a message of no known form",
          err);
    return 0;
  }
  Check(sameEntries(parsed, read), "the file and the text gave other entries");
  // Accepted means written so: nothing was read that the text does not say.
  Check(ManifestText(parsed) == inWritersForm(text),
        "an accepted manifest is not its writer's text");
  Check(parsed.Kind == "full" || parsed.Kind == "incremental", "an unknown kind", parsed.Kind);
  Check(parsed.NightsSinceFull >= 0, "a negative count of nights");
  std::set<std::string_view> paths;
  for (size_t i = 0; i < parsed.Entries.size(); ++i) {
    const ManifestEntry& e = parsed.Entries[i];
    Check(i == 0 || parsed.Entries[i - 1].Id < e.Id, "entries out of order");
    Check(paths.insert(e.Path).second, "a path given twice", e.Path);
    checkPath(e.Path);
    Check(e.Size >= 0, "a negative size");
  }
  Check(CompareManifests(parsed, parsed).empty(), "a manifest differs from itself");
  Manifest none;
  Check(CompareManifests(none, parsed).size() == parsed.Entries.size(),
        "not every entry is added to an empty manifest");
  return 0;
}
