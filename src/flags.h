// The command-line option parser. Options are "-name value", "-name=value" or
// the same with two dashes; parsing stops at the first argument that is not
// an option, at "-" or "", and after "--". Names are case-sensitive.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace folvane {

struct FlagDef {
  std::string Name;
  std::string Default;
  std::string Help;
};

enum class FlagOutcome {
  Ok,     // Values holds every defined option (given or default).
  Help,   // -h or -help (when not defined): print the usage text, exit 0.
  Error,  // Message holds the line to print before the usage text; exit 2.
};

// Where in the arguments one value of an option was read: args[Arg], from
// byte Offset on, Length bytes (after the "=" of "-name=value", or the whole
// next argument). Lets the caller wipe a secret out of the process's own
// argument memory once it has been parsed.
struct FlagValueSpan {
  std::string Name;
  size_t Arg = 0;
  size_t Offset = 0;
  size_t Length = 0;
};

struct FlagResult {
  FlagOutcome Outcome = FlagOutcome::Ok;
  std::map<std::string, std::string> Values;
  std::string Message;            // without a trailing newline
  std::vector<std::string> Rest;  // the arguments after parsing stopped
  // Every value consumed, in order, also those a later one overrode; on a
  // Help or Error outcome, those read before parsing ended.
  std::vector<FlagValueSpan> Spans;
};

// Parses `args` (the arguments after the program's path) against `defs`.
// When an option is given twice, the last value holds.
FlagResult ParseFlags(const std::vector<FlagDef>& defs, const std::vector<std::string>& args);

// The usage text, ending with a newline: "Usage of <program>:", then two lines
// per option in name order ("  -name string", then four spaces, a tab and the
// help, with ` (default "...")` when the default is not empty).
std::string UsageText(std::string_view program, const std::vector<FlagDef>& defs);

}  // namespace folvane
