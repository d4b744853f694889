"""What the WebDriver scenarios of the desktop program share.

A World is one temporary folder holding the provider emulator, engine hosts
(other members' engines, or the program's own engine folder driven before
the program starts) and the program itself as Debian's WebKitWebDriver
starts it. Then come readers of the main window's page and of its dialogs,
and `run`, the frame of a scenario script: arguments, set-up, the driver
session, a report of what the page showed on failure, and the tear-down.

Every wait is a poll with a generous deadline; nothing is timed.
"""

import argparse
import email
import email.policy
import json
import os
import shutil
import signal
import stat
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "../../../../.."))
sys.path.insert(0, os.path.join(TOP, "scripts"))
sys.dont_write_bytecode = True  # nothing left in the source tree

import demo  # noqa: E402  (the emulator and engine_host wrappers of the demo)

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import NoSuchWindowException, WebDriverException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

TIME_SCALE = 10
DEADLINE = 90  # seconds for anything that waits on synchronisation
# The engine's log levels a failed run shows beside the shell's lines.
ENGINE_LEVELS_SHOWN = ("CRIT", "WARN", "INFO")
ROLE_WRITE = demo.ROLE_WRITE

START = time.monotonic()


class Failure(Exception):
    pass


def say(text):
    print("%8.2f  %s" % (time.monotonic() - START, text), flush=True)


def describe(error):
    return "%s %s" % (type(error).__name__, getattr(error, "msg", "") or "")


def wait_for(what, done, timeout=DEADLINE, every=0.2):
    """Polls done() until it gives a true value; that value, or Failure."""
    end = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = done()
            if value:
                return value
        except WebDriverException as e:  # a page being rebuilt under us
            last_error = e
        if time.monotonic() > end:
            raise Failure("%s: not within %d s%s" % (what, timeout,
                                                     " (last error: %s)" % describe(last_error) if last_error else ""))
        time.sleep(every)


def user(name):
    """The provider's user name of the account `name`."""
    return demo.user(name)


def write(path, data):
    with open(path, "w") as f:
        f.write(data)


def read(path):
    with open(path) as f:
        return f.read()


