#!/usr/bin/python3
"""What scripts/desktop.py tells once it has started the program, with stand-ins for the program
(small Python programs that write its log lines and end): a program that refused to start gets no
introduction to a live demo, only what it said; one that runs gets the introduction."""

import os
import subprocess
import sys
import tempfile
import threading
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing left in the source tree

import desktop  # noqa: E402


class Lines:
    def __init__(self):
        self.said = []

    def say(self, text=""):
        self.said.append(text)

    def stamp(self, who, text):
        self.said.append("%s %s" % (who, text))


# The stand-ins: the log lines the program writes, what it says on standard error, its status.
REFUSED = ("* Starting start failure window *",
           "koravel cannot start: the disk of its configuration folder '/c/lib' is full.", 1)
RUNNING = ("starting main loop", "", 0)


class AfterTheStart(unittest.TestCase):
    def live(self, standin):
        log_line, complaint, status = standin
        with tempfile.TemporaryDirectory() as top:
            state = desktop.State(top)
            lines = Lines()
            args = types.SimpleNamespace(every=60)
            run = desktop.Run(args, state, lines, threading.Event())
            run.emulator = types.SimpleNamespace(url="http://127.0.0.1:9")
            run.bob_box = os.path.join(top, "bob-box")
            os.makedirs(run.bob_box)
            code = ("import sys, time\n"
                    "open(%r, 'a').write(%r + '\\n')\n"
                    "sys.stderr.write(%r)\n"
                    "time.sleep(0.5)\n"
                    "sys.exit(%d)\n" % (state.log, log_line, complaint, status))
            with open(state.out, "w") as out:
                run.program = subprocess.Popen(["/usr/bin/python3", "-c", code], stdout=out, stderr=out)
            run.live()
            return "\n".join(lines.said)

    def test_a_refused_start_gets_no_introduction_but_what_the_program_said(self):
        said = self.live(REFUSED)
        self.assertNotIn("Bob adds a file", said)
        self.assertNotIn("provider emulator", said)
        self.assertIn("The program ended with status 1.", said)
        self.assertIn("its configuration folder '/c/lib' is full", said)

    def test_a_running_program_gets_the_introduction(self):
        run = self.live(RUNNING)
        self.assertIn("Bob adds a file every 60 s", run)


if __name__ == "__main__":
    unittest.main()
