// What a run tells: the status file DEST/status.json, the metrics file in the
// text format of the node exporter's textfile collector, and the one summary
// line on standard output. Formatting is pure; writing replaces each file in
// one rename and returns "" or a message.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace folvane::backup {

struct RunReport {
  std::time_t Start = 0;  // UTC seconds
  std::time_t End = 0;
  double DurationSeconds = 0;
  int Status = 0;
  std::string Result;                      // "success", "failed", "refused", "timeout", "stopped"
  int64_t Pages = 0;                       // pages of this run's export (0 when none completed)
  uint64_t Bytes = 0;                      // bytes of content this run's export wrote
  int64_t Linked = 0;                      // page files hard-linked to the previous snapshot
  std::string Snapshot;                    // the snapshot made, "" for none
  std::string Error;                       // the first line of the failure, "" for none
  std::optional<std::time_t> LastSuccess;  // end of the newest run that made a snapshot
  int64_t Snapshots = 0;                   // snapshots kept after this run
  std::string Kind;                        // "full", "incremental"; "" before it was decided
  int64_t PagesFetched = 0;                // page requests (pages deleted meanwhile included)
  int64_t PagesLinked = 0;                 // pages linked from the snapshot built on, unfetched
  int64_t Requests = 0;                    // every request of the export: lists and pages
  int64_t SilentChanges = 0;  // full night: pages changed behind an unchanged list record
};

// "2026-12-21T03:15:00Z".
std::string Rfc3339(std::time_t when);

// The status file's text: one JSON object, keys in a fixed order.
std::string StatusJson(const RunReport& report);

// The last success that an earlier status file's text records, if any.
std::optional<std::time_t> LastSuccessIn(std::string_view statusJson);

// The metrics' text for the destination `dest` (its label).
std::string MetricsText(const RunReport& report, std::string_view dest);

// The summary line, without a newline.
std::string SummaryLine(const RunReport& report);

// Writes DEST/status.json, and the metrics file when `metricsFile` is not "".
std::string WriteReports(const RunReport& report, const std::string& dest,
                         const std::string& metricsFile);

}  // namespace folvane::backup
