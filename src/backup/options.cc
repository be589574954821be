/*
 * Turns the command line and the configuration text into one checked set of options.
 * ParseCommandLine and ReadConfigFile each collect text values with their origin, both judging
 * names by the same table; ResolveOptions lays the first over the second, picks the mode and
 * converts the values; CheckFiles then compares the result with the file system and, for a night,
 * loads the token's secret. They are meant to run in that order, as each relies on what the one
 * before has settled. Apart from ParseCommandLine, which reports through its outcome, these steps
 * return a message for the user, with "" for success, and on an error may leave their output
 * partly filled.
 */
#include "backup/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "backup/destination.h"
#include "backup/history.h"
#include "backup/snapshots.h"
#include "file-io.h"
#include "quote.h"
#include "url.h"

namespace folvane::backup {
namespace {

// One long option, written without its dashes. TakesValue concerns the command line only: in the
// configuration file even a switch is written with a value, as in "quiet = true".
struct Key {
  std::string_view Name;
  bool TakesValue;
  bool InFile;  // may be set in the configuration file
};

// A name missing here is refused from both sources. A name added here is accepted but has no
// effect until some code looks it up in the settings, so a new key needs its line in
// ResolveOptions or one of the mode functions too. The one-shot modes have InFile false, so that a
// configuration file cannot turn the nightly run into a rollback.
constexpr Key kKeys[] = {
    {"base-url", true, true},
    {"token-id", true, true},
    {"token-secret-file", true, true},
    {"dest", true, true},
    {"keep", true, true},
    {"keep-daily", true, true},
    {"keep-weekly", true, true},
    {"keep-monthly", true, true},
    {"min-share", true, true},
    {"accept-shrink", false, true},
    {"accept-missing-total", false, true},
    {"accept-empty", false, true},
    {"max-runtime", true, true},
    {"retry-after", true, true},
    {"metrics-file", true, true},
    {"quiet", false, true},
    {"config", true, false},
    {"pin", true, false},
    {"unpin", true, false},
    {"rollback", true, false},
    {"accept-once", true, false},
    {"check-secret-file", true, false},
    {"verify", false, false},
    {"snapshot", true, false},
    {"changes", false, false},
    {"from", true, false},
    {"to", true, false},
    {"json", false, false},
    {"list", false, false},
    {"history", true, false},
    {"tree", true, false},
    {"help", false, false},
    {"version", false, false},
    {"full-every", true, true},
    {"refresh-every", true, true},
    {"full", false, false},
};

// Matches whole names only, so a shortened option such as "--ver" is unknown rather than guessed
// at. The pointer goes into the constant table and stays valid for the whole run; nullptr means no
// such key.
const Key* findKey(std::string_view name) {
  for (const Key& key : kKeys) {
    if (key.Name == name) return &key;
  }
  return nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is dropped at the end only, which lets a file with CRLF line ends parse
  // like any other.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// "--keep" or "/etc/x.conf:3" with the key, for messages: `"keep" (/etc/x.conf:3)`.
std::string where(const std::string& key, const Setting& setting) {
  // rfind from position 0 can match only at the very start, so this is a prefix test. A
  // command-line origin is the option itself and already names the key.
  if (setting.Origin.rfind("--", 0) == 0) return setting.Origin;
  return Quote(key) + " (" + setting.Origin + ")";
}

// A number of plain digits from 0 to `max`: no sign, space or decimal point. The length limit
// comes first and keeps the sum from overflowing, as twelve digits reach at most 999999999999, far
// below what a long long holds. Leading zeros count towards the twelve: "007" is 7, but a
// 13-character string of zeros is refused.
std::optional<long long> parseWhole(std::string_view text, long long max) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::string errnoText(int err) { return std::strerror(err); }

// `file` opened for reading when it is a regular file and `refuse`, given
// its status, finds nothing wrong ("" from it); otherwise -1 with what is
// wrong in `problem`. The checks look at the file opened, not at its path,
// so that nothing can be put in its place between the two.
int openRegularFile(const std::string& file, std::string (*refuse)(const struct stat&),
                    std::string& problem) {
  // O_NONBLOCK lets the open of a named pipe return at once instead of waiting for a writer; the
  // regular-file test below then refuses it. O_NOCTTY keeps a terminal device from becoming the
  // controlling terminal, and O_CLOEXEC keeps the descriptor out of any program executed
  // meanwhile.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    problem = errnoText(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    problem = errnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else {
    problem = refuse(st);
  }
  // An empty `problem` is the sole sign of success, so `refuse` must return a message for each
  // refusal. The descriptor then belongs to the caller, who closes it; on a refusal it is closed
  // here.
  if (problem.empty()) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

// Expects the arguments without the program's name, which would be refused as an unexpected
// argument. When an option is repeated the last value wins in Given, while Spans records each
// occurrence. Only names and the presence of values are judged here; the values themselves are
// checked by ResolveOptions.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  auto fail = [&](std::string message) {
    out.Outcome = CommandOutcome::Error;
    out.Message = std::move(message);
    return out;
  };
  bool help = false, version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // "--" ends the options, and since there are no positional arguments, it may only come last.
      if (i + 1 < args.size()) return fail("unexpected argument " + Quote(args[i + 1]));
      break;
    }
    // -h is the one short option: the first thing an administrator tries.
    if (arg == "-h") {
      help = true;
      continue;
    }
    // Refuses plain words, the empty string, a lone "-" and other short options. "--" itself was
    // handled above, so at least one character of name follows the dashes.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      return fail("unexpected argument " + Quote(arg));
    }
    std::string_view name(arg);
    name.remove_prefix(2);
    std::optional<std::string_view> inlineValue;
    // Cut at the first "=", so that a value may hold more of them: "--dest=/a=b" gives the name
    // "dest" and the value "/a=b". "--dest=" gives an empty value, which is not the same as a
    // missing one.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Key* key = findKey(name);
    if (key == nullptr) return fail("unrecognized option " + Quote("--" + std::string(name)));
    std::string option = "--" + std::string(name);
    if (!key->TakesValue) {
      if (inlineValue) return fail("option " + Quote(option) + " takes no value");
      if (name == "help") help = true;
      if (name == "version") version = true;
      // A switch is stored as the word the configuration file would use, so that ResolveOptions
      // reads both sources alike. Help and version are no settings and stay out of Given.
      if (name != "help" && name != "version") out.Given[std::string(name)] = {"true", option};
      continue;
    }
    // Says where the value's characters stand in the arguments: which argument, from which offset,
    // how many. For "--keep=14" as argument 0 that is argument 0, offset 9 - 2 = 7, length 2; for
    // "--keep" "14" it is argument 1, offset 0, length 2.
    FlagValueSpan span{std::string(name), i, 0, 0};
    std::string value;
    if (inlineValue) {
      span.Offset = arg.size() - inlineValue->size();
      value = std::string(*inlineValue);
    } else {
      // The next argument is the value whatever it looks like: "--dest --quiet" names a folder
      // called "--quiet". Moving `i` on keeps the loop from reading it again as an option.
      if (i + 1 == args.size()) return fail("option " + Quote(option) + " needs a value");
      span.Arg = ++i;
      value = args[i];
    }
    // Taken before the value is moved into Given below, after which its size can no longer be
    // relied on.
    span.Length = value.size();
    out.Spans.push_back(span);
    out.Given[std::string(name)] = {std::move(value), option};
  }
  // Decided only after the whole line has parsed, so a wrong option beside --help is still an
  // error. Help wins when both are given.
  if (help) {
    out.Outcome = CommandOutcome::Help;
  } else if (version) {
    out.Outcome = CommandOutcome::Version;
  }
  return out;
}

