// The settings of a nightly backup run: GNU-style long options on the command
// line, the same keys (without the dashes) in an optional configuration file
// of "key = value" lines, the command line winning over the file. Every
// function here returns its outcome; a refused setting comes back as a
// message that names the option or the file and line it came from.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination.h"
#include "flags.h"

namespace folvane::backup {

// The exit statuses of a run.
inline constexpr int kStatusSnapshot = 0;      // a new snapshot is current
inline constexpr int kStatusExportFailed = 1;  // the export failed
inline constexpr int kStatusBadSettings = 2;   // nothing was requested
inline constexpr int kStatusRefused = 3;       // promotion refused
inline constexpr int kStatusLocked = 75;       // another run holds the lock
inline constexpr int kStatusTimeLimit = 124;   // --max-runtime was reached

// One setting as given, and where: "--keep" or "/etc/folvane-backup/w.conf:3".
struct Setting {
  std::string Value;
  std::string Origin;
};
using Settings = std::map<std::string, Setting>;

// What a run does: a night's backup, one change to the destination's history
// made by hand (each takes the lock and requests nothing), or one of the modes
// that only read the destination (no request, no token, no lock beyond a
// shared one): Verify (--verify [--snapshot NAME]) rehashes snapshots against
// their manifests (or, with --tree DIR, a tree copied out of one), Changes
// (--changes [--from NAME] [--to NAME] [--json]) compares two manifests, List
// (--list [--json]) shows the snapshots and what the next night's retention
// prunes, History (--history PAGE [--json]) follows one page through them.
// AcceptOnce (--accept-once WHAT) records in the history that the next night
// to make a snapshot current accepts a shrink, a missing total or an empty
// wiki, without a change to the configuration to remember to undo.
enum class Mode { Night, Pin, Unpin, Rollback, AcceptOnce, Verify, Changes, List, History };

// Whether `mode` only reads the destination.
inline bool ReadOnly(Mode mode) {
  return mode == Mode::Verify || mode == Mode::Changes || mode == Mode::List ||
         mode == Mode::History;
}

struct Options {
  Mode Run = Mode::Night;
  std::string ModeSnapshot;  // the snapshot named by --pin, --unpin or --rollback
  std::string AcceptOnce;    // --accept-once: one of kAcceptOnceWhat (history.h)
  // The read-only modes' snapshots: a snapshot's name, "current", or "" for
  // the default (every snapshot for --snapshot; the one before --to for
  // --from; current for --to).
  std::string Snapshot;
  std::string From;
  std::string To;
  bool Json = false;        // --changes, --list, --history: one JSON object a line
  std::string Tree;         // --verify --tree: the folder to check, absolute once checked
  std::string HistoryPage;  // --history: a page's id, or a path below a snapshot
  std::string BaseUrl;
  std::string TokenId;
  std::string TokenSecretFile;
  std::string Dest;         // absolute, without a trailing "/" (resolved by CheckFiles)
  std::string DestAsGiven;  // as the settings gave it: the metrics' label
  int Keep = 7;
  int KeepDaily = 0;  // 0: the tier is off
  int KeepWeekly = 0;
  int KeepMonthly = 0;
  int MinShare = 50;  // percent
  bool AcceptShrink = false;
  bool AcceptMissingTotal = false;
  bool AcceptEmpty = false;
  std::chrono::seconds MaxRuntime{6 * 3600};
  std::optional<std::chrono::seconds> RetryAfter;
  std::string MetricsFile;  // empty: none
  bool Quiet = false;
  int FullEvery = 0;        // a night that fetches every page after FullEvery - 1 that link
                            // (0: none but when asked, or with nothing to build on)
  int RefreshEvery = 7;     // each unchanged page fetched again every N nights (0: never)
  bool Full = false;        // this night fetches every page (command line only)
  std::string TokenSecret;  // read from TokenSecretFile by CheckFiles
};

enum class CommandOutcome { Run, Help, Version, Error };

struct CommandLine {
  CommandOutcome Outcome = CommandOutcome::Run;
  Settings Given;       // by key without dashes; "config" among them
  std::string Message;  // for Error, without "folvane-backup: " or newline
  // Where each value was read, so that the caller can wipe a password out of
  // its argument memory (Name is the key without dashes).
  std::vector<FlagValueSpan> Spans;
};

// Parses the arguments after the program's path: "--name value",
// "--name=value", the switches "--accept-shrink", "--accept-missing-total",
// "--accept-empty", "--quiet", "--full", "--verify", "--changes", "--list",
// "--json",
// "--help" (or "-h") and "--version", and "--" before nothing else. A later value
// overrides an
// earlier one.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// Reads the text of a configuration file named `file`: "key = value" lines,
// blank lines and lines starting with "#". Returns "" and fills `out`, or the
// message for the first line refused (an unknown key, a key set twice, a
// line that is no "key = value").
std::string ParseConfigText(std::string_view text, const std::string& file, Settings& out);

// Reads the file itself; a file that cannot be read gives a message naming it,
// and so does one that another user could change (writable by group or
// others, or owned by another user than root or the one running this): it
// says where the token is sent and where the run writes.
std::string ReadConfigFile(const std::string& file, Settings& out);

// A duration: a whole number followed by "s", "m" or "h". Nothing else.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

// Merges the file's settings under the command line's, checks that each
// required one is there and converts the values. With --pin, --unpin,
// --rollback, --verify, --changes, --list or --history (at most one of them,
// from the command line only) only "dest" is required, and the options of
// the read-only modes come only with their mode. Returns "" or the message. Touches no file.
std::string ResolveOptions(const Settings& commandLine, const Settings& file, Options& out);

// Checks what the options name on disk, before any request: the destination
// is a directory whose "current" (if any) is a symbolic link, the folder of
// the metrics file exists, and the secret file is a readable regular file that
// other users cannot read, holding one line; the secret is read into
// out.TokenSecret. For a mode other than Night only the destination is
// checked, and for a read-only mode it need only be readable. `origins` says where each setting
// came from, for messages. The destination is also checked (CheckDestination)
// for its owner, its modes and those of its snapshots/: a mode that changes
// it runs only as its owner, a read-only one also as root. A secret file of
// another user than the one running this (or root) is refused.
std::string CheckFiles(const Settings& origins, Options& out);

// Reads the token's secret from `file` as a night does: a regular file that
// other users cannot read, owned by the user running this or root, holding
// one line (its newline dropped). Returns "" with `secret` filled, or what is
// wrong with the file (the secret then empty).
std::string ReadSecretFile(const std::string& file, std::string& secret);

// The text of --help, ending with a newline.
std::string HelpText();

}  // namespace folvane::backup
