// The option parser on any argument vector: the input split at NUL bytes (an
// argument can hold any other byte), parsed against the tool's options. The
// first argument is also shown as a default in a usage text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "fuzz_check.h"

namespace {

// The tool's options.
const std::vector<folvane::FlagDef> kDefs = {
    {"baseurl", "", "The base URL of your Folvane instance"},
    {"tokenid", "", "Your Folvane API Token ID"},
    {"tokensecret", "", "Your Folvane API Token Secret"},
    {"exportdir", "./page-export", "The directory to store exported data"},
};

std::vector<std::string> splitArgs(std::string_view in) {
  std::vector<std::string> args;
  if (in.empty()) return args;
  for (;;) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  return args;
}

// Whether `value` was given: as an argument of its own, or after the first
// "=" of one.
bool given(const std::vector<std::string>& args, const std::string& value) {
  for (const std::string& a : args) {
    if (a == value) return true;
    size_t eq = a.find('=');
    if (eq != std::string::npos && a.compare(eq + 1, std::string::npos, value) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace folvane;
  using folvane::fuzz::Check;
  const std::vector<std::string> args =
      splitArgs(std::string_view(reinterpret_cast<const char*>(data), size));

  const FlagResult r = ParseFlags(kDefs, args);
  switch (r.Outcome) {
    case FlagOutcome::Ok: {
      Check(r.Message.empty(), "a message on success", r.Message);
      Check(r.Values.size() == kDefs.size(), "not every option has a value");
      for (const FlagDef& def : kDefs) {
        auto it = r.Values.find(def.Name);
        Check(it != r.Values.end(), "an option without a value", def.Name);
        Check(it->second == def.Default || given(args, it->second), "a value that was never given",
              it->second);
      }
      Check(r.Rest.size() <= args.size(), "more left over than given");
      Check(std::equal(r.Rest.begin(), r.Rest.end(), args.end() - r.Rest.size()),
            "what is left over is not the end of the arguments");
      break;
    }
    case FlagOutcome::Help:
      break;
    case FlagOutcome::Error:
      Check(r.Message.starts_with("flag provided but not defined: -") ||
                r.Message.starts_with("flag needs an argument: -") ||
                r.Message.starts_with("bad flag syntax: "),
            "an unknown kind of error", r.Message);
      break;
  }

  // Whatever a default holds, its usage text is UTF-8, on two lines.
  const std::string def = args.empty() ? "" : args.front();
  const std::string usage = UsageText("p", {{"x", def, "h"}});
  Check(folvane::fuzz::IsUtf8(usage), "the usage text is not UTF-8", usage);
  Check(usage.starts_with("Usage of p:\n  -x string\n    \th") && usage.ends_with("\n"),
        "usage text out of form", usage);
  Check(usage.find('\n', sizeof("Usage of p:\n  -x string\n") - 1) == usage.size() - 1,
        "a default spread over several lines", usage);
  return 0;
}