// Adds the file's settings to `out`, which should start empty: a key already there counts as set
// twice, wherever it came from. Values have no quoting and no trailing comments, so a "#" after
// the "=" belongs to the value.
std::string ParseConfigText(std::string_view text, const std::string& file, Settings& out) {
  size_t lineNo = 0;
  while (!text.empty()) {
    // Counted before blank lines and comments are skipped, so that the number in a message is the
    // one an editor shows.
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline has no position to step over, so the whole rest is taken; this
    // is also what ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::string origin = file + ":" + std::to_string(lineNo);
    size_t eq = line.find('=');
    // The line itself is never shown: it may be a secret pasted into the
    // wrong file, and the message goes to the mail and the journal.
    if (eq == std::string_view::npos) return origin + ": not a \"key = value\" line";
    std::string key(trim(line.substr(0, eq)));
    // An empty value is kept as such. Whether it is allowed depends on the key, which
    // ResolveOptions decides.
    std::string_view value = trim(line.substr(eq + 1));
    const Key* known = findKey(key);
    // A key known only as a command-line option gets the same answer as an unknown one. The key is
    // not quoted, for the same reason as the line above: a pasted secret that contains an "=" gets
    // this far.
    if (known == nullptr || !known->InFile) {
      return origin + ": unknown key (the keys are the long options without \"--\")";
    }
    // Unlike on the command line, a repeat is an error and not an override. The key is a known one
    // here, so it can be shown.
    if (auto seen = out.find(key); seen != out.end()) {
      return origin + ": key " + Quote(key) + " is set again (first at " + seen->second.Origin +
             ")";
    }
    out[key] = {std::string(value), origin};
  }
  return "";
}

