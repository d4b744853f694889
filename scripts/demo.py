#!/usr/bin/python3
"""Two box engines in step on this machine.

Starts the provider emulator (a local program on a free loopback port that
stands in for a provider's server: accounts, the box endpoint and its store,
change notifications) with the accounts alice and bob, the mail server it
hands its mails to (MailSink, on loopback too), and two engine_host
processes, one engine each, on temporary configuration folders and box roots.
Alice creates a box and invites bob; the provider mails him the invitation,
and bob accepts it. Then both box folders are watched: every file or folder
added, changed, renamed or deleted on either side is printed as it is seen
there, with its size and a short SHA-1.

With --tour the script makes a series of changes in alice's folder itself and
waits for each to arrive at bob. Ctrl+C (or SIGTERM) stops everything: the
engines are stopped, the emulator and the mail server end and the temporary
folders are removed (unless --keep).

Run it through scripts/demo.sh, which builds the engine host first.
"""

import argparse
import email
import email.policy
import hashlib
import json
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"
DOMAIN = "vxpeers.test"
BOX_NAME = "Demo"
ROLE_WRITE = 4
# The personal message of alice's invitation to bob, as she would type it in
# the program's invitation dialog.
INVITATION_MESSAGE = "Bob, the plans & notes for the spring go in here.\nSee you there!"
POLL_SECONDS = 0.2

EVENT_NAMES = {
    230: "created", 231: "deleted", 232: "modified", 233: "error", 234: "warning",
    235: "connection", 236: "restored", 237: "blocked", 238: "transfers", 239: "invitation",
    240: "box renamed", 241: "unsubscribed", 242: "password check", 243: "save to",
    244: "box gone", 245: "shutdown", 246: "fatal", 247: "started", 248: "open request",
    249: "version changed", 250: "notifications failed",
}
# Events whose number is a result code rather than a count or permissions.
CODE_EVENTS = {233, 234, 235, 245, 246}


def result_names():
    """Result code -> name, read from the one list of codes."""
    names = {}
    try:
        with open(os.path.join(TOP, "includes/common/codes/vxec.h")) as f:
            for name, code in re.findall(r"X\((VXEC_\w+),\s*(-?\d+)\)", f.read()):
                names.setdefault(int(code), name[len("VXEC_"):].lower())
    except OSError:
        pass
    return names


class Failure(Exception):
    pass


class Output:
    """Lines from several threads, each whole, with the time since the start."""

    def __init__(self):
        self.lock = threading.Lock()
        self.start = time.monotonic()

    def say(self, text=""):
        with self.lock:
            print(text, flush=True)

    def stamp(self, who, text):
        self.say("%7.2fs  %-5s  %s" % (time.monotonic() - self.start, who, text))


def child_env(**extra):
    env = dict(os.environ)
    # The children talk to 127.0.0.1 only; a proxy from the environment would be in the way.
    for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy"):
        env.pop(name, None)
        env.pop(name.upper(), None)
    env.update(extra)
    return env


# --- the provider emulator ----------------------------------------------------------------


