#!/usr/bin/python3
"""The desktop program against the provider emulator, on this machine only.

Starts the provider emulator (scripts/demo.py's Emulator: a local program on
a free port of 127.0.0.1 that stands in for a provider's server) with the
accounts alice and bob, and the mail server it hands its users' mails to
(the invitations; scripts/demo.py's MailSink, on loopback too, keeping each
mail in the state folder's mail/), then the desktop program "koravel" as
alice, with the emulator's installation settings (VX_INSTALL_SETTINGS) and a
configuration folder of its own. Bob is a second member of alice's box: his
engine (an engine_host) keeps running beside the program and adds a file now
and then, and at once on Enter, so the window, the tray and the box show a
box in step with a second engine.

Everything lasting lives in one state folder (default
~/.local/state/koravel-demo, or --dir): the emulator's keys and box store,
the mails, the program's configuration folder, alice's box folder and bob's
engine. The first run makes it: alice's engine, on the program's engine
folder, creates the box "Demo" and invites bob with a personal message (the
mail the program's invitation dialog writes), whose engine installs the
invitation the provider mailed him. A later run reuses it, the emulator on
the same loopback port as the first (the engines keep the box endpoint's
address in their records). The program speaks the desktop's language
(LC_ALL, LC_MESSAGES or LANG) as the first run finds it, and keeps that;
--lang sets another, also on a later run.

Ctrl+C (or SIGTERM) ends the program through its own clean exit path, then
stops bob's engine, the emulator and the mail server and removes the
temporaries; closing the program (Quit in its window or tray) does the same.
The state folder stays.

--check is the smoke test: it runs the whole thing with the timers sped up,
waits until the program has started its engine, handed a tree to its page
and holds in its box folder what bob's engine holds (after bob adds a folder
with a file) and knows bob, who installed the mailed invitation, as a member
who has the box (accepted), checks that the mail kept in the state folder
holds alice's message, her name and the box's title in its HTML part and in
its plain one, checks that nothing of it listens beyond
loopback, and ends the program with SIGTERM, which must exit with status 0.
Without --dir it does so twice on a temporary state folder: a first run and
a second one that reuses the first's state.

Run it through scripts/desktop.sh, which builds the program first.
"""

import argparse
import html.parser
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # nothing left in the source tree

import demo  # noqa: E402  (the emulator and engine_host wrappers)

BOX = "Demo"
STATE_VERSION = "1"
CHECK_TIME_SCALE = 10
CHECK_DEADLINE = 180  # seconds for anything the check waits on
MEMBER_ACTIVATED = 0x80000  # the engine's member state bit: the member has the box


class Failure(demo.Failure):
    pass


def default_state_dir():
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "koravel-demo")


def holds_file(host, uid, name):
    """Whether the engine `host` lists the file `name` at the top of box `uid` as posted (in step)."""
    listed = host.command("files %s 0" % uid).get("json") or []
    return any(isinstance(e, dict) and e.get("FileName") == name and int(e.get("Status") or 0) & 0x20
               for e in listed)