std::string ReadConfigFile(const std::string& file, Settings& out) {
  // The file says where the token is sent (base-url) and where the run
  // writes (dest, metrics-file): only root and the user running it may
  // change it.
  std::string problem;
  int fd = openRegularFile(
      file,
      [](const struct stat& st) -> std::string {
        // Octal 022 is the write bit of the group and of all others: mode 0644 passes, while 0664
        // is refused for its group bit.
        if ((st.st_mode & 022) != 0) {
          return "may be changed by other users (mode " + ModeText(st.st_mode) +
                 "), and it says where the token goes: make it writable by its owner only "
                 "(chmod go-w)";
        }
        // The owner matters even when the mode is strict, since an owner can change the mode back
        // at will. The effective user is compared, as that is the one the process acts as.
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
          return "belongs to " + UserName(st.st_uid) +
                 ", who could change where the token goes: it must belong to root or to " +
                 UserName(::geteuid()) + ", who runs this";
        }
        return "";
      },
      problem);
  if (fd < 0) return "configuration file " + Quote(file) + ": " + problem;
  std::string text;
  // The limit of 1 MiB shows up as EFBIG, which gets its own wording below; other errors are shown
  // as the system words them.
  int err = ReadAll(fd, 1 << 20, text);
  ::close(fd);
  if (err != 0) {
    return "configuration file " + Quote(file) + ": " +
           (err == EFBIG ? "larger than 1 MiB" : errnoText(err));
  }
  return ParseConfigText(text, file, out);
}

// A whole number and exactly one unit: "90m" is 90 * 60 = 5400 seconds. "90" has no unit and
// "1h30m" has an "h" among its digits, so both give nullopt. "0s" is valid here; ResolveOptions
// refuses it where zero makes no sense. The length test also makes sure that there is a last
// character to look at.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  long long unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    default:
      return std::nullopt;
  }
  // At most a year: anything longer is a typing error, and the arithmetic on
  // deadlines stays far from overflow.
  auto number = parseWhole(text.substr(0, text.size() - 1), 366LL * 24 * 3600);
  // The limit is tested again after the unit is applied: 8784h is exactly 31622400 seconds and
  // passes, while 8785h is a small enough number but too long a time.
  if (!number || *number * unit > 366LL * 24 * 3600) return std::nullopt;
  return std::chrono::seconds(*number * unit);
}

