/*
 * Turns the facts of a backup run, or of a verify, into JSON, gauges in the Prometheus text format
 * and a summary line for people. The texts are built from a report alone; files are touched just
 * by the Write functions at the end and the helpers they call. The status JSON is read back as
 * well: LastSuccessIn and KilledRunIn look for exact keys and spacing, so StatusJson cannot change
 * its layout without them. A metrics file is merged rather than overwritten, so the gauges of a
 * run and of a verify can live in one file. Failed writes come back as text, with "" for success.
 */
#include "backup/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "file-io.h"
#include "quote.h"

namespace folvane::backup {
namespace {

// JSON string: quotes, backslashes and control characters escaped; other
// bytes as they are (the texts are the program's own or already quoted).
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// A label value of the text format: backslash, quote and newline escaped.
std::string labelValue(std::string_view s) {
  std::string out;
  // One pass over the input, so a backslash added here is never escaped a second time: a"b becomes
  // a\"b.
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The metric a line of the text format is about: the name after "# HELP "
// or "# TYPE ", or before a sample's labels or value; "" for other lines.
std::string_view metricOf(std::string_view line) {
  if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
    // Both markers are 7 bytes long, so one cut leaves the name at the front for either.
    line.remove_prefix(7);
  } else if (line.starts_with("#")) {
    return "";
  }
  // A sample such as x{dest="a"} 1 gives x, and so does x 1. A line with neither a brace nor a
  // space is taken whole, and an empty line gives "".
  return line.substr(0, line.find_first_of("{ "));
}

// A file that cannot be opened, or that ReadAll refuses, gives "". MergeMetrics takes that as
// nothing to keep, so the file written next holds the fresh metrics alone.
std::string readMetricsFile(const std::string& path) {
  std::string text;
  int fd = -1;
  if (OpenRegularFile(path, fd) != 0) return text;
  // Larger than any file of ours: kept out rather than read in part.
  if (ReadAll(fd, size_t{1} << 20, text) != 0) text.clear();
  ::close(fd);
  return text;
}

// Replaces the metrics file by `fresh` and what it held of other metrics.
std::string writeMetrics(const std::string& path, const std::string& fresh) {
  // The old text is read and merged before ReplaceFile runs, since the lines of other metrics
  // exist nowhere else. The error number is turned into text at once and names the path.
  if (int err = ReplaceFile(path, MergeMetrics(readMetricsFile(path), fresh), 0644); err != 0) {
    return "write " + Quote(path) + ": " + std::strerror(err);
  }
  return "";
}

// Three decimals, so 1.5 gives 1.500. The JSON, the metrics and the summary line share this form.
std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// The `{dest="..."}` label that every metric of a destination carries.
std::string destLabel(std::string_view dest) { return "{dest=\"" + labelValue(dest) + "\"}"; }

// One gauge in the text format: its HELP and TYPE lines, then its sample.
void appendGauge(std::string& out, const std::string& label, const char* name, const char* help,
                 const std::string& value) {
  // The name stands in all three lines, which is what lets MergeMetrics drop a gauge's HELP and
  // TYPE lines together with its old sample. The label is already escaped and in braces; the help
  // text goes in as it is, so it must hold no newline.
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " gauge\n";
  out += std::string(name) + label + " " + value + "\n";
}

// What writes the gauges of destination `dest` into `out`, one a call:
// (name, help, value).
auto gaugesOf(std::string& out, std::string_view dest) {
  // The label is built once and kept in the closure, but `out` is held by reference: the string
  // must outlive the returned function.
  return [&out, label = destLabel(dest)](const char* name, const char* help,
                                         const std::string& value) {
    appendGauge(out, label, name, help, value);
  };
}

}  // namespace

// Always in UTC, which is what the closing Z says. A year of four digits gives exactly 20
// characters (0 gives 1970-01-01T00:00:00Z), the length KilledRunIn cuts out and checks.
std::string Rfc3339(std::time_t when) {
  struct tm tm;
  ::gmtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A report whose Result is "running" has no end or status yet, so both are written as null. If the
// run dies, that text stays behind and is what KilledRunIn recognises. Empty Kind, Kept, Snapshot,
// Error and PreviousKilled become null rather than "".
std::string StatusJson(const RunReport& r) {
  auto orNull = [](const std::string& s) {
    return s.empty() ? std::string("null") : jsonString(s);
  };
  bool running = r.Result == "running";
  std::string out = "{\n";
  out += "  \"start\": " + jsonString(Rfc3339(r.Start)) + ",\n";
  out += "  \"end\": " + (running ? std::string("null") : jsonString(Rfc3339(r.End))) + ",\n";
  out += "  \"result\": " + jsonString(r.Result) + ",\n";
  out += "  \"status\": " + (running ? std::string("null") : std::to_string(r.Status)) + ",\n";
  out += "  \"pages_listed\": " + std::to_string(r.PagesListed) + ",\n";
  out += "  \"pages\": " + std::to_string(r.Pages) + ",\n";
  out += "  \"files\": " + std::to_string(r.Files) + ",\n";
  // Pages written and pages linked should each leave a file; what is missing was written over by
  // another page. With 100 written, 900 linked and 998 files this is 2. It is held at 0 when there
  // are more files than pages.
  out += "  \"pages_over_another\": " +
         std::to_string(std::max<int64_t>(r.Pages + r.PagesLinked - r.Files, 0)) + ",\n";
  out += "  \"bytes\": " + std::to_string(r.Bytes) + ",\n";
  out += "  \"linked\": " + std::to_string(r.Linked) + ",\n";
  out += "  \"kind\": " + orNull(r.Kind) + ",\n";
  out += "  \"pages_fetched\": " + std::to_string(r.PagesFetched) + ",\n";
  out += "  \"pages_linked\": " + std::to_string(r.PagesLinked) + ",\n";
  out += "  \"requests\": " + std::to_string(r.Requests) + ",\n";
  out += "  \"silent_changes\": " + std::to_string(r.SilentChanges) + ",\n";
  out += "  \"pages_without_time\": " + std::to_string(r.PagesWithoutTime) + ",\n";
  out += "  \"pages_damaged\": " + std::to_string(r.PagesDamaged) + ",\n";
  out += "  \"resumed\": " + std::string(r.Resumed ? "true" : "false") + ",\n";
  out += "  \"pages_carried\": " + std::to_string(r.PagesCarried) + ",\n";
  out += "  \"pages_refreshed\": " + std::to_string(r.PagesRefreshed) + ",\n";
  out += "  \"kept\": " + orNull(r.Kept) + ",\n";
  out += "  \"duration_seconds\": " + seconds(r.DurationSeconds) + ",\n";
  out += "  \"snapshot\": " + orNull(r.Snapshot) + ",\n";
  out += "  \"error\": " + orNull(r.Error) + ",\n";
  out += "  \"previous_killed\": " + orNull(r.PreviousKilled) + ",\n";
  out += "  \"warnings\": [";
  // The separator goes before each entry, so none trails after the last, which JSON forbids.
  // Without warnings the brackets close on the same line as [].
  for (size_t i = 0; i < r.Warnings.size(); ++i) {
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"kind\": " + jsonString(r.Warnings[i].Kind) +
           ", \"message\": " + jsonString(r.Warnings[i].Message) + "}";
  }
  out += std::string(r.Warnings.empty() ? "" : "\n  ") + "],\n";
  out += "  \"last_success\": " + (r.LastSuccess ? jsonString(Rfc3339(*r.LastSuccess)) : "null") +
         ",\n";
  // The last key, hence no comma after it. It holds the same moment as "last_success", but as the
  // bare number that LastSuccessIn parses.
  out += "  \"last_success_timestamp\": " +
         (r.LastSuccess ? std::to_string(*r.LastSuccess) : std::string("null")) + "\n";
  out += "}\n";
  return out;
}

// Searches the text instead of parsing the JSON. Nothing comes back when the key is absent, when
// its value is null or no number, when it overflows, or when it is zero or negative. A message
// that quotes the key cannot be mistaken for it, because jsonString puts a backslash before its
// quotes.
std::optional<std::time_t> LastSuccessIn(std::string_view text) {
  constexpr std::string_view kKey = "\"last_success_timestamp\": ";
  size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  // The copy gives strtoll the closing NUL that a view need not have. 24 characters hold any
  // 64-bit number with its sign, and parsing stops at the newline that follows the digits.
  std::string rest(text.substr(at + kKey.size(), 24));
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(rest.c_str(), &end, 10);
  // For null, strtoll consumes nothing and leaves `end` at the start. errno was cleared above, so
  // a nonzero value here comes from this call: the number was out of range.
  if (end == rest.c_str() || errno != 0 || v <= 0) return std::nullopt;
  return static_cast<std::time_t>(v);
}

// Gives the start of a run whose status was never replaced by a finished one, and nothing when the
// text does not say "running". Once it does, a value is returned even if the start is missing or
// malformed, so that the killed run is still reported.
std::optional<std::string> KilledRunIn(std::string_view text) {
  if (text.find("\"result\": \"running\"") == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kKey = "\"start\": \"";
  size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::string("an unknown time");
  std::string_view start = text.substr(at + kKey.size(), 20);
  // Only what Rfc3339 writes is passed on.
  bool plain = start.size() == 20 && std::all_of(start.begin(), start.end(), [](char c) {
                 return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T' || c == 'Z';
               });
  return plain ? std::string(start) : std::string("an unknown time");
}

// Prints End and Status as plain numbers without looking at Result, so it suits a finished run;
// WriteStatus writes the JSON alone. Success is Status 0 and nothing else. The full gauge is 0 for
// an incremental night and also when Kind is empty.
std::string MetricsText(const RunReport& r, std::string_view dest) {
  std::string out;
  auto metric = gaugesOf(out, dest);
  metric("folvane_backup_last_success_timestamp_seconds",
         "When the newest snapshot became current (Unix time; 0: none known).",
         std::to_string(r.LastSuccess ? *r.LastSuccess : 0));
  metric("folvane_backup_last_run_timestamp_seconds", "When the last run ended (Unix time).",
         std::to_string(r.End));
  metric("folvane_backup_last_run_success",
         "1 if the last run made a new snapshot current, else 0.", r.Status == 0 ? "1" : "0");
  metric("folvane_backup_last_run_status", "The exit status of the last run.",
         std::to_string(r.Status));
  metric("folvane_backup_last_run_duration_seconds", "How long the last run took.",
         seconds(r.DurationSeconds));
  metric("folvane_backup_last_run_pages", "Pages exported by the last run.",
         std::to_string(r.Pages));
  metric("folvane_backup_last_run_bytes", "Bytes of page content exported by the last run.",
         std::to_string(r.Bytes));
  metric("folvane_backup_last_run_full", "1 if the last run fetched every page, else 0.",
         r.Kind == "full" ? "1" : "0");
  metric("folvane_backup_last_run_pages_fetched", "Pages the last run fetched from the wiki.",
         std::to_string(r.PagesFetched));
  metric("folvane_backup_last_run_pages_linked",
         "Pages the last run linked from the snapshot it built on, without fetching them.",
         std::to_string(r.PagesLinked));
  metric("folvane_backup_last_run_requests", "Requests the last run sent to the wiki.",
         std::to_string(r.Requests));
  metric("folvane_backup_last_run_silent_changes",
         "Pages whose content the last full run found changed behind an unchanged list record.",
         std::to_string(r.SilentChanges));
  metric("folvane_backup_last_run_pages_refreshed",
         "Unchanged pages the last run fetched again to refresh their copies.",
         std::to_string(r.PagesRefreshed));
  metric("folvane_backup_last_run_pages_carried",
         "Pages the last run linked from the unfinished folder of a night cut short.",
         std::to_string(r.PagesCarried));
  metric("folvane_backup_last_run_warnings",
         "Warnings of the last run: trouble it found and went on past (status.json names them).",
         std::to_string(r.Warnings.size()));
  metric("folvane_backup_snapshots", "Snapshots kept in the destination.",
         std::to_string(r.Snapshots));
  metric("folvane_backup_snapshots_pinned", "Snapshots pinned: no night prunes them.",
         std::to_string(r.Pinned));
  metric("folvane_backup_current_pages", "Pages in the current snapshot.",
         std::to_string(r.CurrentPages));
  metric("folvane_backup_current_files", "Page files in the current snapshot.",
         std::to_string(r.CurrentFiles));
  metric("folvane_backup_current_bytes", "Bytes of the page files in the current snapshot.",
         std::to_string(r.CurrentBytes));
  return out;
}

// The same layout as StatusJson, with its own keys: the failed names stand on one line, and an
// empty list gives [].
std::string VerifyJson(const VerifyReport& r) {
  std::string out = "{\n";
  out += "  \"start\": " + jsonString(Rfc3339(r.Start)) + ",\n";
  out += "  \"end\": " + jsonString(Rfc3339(r.End)) + ",\n";
  out += "  \"status\": " + std::to_string(r.Status) + ",\n";
  out += "  \"snapshots\": " + std::to_string(r.Snapshots) + ",\n";
  out += "  \"findings\": " + std::to_string(r.Findings) + ",\n";
  out += "  \"failed\": [";
  for (size_t i = 0; i < r.Failed.size(); ++i) {
    out += (i == 0 ? "" : ", ") + jsonString(r.Failed[i]);
  }
  out += "],\n";
  out += "  \"end_timestamp\": " + std::to_string(r.End) + "\n";
  out += "}\n";
  return out;
}

// These names are all different from those in MetricsText, so when both go to one file, each merge
// replaces its own gauges and keeps the other's.
std::string VerifyMetricsText(const VerifyReport& r, std::string_view dest) {
  std::string out;
  auto metric = gaugesOf(out, dest);
  metric("folvane_backup_verify_last_timestamp_seconds",
         "When the last --verify ended (Unix time).", std::to_string(r.End));
  metric("folvane_backup_verify_last_findings",
         "Files the last --verify found changed, missing, extra or unreadable, and manifests "
         "it could not use.",
         std::to_string(r.Findings));
  metric("folvane_backup_verify_last_status", "The exit status of the last --verify.",
         std::to_string(r.Status));
  return out;
}

// The fresh text comes first, then each old line about a metric the fresh text does not name. The
// name alone decides; a sample's labels play no part. From the old lines "a 1" and "b 2" and the
// fresh "b 3", the result is "b 3", "a 1".
std::string MergeMetrics(std::string_view existing, std::string_view fresh) {
  // The names are views into `fresh`, so nothing is copied; they stay valid because `fresh`
  // outlives the set.
  std::set<std::string_view> own;
  for (std::string_view rest = fresh; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (std::string_view name = metricOf(line); !name.empty()) own.insert(name);
    // A last line without a newline needs its own case: npos + 1 wraps to 0, nothing would be
    // removed and the loop would never end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::string out(fresh);
  // Without this newline, the first line kept from the old text would run on from the last fresh
  // one.
  if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
  for (std::string_view rest = existing; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string_view name = metricOf(line);
    // Blank lines and comments other than HELP and TYPE have no name and are not carried over.
    if (name.empty() || own.count(name)) continue;
    out.append(line).push_back('\n');
  }
  return out;
}

// Shared by the summary of a good night and that of a refused one. The count in brackets is the
// same difference as "pages_over_another" in StatusJson, and is left out unless it is above zero.
std::string PageFigures(const RunReport& r) {
  std::string out = std::to_string(r.PagesListed) + " pages listed, " + std::to_string(r.Pages) +
                    " written, " + std::to_string(r.Files) + " files";
  if (int64_t over = r.Pages + r.PagesLinked - r.Files; over > 0) {
    out += " (" + std::to_string(over) + (over == 1 ? " page" : " pages") +
           " wrote over another's file: slugs that collide)";
  }
  return out;
}

// Status picks the form: 0 describes the new snapshot, anything else says that current is
// unchanged and why. The line carries no newline at its end.
std::string SummaryLine(const RunReport& r) {
  std::string figures = PageFigures(r) + ", " + std::to_string(r.Bytes) + " bytes, " +
                        seconds(r.DurationSeconds) + " s";
  if (r.Status == 0) {
    std::string line = "folvane-backup: snapshot " + r.Snapshot + " is current: " + figures + ", " +
                       std::to_string(r.Linked) + " files unchanged";
    // Details are added only where they say something: a Kind that is neither of the two adds
    // nothing, and refreshed pages are mentioned on incremental nights alone, when there are some.
    if (r.Kind == "incremental") {
      line += "; incremental night, " + std::to_string(r.PagesFetched) + " pages fetched, " +
              std::to_string(r.PagesLinked) + " linked";
      if (r.PagesRefreshed != 0) {
        line += ", " + std::to_string(r.PagesRefreshed) + " fetched again to refresh their copies";
      }
    } else if (r.Kind == "full") {
      line += "; full night";
    }
    if (r.Resumed) {
      line +=
          "; resumed a night cut short, " + std::to_string(r.PagesCarried) + " pages carried over";
    }
    if (r.SilentChanges != 0) {
      line += "; " + std::to_string(r.SilentChanges) +
              " pages changed behind an unchanged list record, which incremental nights miss";
    }
    return line;
  }
  // A Result other than these three, an empty one included, reads as a failed export.
  std::string what = r.Result == "refused"   ? "promotion refused"
                     : r.Result == "timeout" ? "the time limit was reached"
                     : r.Result == "stopped" ? "stopped"
                                             : "the export failed";
  std::string line = "folvane-backup: " + what + ", current unchanged: " + r.Error;
  // A refused export is complete: what it holds is what the refusal is about.
  if (r.Result == "refused") line += "; " + PageFigures(r);
  if (!r.Kept.empty()) {
    line += "; what it fetched is kept in " + r.Kept + " for the next night";
  }
  return line;
}

// Writes status.json and leaves the metrics alone. Returns "" on success, else a message with the
// quoted path and the system's reason.
std::string WriteStatus(const RunReport& report, const std::string& dest) {
  std::string status = dest + "/status.json";
  if (int err = ReplaceFile(status, StatusJson(report), 0644); err != 0) {
    return "write " + Quote(status) + ": " + std::strerror(err);
  }
  return "";
}

// `dest` is the folder that receives status.json, while `label` is the text of the dest label in
// the metrics. An empty `metricsFile` means that no metrics are wanted. If both writes fail, the
// two messages are joined by "; ".
std::string WriteReports(const RunReport& report, const std::string& dest,
                         const std::string& metricsFile, std::string_view label) {
  // One file that cannot be written must not leave the other telling an
  // older story: the metrics are what the alert reads.
  std::string errors = WriteStatus(report, dest);
  if (metricsFile.empty()) return errors;
  if (std::string err = writeMetrics(metricsFile, MetricsText(report, label)); !err.empty()) {
    errors += (errors.empty() ? "" : "; ") + err;
  }
  return errors;
}

// Works as WriteReports does, both files being tried whatever happens to the first. The result
// goes to verify.json, so a verify leaves the last run's status.json as it was.
std::string WriteVerifyReports(const VerifyReport& report, const std::string& dest,
                               const std::string& metricsFile, std::string_view label) {
  std::string errors;
  std::string path = dest + "/verify.json";
  if (int err = ReplaceFile(path, VerifyJson(report), 0644); err != 0) {
    errors = "write " + Quote(path) + ": " + std::strerror(err);
  }
  if (metricsFile.empty()) return errors;
  if (std::string err = writeMetrics(metricsFile, VerifyMetricsText(report, label)); !err.empty()) {
    errors += (errors.empty() ? "" : "; ") + err;
  }
  return errors;
}

}  // namespace folvane::backup
