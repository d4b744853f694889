#!/usr/bin/python3
"""The main window end to end, driven through WebDriver.

The provider emulator runs with the accounts alice and bob. Alice's engine
(an engine_host on the program's engine folder) makes the box "Shown" and
invites bob, then stops; bob's engine, an engine_host of its own, installs
the invitation and stays up as the second member. Then Debian's
WebKitWebDriver starts the real program "koravel" on alice's configuration
(with -automation, through a small wrapper that records its exit status)
and Selenium walks the main window while bob changes files:

- the busy cover "Please wait" gives way to the box in the tree;
- bob's files reach the file table, names that would be mark-up shown as
  text;
- bob adds, changes and renames files: the table follows within the
  throttle, keeping the selection and the scroll position;
- the status classes of current and local-off files, the version table
  with its state classes after a change, local off and on from the
  context menu;
- a file handed to the page's drop function lands in the box folder and in
  the table, and the notification popup shows its message;
- the toolbar buttons, the tree, a file row and a version row are clicked;
  Quit ends the program with status 0.

Every wait is a poll with a generous deadline; nothing is timed.
"""

import argparse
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
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

BOX = "Shown"
TIME_SCALE = 10
DEADLINE = 90  # seconds for anything that waits on synchronisation
# Names that turn into mark-up or other text when set as HTML: the engine
# refuses < > " in names, so entities, an ampersand and a quote stand in.
HOSTILE = "&lt;img src=x onerror=alert(1)&gt; & it's.txt"
FOLDER = "&lt;b&gt;docs&amp;'"
BULK = 40  # enough rows to scroll the file table


class Failure(Exception):
    pass


def say(text):
    print("%8.2f  %s" % (time.monotonic() - START, text), flush=True)


START = time.monotonic()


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


def write(path, data):
    with open(path, "w") as f:
        f.write(data)


# --- set-up: emulator, alice's configuration and box, bob --------------------------------