namespace {

// A snapshot named on the command line: a snapshot's own name or "current",
// so that no other path can be built from it.
bool isSnapshotArgument(std::string_view name) { return name == "current" || IsSnapshotName(name); }

std::string resolveReadOnlyMode(const Settings& commandLine, Options& out);

// The one-shot mode the command line asks for, into `out`; "" or the message.
std::string resolveMode(const Settings& commandLine, Options& out) {
  // `out.Run` must still be Mode::Night on entry, since any other value is taken to mean that a
  // mode was already chosen. That is how two of these options given together are noticed.
  constexpr std::pair<const char*, Mode> kModes[] = {
      {"rollback", Mode::Rollback}, {"pin", Mode::Pin}, {"unpin", Mode::Unpin}};
  for (const auto& [key, mode] : kModes) {
    auto it = commandLine.find(key);
    if (it == commandLine.end()) continue;
    if (out.Run != Mode::Night) return "give only one of --rollback, --pin and --unpin";
    // Only a snapshot's own name will do. The word "current", which isSnapshotArgument admits for
    // the read-only modes, gets no exception here.
    if (!IsSnapshotName(it->second.Value)) {
      return it->second.Origin + ": not a snapshot's name (such as 2026-12-21T031500Z)";
    }
    out.Run = mode;
    out.ModeSnapshot = it->second.Value;
  }
  if (auto it = commandLine.find("accept-once"); it != commandLine.end()) {
    // Works only because the three modes above have been resolved by now; the read-only modes come
    // last and check against this one in turn.
    if (out.Run != Mode::Night) {
      return "--accept-once cannot be given with --rollback, --pin or --unpin";
    }
    const std::string& what = it->second.Value;
    if (std::find(std::begin(kAcceptOnceWhat), std::end(kAcceptOnceWhat), what) ==
        std::end(kAcceptOnceWhat)) {
      return "--accept-once: not \"shrink\", \"missing-total\" or \"empty\": " + Quote(what);
    }
    out.Run = Mode::AcceptOnce;
    out.AcceptOnce = what;
  }
  return resolveReadOnlyMode(commandLine, out);
}

// Meant for the modes listed in `modeOptions` below. Anything without a case comes out as
// "--history", so a further read-only mode needs a case of its own.
const char* optionOf(Mode mode) {
  switch (mode) {
    case Mode::Verify:
      return "--verify";
    case Mode::Changes:
      return "--changes";
    case Mode::List:
      return "--list";
    default:
      return "--history";
  }
}

// The read-only mode the command line asks for, and the options that belong
// to each only.
std::string resolveReadOnlyMode(const Settings& commandLine, Options& out) {
  constexpr std::pair<const char*, Mode> kReadOnly[] = {{"verify", Mode::Verify},
                                                        {"changes", Mode::Changes},
                                                        {"list", Mode::List},
                                                        {"history", Mode::History}};
  for (auto [key, mode] : kReadOnly) {
    auto it = commandLine.find(key);
    if (it == commandLine.end()) continue;
    // Tested before the broader check below, so that two read-only modes get the message that
    // names them: with --verify and --list, Verify is already set when "list" is found. With --pin
    // and --list, Run is Pin, and the second message applies.
    if (ReadOnly(out.Run)) {
      return "give only one of --verify, --changes, --list and --history";
    }
    if (out.Run != Mode::Night)
      return "--" + std::string(key) +
             " cannot be given with --rollback, --pin, --unpin or --accept-once";
    out.Run = mode;
    if (mode == Mode::History) {
      if (it->second.Value.empty()) return "--history: give a page's id or its path";
      out.HistoryPage = it->second.Value;
    }
  }
  // An option that makes sense only in some modes, with the place its value goes. The pointers
  // lead into `out`, so the table lives no longer than this call.
  struct ModeOption {
    const char* Key;
    std::vector<Mode> Of;
    std::string* Into;  // nullptr: the switch --json
    bool Snapshot;      // the value names a snapshot
  };
  const ModeOption modeOptions[] = {
      {"snapshot", {Mode::Verify}, &out.Snapshot, true},
      {"tree", {Mode::Verify}, &out.Tree, false},
      {"from", {Mode::Changes}, &out.From, true},
      {"to", {Mode::Changes}, &out.To, true},
      {"json", {Mode::Changes, Mode::List, Mode::History}, nullptr, false}};
  for (const ModeOption& option : modeOptions) {
    auto it = commandLine.find(option.Key);
    if (it == commandLine.end()) continue;
    // Run is final by now. Without any read-only mode it is still Night or a change by hand, so a
    // lone --json or --from is refused here instead of being ignored.
    if (std::find(option.Of.begin(), option.Of.end(), out.Run) == option.Of.end()) {
      std::string modes;
      // Builds the list for the message: the three modes of --json give "--changes, --list and
      // --history", and a single mode stands alone, because i == 0 is tested before the last place
      // is.
      for (size_t i = 0; i < option.Of.size(); ++i) {
        modes += std::string(i == 0                      ? ""
                             : i + 1 == option.Of.size() ? " and "
                                                         : ", ") +
                 optionOf(option.Of[i]);
      }
      return "--" + std::string(option.Key) + " is only for " + modes;
    }
    if (option.Into == nullptr) {
      out.Json = true;
    } else if (option.Snapshot && !isSnapshotArgument(it->second.Value)) {
      return "--" + std::string(option.Key) +
             ": not a snapshot's name (such as 2026-12-21T031500Z) or \"current\": " +
             Quote(it->second.Value);
    } else if (it->second.Value.empty()) {
      return "--" + std::string(option.Key) + " is empty";
    } else {
      *option.Into = it->second.Value;
    }
  }
  // --tree has already been refused outside --verify, so only the missing snapshot is left to
  // check.
  if (!out.Tree.empty() && out.Snapshot.empty()) {
    return "--tree needs --snapshot NAME: the snapshot whose manifest the tree is checked against";
  }
  return "";
}

}  // namespace

