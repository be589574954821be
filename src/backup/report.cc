#include "backup/report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

}  // namespace

std::string Rfc3339(std::time_t when) {
  struct tm tm;
  ::gmtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string StatusJson(const RunReport& r) {
  auto orNull = [](const std::string& s) {
    return s.empty() ? std::string("null") : jsonString(s);
  };
  std::string out = "{\n";
  out += "  \"start\": " + jsonString(Rfc3339(r.Start)) + ",\n";
  out += "  \"end\": " + jsonString(Rfc3339(r.End)) + ",\n";
  out += "  \"result\": " + jsonString(r.Result) + ",\n";
  out += "  \"status\": " + std::to_string(r.Status) + ",\n";
  out += "  \"pages\": " + std::to_string(r.Pages) + ",\n";
  out += "  \"bytes\": " + std::to_string(r.Bytes) + ",\n";
  out += "  \"linked\": " + std::to_string(r.Linked) + ",\n";
  out += "  \"kind\": " + orNull(r.Kind) + ",\n";
  out += "  \"pages_fetched\": " + std::to_string(r.PagesFetched) + ",\n";
  out += "  \"pages_linked\": " + std::to_string(r.PagesLinked) + ",\n";
  out += "  \"requests\": " + std::to_string(r.Requests) + ",\n";
  out += "  \"silent_changes\": " + std::to_string(r.SilentChanges) + ",\n";
  out += "  \"duration_seconds\": " + seconds(r.DurationSeconds) + ",\n";
  out += "  \"snapshot\": " + orNull(r.Snapshot) + ",\n";
  out += "  \"error\": " + orNull(r.Error) + ",\n";
  out += "  \"last_success\": " + (r.LastSuccess ? jsonString(Rfc3339(*r.LastSuccess)) : "null") +
         ",\n";
  out += "  \"last_success_timestamp\": " +
         (r.LastSuccess ? std::to_string(*r.LastSuccess) : std::string("null")) + "\n";
  out += "}\n";
  return out;
}

std::optional<std::time_t> LastSuccessIn(std::string_view text) {
  constexpr std::string_view kKey = "\"last_success_timestamp\": ";
  size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest(text.substr(at + kKey.size(), 24));
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(rest.c_str(), &end, 10);
  if (end == rest.c_str() || errno != 0 || v <= 0) return std::nullopt;
  return static_cast<std::time_t>(v);
}

std::string MetricsText(const RunReport& r, std::string_view dest) {
  std::string label = "{dest=\"" + labelValue(dest) + "\"}";
  std::string out;
  auto metric = [&](const char* name, const char* help, const std::string& value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " gauge\n";
    out += std::string(name) + label + " " + value + "\n";
  };
  if (r.LastSuccess) {
    metric("folvane_backup_last_success_timestamp_seconds",
           "When the newest snapshot became current (Unix time).", std::to_string(*r.LastSuccess));
  }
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
  metric("folvane_backup_snapshots", "Snapshots kept in the destination.",
         std::to_string(r.Snapshots));
  return out;
}

std::string SummaryLine(const RunReport& r) {
  std::string figures = std::to_string(r.Pages) + " pages, " + std::to_string(r.Bytes) +
                        " bytes, " + seconds(r.DurationSeconds) + " s";
  if (r.Status == 0) {
    std::string line = "folvane-backup: snapshot " + r.Snapshot + " is current: " + figures + ", " +
                       std::to_string(r.Linked) + " files unchanged";
    if (r.Kind == "incremental") {
      line += "; incremental night, " + std::to_string(r.PagesFetched) + " pages fetched, " +
              std::to_string(r.PagesLinked) + " linked";
    } else if (r.Kind == "full") {
      line += "; full night";
    }
    if (r.SilentChanges != 0) {
      line += "; " + std::to_string(r.SilentChanges) +
              " pages changed behind an unchanged list record, which incremental nights miss";
    }
    return line;
  }
  std::string what = r.Result == "refused"   ? "promotion refused"
                     : r.Result == "timeout" ? "the time limit was reached"
                     : r.Result == "stopped" ? "stopped"
                                             : "the export failed";
  return "folvane-backup: " + what + ", current unchanged: " + r.Error;
}

std::string WriteReports(const RunReport& report, const std::string& dest,
                         const std::string& metricsFile) {
  std::string status = dest + "/status.json";
  if (int err = ReplaceFile(status, StatusJson(report), 0644); err != 0) {
    return "write " + Quote(status) + ": " + std::strerror(err);
  }
  if (metricsFile.empty()) return "";
  if (int err = ReplaceFile(metricsFile, MetricsText(report, dest), 0644); err != 0) {
    return "write " + Quote(metricsFile) + ": " + std::strerror(err);
  }
  return "";
}

}  // namespace folvane::backup