class World:
    def __init__(self, args):
        self.args = args
        self.temp = tempfile.mkdtemp(prefix="vxmainwin-")
        self.out = demo.Output()
        self.codes = demo.result_names()
        self.emulator = None
        self.bob = None
        self.conf = os.path.join(self.temp, "alice")  # the program's -c
        self.log = os.path.join(self.temp, "program.log")
        self.status_file = os.path.join(self.temp, "program.status")
        self.pid_file = os.path.join(self.temp, "program.pid")

    def set_up(self):
        os.makedirs(os.path.join(self.temp, "provider"))
        self.emulator = demo.Emulator(os.path.join(self.temp, "provider"), self.args.keys, self.out)
        for name in ("alice", "bob"):
            self.emulator.set_account(name)
        say("emulator at %s" % self.emulator.url)

        # Alice's engine on the program's engine folder (<conf>/lib), reached
        # through a link named as the host tool wants it.
        lib = os.path.join(self.conf, "lib")
        os.makedirs(lib)
        host_dir = os.path.join(self.temp, "alice-host")
        os.makedirs(host_dir)
        os.symlink(lib, os.path.join(host_dir, "conf"))
        alice = demo.Host("alice", self.args.host, host_dir, self.emulator.ini, self.out, self.codes, False,
                          TIME_SCALE)
        self.alice_root = alice.root
        try:
            for line in ("set providerUrl " + self.emulator.url, "set vexanoUser " + demo.user("alice"),
                         "set vexanoPass " + demo.password("alice"), "set boxRoot " + alice.root):
                alice.command(line)
            alice.command("start")
            self.uid = alice.command("addbox " + BOX).get("uid")
            if not self.uid:
                raise Failure("alice's box was not posted")
            invitation = os.path.join(self.temp, "invitation-for-bob")
            alice.command("invite %s %s %d %s" % (self.uid, demo.user("bob"), demo.ROLE_WRITE, invitation))
            needs = alice.command("get needsConfig")
            say("alice's engine: box %s, needsConfig %s" % (self.uid, needs))
        finally:
            if alice.stop() != 0:
                raise Failure("alice's set-up engine ended badly")

        os.makedirs(os.path.join(self.temp, "bob"))
        self.bob = demo.Host("bob", self.args.host, os.path.join(self.temp, "bob"), self.emulator.ini, self.out,
                             self.codes, False, TIME_SCALE)
        for line in ("set providerUrl " + self.emulator.url, "set vexanoUser " + demo.user("bob"),
                     "set vexanoPass " + demo.password("bob"), "set boxRoot " + self.bob.root, "start",
                     "install " + invitation):
            self.bob.command(line)
        self.bob_box = os.path.join(self.bob.root, BOX)
        self.alice_box = os.path.join(self.alice_root, BOX)

    def bob_writes_first_files(self):
        # Bob's box may wait for what alice's engine had still to post when
        # it stopped: her program's engine posts it.
        wait_for("bob's box folder", lambda: os.path.isdir(self.bob_box))
        write(os.path.join(self.bob_box, "first.txt"), "first words\n")
        write(os.path.join(self.bob_box, HOSTILE), "hostile\n")
        for i in range(BULK):
            write(os.path.join(self.bob_box, "n%02d.txt" % i), "bulk %d\n" % i)
        os.makedirs(os.path.join(self.bob_box, FOLDER))
        write(os.path.join(self.bob_box, FOLDER, "inner.txt"), "inner\n")

    def wrapper(self):
        """The program as the driver starts it: the real one as a child, its
        process id and exit status written down."""
        bin_dir = os.path.join(self.temp, "bin")
        os.makedirs(bin_dir)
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

    def program_env(self):
        home = os.path.join(self.temp, "home")
        os.makedirs(home, exist_ok=True)
        env = demo.child_env(HOME=home, XDG_CONFIG_HOME=os.path.join(self.temp, "xdg"),
                             VX_INSTALL_SETTINGS=self.emulator.ini, VX_TEST_TIME_SCALE=str(TIME_SCALE))
        return env

    def program_running(self):
        pid = self.program_pid()
        if pid is None:
            return False
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        return not os.path.exists(self.status_file)

    def program_pid(self):
        try:
            with open(self.pid_file) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def tear_down(self, failed):
        if self.program_running():
            os.kill(self.program_pid(), signal.SIGKILL)
        if self.bob is not None:
            self.bob.stop()
        if self.emulator is not None:
            self.emulator.stop()
        if failed:
            for name in ("program.log", "program.out", "driver.log"):
                path = os.path.join(self.temp, name)
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        lines = f.read().splitlines()
                    if name == "program.log":  # the shell's and the page's lines, not the engine's
                        lines = [line for line in lines if "]:[HOST]:" in line or "]:[SCRIPT]:" in line]
                    print("--- %s (last 150 lines)\n%s" % (name, "\n".join(lines[-150:])))
        if self.args.keep or (failed and os.environ.get("VX_KEEP_FAILED")):
            print("kept", self.temp)
        else:
            shutil.rmtree(self.temp, ignore_errors=True)


# --- reading the page ----------------------------------------------------------------------

ROWS = "#fileView tr[fileId]"


def rows_by_name(driver):
    """File name -> {fileId, cls, localOn, selected, name} of the file table's rows."""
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


def scroller_script():
    # The element that scrolls the file table: the nearest ancestor of its
    # rows with more content than room.
    return """
        const scroller = () => {
          let el = document.querySelector(arguments[0]);
          while (el && el !== document.documentElement) {
            const s = getComputedStyle(el);
            if (/(auto|scroll)/.test(s.overflowY) && el.scrollHeight > el.clientHeight) return el;
            el = el.parentElement;
          }
          return null;
        };"""


def status_of(driver, name):
    row = rows_by_name(driver).get(name)
    return row["status"] if row else ""