// Fills `out`, which should come in fresh: a setting found in neither source keeps the value
// already there, and Run must be Night. Nothing here touches the file system; that is left to
// CheckFiles.
std::string ResolveOptions(const Settings& commandLine, const Settings& file, Options& out) {
  Settings all = file;
  // The whole setting is replaced, origin included, so a later message names the source whose
  // value is in effect.
  for (const auto& [key, setting] : commandLine) all[key] = setting;

  if (std::string err = resolveMode(commandLine, out); !err.empty()) return err;
  // Changing the history by hand needs the destination only: no wiki, no token.
  std::vector<const char*> required = {"dest"};
  // A night needs all four. They are checked in this order, so the first one missing is the one
  // reported.
  if (out.Run == Mode::Night) required = {"base-url", "token-id", "token-secret-file", "dest"};
  for (const char* key : required) {
    auto it = all.find(key);
    if (it == all.end()) {
      return std::string("missing setting ") + Quote(key) + ": give --" + key + " or \"" + key +
             " = ...\" in the configuration file";
    }
    if (it->second.Value.empty()) return where(key, it->second) + " is empty";
  }
  // In the other modes these three stay as they were, even when the configuration file sets them.
  if (out.Run == Mode::Night) {
    out.BaseUrl = all["base-url"].Value;
    out.TokenId = all["token-id"].Value;
    out.TokenSecretFile = all["token-secret-file"].Value;
    // Refused here rather than by the export, which would fail on every night
    // and every retry alike. The value is not shown: it may hold a password.
    if (std::string scheme = url::Scheme(out.BaseUrl); scheme != "http" && scheme != "https") {
      return where("base-url", all["base-url"]) +
             ": not an http:// or https:// URL (a base URL names its scheme)";
    }
  }
  out.Dest = all["dest"].Value;
  // Kept because CheckFiles replaces Dest with its resolved absolute path.
  out.DestAsGiven = out.Dest;

  // From here on settings are checked in each mode, so a bad number in the configuration file
  // stops --list or --pin too. The limit of 100000 keeps the casts to int below within range.
  if (auto it = all.find("keep"); it != all.end()) {
    auto n = parseWhole(it->second.Value, 100000);
    if (!n || *n < 1) {
      return where("keep", it->second) + ": not a whole number of at least 1";
    }
    out.Keep = static_cast<int>(*n);
  }
  // Zero is accepted for these three, while "keep" must be at least 1.
  for (auto [key, value] :
       {std::pair{"keep-daily", &out.KeepDaily}, std::pair{"keep-weekly", &out.KeepWeekly},
        std::pair{"keep-monthly", &out.KeepMonthly}}) {
    auto it = all.find(key);
    if (it == all.end()) continue;
    auto n = parseWhole(it->second.Value, 100000);
    if (!n) return where(key, it->second) + ": not a whole number";
    *value = static_cast<int>(*n);
  }
  if (auto it = all.find("min-share"); it != all.end()) {
    std::string_view v = it->second.Value;
    // One percent sign may follow directly: "50%" and "50" both give 50. "%" alone leaves nothing
    // to parse and "50 %" leaves a space, so both are refused.
    if (!v.empty() && v.back() == '%') v.remove_suffix(1);
    auto n = parseWhole(v, 100);
    if (!n) {
      return where("min-share", it->second) + ": not a percentage from 0 to 100";
    }
    out.MinShare = static_cast<int>(*n);
  }
  for (const char* key : {"max-runtime", "retry-after"}) {
    auto it = all.find(key);
    if (it == all.end()) continue;
    auto d = ParseDuration(it->second.Value);
    // A time limit of zero is refused, whereas "0s" passes for retry-after.
    if (!d || (*d == std::chrono::seconds(0) && std::string_view(key) == "max-runtime")) {
      return where(key, it->second) +
             ": not a duration (a whole number with s, m or h, such as 90m)";
    }
    if (std::string_view(key) == "max-runtime") {
      out.MaxRuntime = *d;
    } else {
      out.RetryAfter = *d;
    }
  }
  for (auto [key, into] :
       {std::pair{"full-every", &out.FullEvery}, std::pair{"refresh-every", &out.RefreshEvery}}) {
    auto it = all.find(key);
    if (it == all.end()) continue;
    auto n = parseWhole(it->second.Value, 100000);
    if (!n) return where(key, it->second) + ": not a whole number (0: never)";
    *into = static_cast<int>(*n);
  }
  // Presence is enough: "full" cannot stand in the configuration file, and on the command line it
  // takes no value.
  out.Full = all.count("full") != 0;
  for (auto [key, value] :
       {std::pair{"accept-shrink", &out.AcceptShrink},
        std::pair{"accept-missing-total", &out.AcceptMissingTotal},
        std::pair{"accept-empty", &out.AcceptEmpty}, std::pair{"quiet", &out.Quiet}}) {
    auto it = all.find(key);
    if (it == all.end()) continue;
    const std::string& v = it->second.Value;
    // Only the configuration file can hold something other than "true" here. As the command line
    // cannot say "false", a switch that the file turns on cannot be turned off for one run.
    if (v != "true" && v != "false") {
      return where(key, it->second) + ": not \"true\" or \"false\"";
    }
    *value = v == "true";
  }
  // An empty value is let through, and CheckFiles then skips its test of the folder. Since the
  // command line wins, "--metrics-file=" clears a file named in the configuration.
  if (auto it = all.find("metrics-file"); it != all.end()) out.MetricsFile = it->second.Value;
  return "";
}