def peer_process(module, args, log):
    """A peer of peers/vxpeers (python3 -m module args) in a session of its
    own, ending with this script (its standard input is ours to close); its
    process and port once it said READY, or None (then it has ended)."""
    proc = subprocess.Popen(
        [PYTHON, "-m", module] + args + ["--exit-with-stdin"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
        env=child_env(PYTHONPATH=os.path.join(TOP, "peers"), PYTHONDONTWRITEBYTECODE="1",
                      PYTHONNOUSERSITE="1"),
        start_new_session=True)
    line = proc.stdout.readline().decode(errors="replace").split()
    if len(line) != 2 or line[0] != "READY":
        end_peer(proc)
        return proc, None
    return proc, int(line[1])


def end_peer(proc):
    """Ends a peer_process; its exit status."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for stream in (proc.stdin, proc.stdout):
        stream.close()
    return proc.returncode


class Emulator:
    def __init__(self, run_dir, keys_dir, out, port=0, mail_store=None, mail_relay=None):
        """mail_store: a folder that keeps the mails the provider sends for
        its users (the invitations), one .eml and one .json each; mail_relay:
        the port of a mail server on 127.0.0.1 (a MailSink) the provider
        hands them to."""
        self.dir = run_dir
        self.ini = os.path.join(run_dir, "installation.ini")
        self.log = open(os.path.join(run_dir, "emulator.log"), "w")
        self.out = out
        mail = (["--mail-store", mail_store] if mail_store else []) + (
            ["--mail-relay", str(mail_relay)] if mail_relay else [])
        self.proc, port = peer_process(
            "vxpeers.provider", ["--keys", keys_dir, "--install-ini", self.ini,
                                 "--box-db", os.path.join(run_dir, "boxes.sqlite"), "--user", user("alice"),
                                 "--password", password("alice"), "--port", str(port)] + mail, self.log)
        if port is None:
            self.log.close()
            raise Failure("the provider emulator did not start (see %s)" % self.log.name)
        self.url = "http://127.0.0.1:%d" % port

    def control(self, path, body):
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=30) as reply:
            return reply.read()

    def set_account(self, name):
        """Adds or updates the account of `name`, one that may keep boxes."""
        self.control("/__control/provider",
                     {"accounts": {user(name): {"password": password(name),
                                                "realName": name.capitalize(),
                                                "memberInfo": "private+share+koravel"}}})

    def stop(self):
        code = end_peer(self.proc)
        self.log.close()
        return code


class MailSink:
    """The mail server the emulator hands its users' mails to: the test SMTP
    server of peers/ (vxpeers.smtpd) on a free port of 127.0.0.1, keeping
    every mail it takes in `folder` as <n>.eml (the message) and <n>.json
    (its envelope), numbered on from what the folder holds."""

    def __init__(self, folder, log_path):
        self.folder = folder
        self.log = open(log_path, "a")
        self.proc, self.port = peer_process("vxpeers.smtpd", ["--store", folder], self.log)
        if self.port is None:
            self.log.close()
            raise Failure("the mail sink did not start (see %s)" % log_path)

    def mails(self):
        """(number, envelope recipients, message) of every mail kept, oldest first."""
        found = []
        for name in os.listdir(self.folder):
            if name.endswith(".json") and name[:-5].isdigit():
                with open(os.path.join(self.folder, name)) as f:
                    to = json.load(f).get("rcpt_tos", [])
                with open(os.path.join(self.folder, name[:-5] + ".eml"), "rb") as f:
                    found.append((int(name[:-5]), to, email.message_from_binary_file(
                        f, policy=email.policy.default)))
        return sorted(found, key=lambda mail: mail[0])

    def invitation(self, address, after=0):
        """The invitation file (the attachment) of the newest mail to `address`
        numbered above `after`, as bytes; None while there is none."""
        for number, to, message in reversed(self.mails()):
            if number > after and address in to:
                for part in message.iter_attachments():
                    return part.get_payload(decode=True)
        return None

    def last(self):
        """The number of the newest mail kept (0: none)."""
        mails = self.mails()
        return mails[-1][0] if mails else 0

    def stop(self):
        code = end_peer(self.proc)
        self.log.close()
        return code


def user(name):
    return "%s@%s" % (name, DOMAIN)


# --- the invitation mail ------------------------------------------------------------------


def html_escape(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def invitation_body(template, message, values):
    """The body of an invitation mail as the program's invitation dialog
    writes it: in `template` every [KEY] of `values` replaced by its value,
    HTML-escaped, and [MESSAGE] by the personal message as mark-up (escaped,
    line breaks as <br/>, each pair of blanks as &nbsp;, its own
    placeholders filled the same way), all in one pass."""
    def fill(text, marked_up):
        keys = "|".join(re.escape(key) for key in sorted(values) + sorted(marked_up))
        return re.sub(r"\[(%s)\]" % keys,
                      lambda m: marked_up[m.group(1)] if m.group(1) in marked_up else html_escape(values[m.group(1)]),
                      text)
    html = fill(re.sub(r"\r?\n", "<br/>", html_escape(message)).replace("  ", "&nbsp;"), {})
    return fill(template, {"MESSAGE": html})


def own_template(locale):
    """The program's own invitation mail for `locale`, the one it sends when
    the provider has none (English for a language it does not have)."""
    folder = os.path.join(TOP, "apps/box/src/ui/invitation")
    name = locale.lower() + ".html"
    with open(os.path.join(folder, name if os.path.exists(os.path.join(folder, name)) else "en.html"),
              encoding="utf-8") as f:
        return f.read()


def invite_by_mail(host, uid, title, email, name, message, role=ROLE_WRITE):
    """Invites `email` (named `name`) to the box `uid` titled `title` through
    the engine `host` with the mail the program's invitation dialog writes:
    the provider's template for the engine's language (the program's own
    when the provider has none), the details of the provider and the sender
    filled in, and `message` as the personal message."""
    def option(key):
        answer = host.command("get " + key, want_ok=False)
        return (answer.get("value") or "") if answer.get("rc") == 0 else ""
    locale = option("locale") or "en"
    url = option("providerUrl")
    values = {
        "PROVIDERNAME": option("providerName"),
        "PROVIDERURL": url if url.endswith("/") or not url else url + "/",
        "PROVIDERHOMEPAGE": option("providerHomepage"),
        "SENDER": option("name"),
        "LANGUAGE": locale.upper(),
        "NAME": name or email,
        "TITLE": title,
    }
    body = invitation_body(option("inviteTemplate") or own_template(locale), message, values)
    mail = {"name": name, "notes": "", "subject": "koravel invitation for %s" % title, "body": body}
    host.command("invitemail %s %s %d %s" % (uid, email, role, json.dumps(mail)))


def password(name):
    return "%s's password" % name


# --- an engine in its own process -------------------------------------------------------


class Host:
    """One engine_host: commands on its standard input, its events and replies read by a thread."""

    def __init__(self, name, binary, run_dir, ini, out, codes, show_events, time_scale=1):
        self.name = name
        self.conf = os.path.join(run_dir, "conf")
        self.root = os.path.join(run_dir, "boxes")
        os.makedirs(self.root, exist_ok=True)
        self.out = out
        self.codes = codes
        self.show_events = show_events
        self.replies = queue.Queue()
        self.err = open(os.path.join(run_dir, "host.stderr"), "w")
        argv = [binary, self.conf, "--log", os.path.join(run_dir, "engine.log")]
        if time_scale > 1:
            argv += ["--time-scale", str(time_scale)]
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
            env=child_env(VX_INSTALL_SETTINGS=ini), start_new_session=True)
        self.reader = threading.Thread(target=self._read, name=name, daemon=True)
        self.reader.start()
        made = self._reply("new", 30)
        if made.get("rc") != 0:
            raise Failure("%s's engine did not start: %s" % (name, made))

    def _read(self):
        for raw in self.proc.stdout:
            text = raw.decode(errors="replace").strip()
            try:
                item = json.loads(text)
            except ValueError:
                item = None
            if isinstance(item, dict) and "reply" in item:
                self.replies.put(item)
            elif isinstance(item, dict) and "event" in item:
                if self.show_events:
                    self.out.stamp(self.name, "event " + self.describe(item))
            elif text:
                self.out.stamp(self.name, "host: " + text)
        self.replies.put(None)

    def describe(self, item):
        kind, stuff, text = item.get("event"), item.get("stuff"), item.get("text")
        words = EVENT_NAMES.get(kind, str(kind))
        if kind in CODE_EVENTS and stuff:
            words += " %s (%d)" % (self.codes.get(stuff, "code"), stuff)
        elif kind == 238:
            words += " %d" % stuff
        if text:
            words += ": " + (text if len(text) <= 160 else text[:157] + "...")
        return words

    def _reply(self, verb, timeout):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("%s's engine did not answer %r in %d s" % (self.name, verb, timeout))
            try:
                item = self.replies.get(timeout=left)
            except queue.Empty:
                continue
            if item is None:
                raise Failure("%s's engine ended (status %s) before answering %r; see %s"
                              % (self.name, self.proc.wait(), verb, self.err.name))
            if item.get("reply") == verb:
                return item

    def command(self, text, timeout=60, want_ok=True):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        answer = self._reply(text.split(" ", 1)[0], timeout)
        if want_ok and answer.get("rc") != 0:
            code = answer.get("rc")
            raise Failure("%s: %r answered %s (%s)" % (self.name, text.split(" ", 1)[0], code,
                                                     self.codes.get(code, "?")))
        return answer

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """A clean stop: the engine's own, then the process ends. Its exit status."""
        if self.alive():
            try:
                self.command("stop", timeout=60, want_ok=False)
            except (Failure, OSError):
                pass
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.proc.stdout.close()
        self.err.close()
        return self.proc.returncode


# --- what a folder holds ------------------------------------------------------------------


class Tree:
    """A box folder as seen on disk: folders and files (with size and SHA-1)."""

    def __init__(self, root):
        self.root = root
        self.hashes = {}  # (path, size, mtime, inode) -> SHA-1

    def stat(self):
        """path -> (kind, size, mtime_ns, inode); kind "d" or "f". Links are not followed."""
        seen = {}
        pending = [""]
        while pending:
            rel = pending.pop()
            try:
                entries = list(os.scandir(os.path.join(self.root, rel)))
            except OSError:
                continue
            for entry in entries:
                path = rel + entry.name
                try:
                    st = entry.stat(follow_symlinks=False)
                except OSError:
                    continue
                if entry.is_dir(follow_symlinks=False):
                    seen[path + "/"] = ("d", 0, 0, st.st_ino)
                    pending.append(path + "/")
                elif entry.is_file(follow_symlinks=False):
                    seen[path] = ("f", st.st_size, st.st_mtime_ns, st.st_ino)
        return seen

    def sha1(self, path, info):
        key = (path,) + info[1:]
        if key not in self.hashes:
            digest = hashlib.sha1()
            try:
                with open(os.path.join(self.root, path), "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        digest.update(block)
            except OSError:
                return "-"
            self.hashes[key] = digest.hexdigest()
        return self.hashes[key]

    def content(self):
        """path -> SHA-1 (None for a folder): what two sides must agree on."""
        return {path: None if info[0] == "d" else self.sha1(path, info)
                for path, info in self.stat().items()}


def size_text(size):
    for unit in ("B", "KiB", "MiB"):
        if size < 1024 or unit == "MiB":
            return ("%d %s" % (size, unit)) if unit == "B" else ("%.1f %s" % (size, unit))
        size /= 1024.0


class Watcher:
    """Prints what changes in one box folder, once the folder has been quiet for one poll."""

    def __init__(self, name, root, out):
        self.name = name
        self.tree = Tree(root)
        self.out = out
        self.reported = self.tree.stat()
        self.last = self.reported

    def poll(self):
        now = self.tree.stat()
        quiet = now == self.last
        self.last = now
        if quiet and now != self.reported:
            for line in self.changes(self.reported, now):
                self.out.stamp(self.name, line)
            self.reported = now

    def describe(self, path, info):
        if info[0] == "d":
            return path
        return "%s  (%s, sha1 %s)" % (path, size_text(info[1]), self.tree.sha1(path, info)[:10])

    def changes(self, before, after):
        gone = {p: i for p, i in before.items() if p not in after}
        new = {p: i for p, i in after.items() if p not in before}
        lines, moved = [], {}
        # A rename keeps the inode and the size (a file replaced by a rename onto it has the
        # inode of its new content, and so shows as changed).
        by_inode = {(i[0], i[3], i[1]): p for p, i in gone.items()}
        for path, info in sorted(new.items()):
            old = by_inode.pop((info[0], info[3], info[1]), None)
            if old is not None:
                moved[old] = path
        for old, path in sorted(moved.items()):
            del gone[old]
            del new[path]
            # Entries below a renamed folder follow it: one line for the folder.
            parent = next((o for o in moved if o.endswith("/") and old.startswith(o) and o != old
                           and path == moved[o] + old[len(o):]), None)
            if parent is None:
                lines.append("renamed  %s -> %s" % (old, self.describe(path, after[path])))
        for path, info in sorted(after.items()):
            if path in before and info[0] == "f" and before[path][:3] != info[:3]:
                lines.append("changed  " + self.describe(path, info))
        for path, info in sorted(new.items()):
            lines.append("added    " + self.describe(path, info))
        # Entries below a deleted folder go with it: one line for the folder.
        for path in sorted(gone):
            below = [p for p in gone if p != path and p.startswith(path)] if path.endswith("/") else []
            if any(path.startswith(p) for p in gone if p != path and p.endswith("/")):
                continue
            lines.append("deleted  " + path + ("  (and %d below it)" % len(below) if below else ""))
        return lines


# --- the tour -----------------------------------------------------------------------------


def tour_steps(seed):
    """(what, action on alice's box folder) in order."""
    rnd = random.Random(seed)
    photo = rnd.randbytes(6 * 1024 * 1024 + 123)

    def write(rel, data, mode="wb"):
        return lambda box: _write(os.path.join(box, rel), data, mode)

    def rename(a, b):
        return lambda box: os.rename(os.path.join(box, a), os.path.join(box, b))

    return [
        ("add hello.txt", write("hello.txt", b"Hello from alice.\n")),
        ("add a folder notes with two files", lambda box: (
            os.mkdir(os.path.join(box, "notes")),
            _write(os.path.join(box, "notes/plan.md"), b"# Plan\n\n- show bob the box\n"),
            _write(os.path.join(box, "notes/ideas.txt"), b"ideas\n"))),
        ("change hello.txt", write("hello.txt", b"Hello again, bob.\n", "ab")),
        ("add photo.bin (6 MiB, two chunks)", write("photo.bin", photo)),
        ("rename hello.txt to greeting.txt", rename("hello.txt", "greeting.txt")),
        ("move notes/ideas.txt to the top", rename("notes/ideas.txt", "ideas.txt")),
        ("rename the folder notes to plans", rename("notes", "plans")),
        ("delete greeting.txt", lambda box: os.remove(os.path.join(box, "greeting.txt"))),
        ("delete the folder plans with its file", lambda box: shutil.rmtree(os.path.join(box, "plans"))),
    ]


def _write(path, data, mode="wb"):
    with open(path, mode) as f:
        f.write(data)


def differences(a, b):
    """What differs between two trees' content, briefly."""
    out = []
    for path in sorted(set(a) | set(b)):
        if path not in b:
            out.append("missing " + path)
        elif path not in a:
            out.append("extra " + path)
        elif a[path] != b[path]:
            out.append("differs " + path)
    return ", ".join(out[:6]) + (" ..." if len(out) > 6 else "")


# --- the run ------------------------------------------------------------------------------


class Demo:
    def __init__(self, args):
        self.args = args
        self.out = Output()
        self.stopping = threading.Event()
        self.codes = result_names()
        self.temp = None
        self.mail = None
        self.emulator = None
        self.hosts = {}
        self.watchers = []
        self.watch_lock = threading.Lock()

    def on_signal(self, signum, frame):
        self.stopping.set()

    def check(self):
        if self.stopping.is_set():
            raise KeyboardInterrupt
        for host in self.hosts.values():
            if not host.alive():
                raise Failure("%s's engine ended with status %s; see %s"
                              % (host.name, host.proc.returncode, host.err.name))

    def wait_for(self, what, done, timeout):
        end = time.monotonic() + timeout
        while not done():
            self.check()
            if time.monotonic() > end:
                raise Failure("%s: not within %d s" % (what, timeout))
            self.poll_watchers()
            self.stopping.wait(POLL_SECONDS)

    def poll_watchers(self):
        with self.watch_lock:
            for watcher in self.watchers:
                watcher.poll()

    def set_up(self):
        self.temp = tempfile.mkdtemp(prefix="vxdemo-")
        keys_dir = self.args.keys or os.path.join(self.temp, "keys")
        os.makedirs(os.path.join(self.temp, "provider"))
        say = self.out.say
        say("Starting the provider emulator (it stands in for a provider's server)...")
        self.mail = MailSink(os.path.join(self.temp, "mail"), os.path.join(self.temp, "provider", "mail.log"))
        self.emulator = Emulator(os.path.join(self.temp, "provider"), keys_dir, self.out, mail_relay=self.mail.port)
        for name in ("alice", "bob"):
            self.emulator.set_account(name)
        say("  %s with the accounts %s and %s" % (self.emulator.url, user("alice"), user("bob")))
        for name in ("alice", "bob"):
            os.makedirs(os.path.join(self.temp, name))
            host = Host(name, self.args.host, os.path.join(self.temp, name), self.emulator.ini,
                        self.out, self.codes, self.args.events, self.args.time_scale)
            self.hosts[name] = host
            for line in ("set providerUrl " + self.emulator.url, "set vexanoUser " + user(name),
                         "set vexanoPass " + password(name), "set boxRoot " + host.root):
                host.command(line)
            host.command("start")
            self.check()
        alice, bob = self.hosts["alice"], self.hosts["bob"]
        say("Alice creates the box %r and invites bob; bob accepts the invitation..." % BOX_NAME)
        uid = alice.command("addbox " + BOX_NAME).get("uid")
        if not uid:
            raise Failure("the box was made but not posted to the provider")
        # The provider mails the invitation, with alice's message; bob's engine installs the file
        # attached to it.
        invite_by_mail(alice, uid, BOX_NAME, user("bob"), "Bob", INVITATION_MESSAGE)
        invitation = os.path.join(self.temp, "invitation-for-bob")
        _write(invitation, self.mail.invitation(user("bob")) or b"")
        bob.command("install " + invitation)
        self.folders = {name: os.path.join(host.root, BOX_NAME) for name, host in self.hosts.items()}
        self.wait_for("bob's box folder", lambda: os.path.isdir(self.folders["bob"]), 60)
        self.watchers = [Watcher(name, self.folders[name], self.out) for name in ("alice", "bob")]
        say("")
        say("The box folders:")
        for name in ("alice", "bob"):
            say("  %-5s  %s" % (name, self.folders[name]))
        say("")

    def tour(self):
        alice, bob = self.watchers[0].tree, self.watchers[1].tree
        steps = tour_steps(self.args.seed)
        self.out.say("The tour: %d changes in alice's folder, each awaited at bob." % len(steps))
        if self.args.time_scale <= 1:
            self.out.say("The engine posts a change once it has settled (about 10 s), so each takes a "
                         "little while.")
        for number, (what, action) in enumerate(steps, 1):
            self.check()
            self.out.say("")
            self.out.say("[%d/%d] %s" % (number, len(steps), what))
            action(self.folders["alice"])
            started = time.monotonic()
            try:
                self.wait_for(what, lambda: alice.content() == bob.content(), self.args.step_timeout)
            except Failure:
                raise Failure("step %d (%s) did not arrive at bob: %s"
                              % (number, what, differences(alice.content(), bob.content())))
            self.poll_watchers()
            self.stopping.wait(2 * POLL_SECONDS)
            self.poll_watchers()
            self.out.say("        arrived at bob in %.1f s" % (time.monotonic() - started))
        self.out.say("")
        self.out.say("Tour done: all %d changes arrived at bob." % len(steps))

    def watch(self):
        self.out.say("Add, change, rename and delete files in one of them; each side prints what it "
                     "sees. The engine posts a change once it has settled (about 10 s). Ctrl+C stops.")
        while True:
            self.check()
            self.poll_watchers()
            self.stopping.wait(POLL_SECONDS)

    def tear_down(self):
        status = 0
        for name, host in self.hosts.items():
            code = host.stop()
            if code != 0:
                self.out.say("%s's engine ended with status %s (see %s)" % (name, code, host.err.name))
                status = 1
        if self.emulator is not None:
            self.emulator.stop()
        if self.mail is not None:
            self.mail.stop()
        if self.temp is not None:
            if self.args.keep:
                self.out.say("Kept %s (engine logs in alice/ and bob/, the emulator's in provider/, the "
                             "mails in mail/)" % self.temp)
            else:
                shutil.rmtree(self.temp, ignore_errors=True)
        return status

    def run(self):
        signal.signal(signal.SIGINT, self.on_signal)
        signal.signal(signal.SIGTERM, self.on_signal)
        status = 0
        try:
            self.set_up()
            if self.args.tour:
                self.tour()
            if not self.args.exit_after_tour:
                self.watch()
        except KeyboardInterrupt:
            pass
        except Failure as failure:
            self.out.say("demo: %s" % failure)
            status = 1
        except Exception:  # still stop the engines and the emulator
            traceback.print_exc()
            status = 1
        self.out.say("")
        self.out.say("Stopping...")
        if self.tear_down() != 0:
            status = 1
        self.out.say("Stopped.")
        return status


def default_program(rel):
    """The built program at rel in the demo's build folder, a Release build or the test build."""
    for build in (os.environ.get("VX_DEMO_BUILD_DIR", ""), "build/release", "build/test"):
        path = os.path.join(TOP, build, rel)
        if build and os.access(path, os.X_OK):
            return path
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="demo.py",
        description="Two box engines in step on this machine. The provider emulator, a local "
                    "program on a free loopback port, stands in for a provider's server; alice "
                    "and bob each run an engine on temporary folders and share one box.")
    parser.add_argument("--host", default=default_program("sdks/ctk/box/engine_host"), help="the engine_host program")
    parser.add_argument("--keys", help="folder of the emulator's key material (made when missing; "
                                       "default: a temporary one)")
    parser.add_argument("--events", action="store_true", help="also print the engines' events")
    parser.add_argument("--tour", action="store_true",
                        help="make a series of changes in alice's folder and show them arrive at bob")
    parser.add_argument("--exit-after-tour", action="store_true",
                        help="stop once the tour is done (status 0 when every change arrived)")
    parser.add_argument("--step-timeout", type=float, default=180,
                        help="seconds a tour step may take to arrive (default 180)")
    parser.add_argument("--time-scale", type=int, default=1, metavar="N",
                        help="for tests: the engines' clocks run N times as fast, so that their "
                             "settle times and delays pass N times sooner")
    parser.add_argument("--seed", type=int, default=1, help="seed of the tour's file contents")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folders")
    args = parser.parse_args(argv)
    if args.exit_after_tour:
        args.tour = True
    if not args.host or not os.access(args.host, os.X_OK):
        parser.error("no engine_host program: build it (scripts/demo.sh does) or name it with --host")
    args.host = os.path.abspath(args.host)
    return Demo(args).run()


if __name__ == "__main__":
    sys.exit(main())
