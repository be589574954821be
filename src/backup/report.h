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
#include <vector>

namespace folvane::backup {

// Something a run found that needs a look although the run went on (and may
// still have ended 0): its kind, a fixed word that alert rules and scripts
// can match ("retry", "damaged", ...), and the message printed for it.
struct Warning {
  std::string Kind;
  std::string Message;
};

struct RunReport {
  std::time_t Start = 0;  // UTC seconds
  std::time_t End = 0;
  double DurationSeconds = 0;
  int Status = 0;
  // "success", "failed", "refused", "timeout", "stopped", or "running" while
  // the night goes (End and Status are then not known yet).
  std::string Result;
  int64_t PagesListed = 0;                 // pages the export's list gave (0 when none completed)
  int64_t Pages = 0;                       // pages it wrote (0 when none completed)
  int64_t Files = 0;                       // page files in its tree: fewer when slugs collide
  uint64_t Bytes = 0;                      // bytes of content this run's export wrote
  int64_t Linked = 0;                      // page files hard-linked to the previous snapshot
  std::string Snapshot;                    // the snapshot made, "" for none
  std::string Error;                       // the first line of the failure, "" for none
  std::optional<std::time_t> LastSuccess;  // end of the newest run that made a snapshot
  int64_t Snapshots = 0;                   // snapshots kept after this run
  std::string Kind;                        // "full", "incremental"; "" before it was decided
  int64_t PagesFetched = 0;                // page requests (pages deleted meanwhile included);
                                           // cut short: the pages fetched and kept
  int64_t PagesLinked = 0;                 // pages linked from the snapshot built on, unfetched
  int64_t Requests = 0;                    // every request of the export: lists and pages
  int64_t SilentChanges = 0;     // full night: pages changed behind an unchanged list record
  int64_t PagesWithoutTime = 0;  // listed pages whose record has no "updated_at"
  int64_t PagesDamaged = 0;      // pages whose file in the snapshot built on no longer matched
  bool Resumed = false;          // took up the unfinished folder of a night cut short
  int64_t PagesCarried = 0;      // pages linked from that folder, fetched by that night
  int64_t PagesRefreshed = 0;    // unchanged pages fetched again by the rolling refresh;
                                 // cut short: of the pages fetched and kept
  // The unfinished folder kept for the next night to take up (a night that
  // ended before its promotion with pages fetched), "" for none.
  std::string Kept;
  // The start of the run before this one, as its status file gave it, when
  // that run never ended (killed by SIGKILL, or the machine went down); "" else.
  std::string PreviousKilled;
  std::vector<Warning> Warnings;  // in the order found
  // What `current` holds as the run ends, whatever the run did: its pages (the
  // entries of its manifest; its files when it has none), page files and
  // their bytes; and how many snapshots are pinned.
  int64_t CurrentPages = 0;
  int64_t CurrentFiles = 0;
  uint64_t CurrentBytes = 0;
  int64_t Pinned = 0;
};

// What a --verify run found, for monitoring: DEST/verify.json and its lines
// of the metrics file.
struct VerifyReport {
  std::time_t Start = 0;
  std::time_t End = 0;
  int Status = 0;         // the exit status
  int64_t Snapshots = 0;  // snapshots checked
  int64_t Findings = 0;   // files changed, missing, extra or unreadable; manifests unusable
  std::vector<std::string> Failed;  // the snapshots that did not match
};

// The verify file's text: one JSON object.
std::string VerifyJson(const VerifyReport& report);

// The verify run's metrics' text, labelled as MetricsText labels.
std::string VerifyMetricsText(const VerifyReport& report, std::string_view dest);

// The metrics file's new text: `fresh`, then each metric of `existing`
// (its help, type and samples) that `fresh` does not have, so that the
// night and --verify each replace their own lines and keep the other's.
std::string MergeMetrics(std::string_view existing, std::string_view fresh);

// Writes DEST/verify.json, and its lines into the metrics file when
// `metricsFile` is not "", each whatever became of the other. Returns "" or
// the messages of those that failed, joined by "; ".
std::string WriteVerifyReports(const VerifyReport& report, const std::string& dest,
                               const std::string& metricsFile, std::string_view label);

// "2026-12-21T03:15:00Z".
std::string Rfc3339(std::time_t when);

// The status file's text: one JSON object, keys in a fixed order.
std::string StatusJson(const RunReport& report);

// The last success that an earlier status file's text records, if any.
std::optional<std::time_t> LastSuccessIn(std::string_view statusJson);

// The start of the run that an earlier status file's text describes, when it
// says that run was still "running": no run ends without replacing it, so
// that run was killed. Nothing otherwise.
std::optional<std::string> KilledRunIn(std::string_view statusJson);

// The metrics' text for the destination `dest` (its label, as given).
// folvane_backup_last_success_timestamp_seconds is always there, 0 when no
// success is known, so that an alert on its age fires.
std::string MetricsText(const RunReport& report, std::string_view dest);

// The pages listed, written and the files, and, when pages wrote over each
// other's files, how many: "5 pages listed, 5 written, 4 files (1 page wrote
// over another's file: slugs that collide)".
std::string PageFigures(const RunReport& report);

// The summary line, without a newline.
std::string SummaryLine(const RunReport& report);

// Writes DEST/status.json, and the metrics file when `metricsFile` is not ""
// (labelled `label`): each whatever became of the other. Returns "" or the
// message of each that failed, joined by "; ".
std::string WriteReports(const RunReport& report, const std::string& dest,
                         const std::string& metricsFile, std::string_view label);

// Writes DEST/status.json alone: the start of a night ("running").
std::string WriteStatus(const RunReport& report, const std::string& dest);

}  // namespace folvane::backup