def content(path):
    """The bytes of the file at path; None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


# --- the world: emulator, engines, the program ----------------------------------------------


class World:
    """The temporary folder of one scenario and everything running in it."""

    def __init__(self, args, prefix="vxwebdriver-", time_scale=TIME_SCALE):
        self.args = args
        self.time_scale = time_scale
        self.temp = tempfile.mkdtemp(prefix=prefix)
        self.out = demo.Output()
        self.codes = demo.result_names()
        self.emulator = None
        self.hosts = []
        self.conf = os.path.join(self.temp, "program")  # the program's -c
        self.log = os.path.join(self.temp, "program.log")
        self.status_file = os.path.join(self.temp, "program.status")
        self.pid_file = os.path.join(self.temp, "program.pid")

    # The provider.

    def start_emulator(self, accounts=("alice", "bob"), mail=False):
        """The provider emulator with these accounts; with mail, it also
        sends mail (the invitations), kept in self.mail_store."""
        os.makedirs(os.path.join(self.temp, "provider"))
        self.mail_store = os.path.join(self.temp, "mail") if mail else None
        self.emulator = demo.Emulator(os.path.join(self.temp, "provider"), self.args.keys, self.out,
                                      mail_store=self.mail_store)
        for name in accounts:
            self.emulator.set_account(name)
        say("emulator at %s" % self.emulator.url)

    # Engines.

    def host(self, name, run_dir=None, start=True):
        """An engine_host for the account `name`, configured for the emulator
        (and started unless start is false); its box root is host.root. It
        runs until tear_down or its own stop()."""
        run_dir = run_dir or os.path.join(self.temp, name)
        os.makedirs(run_dir, exist_ok=True)
        h = demo.Host(name, self.args.host, run_dir, self.emulator.ini, self.out, self.codes, False,
                      self.time_scale)
        self.hosts.append(h)
        for line in ("set providerUrl " + self.emulator.url, "set vexanoUser " + demo.user(name),
                     "set vexanoPass " + demo.password(name), "set boxRoot " + h.root):
            h.command(line)
        if start:
            h.command("start")
        return h

    def program_engine(self, name):
        """An engine_host on the program's own engine folder (<conf>/lib), to
        prepare the program's account and boxes before it starts: stop it
        (stop_host) before the program runs. Its box root stays the
        program's box root."""
        lib = os.path.join(self.conf, "lib")
        os.makedirs(lib, exist_ok=True)
        host_dir = os.path.join(self.temp, name + "-host")
        os.makedirs(host_dir)
        # Reached through a link named as the host tool wants it.
        os.symlink(lib, os.path.join(host_dir, "conf"))
        return self.host(name, host_dir)

    def mails(self):
        """(number, recipients, message) of every mail the provider sent, in
        the order sent."""
        store = self.mail_store
        names = sorted((n for n in os.listdir(store) if n.endswith(".json")), key=lambda n: int(n[:-5]))
        for name in names:
            with open(os.path.join(store, name)) as f:
                to = json.load(f).get("to", [])
            with open(os.path.join(store, name[:-5] + ".eml"), "rb") as f:
                yield name[:-5], to, email.message_from_binary_file(f, policy=email.policy.default)

    def mailed_invitations(self, address):
        """The invitation containers the provider mailed to `address`, in
        the order sent, each written to a file of its own; their paths."""
        found = []
        for number, to, mail in self.mails():
            if address not in to:
                continue
            for part in mail.iter_attachments():
                path = os.path.join(self.temp, "mailed-%s-%s" % (number, part.get_filename() or "invitation"))
                with open(path, "wb") as f:
                    f.write(part.get_payload(decode=True))
                found.append(path)
        return found

    def mail_texts(self):
        """Subtype ("plain", "html") -> the text parts of that kind of every
        mail the provider sent, joined."""
        texts = {}
        for _number, _to, mail in self.mails():
            for part in mail.walk():
                if part.get_content_maintype() == "text":
                    texts[part.get_content_subtype()] = texts.get(part.get_content_subtype(), "") + part.get_content()
        return texts

    def stop_host(self, h):
        if h in self.hosts:
            self.hosts.remove(h)
        if h.stop() != 0:
            raise Failure("%s's engine ended badly" % h.name)

    def alice_box_for_bob(self, box, invite=True, locale=None):
        """Alice's box `box`, made by an engine on the program's engine
        folder that (with invite) invites bob as a writer and stops; then
        bob's engine, which installs that invitation and stays. Sets uid,
        alice_box, bob and bob_box. A locale ("de") becomes the program's
        language."""
        alice = self.program_engine("alice")
        try:
            if locale:
                alice.command("set locale " + locale)
            self.uid = alice.command("addbox " + box).get("uid")
            if not self.uid:
                raise Failure("alice's box was not posted")
            invitation = os.path.join(self.temp, "invitation-for-bob")
            if invite:
                alice.command("invite %s %s %d %s" % (self.uid, demo.user("bob"), ROLE_WRITE, invitation))
            say("alice's engine: box %s, needsConfig %s" % (self.uid, alice.command("get needsConfig")))
        finally:
            self.stop_host(alice)
        self.alice_box = os.path.join(alice.root, box)
        self.bob = self.host("bob")
        if invite:
            self.bob.command("install " + invitation)
        self.bob_box = os.path.join(self.bob.root, box)

    # The program.

    def wrapper(self):
        """The program as the driver starts it: the real one as a child, its
        process id and exit status written down."""
        bin_dir = os.path.join(self.temp, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        path = os.path.join(bin_dir, "koravel")  # the driver matches the program's name
        out = os.path.join(self.temp, "program.out")
        write(path, """#!/bin/sh
"%s" "$@" >"%s" 2>&1 &
child=$!
echo $child >"%s"
trap 'kill -TERM $child' TERM INT HUP
while :; do
  wait $child
  rc=$?
  kill -0 $child 2>/dev/null || break
done
echo $rc >"%s"
exit $rc
""" % (self.args.program, out, self.pid_file, self.status_file))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def program_env(self, **extra):
        home = os.path.join(self.temp, "home")
        os.makedirs(home, exist_ok=True)
        return demo.child_env(HOME=home, XDG_CONFIG_HOME=os.path.join(self.temp, "xdg"),
                              VX_INSTALL_SETTINGS=self.emulator.ini, VX_TEST_TIME_SCALE=str(self.time_scale),
                              **extra)

    def start_program(self, extra_args=(), **env):
        """Starts a WebDriver session on the program (-c conf, logging on,
        so the Quit button shows); the driver."""
        options = webdriver.WebKitGTKOptions()
        options.binary_location = self.wrapper()
        options.set_capability("browserName", "koravel")
        # The driver adds "--automation" only when it is given no arguments.
        for arg in ("--automation", "-c", self.conf, "-l", self.log, "-v") + tuple(extra_args):
            options.add_argument(arg)
        # The driver, and through it the program, inherit this environment.
        os.environ.update(self.program_env(**env))
        driver = webdriver.WebKitGTK(executable_path=self.args.driver, options=options,
                                     service_log_path=os.path.join(self.temp, "driver.log"))
        driver.set_script_timeout(30)
        say("session started")
        return driver

    def program_pid(self):
        try:
            with open(self.pid_file) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def program_running(self):
        pid = self.program_pid()
        if pid is None:
            return False
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        return not os.path.exists(self.status_file)

    def program_status(self, timeout=60):
        """Waits for the program to end; its exit status as text."""
        return wait_for("the program to end", lambda: (
            read(self.status_file).strip() if os.path.exists(self.status_file) else None), timeout)

    def tear_down(self, failed):
        if self.program_running():
            os.kill(self.program_pid(), signal.SIGKILL)
        for h in reversed(self.hosts):
            h.stop()
        self.hosts = []
        if self.emulator is not None:
            self.emulator.stop()
        if failed:
            for name in ("program.log", "program.out", "driver.log"):
                path = os.path.join(self.temp, name)
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        lines = f.read().splitlines()
                    if name == "program.log":
                        # The engine's own lines above the chatty levels first (a
                        # wait it is stuck in says why), then the shell's and the page's.
                        own, engine = [], []
                        for line in lines:
                            if "]:[HOST]:" in line or "]:[SCRIPT]:" in line:
                                own.append(line)
                            elif any(": %s: " % level in line for level in ENGINE_LEVELS_SHOWN):
                                engine.append(line)
                        print("--- %s, the engine's INFO and above (last 150 lines)\n%s" % (
                            name, "\n".join(engine[-150:])))
                        lines = own
                    print("--- %s (last 150 lines)\n%s" % (name, "\n".join(lines[-150:])))
        if self.args.keep or (failed and os.environ.get("VX_KEEP_FAILED")):
            print("kept", self.temp)
        else:
            shutil.rmtree(self.temp, ignore_errors=True)


class _QuietEvents:
    """Output for an engine whose events are kept instead of printed."""

    def __init__(self, out):
        self.out = out

    def stamp(self, who, text):
        if not text.startswith("event "):
            self.out.stamp(who, text)


def record_events(h):
    """From now on, keeps the events of the engine h in h.events."""
    h.events = []
    describe = h.describe

    def keep(item):
        h.events.append(item)
        return describe(item)

    h.describe = keep
    h.out = _QuietEvents(h.out)
    h.show_events = True


# --- reading the main window --------------------------------------------------------------

ROWS = "#fileView tr[fileId]"
# Names that turn into mark-up or other text when set as HTML: the engine
# refuses < > " in names, so entities, an ampersand and a quote stand in.
HOSTILE_FILE = "&lt;img src=x onerror=alert(1)&gt; & it's.txt"
HOSTILE_FOLDER = "&lt;b&gt;docs&amp;'"


def rows_by_name(driver):
    """File name -> {fileId, folder, localOn, path, selected, status, name} of
    the file table's rows."""
    items = driver.execute_script("""
        return Array.from(document.querySelectorAll(arguments[0]), tr => ({
          fileId: tr.getAttribute('fileId'), folder: tr.getAttribute('folder'),
          localOn: tr.getAttribute('localOn'), path: tr.getAttribute('path'),
          selected: tr.classList.contains('selected'),
          status: tr.cells[0] ? tr.cells[0].className : '',
          name: tr.cells[1] ? tr.cells[1].textContent.trim() : ''}));""", ROWS)
    return {item["name"]: item for item in items}


def row_element(driver, name):
    """The name cell of the row of `name` (what a user clicks)."""
    cell = driver.execute_script("""
        for (const tr of document.querySelectorAll(arguments[0]))
          if (tr.cells[1] && tr.cells[1].textContent.trim() === arguments[1]) {
            tr.cells[1].scrollIntoView({block: 'center'});
            return tr.cells[1];
          }
        return null;""", ROWS, name)
    if cell is None:
        raise Failure("no row %r" % name)
    return cell


def status_of(driver, name):
    row = rows_by_name(driver).get(name)
    return row["status"] if row else ""


def box_header(driver, uid):
    """The tree's header element of the box `uid`."""
    return driver.find_element(By.CSS_SELECTOR, "#folderTree .sctElementHeader[data='%s']" % uid)


def wait_idle(driver):
    """Waits for the busy cover ("Please wait") of the window's own page to
    go: a window the session has just met may still show the blank page it
    opens with, which has no cover at all."""
    wait_for("the busy cover to go", lambda: driver.execute_script(
        "return location.href !== 'about:blank' && document.readyState === 'complete' &&"
        " !document.body.classList.contains('busy');"))


def click(what, find, timeout=30):
    """Clicks the element find() gives, again when it was rebuilt meanwhile."""
    wait_for("clicking " + what, lambda: find().click() or True, timeout)


def click_menu_item(driver, find_row, action):
    """Opens the context menu of the row find_row() gives and clicks its item
    `action`; opens it again when a reload of the table closed or moved the
    menu before the click landed (a click that did not land did nothing)."""
    def item():
        for el in driver.find_elements(By.CSS_SELECTOR, "#%s, [data-action='%s'], [name='%s'], [value='%s']"
                                       % (action, action, action, action)):
            if el.is_displayed():
                return el
        return None

    seen = []

    def open_and_click():
        cancel_stray_question(driver, action)
        ActionChains(driver).context_click(find_row()).perform()
        found = wait_for("context menu item " + action, item, 20)
        try:
            found.click()  # raises when the menu went meanwhile: tried again
        except WebDriverException:
            seen[:] = [where_is(driver, found)]
            if not choose_by_keyboard(driver, found):
                raise
            say("clicking context menu item %s was refused (%s); chosen with the keyboard" % (action, seen[0]))
        return True

    try:
        wait_for("clicking context menu item " + action, open_and_click, 60, every=0.5)
    except Failure as e:
        raise Failure("%s; the item at the last try: %s" % (e, seen[0] if seen else "never found"))


def cancel_stray_question(driver, action):
    """A click of an earlier try that landed beside the menu (on the table
    below it, making a double click on the row, or on the next item, such as
    Zap Past) leaves a question open over the page: cancelled, and said."""
    box = message_box(driver)
    if box and "cancel" in box["buttons"]:
        say("a question opened by a click that missed %s was cancelled: %r" % (action, box["text"][:160]))
        driver.find_element(By.CSS_SELECTOR, "dialog.vx-msgbox[open] button[data-id='cancel']").click()
        wait_for("the stray question to close", lambda: message_box(driver) is None, 30)


def choose_by_keyboard(driver, element):
    """Chooses an item of the open menu as a keyboard user does: the menu
    opens with its first item focused; arrows down to the item, then Enter.
    False when the menu is no longer open or its first item lost the focus."""
    try:
        steps = driver.execute_script("""
            const el = arguments[0];
            const menu = el.closest('ul');
            if (!menu || menu.hidden) return -1;
            const items = Array.from(menu.querySelectorAll('li[role="menuitem"]'));
            return document.activeElement === items[0] ? items.indexOf(el) : -1;""", element)
    except WebDriverException:
        return False
    if steps is None or steps < 0:
        return False
    ActionChains(driver).send_keys(Keys.ARROW_DOWN * steps + Keys.ENTER).perform()
    return True


def where_is(driver, element):
    """Where an element lies and what the page shows at its centre, for a
    click WebDriver refused."""
    try:
        return driver.execute_script("""
            const el = arguments[0];
            const r = el.getBoundingClientRect();
            const x = r.left + r.width / 2, y = r.top + r.height / 2;
            const top = document.elementFromPoint(x, y);
            const name = (n) => n ? n.tagName + (n.id ? '#' + n.id : '') + (n.className ? '.' + n.className : '') : 'none';
            return {rect: [r.left, r.top, r.width, r.height], window: [innerWidth, innerHeight],
                    atCentre: name(top), inside: !!top && el.contains(top),
                    menu: name(el.closest('ul')), hidden: !!el.closest('[hidden]')};""", element)
    except WebDriverException as e:
        return describe(e)


def notifier_captions(driver):
    """Every caption the notification popup has listed since the first call:
    an information lives only 20 s, less than a loaded machine may take to
    get from an act to the check of its message, so the popup's additions
    are recorded from the first call on (make it before the act)."""
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        import('app://html/mainEvents.js').then(m => {
          const n = m.notifier && m.notifier();
          if (!n) return done([]);
          if (!n.vxSeen) {
            n.vxSeen = (n.messages || []).map(x => x.caption);
            const add = n.add.bind(n);
            n.add = (level, text) => { n.vxSeen.push(String(text)); return add(level, text); };
          }
          done(n.vxSeen.concat((n.messages || []).map(x => x.caption)));
        }, e => done(['import failed: ' + e]));""")


def page_state(driver):
    """What the page shows, for a failure's report."""
    try:
        return driver.execute_script("""
            const texts = (sel) => Array.from(document.querySelectorAll(sel), e => e.textContent.trim());
            return {url: location.href, body: document.body.className,
                    tree: texts('#folderTree .sctElementHeader'),
                    marked: texts('#folderTree .sctMarked'), rows: texts('#fileView tr').slice(0, 60),
                    versions: texts('#versionView tr'), text: document.body.innerText.slice(0, 400),
                    messageBox: document.querySelector('dialog.vx-msgbox[open]')?.textContent.trim() ?? null};""")
    except WebDriverException as e:
        return "unreadable: %s" % e


def through_busy_cover(driver):
    """Checks that the busy cover, while it shows, reads "Please wait", and
    waits for it to go; whether it showed at the first look."""
    # The first look at the page itself, not at the blank one the window
    # opens with, once its texts show in its language (until then they are
    # hidden, data-lang-pending).
    cover = wait_for("the page", lambda: driver.execute_script(
        "return location.href !== 'about:blank' && document.body &&"
        " !document.documentElement.hasAttribute('data-lang-pending') &&"
        " {busy: document.body.classList.contains('busy'), text: document.body.innerText};"))
    if cover["busy"] and "Please wait" not in cover["text"]:
        raise Failure("busy without the text 'Please wait': %r" % cover["text"][:200])
    wait_idle(driver)
    return cover["busy"]


def selected_names(driver):
    """The names of the file table's selected rows, sorted."""
    return sorted(n for n, r in rows_by_name(driver).items() if r["selected"])


def markup_images(driver):
    """How many img elements the file table and the tree hold (a name
    that became mark-up makes one)."""
    return driver.execute_script("return document.querySelectorAll('#fileView img, #folderTree img').length;")


def version_classes(driver):
    """The classes of the version table's rows, each row's sorted and
    joined by blanks."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#versionView tr[versionId]'),"
        " r => r.className.split(/\\s+/).filter(Boolean).sort().join(' '));")


def quit_program(world, driver):
    """Clicks Quit (shown while logging is on: -l, -v) and checks that the
    program ends with status 0."""
    quit_button = driver.find_elements(By.ID, "btnQuit")
    if not quit_button or not quit_button[0].is_displayed():
        raise Failure("no visible Quit button")
    try:
        quit_button[0].click()
    except WebDriverException:  # the window went while the click was answered
        pass
    status = world.program_status()
    if status != "0":
        raise Failure("the program ended with status %s" % status)


# --- dialogs ---------------------------------------------------------------------------------


# The notification popup: it opens by itself when the engine tells of
# other members' changes and closes again after a while.
NOTIFIER_PAGE = "notifications.html"


def new_window(driver, before, what, timeout=60, page=None):
    """Waits for a window that was not among the handles `before` and shows
    the page `page` (how its address ends), switches to it once its page has
    loaded; its handle. Without page, any new window but the notification
    popup, which may open meanwhile and go again."""
    def showing(url):
        if page:
            return url.endswith(page)
        return url not in ("", "about:blank") and not url.endswith(NOTIFIER_PAGE)

    def opened():
        for handle in set(driver.window_handles) - set(before):
            try:
                driver.switch_to.window(handle)
                if showing(driver.current_url):
                    return handle
            except WebDriverException:  # gone meanwhile
                pass
        return None

    handle = wait_for(what + " to open", opened, timeout)
    driver.switch_to.window(handle)
    wait_for(what + " to load", lambda: driver.execute_script("return document.readyState;") == "complete", timeout)
    return handle


def open_window(driver, what, action, timeout=60, page=None):
    """Runs action() (a click that opens a window) and switches to the new
    window (the one showing `page`, see new_window); its handle."""
    before = list(driver.window_handles)
    action()
    return new_window(driver, before, what, timeout, page)


def wait_closed(driver, handle, what, back_to=None, timeout=DEADLINE):
    """Waits until the window `handle` is gone, then switches to back_to
    when given."""
    wait_for(what + " to close", lambda: handle not in driver.window_handles, timeout)
    if back_to is not None:
        driver.switch_to.window(back_to)


def close_with(driver, element_id, handle, what, back_to=None, timeout=DEADLINE):
    """Clicks the element of that id in the window `handle` (a button that
    closes it), waits until the window is gone, then switches to back_to
    when given."""
    press(driver, element_id)
    wait_closed(driver, handle, what, back_to, timeout)


def wait_fitted(driver, what, element_id, width, slack=10, timeout=30):
    """Waits until the current window is `width` wide (give or take slack
    pixels) and as high as the element of that id (its form, up to 40
    pixels more): a dialog that fits itself to its form is shown first and
    resized by its page after; [view width, view height, form bottom]."""
    def fit():
        f = driver.execute_script("""
            const r = document.getElementById(arguments[0]).getBoundingClientRect();
            return [Math.round(innerWidth), Math.round(innerHeight), Math.round(r.bottom)];""", element_id)
        seen[:] = [f]
        return f if abs(f[0] - width) <= slack and f[2] <= f[1] <= f[2] + 40 else None

    seen = []
    try:
        return wait_for(what, fit, timeout)
    except Failure as e:
        raise Failure("%s; the view %s holds a form ending at %s" % (
            e, "%dx%d" % tuple(seen[0][:2]) if seen else "?", seen[0][2] if seen else "?"))


def raw_keys(driver):
    """Texts of the page that still look like translation keys (words joined
    by dots or underscores as a whole text); empty when every text was
    translated."""
    return driver.execute_script("""
        const found = [];
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const t = n.textContent.trim();
          if (/^[A-Za-z]+([._][A-Za-z0-9]+)+$/.test(t) && n.parentElement.offsetParent !== null) found.push(t);
        }
        return found;""")


def message_box(driver):
    """The message box open in the current window (the pages' msgBox, a
    modal dialog element) as {kind, text, markup (how many elements its text
    holds), buttons (their ids)}, or None."""
    return driver.execute_script("""
        const box = document.querySelector('dialog.vx-msgbox[open]');
        if (!box) return null;
        const content = box.querySelector('.vx-msgbox-content');
        return {kind: box.className, text: content ? content.textContent : '',
                markup: content ? content.children.length : 0,
                buttons: Array.from(box.querySelectorAll('button[data-id]'), b => b.dataset.id)};""")


def answer_message_box(driver, what, button, timeout=60):
    """Waits for a message box in the current window and presses its button
    `button` (an id: "ok", "yes", "cancel", ...); the box as message_box
    read it."""
    box = wait_for(what, lambda: message_box(driver), timeout)
    if button not in box["buttons"]:
        raise Failure("%s: no button %r in %r" % (what, button, box))
    click(what + ": " + button, lambda: driver.find_element(
        By.CSS_SELECTOR, "dialog.vx-msgbox[open] button[data-id='%s']" % button))

    def gone():
        try:
            return message_box(driver) is None
        except NoSuchWindowException:  # the answer closed its window too
            return True
    wait_for(what + " to close", gone, 30)
    return box


def wait_ready(driver, what):
    """Waits until the page of the current window has set itself up."""
    wait_for(what + " ready", lambda: driver.execute_script("return document.body.dataset.ready === '1';"))


def press(driver, element_id, what=None):
    """Clicks the element of that id (what names it in a failure)."""
    click(what or element_id, lambda: driver.find_element(By.ID, element_id))


def set_field(driver, element_id, *keys):
    """Empties the field of that id and types keys into it; the field."""
    field = driver.find_element(By.ID, element_id)
    field.clear()
    field.send_keys(*keys)
    return field


def clipboard_text(timeout=30):
    """The text on the display's clipboard (what the program's setClipboard
    put there), read as another client of the display; None when none
    came."""
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GLib, Gtk
    Gtk.init_check(None)
    got = {}
    Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).request_text(lambda _c, text, *_a: got.setdefault("text", text))
    context = GLib.MainContext.default()
    end = time.monotonic() + timeout
    while "text" not in got and time.monotonic() < end:
        if not context.iteration(False):
            time.sleep(0.02)
    return got.get("text")


# --- the frame of a scenario ---------------------------------------------------------------


def arguments(description):
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--driver", required=True, help="WebKitWebDriver")
    ap.add_argument("--program", required=True, help="the program koravel")
    ap.add_argument("--host", required=True, help="engine_host")
    ap.add_argument("--keys", required=True, help="the emulator's key folder")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    return ap


def end_session(driver):
    """Ends the WebDriver session, also when the program has gone already."""
    try:
        driver.quit()
    except Exception:  # the program has gone already
        pass


def run(description, set_up, scenario, prefix="vxwebdriver-", start=None):
    """The frame of a scenario script: set_up(world) prepares the world
    (emulator, engines); the program then starts under WebDriver (start(world)
    when given, else world.start_program()) and scenario(world, driver) walks
    it. The exit status: 0 when the scenario ran through."""
    args = arguments(description).parse_args()
    world = World(args, prefix)
    failed = True
    driver = None
    try:
        set_up(world)
        driver = start(world) if start else world.start_program()
        scenario(world, driver)
        failed = False
    except Failure as f:
        print("FAILED:", f, flush=True)
        if driver is not None:
            print("page:", page_state(driver), flush=True)
    except Exception:
        traceback.print_exc()
    finally:
        if driver is not None:
            end_session(driver)
        world.tear_down(failed)
    return 1 if failed else 0
