/*
 * The command line: every option in both forms, the parse errors, the
 * usage text, and the argument list of a restart.
 */
#include "options.h"

#include <gtest/gtest.h>

#include "startup.h"

namespace {

using shell::CommandLine;

// Every parse below gets this as its default config directory. A -c with this exact text counts as
// the default when the restart arguments are built.
const std::string kDefault = "/home/u/.vexano/koravel";

// Each row is parsed into a fresh CommandLine and judged by its own predicate. One dash or two
// make no difference. A text value follows either "=" or as the next argument, while the boolean
// rows take theirs only after "=", as in -m=false.
TEST(OptionsTest, EachOptionInBothForms) {
  struct Case {
    std::vector<std::string> args;
    // A predicate names just the fields a row is about, so a new field in CommandLine leaves the
    // existing rows alone.
    std::function<bool(const CommandLine &)> check;
  } cases[] = {
      {{"-D"}, [](const CommandLine &c) { return c.diag; }},
      {{"--D"}, [](const CommandLine &c) { return c.diag; }},
      {{"--automation"}, [](const CommandLine &c) { return c.automation && !c.diag; }},
      {{"-automation=false"}, [](const CommandLine &c) { return !c.automation; }},
      {{"-c", "/tmp/x"}, [](const CommandLine &c) { return c.confDir == "/tmp/x" && c.confDirGiven; }},
      {{"--c=/tmp/y"}, [](const CommandLine &c) { return c.confDir == "/tmp/y"; }},
      {{"-c="}, [](const CommandLine &c) { return c.confDir.empty() && c.confDirGiven; }},
      {{"-d"}, [](const CommandLine &c) { return c.compat; }},
      {{"--h"}, [](const CommandLine &c) { return c.help; }},
      {{"-i"}, [](const CommandLine &c) { return c.inspect; }},
      {{"-inspect-brk", "9229"}, [](const CommandLine &c) { return c.inspectBrk == "9229"; }},
      {{"--inspect-brk=1"}, [](const CommandLine &c) { return c.inspectBrk == "1"; }},
      {{"-l", "log.txt"}, [](const CommandLine &c) { return c.logFile == "log.txt" && c.logGiven && !c.verbose; }},
      {{"--l", "", "-v"}, [](const CommandLine &c) { return c.logFile.empty() && c.logGiven && c.verbose; }},
      {{"-r", "a.koravel"}, [](const CommandLine &c) { return c.invite == "a.koravel"; }},
      {{"--m"}, [](const CommandLine &c) { return c.minimized; }},
      {{"-m=false"}, [](const CommandLine &c) { return !c.minimized; }},
      {{"-v=true"}, [](const CommandLine &c) { return c.verbose; }},
      {{"-m", "inv.koravel", "-D"},
       [](const CommandLine &c) {
         // The first argument that is no option ends the options: -m is taken, then inv.koravel
         // and everything behind it become positional, so -D does not turn on diag. In the next
         // row "--" ends them too but is dropped itself, and a lone "-" is kept as positional.
         return c.minimized && !c.diag && c.positional == std::vector<std::string>{"inv.koravel", "-D"};
       }},
      {{"-i", "--", "-D"},
       [](const CommandLine &c) { return c.inspect && !c.diag && c.positional == std::vector<std::string>{"-D"}; }},
      {{"-", "x"}, [](const CommandLine &c) { return c.positional == std::vector<std::string>{"-", "x"}; }},
      {{},
       [](const CommandLine &c) {
         // Without arguments confDir holds the default and confDirGiven stays false. The flag is
         // what tells this apart from "-c=", which sets an empty directory on purpose.
         return c.confDir == kDefault && !c.confDirGiven && !c.automation && c.positional.empty();
       }},
  };
  for (const auto &c : cases) {
    CommandLine cmd;
    shell::Status parsed = shell::ParseOptions(c.args, kDefault, cmd);
    std::string shown;
    // The brackets keep empty arguments visible in a failure text, as in [--l][][-v].
    for (const auto &a : c.args) shown += "[" + a + "]";
    EXPECT_TRUE(parsed.ok()) << shown << ": " << parsed.reason;
    EXPECT_TRUE(c.check(cmd)) << shown;
  }
}

// Each row begins with -D as a witness that options before the fault keep their effect. In the
// first row -D is set, -x is reported, and -i and file land in positional unread, so inspect stays
// false.
TEST(OptionsTest, ParseErrorsStopTheParseAndKeepWhatCameBefore) {
  struct Case {
    std::vector<std::string> args;
    // Most messages name the option with one dash however it was typed, so --help is reported as
    // -help. A syntax error shows the argument as it came, as in ---c.
    std::string error;
    std::vector<std::string> positional;
  } cases[] = {
      {{"-D", "-x", "-i", "file"}, "flag provided but not defined: -x", {"-i", "file"}},
      {{"-D", "--help"}, "flag provided but not defined: -help", {}},
      {{"-D", "-c"}, "flag needs an argument: -c", {}},
      {{"-D", "--r"}, "flag needs an argument: -r", {}},
      {{"-D", "-l"}, "flag needs an argument: -l", {}},
      {{"-D", "-m=maybe"}, "invalid boolean value \"maybe\" for -m: parse error", {}},
      {{"-D", "---c"}, "bad flag syntax: ---c", {}},
      {{"-D", "-=x"}, "bad flag syntax: -=x", {}},
  };
  for (const auto &c : cases) {
    CommandLine cmd;
    shell::Status parsed = shell::ParseOptions(c.args, kDefault, cmd);
    // One code covers all kinds of parse error; only the reason text tells them apart.
    EXPECT_EQ(parsed.code, VXEC_INVALID_PARAMETER) << c.error;
    EXPECT_EQ(parsed.reason, c.error);
    EXPECT_TRUE(cmd.diag) << c.error << ": the option before the faulty one stays";
    EXPECT_FALSE(cmd.inspect);
    // This matters for the row with a bare -c: the missing value must not clear the directory.
    EXPECT_EQ(cmd.confDir, kDefault);
    EXPECT_EQ(cmd.positional, c.positional) << c.error;
  }
}

TEST(OptionsTest, UsageListsEveryOptionWithHelpAndDefault) {
  const std::string usage = shell::Usage("koravel", kDefault);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // version comes from shell::Version(), which spares an edit here when it changes.
  EXPECT_EQ(usage.rfind("\n\tkoravel-" + std::string(shell::Version()) + "\nUsage:\n", 0), 0u) << usage;
  // The entries are searched for anywhere in the text, so their order is not checked. The
  // one-letter booleans have their help behind a tab on the same line; the others have it on the
  // next line, after four spaces and a tab.
  for (const char *entry : {
           "  -D\tTurn on diagnostics from the beginning\n",
           "  -automation\n    \tLet a WebDriver session drive the main window (testing)\n",
           "  -c string\n    \tPath to an alternative config directory (default \"/home/u/.vexano/koravel\")\n",
           "  -d\tHas no effect (accepted for the start scripts of older versions)\n",
           "  -h\tThis output\n",
           "  -i\tTurn on the WebKit page inspector in every window (right click, Inspect Element)\n",
           "  -inspect-brk string\n    \tHas no effect (accepted for the start scripts of older versions)\n",
           "  -l string\n    \tPath to a log file (needs -v to be verbose)\n",
           "  -m\tIs auto started (run minimized)\n",
           "  -r string\n    \tkoravel Invitation to read\n",
           "  -v\tTurn on verbose logging (needs -l)\n",
       })
    EXPECT_NE(usage.find(entry), std::string::npos) << entry;
}

// The list is rebuilt in the fixed order -c, -l, -v, -i, whatever order was given. A config
// directory equal to the default is left out, -v survives only together with -l, and -D, -m, -d,
// -r and positional arguments are dropped.
TEST(RestartTest, ArgumentsFollowTheCommandLine) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> restart;
  } cases[] = {
      {{}, {}},
      {{"-c", kDefault}, {}},
      {{"-D", "-m", "-d", "-r", "x", "pos"}, {}},
      {{"-v"}, {}},
      {{"-c", "/tmp/conf"}, {"-c", "/tmp/conf"}},
      {{"-l", "rel/log.txt"}, {"-l", "rel/log.txt"}},
      {{"-v", "-l", "log"}, {"-l", "log", "-v"}},
      {{"-i"}, {"-i"}},
      {{"-i", "-v", "-l", "l", "-c", "c"}, {"-c", "c", "-l", "l", "-v", "-i"}},
  };
  for (const auto &c : cases) {
    CommandLine cmd;
    // A failed parse would make the comparison below meaningless, so it ends the test here.
    ASSERT_TRUE(shell::ParseOptions(c.given, kDefault, cmd).ok());
    EXPECT_EQ(shell::RestartArguments(cmd, kDefault), c.restart) << testing::PrintToString(c.given);
  }
}

TEST(RestartTest, ExecutablePathAndTimeScale) {
  // A relative path is joined to the start directory and loses its "./"; an absolute one ignores
  // that directory. With "/" as the start directory no double slash may appear.
  EXPECT_EQ(shell::RestartExecutable("./koravel", "/start"), "/start/koravel");
  EXPECT_EQ(shell::RestartExecutable("bin/koravel", "/start"), "/start/bin/koravel");
  EXPECT_EQ(shell::RestartExecutable("/opt/k/koravel", "/start"), "/opt/k/koravel");
  EXPECT_EQ(shell::RestartExecutable("./koravel", "/"), "/koravel");

  // A null, an empty text, a text that is no number, zero and a negative number all fall back to
  // 1, so a caller never gets a scale that would stop time or turn it round.
  EXPECT_EQ(shell::TimeScaleFrom(nullptr), 1);
  EXPECT_EQ(shell::TimeScaleFrom(""), 1);
  EXPECT_EQ(shell::TimeScaleFrom("20"), 20);
  EXPECT_EQ(shell::TimeScaleFrom("0"), 1);
  EXPECT_EQ(shell::TimeScaleFrom("-5"), 1);
  EXPECT_EQ(shell::TimeScaleFrom("fast"), 1);
}

}  // namespace
