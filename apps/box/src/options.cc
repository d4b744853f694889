/*
 * The option table and its parser; see options.h.
 */
#include "options.h"

#include <string.h>

#include <utility>

namespace shell {

namespace {

enum class Kind { Flag, Text };

// Each entry sets one of the two member pointers, matching its kind, and the other is null.
// ParseOptions follows the pointer by `kind` alone, so a new entry must keep them in step.
struct Option {
  const char *name;
  Kind kind;
  const char *help;
  bool CommandLine::*flag;
  std::string CommandLine::*text;
};

/* In the order the usage lists them (by name, upper case first). */
const Option kOptions[] = {
    {"D", Kind::Flag, "Turn on diagnostics from the beginning", &CommandLine::diag, nullptr},
    {"automation", Kind::Flag, "Let a WebDriver session drive the main window (testing)", &CommandLine::automation,
     nullptr},
    {"c", Kind::Text, "Path to an alternative config directory", nullptr, &CommandLine::confDir},
    {"d", Kind::Flag, "Has no effect (accepted for the start scripts of older versions)", &CommandLine::compat,
     nullptr},
    {"h", Kind::Flag, "This output", &CommandLine::help, nullptr},
    {"i", Kind::Flag, "Turn on the WebKit page inspector in every window (right click, Inspect Element)",
     &CommandLine::inspect, nullptr},
    {"inspect-brk", Kind::Text, "Has no effect (accepted for the start scripts of older versions)", nullptr,
     &CommandLine::inspectBrk},
    {"l", Kind::Text, "Path to a log file (needs -v to be verbose)", nullptr, &CommandLine::logFile},
    {"m", Kind::Flag, "Is auto started (run minimized)", &CommandLine::minimized, nullptr},
    {"r", Kind::Text, "koravel Invitation to read", nullptr, &CommandLine::invite},
    {"v", Kind::Flag, "Turn on verbose logging (needs -l)", &CommandLine::verbose, nullptr},
};

// Whole names, case-sensitive: "D" and "d" differ, and joined letters such as "-vm" are looked up
// as one name and not found.
const Option *Find(std::string_view name) {
  for (const Option &o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

/* The boolean texts a flag's "=value" may take. */
bool ParseBool(std::string_view text, bool &value) {
  for (const char *t : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == t) return value = true, true;
  for (const char *f : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == f) return value = false, true;
  // `value` is left untouched for any other text, "yes" or "tRUE" among them.
  return false;
}

std::string Quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string DefaultConfDir(std::string_view home) {
  return std::string(home) + "/.vexano/" + std::string(kMyName);
}

Status ParseOptions(const std::vector<std::string> &args, const std::string &defaultConfDir, CommandLine &out) {
  // Set first so that -c can replace it; confDirGiven tells the two cases apart even when -c
  // repeats the default.
  out.confDir = defaultConfDir;
  size_t i = 0;
  std::string error;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // Leaves i on this argument, so it becomes the first positional one; "--" below is passed over
    // first and does not.
    if (arg.size() < 2 || arg[0] != '-') break;  // positional (a lone "-" too)
    ++i;
    if (arg == "--") break;
    // One dash and two mean the same: "-c=x" and "--c=x" both leave "c=x". A third dash is refused
    // below.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error = "bad flag syntax: " + std::string(arg);
      break;
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=" only, so "-l=a=b" gives the value "a=b".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Option *opt = Find(name);
    if (opt == nullptr) {
      error = "flag provided but not defined: -" + std::string(name);
      break;
    }
    if (opt->kind == Kind::Flag) {
      bool on = true;
      // A flag never takes the next argument: "-v false" turns v on and leaves "false" as
      // positional, while "-v=false" turns it off.
      if (hasValue && !ParseBool(value, on)) {
        error = "invalid boolean value " + Quoted(std::string(value)) + " for -" + std::string(name) + ": parse error";
        break;
      }
      out.*(opt->flag) = on;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        error = "flag needs an argument: -" + std::string(name);
        break;
      }
      // The next argument is taken whatever it looks like, so "-c -v" sets the directory to "-v".
      // The explicit "-c=" gives an empty value and does not come here.
      value = args[i++];
    }
    out.*(opt->text) = std::string(value);
    if (opt->text == &CommandLine::confDir) out.confDirGiven = true;
    if (opt->text == &CommandLine::logFile) out.logGiven = true;
  }
  // Runs after an error too: options before the bad one keep their effect in `out`, and the
  // arguments after it become positional.
  out.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (error.empty()) return {};
  return {VXEC_INVALID_PARAMETER, std::move(error)};
}

std::string Usage(std::string_view exeName, const std::string &defaultConfDir) {
  std::string out = "\n\t" + std::string(exeName) + "-" + std::string(Version()) + "\nUsage:\n";
  for (const Option &o : kOptions) {
    out += "  -";
    out += o.name;
    if (o.kind == Kind::Text) out += " string";
    // A one-letter flag is short enough for its help to follow a tab on the same line; the others
    // get it on the next line.
    out += (o.kind == Kind::Flag && strlen(o.name) == 1) ? "\t" : "\n    \t";
    out += o.help;
    if (o.text == &CommandLine::confDir) out += " (default " + Quoted(defaultConfDir) + ")";
    out += '\n';
  }
  return out;
}

}  // namespace shell