def click(what, find):
    """Clicks the element find() gives, again when it was rebuilt meanwhile."""
    wait_for("clicking " + what, lambda: find().click() or True, 30)


def describe(error):
    return "%s %s" % (type(error).__name__, getattr(error, "msg", "") or "")


def click_menu_item(driver, find_row, action):
    """Opens the context menu of the row find_row() gives and clicks its item
    `action`."""
    wait_for("the context menu", lambda: ActionChains(driver).context_click(find_row()).perform() or True, 30)

    def item():
        for el in driver.find_elements(By.CSS_SELECTOR, "#%s, [data-action='%s'], [name='%s'], [value='%s']"
                                       % (action, action, action, action)):
            if el.is_displayed():
                return el
        return None

    wait_for("context menu item " + action, item, 20).click()


def notifier_captions(driver):
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        import('app://html/mainEvents.js').then(m => {
          const n = m.notifier && m.notifier();
          done(n && n.messages ? n.messages.map(x => x.caption) : []);
        }, e => done(['import failed: ' + e]));""")


def page_state(driver):
    """What the page shows, for a failure's report."""
    try:
        return driver.execute_script("""
            const texts = (sel) => Array.from(document.querySelectorAll(sel), e => e.textContent.trim());
            return {body: document.body.className, tree: texts('#folderTree .sctElementHeader'),
                    marked: texts('#folderTree .sctMarked'), rows: texts('#fileView tr').slice(0, 60),
                    versions: texts('#versionView tr')};""")
    except WebDriverException as e:
        return "unreadable: %s" % e


# --- the walk ----------------------------------------------------------------------------