def has_activated(lib, email):
    """Whether the engine database in `lib` holds `email` as a member who has
    the box (the activation the provider reported: what the box properties
    show as accepted)."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(lib, "koravel.sqlite"), uri=True, timeout=5)
        try:
            row = db.execute("select state from users where email = ?", (email,)).fetchone()
        finally:
            db.close()
    except sqlite3.Error:
        return False
    return row is not None and row[0] & MEMBER_ACTIVATED != 0


def first_file_list(log, folder):
    """The JSON text of the first file list the program's log shows for the page's folder, or None."""
    at = log.find("updating lastFilesPath to '%s'" % folder)
    if at < 0:
        return None
    json_at = log.find("JSON: ", at)
    if json_at < 0:
        return None
    end = log.find("\n", json_at)
    return log[json_at + 6:end] if end >= 0 else None


class _TextOfHtml(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []

    def handle_data(self, data):
        self.parts.append(data)


def words_of(text, is_html=False):
    """The words of a mail part, one blank between each (for HTML: of its
    text, references decoded, elements dropped)."""
    if is_html:
        parser = _TextOfHtml()
        parser.feed(text)
        parser.close()
        text = " ".join(parser.parts)
    return " ".join(text.split())


def display_missing():
    """Why the program cannot show a window here, or None."""
    if os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
        return None
    return ("no display: neither DISPLAY nor WAYLAND_DISPLAY is set. The desktop program shows a "
            "window; run this from a graphical session (or headless: xvfb-run -a scripts/desktop.sh "
            "--check).")


# --- the state folder -----------------------------------------------------------------------


class State:
    """The paths of the kept state folder."""

    def __init__(self, top):
        self.top = os.path.abspath(top)
        self.keys = os.path.join(self.top, "keys")
        self.provider = os.path.join(self.top, "provider")  # box store, installation.ini, log
        self.conf = os.path.join(self.top, "conf")          # the program's configuration folder
        self.lib = os.path.join(self.conf, "lib")           # its engine's folder
        self.boxes = os.path.join(self.top, "Boxes")        # alice's box root
        self.bob = os.path.join(self.top, "bob")            # bob's engine: conf/, boxes/
        self.xdg = os.path.join(self.top, "xdg")            # the program's XDG config home
        self.mail = os.path.join(self.top, "mail")          # the mails the provider sent
        self.log = os.path.join(self.top, "program.log")
        self.out = os.path.join(self.top, "program.out")
        self.marker = os.path.join(self.top, "made")

    def made(self):
        try:
            with open(self.marker) as f:
                return f.read().strip() == STATE_VERSION
        except OSError:
            return False

    def clear_partial(self):
        """Removes what an interrupted first run left (the keys stay: they only take time)."""
        for path in (self.provider, self.conf, self.boxes, self.bob, self.xdg, self.mail, self.marker):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.remove(path)

    def port(self):
        with open(os.path.join(self.provider, "port")) as f:
            return int(f.read().strip())

    def save_port(self, port):
        path = os.path.join(self.provider, "port")
        with open(path + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(path + ".tmp", path)

    def mark_made(self):
        with open(self.marker + ".tmp", "w") as f:
            f.write(STATE_VERSION + "\n")
        os.replace(self.marker + ".tmp", self.marker)


# --- what listens ---------------------------------------------------------------------------


def _tree_pids(session_ids):
    """Process ids of every process in one of the given sessions."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) in session_ids:  # fields after the name: state ppid pgrp session
            pids.append(int(name))
    return pids


def _socket_inodes(pid):
    inodes = set()
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return inodes
    for fd in names:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def _address(hex_addr, family):
    raw = bytes.fromhex(hex_addr)
    # /proc prints the address as host-order 32-bit words.
    words = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    return socket.inet_ntop(family, words)


