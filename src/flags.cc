/*
 * Reads options in one pass from left to right and formats the usage text from the same
 * definitions. ParseFlags starts from the defaults, overwrites them as values are read, and notes
 * where in `args` each value stood. Errors leave through fail, which keeps the values and spans
 * gathered so far.
 */
#include "flags.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "quote.h"

namespace folvane {
namespace {

// The pointer leads into `defs`, so it holds only while that vector is unchanged.
const FlagDef* findDef(const std::vector<FlagDef>& defs, std::string_view name) {
  for (const FlagDef& def : defs) {
    if (def.Name == name) return &def;
  }
  return nullptr;
}

FlagResult fail(FlagResult result, std::string message) {
  result.Outcome = FlagOutcome::Error;
  result.Message = std::move(message);
  return result;
}

}  // namespace

FlagResult ParseFlags(const std::vector<FlagDef>& defs, const std::vector<std::string>& args) {
  FlagResult result;
  for (const FlagDef& def : defs) result.Values[def.Name] = def.Default;

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "", "-" and non-options stay in Rest.
    std::string_view name = arg;
    name.remove_prefix(1);
    if (name[0] == '-') {
      if (name.size() == 1) {  // "--" ends the options and is itself dropped.
        ++i;
        break;
      }
      name.remove_prefix(1);
    }
    // Rejects names such as those in "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(std::move(result), "bad flag syntax: " + arg);
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    FlagValueSpan span;
    // Splits at the first "=", so "-a=b=c" gives `a` the value "b=c", and "-a=" gives it an empty
    // one. `i` has already moved on, hence i - 1. For "--dir=/x" the offset is 8 - 2 = 6.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
      span.Arg = i - 1;
      span.Offset = arg.size() - value.size();
    }

    const FlagDef* def = findDef(defs, name);
    if (def == nullptr) {
      // Asking for help is not an error, unless a real option took the name.
      if (name == "h" || name == "help") {
        result.Outcome = FlagOutcome::Help;
        return result;
      }
      return fail(std::move(result), "flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      // Every option takes a value, so the next argument is it, whatever it looks like.
      if (i == args.size()) {
        return fail(std::move(result), "flag needs an argument: -" + std::string(name));
      }
      span.Arg = i;
      value = args[i++];
    }
    span.Name = def->Name;
    span.Length = value.size();
    result.Spans.push_back(std::move(span));
    result.Values[def->Name] = std::string(value);
  }
  // Help and Error return earlier and leave Rest empty. After "--", `i` is already past it.
  result.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string UsageText(std::string_view program, const std::vector<FlagDef>& defs) {
  std::vector<const FlagDef*> sorted;
  sorted.reserve(defs.size());
  for (const FlagDef& def : defs) sorted.push_back(&def);
  // Sorts pointers, so `defs` keeps its order; names compare by byte, which puts "Z" before "a".
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagDef* a, const FlagDef* b) { return a->Name < b->Name; });

  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const FlagDef* def : sorted) {
    out.append("  -").append(def->Name).append(" string\n");
    out.append("    \t").append(def->Help);
    if (!def->Default.empty()) out.append(" (default ").append(Quote(def->Default)).append(")");
    out.push_back('\n');
  }
  return out;
}

}  // namespace folvane