def walk(world, driver):
    alice_box, bob_box = world.alice_box, world.bob_box

    # 1. "Please wait", then the box in the tree.
    cover = driver.execute_script("""
        return {busy: document.body.classList.contains('busy'),
                text: document.body.innerText};""")
    say("first look: busy=%s" % cover["busy"])
    if cover["busy"] and "Please wait" not in cover["text"]:
        raise Failure("busy without the text 'Please wait': %r" % cover["text"][:200])
    wait_for("the busy cover to go", lambda: not driver.execute_script(
        "return document.body.classList.contains('busy');"))
    world.bob_writes_first_files()

    # The tree and the table are rebuilt on every reload: elements are looked
    # up afresh for each use, and a use that meets a rebuilt one is retried.
    def box():
        return driver.find_element(By.CSS_SELECTOR, "#folderTree .sctElementHeader[data='%s']" % world.uid)
    header = wait_for("the box in the tree", lambda: driver.execute_script("""
        const h = document.querySelector(arguments[0]);
        return h && {path: h.getAttribute('path'), text: h.textContent, shown: h.offsetParent !== null};""",
                                                                          "#folderTree .sctElementHeader[data='%s']"
                                                                          % world.uid))
    if header != {"path": BOX, "text": BOX, "shown": True}:
        raise Failure("the box header: %r" % header)

    # 2. The box's files, the hostile names as text.
    click("the box", box)
    wanted = {"first.txt", HOSTILE, FOLDER} | {"n%02d.txt" % i for i in range(BULK)}
    wait_for("bob's files in the table", lambda: wanted <= set(rows_by_name(driver)))
    rows = rows_by_name(driver)
    if rows[FOLDER]["folder"] != "true" or rows["first.txt"]["folder"] != "false":
        raise Failure("folder attributes: %r %r" % (rows[FOLDER], rows["first.txt"]))
    # The names matched as the rows' text; their paths are kept as given too.
    if rows[HOSTILE]["path"] != BOX + "/" + HOSTILE or rows[FOLDER]["path"] != BOX + "/" + FOLDER:
        raise Failure("hostile row paths %r %r" % (rows[HOSTILE]["path"], rows[FOLDER]["path"]))
    # An alert would fail the next command (the driver reports open prompts).
    imgs = driver.execute_script("return document.querySelectorAll('#fileView img, #folderTree img').length;")
    if imgs != 0:
        raise Failure("a name became mark-up: %d img elements" % imgs)
    wait_for("every bob file current", lambda: all(
        "fstat_current" in rows_by_name(driver).get(n, {}).get("status", "") and
        rows_by_name(driver)[n]["localOn"] == "true" for n in ("first.txt", HOSTILE)))
    say("files shown; hostile names are text")

    # 3. Selection and scroll, then bob's add, change and rename.
    click("first.txt", lambda: row_element(driver, "first.txt"))
    wait_for("first.txt selected", lambda: rows_by_name(driver)["first.txt"]["selected"])
    versions = wait_for("the versions of first.txt", lambda: driver.execute_script(
        "return Array.from(document.querySelectorAll('#versionView tr[versionId]'), r => r.className);"))
    if not any("version_current" in c for c in versions):
        raise Failure("no current version row: %r" % versions)
    # Scrolled half way down; read back in the same script, as the table may
    # be rebuilt between two commands.
    scrolled = driver.execute_script(scroller_script() + """
        const el = scroller();
        if (!el) return -1;
        el.scrollTop = (el.scrollHeight - el.clientHeight) / 2;
        return el.scrollTop;""", ROWS)
    if scrolled < 1:
        raise Failure("the file table did not scroll (%s) with %d rows" % (scrolled, len(rows_by_name(driver))))

    write(os.path.join(bob_box, "added.txt"), "added by bob\n")
    with open(os.path.join(bob_box, "first.txt"), "a") as f:
        f.write("bob changed this\n")
    os.rename(os.path.join(bob_box, "n05.txt"), os.path.join(bob_box, "renamed.txt"))
    wait_for("the table to follow bob's changes", lambda: (
        lambda r: "added.txt" in r and "renamed.txt" in r and "n05.txt" not in r)(rows_by_name(driver)))
    rows = rows_by_name(driver)
    if not rows["first.txt"]["selected"] or [n for n, r in rows.items() if r["selected"]] != ["first.txt"]:
        raise Failure("the selection moved: %r" % [n for n, r in rows.items() if r["selected"]])
    now = driver.execute_script(scroller_script() + "return scroller()?.scrollTop ?? -1;", ROWS)
    if abs(now - scrolled) > 1:
        raise Failure("the scroll position moved from %s to %s" % (scrolled, now))
    # The change of first.txt makes a second version. Once its content is
    # here, the table shows it first and current (its copy is the file itself)
    # and the old one without a local copy.
    expected = ["version_current", "version_nonlocal"]
    versions = lambda: driver.execute_script(  # noqa: E731
        "return Array.from(document.querySelectorAll('#versionView tr[versionId]'),"
        " r => r.className.split(/\\s+/).filter(Boolean).sort().join(' '));")
    wait_for("the versions of the changed first.txt", lambda: versions() == expected)
    say("table followed add, change and rename; selection and scroll kept; versions %r" % expected)

    # 4. Local off and on from the context menu.
    click_menu_item(driver, lambda: row_element(driver, "n10.txt"), "localOff")
    wait_for("n10.txt local off", lambda: "fstat_localOff" in status_of(driver, "n10.txt") and
             rows_by_name(driver)["n10.txt"]["localOn"] == "false")
    wait_for("n10.txt gone from alice's folder", lambda: not os.path.exists(os.path.join(alice_box, "n10.txt")))
    click_menu_item(driver, lambda: row_element(driver, "n10.txt"), "localOn")
    wait_for("n10.txt local on", lambda: "fstat_current" in status_of(driver, "n10.txt"))
    wait_for("n10.txt back in alice's folder", lambda: os.path.isfile(os.path.join(alice_box, "n10.txt")))
    say("local off and on")

    # 5. A file dropped on the table: copied into the box, shown, announced.
    dropped = os.path.join(world.temp, "dropped file.txt")
    write(dropped, "dropped in\n")
    # Dropped in the middle of the file table, as the host hands a drop over.
    driver.execute_script("""
        const r = document.getElementById('fileView').getBoundingClientRect();
        window.onFilesDropped([arguments[0]], r.left + r.width / 2, r.top + r.height / 2);""", dropped)
    wait_for("the dropped file in alice's folder", lambda: os.path.isfile(os.path.join(alice_box, "dropped file.txt")))
    wait_for("the dropped file in the table", lambda: "dropped file.txt" in rows_by_name(driver))
    wait_for("the drop notification", lambda: any("uploaded in a moment" in (c or "")
                                                   for c in notifier_captions(driver)), 30)
    wait_for("the dropped file at bob", lambda: os.path.isfile(os.path.join(bob_box, "dropped file.txt")))
    say("drop copied, shown, announced and synced")

    # 6. The walk: tree, a file row, a version row, the toolbar.
    main = driver.current_window_handle
    click("the box", box)
    click("added.txt", lambda: row_element(driver, "added.txt"))
    wait_for("a version row of added.txt", lambda: driver.find_elements(By.CSS_SELECTOR, "#versionView tr[versionId]"))
    click("a version row", lambda: driver.find_element(By.CSS_SELECTOR, "#versionView tr[versionId] td"))
    # Buttons that open the browser or the desktop's file handler are left out.
    for button in ("btnInvite", "btnAddBox", "btnEditBox", "btnManage", "btnHistory", "btnSettings"):
        found = driver.find_elements(By.ID, button)
        if not found or not found[0].is_displayed() or not found[0].is_enabled():
            say("button %s: %s" % (button, "absent" if not found else "hidden or disabled"))
            continue
        before = set(driver.window_handles)
        found[0].click()
        opened = set(driver.window_handles) - before
        for handle in opened:
            driver.switch_to.window(handle)
            driver.close()
        driver.switch_to.window(main)
        if driver.execute_script("return document.readyState;") != "complete":
            raise Failure("the main page broke after %s" % button)
        say("button %s clicked (%d window(s) opened)" % (button, len(opened)))

    # 7. Quit ends the program with status 0.
    quit_button = driver.find_elements(By.ID, "btnQuit")
    if not quit_button or not quit_button[0].is_displayed():  # shown while logging is on (-l, -v)
        raise Failure("no visible Quit button")
    try:
        quit_button[0].click()
    except WebDriverException:  # the window went while the click was answered
        pass
    status = wait_for("the program to end", lambda: (
        open(world.status_file).read().strip() if os.path.exists(world.status_file) else None), 60)
    if status != "0":
        raise Failure("the program ended with status %s" % status)
    say("Quit: the program ended with status 0")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True, help="WebKitWebDriver")
    ap.add_argument("--program", required=True, help="the program koravel")
    ap.add_argument("--host", required=True, help="engine_host")
    ap.add_argument("--keys", required=True, help="the emulator's key folder")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    world = World(args)
    failed = True
    driver = None
    try:
        world.set_up()
        options = webdriver.WebKitGTKOptions()
        options.binary_location = world.wrapper()
        options.set_capability("browserName", "koravel")
        # The driver adds "--automation" only when it is given no arguments.
        for arg in ("--automation", "-c", world.conf, "-l", world.log, "-v"):
            options.add_argument(arg)
        env = world.program_env()
        # The driver, and through it the program, inherit this environment.
        os.environ.update(env)
        driver = webdriver.WebKitGTK(executable_path=args.driver, options=options,
                                     service_log_path=os.path.join(world.temp, "driver.log"))
        driver.set_script_timeout(30)
        say("session started")
        walk(world, driver)
        failed = False
    except Failure as f:
        print("FAILED:", f, flush=True)
        if driver is not None:
            print("page:", page_state(driver), flush=True)
    except Exception:
        traceback.print_exc()
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:  # the program has gone already
                pass
        world.tear_down(failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
