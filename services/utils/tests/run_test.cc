/*
 * Child processes and the system's version: arguments reach the child
 * exactly (no shell), both outputs are captured in full even when the
 * child fills both pipes, and failures are errors with what the child said.
 */
#include "utils.h"

#include <gtest/gtest.h>

namespace {

using namespace vx::utils;

const std::string kPython = "/usr/bin/python3";

TEST(Run, ArgumentsReachTheChildExactlyAndOutputsAreTrimmed) {
  const RunResult r = vx::utils::Run("printf", {"%s|", "a b", "$HOME", "*", "; echo hi", "'q'", ""});
  ASSERT_FALSE(r.error) << r.error->Error();
  EXPECT_EQ(r.out, "a b|$HOME|*|; echo hi|'q'||");

  const RunResult t = vx::utils::Run(kPython, {"-c", "import sys; print(' \\r\\n x  y \\n'); sys.stderr.write('\\n e \\r\\n')"});
  ASSERT_FALSE(t.error);
  EXPECT_EQ(t.out, "x  y");
  EXPECT_EQ(t.err, "e");

  // Standard input is /dev/null: a child reading it ends at once.
  const RunResult in = vx::utils::Run(kPython, {"-c", "import sys; print(len(sys.stdin.read()))"});
  EXPECT_EQ(in.out, "0");
}

TEST(Run, BigOutputsOnBothPipesAreCapturedInFull) {
  // Interleaved 64 KiB writes to both pipes: a reader that drained one
  // pipe to its end before the other would stall with the child.
  const RunResult r = vx::utils::Run(kPython, {"-c",
                                    "import sys\n"
                                    "for i in range(64):\n"
                                    "    sys.stdout.write('o' * 65536); sys.stdout.flush()\n"
                                    "    sys.stderr.write('e' * 65536); sys.stderr.flush()\n"
                                    "sys.stdout.write('END')\n"});
  ASSERT_FALSE(r.error) << r.error->Error();
  EXPECT_EQ(r.out.size(), 64u * 65536 + 3);
  EXPECT_EQ(r.out.substr(r.out.size() - 4), "oEND");
  EXPECT_EQ(r.err, std::string(64u * 65536, 'e'));
}

TEST(Run, FailuresAreErrorsThatKeepWhatTheChildSaid) {
  const struct {
    std::string command;
    std::vector<std::string> args;
    const char *text, *out, *err;
  } cases[] = {
      {kPython, {"-c", "import sys; print('partial'); sys.stderr.write('bad thing'); sys.exit(3)"},
       "exited with status 3", "partial", "bad thing"},
      {kPython, {"-c", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)"}, "ended by signal 9", "", ""},
      {"vx-no-such-command", {"-x"}, "start vx-no-such-command", "", ""},
      {"/nonexistent/dir/prog", {}, "start /nonexistent/dir/prog", "", ""},
  };
  for (const auto &c : cases) {
    const RunResult r = vx::utils::Run(c.command, c.args);
    ASSERT_TRUE(r.error) << c.command;
    EXPECT_EQ(r.error->Code(), 99);
    EXPECT_NE(r.error->Description().find(c.text), std::string::npos) << r.error->Description();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(OSVersion, VersionIdFirstThenPrettyName) {
  const struct {
    const char *release, *version;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
      {"NAME=Fedora\r\nVERSION_ID=40\r\nPRETTY_NAME='Fedora Linux 40'\r\n", "40"},
      {"NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "Arch Linux"},
      {"# VERSION_ID=9\nPRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(OSVersionFromRelease(c.release), c.version) << c.release;
  EXPECT_FALSE(GetOSVersion().empty());
}

}  // namespace
