/*
 * Builds run records by hand and checks the exact text made from them: the JSON status file, the
 * metrics text and the one-line summary. Most tests start from the same failed run and change a
 * few fields. The status text is also read back, because a later run takes the last success and
 * the sign of a killed run from it. The expected strings are compared byte for byte, so a change
 * of wording, key order or number format in the report code has to be made here too.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "backup/report.h"

namespace folvane::backup {
namespace {

// A run that failed with status 1 after a minute, with its last success exactly one day before its
// start: 1797650100 - 1797563700 = 86400 seconds. Fields not set here keep their defaults, and the
// tests rely on that, for example for the null kind and the zero counts in the status file.
RunReport failedRun() {
  RunReport r;
  r.Start = 1797650100;
  r.End = 1797650160;
  // Differs from End - Start, which is 60, so the expected 60.250 can come only from this field
  // and not from the two timestamps.
  r.DurationSeconds = 60.25;
  r.Status = 1;
  r.Result = "failed";
  r.Error = "panic: Get \"x\": \x1b[31m\"quoted\"";
  r.LastSuccess = 1797563700;
  r.Snapshots = 2;
  return r;
}

TEST(BackupReportTest, StatusFileCarriesTheLastSuccessOn) {
  RunReport r = failedRun();
  std::string json = StatusJson(r);
  // The whole text is compared, so a field added to the status file, moved or renamed fails here.
  // Values that are not known are written as null instead of being left out.
  EXPECT_EQ(json,
            "{\n"
            "  \"start\": \"2026-12-19T03:15:00Z\",\n"
            "  \"end\": \"2026-12-19T03:16:00Z\",\n"
            "  \"result\": \"failed\",\n"
            "  \"status\": 1,\n"
            "  \"pages_listed\": 0,\n"
            "  \"pages\": 0,\n"
            "  \"files\": 0,\n"
            "  \"pages_over_another\": 0,\n"
            "  \"bytes\": 0,\n"
            "  \"linked\": 0,\n"
            "  \"kind\": null,\n"
            "  \"pages_fetched\": 0,\n"
            "  \"pages_linked\": 0,\n"
            "  \"requests\": 0,\n"
            "  \"silent_changes\": 0,\n"
            "  \"pages_without_time\": 0,\n"
            "  \"pages_damaged\": 0,\n"
            "  \"resumed\": false,\n"
            "  \"pages_carried\": 0,\n"
            "  \"pages_refreshed\": 0,\n"
            "  \"kept\": null,\n"
            "  \"duration_seconds\": 60.250,\n"
            "  \"snapshot\": null,\n"
            "  \"error\": \"panic: Get \\\"x\\\": \\u001b[31m\\\"quoted\\\"\",\n"
            "  \"previous_killed\": null,\n"
            "  \"warnings\": [],\n"
            "  \"last_success\": \"2026-12-18T03:15:00Z\",\n"
            "  \"last_success_timestamp\": 1797563700\n"
            "}\n");
  // The round trip matters: the time goes out as text and as a number, and reading it back must
  // give the same second.
  EXPECT_EQ(LastSuccessIn(json), r.LastSuccess);
  r.LastSuccess.reset();
  // With no success recorded, reading the status back gives no value, the same answer as for text
  // that is not JSON at all. A caller cannot tell the two apart.
  EXPECT_EQ(LastSuccessIn(StatusJson(r)), std::nullopt);
  EXPECT_EQ(LastSuccessIn("not json"), std::nullopt);
}

// The night's start is recorded before anything else; the next night finds
// it still "running" only when this one never ended.
TEST(BackupReportTest, RunningAndKilled) {
  // End and Status still hold the values of the failed run, yet the JSON below must show null for
  // both. The result "running" alone decides that.
  RunReport r = failedRun();
  r.Result = "running";
  r.Error.clear();
  std::string json = StatusJson(r);
  EXPECT_NE(json.find("  \"end\": null,\n  \"result\": \"running\",\n  \"status\": null,\n"),
            std::string::npos)
      << json;
  // A run that is still going already carries the earlier success, so being killed does not lose
  // it for the next one.
  EXPECT_EQ(LastSuccessIn(json), r.LastSuccess);

  // Only a status whose result is "running" counts as killed. The start time is taken from a file
  // and shown again, so control bytes must not come through: a good time followed by ESC is cut to
  // the time, while one that begins with ESC, or is absent, becomes "an unknown time".
  struct {
    std::string text;
    std::optional<std::string> killed;
  } cases[] = {
      {json, "2026-12-19T03:15:00Z"},
      {StatusJson(failedRun()), std::nullopt},
      {"{\"result\": \"running\"}", "an unknown time"},
      {"{\"start\": \"2026-12-19T03:15:00Z\\u001b[2J\", \"result\": \"running\"}",
       "2026-12-19T03:15:00Z"},
      {"{\"start\": \"\\u001b[2J2026-12-19T03:15\", \"result\": \"running\"}", "an unknown time"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KilledRunIn(c.text), c.killed) << c.text;

  RunReport next = failedRun();
  // Written as a quoted string here, where the first test expects a bare null for the unset field.
  next.PreviousKilled = "2026-12-19T03:15:00Z";
  EXPECT_NE(StatusJson(next).find("  \"previous_killed\": \"2026-12-19T03:15:00Z\",\n"),
            std::string::npos);
}

// Warnings keep their order, and their count is a metric of its own.
TEST(BackupReportTest, Warnings) {
  RunReport r = failedRun();
  r.Warnings = {{"retry", "the first \"try\" failed"}, {"damaged", "1 page file\n"}};
  std::string json = StatusJson(r);
  EXPECT_NE(json.find("  \"warnings\": [\n"
                      "    {\"kind\": \"retry\", \"message\": \"the first \\\"try\\\" failed\"},\n"
                      "    {\"kind\": \"damaged\", \"message\": \"1 page file\\u000a\"}\n"
                      "  ],\n"),
            std::string::npos)
      << json;
  EXPECT_NE(MetricsText(r, "/d").find("folvane_backup_last_run_warnings{dest=\"/d\"} 2\n"),
            std::string::npos);
  r.Warnings.clear();
  // The sample is still written when there are no warnings, with the value 0, so the series does
  // not vanish after a quiet run.
  EXPECT_NE(MetricsText(r, "/d").find("folvane_backup_last_run_warnings{dest=\"/d\"} 0\n"),
            std::string::npos);
}

// The night and --verify share one metrics file: each replaces its own metrics
// whole (help, type, every sample) and keeps the other's.
TEST(BackupReportTest, MergeMetricsKeepsTheOthersLines) {
  std::string night = MetricsText(failedRun(), "/d");
  VerifyReport v;
  v.End = 1797650000;
  v.Findings = 3;
  std::string verify = VerifyMetricsText(v, "/d");
  std::string both = MergeMetrics(night, verify);
  // The first argument is the text already in the file and the second the new metrics. New metrics
  // go first and what is kept of the old text follows.
  EXPECT_EQ(both, verify + night);
  v.Findings = 0;
  // The old text already holds a verify block with 3 findings. The new block has to take its
  // place, so the sample with 0 must be there and the one with 3 gone.
  std::string again = MergeMetrics(both, VerifyMetricsText(v, "/d"));
  EXPECT_NE(again.find("folvane_backup_verify_last_findings{dest=\"/d\"} 0\n"), std::string::npos);
  EXPECT_EQ(again.find("folvane_backup_verify_last_findings{dest=\"/d\"} 3"), std::string::npos);
  // Merging the other way round moves the night's block to the front again. The order of the
  // blocks depends on who wrote last, but neither block is ever doubled.
  EXPECT_EQ(MergeMetrics(again, night), night + VerifyMetricsText(v, "/d"));
  // Another program's metric stays; a stray comment and an unterminated end are whole lines.
  EXPECT_EQ(
      MergeMetrics("# a comment\nother_metric 1\nfolvane_backup_snapshots{dest=\"/d\"} 9", night),
      night + "other_metric 1\n");
}

// Each file is written whatever became of the other, and both failures are told.
TEST(BackupReportTest, WritesEachReportIndependently) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/backup-report-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  RunReport r = failedRun();
  // The folder "missing" does not exist, so the status file fails while the metrics file beside it
  // can be written. The dest label is the last argument as given, not the folder the files go to.
  EXPECT_EQ(WriteReports(r, dir + "/missing", dir + "/w.prom", "/as/given"),
            "write \"" + dir + "/missing/status.json\": No such file or directory");
  // Reading the file back shows that the metrics were written although the status file failed
  // first.
  std::ifstream metrics(dir + "/w.prom");
  std::string text((std::istreambuf_iterator<char>(metrics)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("folvane_backup_last_run_status{dest=\"/as/given\"} 1\n"), std::string::npos)
      << text;
  // Now both paths lead into folders that do not exist. The messages are joined by "; ", status
  // file first.
  EXPECT_EQ(WriteReports(r, dir + "/missing", dir + "/gone/w.prom", "/d"),
            "write \"" + dir + "/missing/status.json\": No such file or directory; write \"" + dir +
                "/gone/w.prom\": No such file or directory");
  EXPECT_EQ(WriteReports(r, dir, dir + "/gone/w.prom", "/d"),
            "write \"" + dir + "/gone/w.prom\": No such file or directory");
  EXPECT_EQ(WriteReports(r, dir, "", "/d"), "");
  std::string cmd = "rm -rf " + dir;
  // The checks since the folder was made are all EXPECT, which does not leave the test, so this
  // removal is reached even when one of them fails.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Label values need escaping of their own: a quote in the destination must appear as \" or it
// would end the label early.
TEST(BackupReportTest, Metrics) {
  RunReport r = failedRun();
  std::string text = MetricsText(r, "/srv/a \"b\"");
  EXPECT_NE(text.find("# TYPE folvane_backup_last_success_timestamp_seconds gauge\n"
                      "folvane_backup_last_success_timestamp_seconds{dest=\"/srv/a \\\"b\\\"\"} "
                      "1797563700\n"),
            std::string::npos)
      << text;
  // Success is a flag and the next metric is the status itself, so a run with status 1 gives 0
  // here and 1 there.
  EXPECT_NE(text.find("folvane_backup_last_run_success{dest=\"/srv/a \\\"b\\\"\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("folvane_backup_last_run_status{dest=\"/srv/a \\\"b\\\"\"} 1\n"),
            std::string::npos);
  // The values looked for below are all different (1, 4, 0, 7 and 2), so a metric printed from the
  // wrong field does not match.
  r.Kind = "full";
  r.PagesFetched = 4;
  r.PagesLinked = 0;
  r.Requests = 7;
  r.SilentChanges = 2;
  text = MetricsText(r, "/d");
  for (const char* line : {"folvane_backup_last_run_full{dest=\"/d\"} 1\n",
                           "folvane_backup_last_run_pages_fetched{dest=\"/d\"} 4\n",
                           "folvane_backup_last_run_pages_linked{dest=\"/d\"} 0\n",
                           "folvane_backup_last_run_requests{dest=\"/d\"} 7\n",
                           "folvane_backup_last_run_silent_changes{dest=\"/d\"} 2\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // No success known: 0, so that an alert on the age of the last success fires.
  r.LastSuccess.reset();
  EXPECT_NE(
      MetricsText(r, "/d").find("folvane_backup_last_success_timestamp_seconds{dest=\"/d\"} 0\n"),
      std::string::npos);
}

// The number of pages that wrote over another's file is not a field of its own. It follows from
// the counts: with 3 pages written and none linked, 3 files give no remark, 2 files give "1 page"
// and 1 file gives "2 pages".
TEST(BackupReportTest, SummaryLines) {
  struct {
    int status;
    const char* result;
    const char* error;
    int64_t files;
    const char* want;
    // This member and the next have defaults so that rows without a kind or silent changes can
    // stop after the wanted text.
    const char* kind = "";
    int64_t silent = 0;
  } cases[] = {
      {0, "success", "", 3,
       "folvane-backup: snapshot 2026-12-19T031500Z is current: 4 pages listed, 3 written, 3 "
       "files, 120 bytes, 2.500 s, 2 files unchanged"},
      {0, "success", "", 1,
       "folvane-backup: snapshot 2026-12-19T031500Z is current: 4 pages listed, 3 written, 1 "
       "files (2 pages wrote over another's file: slugs that collide), 120 bytes, 2.500 s, 2 "
       "files unchanged"},
      {0, "success", "", 2,
       "folvane-backup: snapshot 2026-12-19T031500Z is current: 4 pages listed, 3 written, 2 "
       "files (1 page wrote over another's file: slugs that collide), 120 bytes, 2.500 s, 2 "
       "files unchanged"},
      {0, "success", "", 3,
       "folvane-backup: snapshot 2026-12-19T031500Z is current: 4 pages listed, 1 written, 3 "
       "files, 120 bytes, 2.500 s, 2 files unchanged; incremental night, 1 pages fetched, 2 "
       "linked",
       "incremental"},
      {0, "success", "", 3,
       "folvane-backup: snapshot 2026-12-19T031500Z is current: 4 pages listed, 3 written, 3 "
       "files, 120 bytes, 2.500 s, 2 files unchanged; full night",
       "full"},
      {0, "success", "", 3,
       "folvane-backup: snapshot 2026-12-19T031500Z is current: 4 pages listed, 3 written, 3 "
       "files, 120 bytes, 2.500 s, 2 files unchanged; full night; 1 pages changed behind an "
       "unchanged list record, which incremental nights miss",
       "full", 1},
      {1, "failed", "panic: boom", 3,
       "folvane-backup: the export failed, current unchanged: panic: boom"},
      {3, "refused", "the export holds 1 pages, fewer than 50% of the 3 in current", 3,
       "folvane-backup: promotion refused, current unchanged: the export holds 1 pages, fewer than "
       "50% of the 3 in current; 4 pages listed, 3 written, 3 files"},
      {124, "timeout", "x", 0, "folvane-backup: the time limit was reached, current unchanged: x"},
      {143, "stopped", "y", 0, "folvane-backup: stopped, current unchanged: y"},
  };
  for (const auto& c : cases) {
    RunReport r;
    r.Status = c.status;
    r.Result = c.result;
    r.Error = c.error;
    r.PagesListed = 4;
    r.Pages = 3;
    r.Files = c.files;
    r.Bytes = 120;
    // Files unchanged on disk, which the summary prints as "2 files unchanged". It is separate
    // from PagesLinked, which is set only for the incremental row.
    r.Linked = 2;
    r.DurationSeconds = 2.5;
    r.Snapshot = c.status == 0 ? "2026-12-19T031500Z" : "";
    r.Kind = c.kind;
    // Without these counts the incremental row would be wrong: 1 page written plus 2 linked
    // accounts for its 3 files, so no collision may be reported.
    if (r.Kind == "incremental") {
      // One page fetched and written, two linked: three files, none over another.
      r.Pages = 1;
      r.PagesFetched = 1;
      r.PagesLinked = 2;
    }
    r.SilentChanges = c.silent;
    EXPECT_EQ(SummaryLine(r), c.want) << c.result << " " << c.kind;
  }
}

}  // namespace
}  // namespace folvane::backup
