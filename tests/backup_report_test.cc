#include <gtest/gtest.h>

#include "backup/report.h"

namespace folvane::backup {
namespace {

RunReport failedRun() {
  RunReport r;
  r.Start = 1797650100;
  r.End = 1797650160;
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
  EXPECT_EQ(json,
            "{\n"
            "  \"start\": \"2026-12-19T03:15:00Z\",\n"
            "  \"end\": \"2026-12-19T03:16:00Z\",\n"
            "  \"result\": \"failed\",\n"
            "  \"status\": 1,\n"
            "  \"pages\": 0,\n"
            "  \"bytes\": 0,\n"
            "  \"linked\": 0,\n"
            "  \"kind\": null,\n"
            "  \"pages_fetched\": 0,\n"
            "  \"pages_linked\": 0,\n"
            "  \"requests\": 0,\n"
            "  \"silent_changes\": 0,\n"
            "  \"duration_seconds\": 60.250,\n"
            "  \"snapshot\": null,\n"
            "  \"error\": \"panic: Get \\\"x\\\": \\u001b[31m\\\"quoted\\\"\",\n"
            "  \"last_success\": \"2026-12-18T03:15:00Z\",\n"
            "  \"last_success_timestamp\": 1797563700\n"
            "}\n");
  EXPECT_EQ(LastSuccessIn(json), r.LastSuccess);
  r.LastSuccess.reset();
  EXPECT_EQ(LastSuccessIn(StatusJson(r)), std::nullopt);
  EXPECT_EQ(LastSuccessIn("not json"), std::nullopt);
}

TEST(BackupReportTest, Metrics) {
  RunReport r = failedRun();
  std::string text = MetricsText(r, "/srv/a \"b\"");
  EXPECT_NE(text.find("# TYPE folvane_backup_last_success_timestamp_seconds gauge\n"
                      "folvane_backup_last_success_timestamp_seconds{dest=\"/srv/a \\\"b\\\"\"} "
                      "1797563700\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("folvane_backup_last_run_success{dest=\"/srv/a \\\"b\\\"\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("folvane_backup_last_run_status{dest=\"/srv/a \\\"b\\\"\"} 1\n"),
            std::string::npos);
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
  r.LastSuccess.reset();
  EXPECT_EQ(MetricsText(r, "/d").find("last_success"), std::string::npos);
}

TEST(BackupReportTest, SummaryLines) {
  struct {
    int status;
    const char* result;
    const char* error;
    const char* want;
    const char* kind = "";
    int64_t silent = 0;
  } cases[] = {
      {0, "success", "",
       "folvane-backup: snapshot 2026-12-19T031500Z is current: 3 pages, 120 bytes, 2.500 s, 2 "
       "files unchanged"},
      {0, "success", "",
       "folvane-backup: snapshot 2026-12-19T031500Z is current: 3 pages, 120 bytes, 2.500 s, 2 "
       "files unchanged; incremental night, 1 pages fetched, 2 linked",
       "incremental"},
      {0, "success", "",
       "folvane-backup: snapshot 2026-12-19T031500Z is current: 3 pages, 120 bytes, 2.500 s, 2 "
       "files unchanged; full night",
       "full"},
      {0, "success", "",
       "folvane-backup: snapshot 2026-12-19T031500Z is current: 3 pages, 120 bytes, 2.500 s, 2 "
       "files unchanged; full night; 1 pages changed behind an unchanged list record, which "
       "incremental nights miss",
       "full", 1},
      {1, "failed", "panic: boom",
       "folvane-backup: the export failed, current unchanged: panic: boom"},
      {3, "refused", "the export holds 1 pages, fewer than 50% of the 3 in current",
       "folvane-backup: promotion refused, current unchanged: the export holds 1 pages, fewer than "
       "50% of the 3 in current"},
      {124, "timeout", "x", "folvane-backup: the time limit was reached, current unchanged: x"},
      {143, "stopped", "y", "folvane-backup: stopped, current unchanged: y"},
  };
  for (const auto& c : cases) {
    RunReport r;
    r.Status = c.status;
    r.Result = c.result;
    r.Error = c.error;
    r.Pages = 3;
    r.Bytes = 120;
    r.Linked = 2;
    r.DurationSeconds = 2.5;
    r.Snapshot = c.status == 0 ? "2026-12-19T031500Z" : "";
    r.Kind = c.kind;
    r.PagesFetched = 1;
    r.PagesLinked = 2;
    r.SilentChanges = c.silent;
    EXPECT_EQ(SummaryLine(r), c.want) << c.result << " " << c.kind;
  }
}

}  // namespace
}  // namespace folvane::backup