// Returns "" with the secret in `secret`, or what is wrong with `secret` left empty. The message
// does not name the file, which the caller adds, and never quotes the content.
std::string ReadSecretFile(const std::string& file, std::string& secret) {
  // Only the owner (or root) may read it; a file readable by every user of
  // the machine has leaked already.
  secret.clear();
  std::string problem;
  int fd = openRegularFile(
      file,
      [](const struct stat& st) -> std::string {
        // Looks at the read bit for all other users: mode 0644 is refused, 0640 and 0600 pass.
        if ((st.st_mode & S_IROTH) != 0) {
          return "readable by every user (mode " + ModeText(st.st_mode) +
                 "); make it readable by its owner only (chmod 600)";
        }
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
          // Whoever owns it chooses the token the wiki sees, and may read it.
          return "belongs to " + UserName(st.st_uid) + ", not to " + UserName(::geteuid()) +
                 ", who runs this: the secret must be that user's own (or root's)";
        }
        return "";
      },
      problem);
  if (fd < 0) return problem;
  if (int err = ReadAll(fd, 65536, secret); err != 0) {
    problem = err == EFBIG ? "larger than 64 KiB" : errnoText(err);
  }
  ::close(fd);
  if (problem.empty()) {
    // Takes off one line end, as an editor or echo leaves it: "abc\r\n" becomes "abc". After
    // "abc\n\n" a newline remains, which the loop below refuses, and a file with just a newline
    // counts as empty.
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    if (secret.empty()) {
      problem = "empty";
    } else {
      // Read as unsigned, since a plain char may be negative for bytes from 0x80 up, and those
      // would then fall below 0x20 and be refused as control characters.
      for (unsigned char c : secret) {
        if (c < 0x20 || c == 0x7f) {
          problem = "holds more than one line or a control character";
          break;
        }
      }
    }
  }
  if (!problem.empty()) {
    // Also reached when reading failed part of the way. Clearing only sets the length to zero, so
    // the characters are overwritten first.
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
  }
  return problem;
}