def listening_beyond_loopback(session_ids):
    """'address:port (pid)' of every TCP socket listening, or UDP socket bound, on an address
    other than loopback by a process of the given sessions."""
    owners = {}
    for pid in _tree_pids(session_ids):
        for inode in _socket_inodes(pid):
            owners[inode] = pid
    found = []
    for table, family, udp in (("tcp", socket.AF_INET, False), ("tcp6", socket.AF_INET6, False),
                               ("udp", socket.AF_INET, True), ("udp6", socket.AF_INET6, True)):
        try:
            with open("/proc/net/" + table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            local, state, inode = cols[1], cols[3], cols[9]
            if inode not in owners or (not udp and state != "0A"):  # 0A: LISTEN
                continue
            address, port = local.split(":")
            text = _address(address, family)
            if text.startswith("127.") or text == "::1" or text.startswith("::ffff:127."):
                continue
            if udp and int(port, 16) == 0:
                continue
            found.append("%s %s:%d (pid %d)" % (table, text, int(port, 16), owners[inode]))
    return found


# --- one run --------------------------------------------------------------------------------


class Run:
    def __init__(self, args, state, out, stopping):
        self.args = args
        self.state = state
        self.out = out
        self.stopping = stopping
        self.codes = demo.result_names()
        self.temp = None
        self.mail = None
        self.emulator = None
        self.bob = None
        self.program = None
        self.added = threading.Event()  # Enter pressed: bob adds a file
        self.watchers = []
        # Where this run's lines of the program's log (kept between runs) begin.
        self.log_offset = os.path.getsize(state.log) if os.path.exists(state.log) else 0

    def say(self, text=""):
        self.out.say(text)

    def check_alive(self):
        if self.stopping.is_set():
            raise KeyboardInterrupt
        if self.bob is not None and not self.bob.alive():
            raise Failure("bob's engine ended with status %s; see %s"
                          % (self.bob.proc.returncode, self.bob.err.name))

    def wait_for(self, what, done, timeout=CHECK_DEADLINE):
        end = time.monotonic() + timeout
        while True:
            value = done()
            if value:
                return value
            self.check_alive()
            if self.program is not None and self.program.poll() is not None:
                raise Failure("%s See %s and %s."
                              % (self.ended(" while waiting for %s" % what), self.state.out, self.state.log))
            if time.monotonic() > end:
                raise Failure("%s: not within %d s" % (what, timeout))
            self.stopping.wait(demo.POLL_SECONDS)

    # -- the emulator and the engines --

    def start_emulator(self, first):
        """The emulator on the state folder's port: the engines keep the box endpoint's address in
        their records, so a later run must answer where the first one did."""
        keys = self.args.keys or self.state.keys
        os.makedirs(self.state.provider, exist_ok=True)
        self.say("Starting the provider emulator (it stands in for a provider's server)...")
        self.mail = demo.MailSink(self.state.mail, os.path.join(self.state.provider, "mail.log"))
        mail = {"mail_relay": self.mail.port}
        if first:
            # A port below the range the system hands out for outgoing connections, so that it is
            # likely still free on a later run.
            rnd = random.Random()
            for attempt in range(20):
                try:
                    self.emulator = demo.Emulator(self.state.provider, keys, self.out, rnd.randint(20000, 32000),
                                                  **mail)
                    break
                except demo.Failure:
                    if attempt == 19:
                        raise
            self.state.save_port(int(self.emulator.url.rsplit(":", 1)[1]))
        else:
            port = self.state.port()
            try:
                self.emulator = demo.Emulator(self.state.provider, keys, self.out, port, **mail)
            except demo.Failure:
                raise Failure("the emulator could not listen on 127.0.0.1:%d, the address the kept boxes "
                              "use (is a previous run still up, or another program on that port?); see %s"
                              % (port, os.path.join(self.state.provider, "emulator.log")))
        for name in ("alice", "bob"):
            self.emulator.set_account(name)
        self.say("  %s with the accounts %s and %s" % (self.emulator.url, demo.user("alice"), demo.user("bob")))

    def alice_engine(self):
        """An engine_host on the program's engine folder, reached through a link named as the host
        wants it; stopped by the caller before the program starts."""
        host_dir = os.path.join(self.temp, "alice-host")
        os.makedirs(self.state.lib, exist_ok=True)
        os.makedirs(host_dir)
        os.symlink(self.state.lib, os.path.join(host_dir, "conf"))
        return demo.Host("alice", self.args.host, host_dir, self.emulator.ini, self.out, self.codes, False,
                         self.args.time_scale)

    def start_bob(self):
        os.makedirs(self.state.bob, exist_ok=True)
        self.bob = demo.Host("bob", self.args.host, self.state.bob, self.emulator.ini, self.out, self.codes,
                             False, self.args.time_scale)
        for line in ("set providerUrl " + self.emulator.url, "set vexanoUser " + demo.user("bob"),
                     "set vexanoPass " + demo.password("bob"), "set boxRoot " + self.bob.root, "start"):
            self.bob.command(line)

    def first_run(self):
        self.say("First run: making the state folder %s" % self.state.top)
        self.state.clear_partial()
        for path in (self.state.conf, self.state.boxes, self.state.xdg):
            os.makedirs(path, exist_ok=True)
        self.start_emulator(True)
        self.say("Alice's account is set up for the program; she creates the box %r and invites bob..." % BOX)
        alice = self.alice_engine()
        try:
            # Without --lang the engine's own default stays: the desktop's language.
            language = ("set locale " + self.args.lang,) if self.args.lang else ()
            for line in language + ("set providerUrl " + self.emulator.url, "set vexanoUser " + demo.user("alice"),
                                    "set vexanoPass " + demo.password("alice"), "set boxRoot " + self.state.boxes,
                                    "start"):
                alice.command(line)
            uid = alice.command("addbox " + BOX).get("uid")
            if not uid:
                raise Failure("alice's box was made but not posted to the provider")
            # The provider mails bob the invitation, with alice's message; his engine installs the file
            # attached to it.
            demo.invite_by_mail(alice, uid, BOX, demo.user("bob"), "Bob", demo.INVITATION_MESSAGE)
            invitation = os.path.join(self.temp, "invitation-for-bob")
            mailed = self.mail.invitation(demo.user("bob"))
            if mailed is None:
                raise Failure("the provider did not mail bob's invitation to %s" % self.state.mail)
            with open(invitation, "wb") as f:
                f.write(mailed)
            with open(os.path.join(self.state.boxes, BOX, "Welcome.txt"), "w") as f:
                f.write("This box is shared by alice (you, in the program) and bob (an engine beside it).\n"
                        "Files added here reach bob's folder, and bob's reach this one.\n")
            # The engine takes a file up once it has settled (some seconds after its last write): this one
            # waits until it has, so that the program's database holds the file and its first table shows
            # it, instead of an empty table for the program's first seconds.
            self.wait_for("alice's engine to take up Welcome.txt", lambda: holds_file(alice, uid, "Welcome.txt"))
        finally:
            if alice.stop() != 0:
                raise Failure("alice's set-up engine ended badly (see %s)" % alice.err.name)
        # The program starts with the system unless told not to; this one is a demonstration.
        with open(os.path.join(self.state.conf, "boxGui.ini"), "w") as f:
            f.write("[common]\nstartWithSystem = 0\n")
        self.say("Bob's engine installs the invitation...")
        self.start_bob()
        self.bob.command("install " + invitation)
        self.state.mark_made()

    def later_run(self):
        self.say("Reusing the state folder %s" % self.state.top)
        self.start_emulator(False)
        if self.args.lang:
            alice = self.alice_engine()
            try:
                alice.command("set locale " + self.args.lang)
            finally:
                if alice.stop() != 0:
                    raise Failure("alice's engine ended badly while setting the language (see %s)"
                                  % alice.err.name)
        self.start_bob()

    # -- the program --

    def start_program(self):
        env = demo.child_env(VX_INSTALL_SETTINGS=self.emulator.ini, XDG_CONFIG_HOME=self.state.xdg)
        if self.args.time_scale > 1:
            env["VX_TEST_TIME_SCALE"] = str(self.args.time_scale)
        else:
            env.pop("VX_TEST_TIME_SCALE", None)
        argv = [self.args.program, "-c", self.state.conf, "-l", self.state.log, "-v"]
        with open(self.state.out, "w") as out:
            # A session of its own: Ctrl+C reaches this script, which ends the program itself.
            self.program = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                                            start_new_session=True)
        self.say("Started the desktop program (log: %s)" % self.state.log)

    def program_said(self):
        """The last lines the program wrote to its standard output and error (where it says why it did
        not start: a full configuration disk, say), each indented; empty when it wrote nothing."""
        try:
            with open(self.state.out, errors="replace") as f:
                lines = [line.rstrip() for line in f if line.strip()]
        except OSError:
            return ""
        return "".join("\n    " + line for line in lines[-12:])

    def ended(self, what=""):
        """The sentence on a program that ended, with what it said when its status was not 0."""
        status = self.program.returncode
        said = self.program_said() if status != 0 else ""
        return "The program ended with status %s%s.%s" % (
            status, what, ("\nIt said:" + said) if said else "")

    def program_log(self):
        """The program's log lines of this run."""
        try:
            with open(self.state.log, "rb") as f:
                f.seek(self.log_offset)
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def end_program(self):
        """SIGTERM: the program's own exit path. Its status (None when it had to be killed)."""
        if self.program is None:
            return 0
        if self.program.poll() is None:
            self.program.send_signal(signal.SIGTERM)
            try:
                self.program.wait(60)
            except subprocess.TimeoutExpired:
                self.say("The program did not end within 60 s of SIGTERM; killing it.")
                os.killpg(self.program.pid, signal.SIGKILL)
                self.program.wait()
                return None
            if self.program.returncode != 0:
                self.say("%s See %s." % (self.ended(), self.state.out))
        return self.program.returncode

    # -- bob's side --

    def bob_adds_file(self):
        names = [n for n in os.listdir(self.bob_box) if n.startswith("from-bob-")] if os.path.isdir(
            self.bob_box) else []
        name = "from-bob-%03d.txt" % (len(names) + 1)
        while os.path.exists(os.path.join(self.bob_box, name)):
            name = name.replace(".txt", "-.txt")
        with open(os.path.join(self.bob_box, name), "w") as f:
            f.write("Bob wrote this at %s.\n" % time.strftime("%Y-%m-%d %H:%M:%S"))
        return name

    def read_keys(self):
        for line in sys.stdin:
            if self.stopping.is_set():
                return
            if line.strip() == "":
                self.added.set()

    # What the program's log says about the tray (its verbose lines), by the line that tells it.
    TRAY_STATES = (
        ("the tray icon is shown by the desktop's tray host", "shown"),
        ("no tray host on the session bus", "no tray host"),
        ("no session bus, the program goes on without a tray icon", "no session bus"),
    )

    def tray_state(self, timeout=15):
        """The tray as the program found it: "shown", "no tray host", "no session bus", or None when
        its log has not told within the timeout."""
        end = time.monotonic() + timeout
        while True:
            log = self.program_log()
            for line, state in self.TRAY_STATES:
                if line in log:
                    return state
            if time.monotonic() > end or self.program.poll() is not None or self.stopping.is_set():
                return None
            self.stopping.wait(demo.POLL_SECONDS)

    def tell_tray(self):
        state = self.tray_state()
        where = os.path.join(self.state.boxes, BOX)
        if state == "shown":
            self.say("The window and the tray icon are the program's; the box %r is in %s" % (BOX, where))
        elif state is None:
            self.say("The window is the program's (its log has not told about a tray icon yet); the box %r is in "
                     "%s" % (BOX, where))
        elif state == "no tray host":
            self.say("The window is the program's; this desktop has no tray host on its session bus, so the tray "
                     "icon shows only in an XEmbed tray panel, if the desktop has one (closing the window then hides "
                     "it; without one, closing the window ends the program). The box %r is in %s" % (BOX, where))
        else:
            self.say("The window is the program's; there is no tray icon (no session bus on this desktop), so "
                     "closing the window ends the program. The box %r is in %s" % (BOX, where))

    def tell_accounts(self):
        self.say("The provider emulator at %s keeps the accounts (user name / password):" % self.emulator.url)
        for name in ("alice", "bob"):
            self.say("  %-20s %s%s" % (demo.user(name), demo.password(name),
                                      "   (the program's account)" if name == "alice" else ""))
        self.say("The settings' \"Check login\" asks for alice's password; after a reset of the configuration the "
                 "setup dialog asks for both (its provider URL field shows with Ctrl+M).")
        self.say("The mails the provider sends (the invitations) land in %s, one <n>.eml each." % self.state.mail)

    def poll_watchers(self):
        for watcher in self.watchers:
            watcher.poll()

    def how_it_started(self):
        """"running" once the program runs its main loop; "refused" once it refused to start (its
        window saying why is up, or it has ended); None while its log tells neither."""
        log = self.program_log()
        if "starting main loop" in log:
            return "running"
        if "* Starting start failure window *" in log or self.program.poll() is not None:
            return "refused"
        return None

    def live(self):
        """Until the program ends or Ctrl+C: bob adds a file now and then, or on Enter. A program that
        refused to start gets no introduction: what it said, then its end once its window is closed."""
        every = self.args.every
        if self.wait_for("the program to start or to say why it cannot", self.how_it_started) == "refused":
            if self.program.poll() is None:
                self.say("The program did not start; its window says why. It ends once that window is closed.")
                while self.program.poll() is None:
                    self.check_alive()
                    self.stopping.wait(demo.POLL_SECONDS)
            self.say(self.ended())
            return
        self.say("")
        self.tell_tray()
        self.say("Bob's copy: %s" % self.bob_box)
        self.tell_accounts()
        self.say("%s A change shows on the other side some 20 s later. Ctrl+C or quitting the program "
                 "stops everything."
                 % ("Bob adds a file every %d s; press Enter to have him add one now." % every if every > 0
                    else "Press Enter to have bob add a file."))
        self.say("")
        if sys.stdin is not None and sys.stdin.isatty():
            threading.Thread(target=self.read_keys, name="keys", daemon=True).start()
        self.watchers = [demo.Watcher("you", os.path.join(self.state.boxes, BOX), self.out),
                         demo.Watcher("bob", self.bob_box, self.out)]
        next_add = time.monotonic() + every
        while self.program.poll() is None:
            self.check_alive()
            self.poll_watchers()
            if self.added.is_set() or (every > 0 and time.monotonic() >= next_add):
                self.added.clear()
                self.out.stamp("bob", "adds " + self.bob_adds_file())
                next_add = time.monotonic() + every
            self.stopping.wait(demo.POLL_SECONDS)
        self.say(self.ended())

    def check_invitation_mail(self):
        """Bob's invitation, as the state folder keeps it, holds alice's message, her name and the box's
        title in its HTML part and in its plain one."""
        mails = [(number, message) for number, to, message in self.mail.mails() if demo.user("bob") in to]
        if not mails:
            raise Failure("no mail to bob in %s" % self.state.mail)
        number, message = mails[0]
        path = os.path.join(self.state.mail, "%d.eml" % number)
        parts = {part.get_content_subtype(): part.get_content() for part in message.walk()
                 if part.get_content_maintype() == "text" and not part.is_attachment()}
        wanted = [words_of(line) for line in demo.INVITATION_MESSAGE.splitlines()] + ["Alice", '"%s"' % BOX]
        for kind in ("html", "plain"):
            if kind not in parts:
                raise Failure("bob's invitation %s has no %s part" % (path, kind))
            said = words_of(parts[kind], kind == "html")
            missing = [w for w in wanted if w not in said]
            if missing:
                raise Failure("the %s part of bob's invitation %s lacks %s: %r" % (kind, path, missing, said[:600]))
        self.say("check: bob's invitation %s holds alice's message, her name and the box's title, as HTML and as "
                 "plain text" % path)

    def check(self):
        """The smoke test's walk; raises Failure."""
        alice_box = os.path.join(self.state.boxes, BOX)
        self.wait_for("the program's engine to start (event 247 in its log)",
                      lambda: "starting main loop" in self.program_log() and "kxCb type:247" in self.program_log())
        # The page's first file table shows what the database holds: the welcome file at once.
        first = self.wait_for("the page's first file list", lambda: first_file_list(self.program_log(), BOX))
        if "Welcome.txt" not in first:
            raise Failure("the program's first file list lacks Welcome.txt: %s" % first[:300])
        # A folder with a file from bob: the program's engine fetches it and hands the page a new tree.
        tag = "check-%d" % int(time.time() * 1000)
        os.makedirs(os.path.join(self.bob_box, tag))
        with open(os.path.join(self.bob_box, tag, "note.txt"), "w") as f:
            f.write("from bob's engine\n")
        self.bob_adds_file()
        mine, his = demo.Tree(alice_box), demo.Tree(self.bob_box)
        try:
            self.wait_for("the program's box folder to hold what bob's holds",
                          lambda: tag + "/note.txt" in mine.content() and mine.content() == his.content())
        except Failure:
            raise Failure("the box is not in step: %s" % demo.differences(his.content(), mine.content()))
        self.wait_for("a tree handed to the page", lambda: "trigger tree reload" in self.program_log())
        self.check_invitation_mail()
        # Bob installed the box from the mailed invitation: the program's engine knows him as accepted.
        self.wait_for("the program's engine to hold bob as a member who has the box",
                      lambda: has_activated(self.state.lib, demo.user("bob")))
        log = self.program_log()
        for bad in ("failed calling parseTreeData", "PLS dialog not OK"):
            if bad in log:
                raise Failure("the program's log says %r" % bad)
        if self.args.tray:
            found = self.tray_state()
            if found != self.args.tray.replace("-", " "):
                raise Failure("the program found the tray %r, not %r" % (found, self.args.tray))
        sessions = {p.pid for p in (self.program, self.emulator.proc, self.mail.proc, self.bob.proc)}
        listening = listening_beyond_loopback(sessions)
        if listening:
            raise Failure("listening beyond loopback: %s" % ", ".join(listening))
        self.say("check: the program's box holds %d entries, as bob's; a tree reached the page; bob has "
                 "accepted; nothing listens beyond loopback" % len(mine.content()))
        status = self.end_program()
        if status != 0:
            raise Failure("the program ended with status %s on SIGTERM" % status)
        self.say("check: the program ended with status 0")

    # -- the whole run --

    def run(self):
        status = 0
        self.temp = tempfile.mkdtemp(prefix="vxdesktop-")
        try:
            if self.state.made():
                self.later_run()
            else:
                self.first_run()
            self.bob_box = os.path.join(self.bob.root, BOX)
            self.start_program()
            # Bob's box may wait for what alice's set-up engine had still to post when it stopped:
            # the program's engine posts it.
            self.wait_for("bob's box folder", lambda: os.path.isdir(self.bob_box))
            if self.args.check:
                self.check()
            else:
                self.live()
                status = 0 if self.program.returncode == 0 else 1
        except KeyboardInterrupt:
            status = 1 if self.args.check else 0
        except demo.Failure as failure:
            self.say("desktop: %s" % failure)
            status = 1
        except Exception:  # still stop everything
            traceback.print_exc()
            status = 1
        self.say("Stopping...")
        self.end_program()
        if self.bob is not None and self.bob.stop() != 0:
            self.say("Bob's engine ended badly (see %s)" % self.bob.err.name)
            status = 1
        if self.emulator is not None:
            self.emulator.stop()
        if self.mail is not None:
            self.mail.stop()
        shutil.rmtree(self.temp, ignore_errors=True)
        if status != 0 and self.args.check:
            self.show_logs()
        return status

    def show_logs(self):
        for path, only_shell in ((self.state.out, False), (self.state.log, True)):
            text = self.program_log() if path == self.state.log else ""
            if path != self.state.log:
                try:
                    with open(path, errors="replace") as f:
                        text = f.read()
                except OSError:
                    continue
            lines = text.splitlines()
            if only_shell:  # the shell's and the page's lines, not the engine's
                lines = [line for line in lines if "]:[HOST]:" in line or "]:[SCRIPT]:" in line]
            self.say("--- %s (last 80 lines)\n%s" % (path, "\n".join(lines[-80:])))


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="desktop.py",
        description="The desktop program koravel against the provider emulator, a local program on a "
                    "free loopback port that stands in for a provider's server. The program runs as "
                    "alice; bob, a second member of her box, runs an engine beside it.")
    parser.add_argument("--dir", help="the state folder, kept between runs (default: %s)" % default_state_dir())
    parser.add_argument("--every", type=int, default=60, metavar="SECONDS",
                        help="bob adds a file this often (default 60; 0: only on Enter)")
    parser.add_argument("--program", default=demo.default_program("apps/box/src/koravel"),
                        help="the program koravel")
    parser.add_argument("--host", default=demo.default_program("sdks/ctk/box/engine_host"),
                        help="the engine_host program (bob's engine)")
    parser.add_argument("--lang", choices=("en", "de", "fr", "cn"),
                        help="the program's language (default: the desktop's language on the first run, "
                             "then the one the program keeps)")
    parser.add_argument("--keys", help="folder of the emulator's key material (default: keys/ in the state folder)")
    parser.add_argument("--check", action="store_true",
                        help="smoke test: start, wait until the box is in step and the page has its tree, "
                             "end the program, exit 0; without --dir twice on a temporary state folder")
    parser.add_argument("--tray", choices=("shown", "no-tray-host", "no-session-bus"),
                        help="with --check: the tray the program must find on this desktop, as its log tells "
                             "(an icon shown by a tray host, a session bus without a tray host, no session bus)")
    parser.add_argument("--time-scale", type=int, default=None, metavar="N",
                        help="for tests: the engines' and the program's timers run N times as fast "
                             "(default 1, with --check %d)" % CHECK_TIME_SCALE)
    args = parser.parse_args(argv)
    if args.time_scale is None:
        args.time_scale = CHECK_TIME_SCALE if args.check else 1
    for what in ("program", "host"):
        path = getattr(args, what)
        if not path or not os.access(path, os.X_OK):
            parser.error("no %s program: build it (scripts/desktop.sh does) or name it with --%s" % (what, what))
        setattr(args, what, os.path.abspath(path))
    if args.keys:
        args.keys = os.path.abspath(args.keys)
    missing = display_missing()
    if missing:
        print("desktop: " + missing, file=sys.stderr)
        return 2

    out = demo.Output()
    stopping = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda signum, frame: stopping.set())

    if args.check and not args.dir:
        top = tempfile.mkdtemp(prefix="vxdesktop-check-")
        try:
            for number in (1, 2):
                out.say("check: run %d of 2 on %s" % (number, top))
                if Run(args, State(top), out, stopping).run() != 0:
                    return 1
                if stopping.is_set():
                    return 1
        finally:
            shutil.rmtree(top, ignore_errors=True)
        out.say("check: ok")
        return 0

    state = State(args.dir or default_state_dir())
    os.makedirs(state.top, exist_ok=True)
    status = Run(args, state, out, stopping).run()
    if args.check and status == 0 and not stopping.is_set():
        out.say("check: ok")
    out.say("Stopped; the state folder %s is kept (delete it to start afresh)." % state.top)
    return status


if __name__ == "__main__":
    sys.exit(main())