// Needs the options as ResolveOptions left them, since Run decides how much is checked. `origins`
// serves the messages only. The secret is read last, so it is not loaded when an earlier check
// fails.
std::string CheckFiles(const Settings& origins, Options& out) {
  auto origin = [&](const char* key) {
    auto it = origins.find(key);
    // A setting that is not in `origins` is named by its key alone.
    return it == origins.end() ? Quote(key) : where(key, it->second);
  };

  // The destination: a directory, named absolutely from here on, since the
  // snapshot links and the status file are made relative to it.
  char* real = ::realpath(out.Dest.c_str(), nullptr);
  // With a null second argument realpath allocates the result, which is why it is copied and
  // freed. It fails for a path that does not exist, so the destination must be there beforehand.
  if (real == nullptr) {
    return origin("dest") + ": " + Quote(out.Dest) + ": " + errnoText(errno);
  }
  std::string dest = real;
  std::free(real);
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return origin("dest") + ": " + Quote(out.Dest) + " is not a directory";
  }
  // Three degrees of use: the read-only modes only read, a night changes the destination, and
  // --rollback, --pin, --unpin and --accept-once come under Record.
  DestinationUse use = ReadOnly(out.Run)        ? DestinationUse::Read
                       : out.Run == Mode::Night ? DestinationUse::Change
                                                : DestinationUse::Record;
  if (std::string err = CheckDestination(dest, use); !err.empty()) {
    return origin("dest") + ": " + err;
  }
  // On a directory the execute bit is what lets the names below it be reached. Beyond that,
  // reading modes must be able to list it, and the others to create and replace entries in it.
  if (::access(dest.c_str(), (ReadOnly(out.Run) ? R_OK : W_OK) | X_OK) != 0) {
    return origin("dest") + ": " + Quote(out.Dest) + ": " + errnoText(errno);
  }
  // Replaced only now, so that the messages above quote the path as the user wrote it.
  out.Dest = dest;
  if (!out.Tree.empty()) {
    // Named absolutely, so that what the findings name is the folder given
    // however the path reached it.
    char* tree = ::realpath(out.Tree.c_str(), nullptr);
    if (tree == nullptr) return "--tree: " + Quote(out.Tree) + ": " + errnoText(errno);
    out.Tree = tree;
    std::free(tree);
    if (::stat(out.Tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return "--tree: " + Quote(out.Tree) + " is not a directory";
    }
  }
  std::string current = dest + "/current";
  // lstat looks at the link itself; stat would follow it and report the snapshot's directory. No
  // `current` at all passes, as before the first snapshot, and so does a link whose target is
  // gone.
  if (::lstat(current.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return Quote(current) +
           " is not a symbolic link (a copy made by some other means?): move it out of " +
           Quote(dest) + " first";
  }
  // The metrics file and the token concern a night only, so the other modes run without a readable
  // secret.
  if (out.Run != Mode::Night) return "";

  if (!out.MetricsFile.empty()) {
    size_t slash = out.MetricsFile.rfind('/');
    // The slash is kept so that a file directly below the root gives "/" and not an empty path:
    // "/a.prom" gives "/", "/var/a.prom" gives "/var/", and "a.prom" gives ".". Only the folder is
    // checked, so the file itself need not exist yet.
    std::string dir = slash == std::string::npos ? "." : out.MetricsFile.substr(0, slash + 1);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return origin("metrics-file") + ": the folder of " + Quote(out.MetricsFile) +
             " is not a directory";
    }
  }

  std::string secret;
  if (std::string problem = ReadSecretFile(out.TokenSecretFile, secret); !problem.empty()) {
    return origin("token-secret-file") + ": " + Quote(out.TokenSecretFile) + ": " + problem;
  }
  // Handed over only after each check has passed, so a failure leaves TokenSecret untouched.
  out.TokenSecret = std::move(secret);
  return "";
}

// Plain text that nothing ties to the code: a new entry in kKeys, a changed default or another
// exit status has to be carried over by hand. Returned rather than printed, so the caller chooses
// the stream.
std::string HelpText() {
  return "Usage: folvane-backup [OPTION]...\n"
         "  or:  folvane-backup --dest DIR (--rollback | --pin | --unpin) NAME\n"
         "  or:  folvane-backup --dest DIR --accept-once (shrink | missing-total | empty)\n"
         "  or:  folvane-backup --check-secret-file FILE\n"
         "  or:  folvane-backup --dest DIR --verify [--snapshot NAME [--tree DIR]]\n"
         "  or:  folvane-backup --dest DIR --changes [--from NAME] [--to NAME] [--json]\n"
         "  or:  folvane-backup --dest DIR (--list | --history PAGE) [--json]\n"
         "Export a Folvane wiki into a new snapshot below DEST/snapshots and make it\n"
         "DEST/current once it is complete and passes the checks.\n"
         "\n"
         "  --base-url URL             the wiki's base URL (required)\n"
         "  --token-id ID              the API token's id (required)\n"
         "  --token-secret-file FILE   the file that holds the token's secret (required)\n"
         "  --dest DIR                 the backup folder (required)\n"
         "  --keep N                   the newest snapshots to keep (default 7)\n"
         "  --keep-daily N             also keep the newest of each of the last N days\n"
         "  --keep-weekly N            ... of the last N ISO weeks\n"
         "  --keep-monthly N           ... of the last N months (days in UTC)\n"
         "  --min-share PERCENT        refuse an export with fewer pages than this share\n"
         "                             of current's or the largest kept (default 50)\n"
         "  --accept-shrink            promote an export that has shrunk, this once\n"
         "  --accept-missing-total     promote although a list gave no usable \"total\"\n"
         "  --accept-empty             promote a first export that holds no pages\n"
         "  --max-runtime DURATION     stop the export after this long (default 6h)\n"
         "  --retry-after DURATION     retry a failed export once after this delay\n"
         "  --metrics-file FILE        also write the figures for node_exporter's\n"
         "                             textfile collector into FILE\n"
         "  --quiet                    leave out the export's progress lines\n"
         "  --refresh-every N          fetch each unchanged page again every N nights,\n"
         "                             about 1/N of them a night (default 7; 0: never)\n"
         "  --full-every N             fetch every page each Nth night, counted from\n"
         "                             the last such night (default 0: never)\n"
         "  --full                     fetch every page this night\n"
         "  --config FILE              read settings from FILE (\"key = value\" lines,\n"
         "                             keys as the options without dashes)\n"
         "  --rollback NAME            point current at snapshot NAME and pin it\n"
         "  --pin NAME                 never prune snapshot NAME\n"
         "  --unpin NAME               let nights prune snapshot NAME again\n"
         "  --check-secret-file FILE   check FILE as a night checks its secret file, then\n"
         "                             exit: for a copy that hides the mode (systemd's)\n"
         "  --accept-once WHAT         let the next night that succeeds accept a shrink,\n"
         "                             a missing total or an empty wiki (WHAT: shrink,\n"
         "                             missing-total, empty), recorded in DEST/history\n"
         "  --verify                   rehash the snapshots' files against their\n"
         "                             manifests; list each missing, changed or extra one\n"
         "  --snapshot NAME            verify only this snapshot (or \"current\")\n"
         "  --tree DIR                 verify the copy in DIR against that snapshot's\n"
         "                             manifest\n"
         "  --changes                  list the pages added, changed, moved and removed\n"
         "                             between two snapshots\n"
         "  --from NAME, --to NAME     the two (default: the one before --to, and current)\n"
         "  --list                     show each snapshot, the rules that keep it, and\n"
         "                             what the next night prunes (the --keep options)\n"
         "  --history PAGE             the snapshots in which page PAGE (an id, or a\n"
         "                             path below a snapshot) was added, changed, moved\n"
         "                             or removed\n"
         "  --json                     one JSON object a line\n"
         "  -h, --help                 show this text\n"
         "  --version                  show the version\n"
         "\n"
         "Other nights fetch only the pages that are new or changed since the snapshot\n"
         "they build on and hard-link the others from it.\n"
         "A DURATION is a whole number with s, m or h, such as 90m. --rollback, --pin,\n"
         "--unpin and --accept-once take the lock, change DEST/history and request\n"
         "nothing; --verify, --changes, --list and --history only read DEST.\n"
         "Exit status: 0 a new snapshot is current (or the change by hand is made);\n"
         "1 the export or a step on the destination failed; 2 bad command line or\n"
         "configuration, or no such snapshot; 3 promotion refused; 75 another run\n"
         "holds the lock; 124 the time limit was reached. --verify: 0 all match, 1\n"
         "not all match; --changes: 0 listed, 1 a manifest is missing; --history: 0\n"
         "listed, 1 in no snapshot's manifest; 2 and 75 as above.\n";
}

}  // namespace folvane::backup
