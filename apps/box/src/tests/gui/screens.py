#!/usr/bin/python3
"""Screenshots of every window of the desktop program, for a person to look at.

Not a test: it checks nothing but that each window opens. It runs the real
program under WebDriver as the scenarios do (provider emulator, alice's
program, bob's engine as the second member) and writes one PNG per window
into --out, named <step>-<window>.png, with a line per shot (the window's
size and the size of its document, which tells a window too small or too
large for its page) in --out/sizes.txt.

Two runs: a fresh installation (box-root window, provider setup with a
refused login, the error window, the first-start dialog), then a box that
alice shares with bob holding a folder, long names and a file on its way,
with every dialog of the main window opened in turn.

    xvfb-run -a /usr/bin/python3 screens.py --driver /usr/bin/WebKitWebDriver \\
        --program .../koravel --host .../engine_host --keys .../testkeys --out shots
    GTK_THEME=Adwaita:dark xvfb-run -a ... --out shots-dark

The desktop's colour scheme comes from GTK_THEME as the program inherits it.
--lang de (fr, cn) runs the main window's tour in that language;
--windows-only leaves out the shots of transfers. With
--desktop (on a display with a window manager, for example Xvfb with
openbox) each shot also takes the whole screen, <step>-<window>-desktop.png,
and lists every managed window with its title, type and geometry in
--out/windows.txt (xprop, xwininfo and ImageMagick's import).
"""

import os
import subprocess
import sys
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import wdworld
from wdworld import (By, WebDriverException, World, box_header, click, click_menu_item, end_session, open_window,
                     press, row_element, say, set_field, user, wait_for, wait_idle, write)

BOX = "Demo"
LONG = "A rather long file name that does not fit into the column of names at all, really.txt"


def command_text(args):
    try:
        return subprocess.run(args, capture_output=True, text=True, timeout=20).stdout
    except (OSError, subprocess.SubprocessError) as e:
        return "(%s: %s)" % (args[0], e)


def managed_windows():
    """The window manager's windows: (id, title, type, geometry) each."""
    ids = command_text(["xprop", "-root", "_NET_CLIENT_LIST"]).partition("#")[2]
    found = []
    for wid in [w.strip() for w in ids.split(",") if w.strip()]:
        props = command_text(["xprop", "-id", wid, "_NET_WM_NAME", "_NET_WM_WINDOW_TYPE"])
        name = kind = ""
        for line in props.splitlines():
            if line.startswith("_NET_WM_NAME"):
                name = line.partition("=")[2].strip()
            elif line.startswith("_NET_WM_WINDOW_TYPE"):
                kind = line.partition("=")[2].strip().replace("_NET_WM_WINDOW_TYPE_", "")
        info = command_text(["xwininfo", "-id", wid])
        geometry = next((l.split()[-1] for l in info.splitlines() if l.strip().startswith("-geometry")), "?")
        found.append((wid, name or '""', kind, geometry))
    return found


class Shots:
    def __init__(self, out, desktop=False):
        self.out = out
        self.serial = 0
        self.desktop = desktop
        os.makedirs(out, exist_ok=True)
        self.sizes = open(os.path.join(out, "sizes.txt"), "a")
        self.windows = open(os.path.join(out, "windows.txt"), "a") if desktop else None

    def take(self, driver, name):
        self.serial += 1
        path = os.path.join(self.out, "%02d-%s.png" % (self.serial, name))
        try:
            time.sleep(0.6)  # let transitions and late layout settle: a picture, not a check
            driver.save_screenshot(path)
            rect = driver.get_window_rect()
            doc = driver.execute_script(
                "return [document.documentElement.scrollWidth, document.documentElement.scrollHeight,"
                " innerWidth, innerHeight];")
            self.sizes.write("%s window %dx%d view %dx%d document %dx%d\n"
                             % (os.path.basename(path), rect["width"], rect["height"], doc[2], doc[3], doc[0], doc[1]))
            self.sizes.flush()
            say("shot %s" % path)
        except WebDriverException as e:
            say("no shot of %s: %s" % (name, e))
        if self.desktop:
            self.screen(path[:-len(".png")] + "-desktop.png")

    def screen(self, path):
        """The whole screen as the window manager shows it, and its windows."""
        command_text(["import", "-window", "root", path])
        self.windows.write("%s\n" % os.path.basename(path))
        for wid, name, kind, geometry in managed_windows():
            self.windows.write("  %s %s %s %s\n" % (wid, kind, geometry, name))
        self.windows.flush()


def window_at(driver, page, what, timeout=90):
    def find():
        for handle in driver.window_handles:
            try:
                driver.switch_to.window(handle)
                if driver.current_url.endswith(page) and driver.execute_script(
                        "return document.readyState === 'complete';"):
                    return handle
            except WebDriverException:
                pass
        return None
    return wait_for(what, find, timeout)


def try_step(what, fn):
    try:
        fn()
    except Exception as e:  # a picture tour goes on past a window that failed
        say("step %s failed: %s" % (what, e))


def fresh(args, shots):
    world = World(args, "vxscreens-fresh-")
    driver = None
    try:
        world.start_emulator(("alice", "bob"))
        world.box_root = os.path.join(world.temp, "alice-boxes")
        os.makedirs(world.box_root)
        driver = world.start_program()
        boxroot = window_at(driver, "getBoxRoot.html", "the box-root window")
        shots.take(driver, "boxroot")
        driver.execute_script("document.getElementById('boxRoot').value = arguments[0];", world.box_root)
        press(driver, "btnOk")
        wait_for("box-root window closed", lambda: boxroot not in driver.window_handles)
        window_at(driver, "pls.html", "the provider setup dialog")
        shots.take(driver, "setup")
        set_field(driver, "email", "al")
        set_field(driver, "password", "abc")
        press(driver, "btnLogin")
        shots.take(driver, "setup-short")
        ActionChains(driver).key_down(Keys.CONTROL).send_keys("m").key_up(Keys.CONTROL).perform()
        set_field(driver, "url", world.emulator.url)
        set_field(driver, "email", user("alice"))
        set_field(driver, "password", "not alice's password")
        press(driver, "btnLogin")
        error = window_at(driver, "vxerror.html", "the error window")
        shots.take(driver, "error")
        press(driver, "close")
        wait_for("error window closed", lambda: error not in driver.window_handles)
        pls = window_at(driver, "pls.html", "the provider setup dialog")
        wait_for("setup enabled", lambda: driver.find_element(By.ID, "btnLogin").is_enabled())
        set_field(driver, "password", "alice's password")
        press(driver, "btnLogin")
        wait_for("setup closed", lambda: pls not in driver.window_handles, 120)
        window_at(driver, "firstStart.html", "the first-start dialog")
        shots.take(driver, "firststart")
        main = window_at(driver, "main.html", "the main window")
        shots.take(driver, "main-empty")
        del main
    finally:
        if driver is not None:
            end_session(driver)
        world.tear_down(False)


def main_window(args, shots):
    world = World(args, "vxscreens-")
    driver = None
    try:
        world.start_emulator(("alice", "bob"))
        world.alice_box_for_bob(BOX, locale=args.lang)
        bob_box = world.bob_box
        driver = world.start_program()
        main = driver.current_window_handle
        # Bob's box may wait for what alice's engine had still to post: her program posts it.
        wait_for("bob's box", lambda: os.path.isdir(bob_box), 120)
        os.makedirs(os.path.join(bob_box, "Folder"))
        write(os.path.join(bob_box, "Folder", "inner.txt"), "inner\n")
        write(os.path.join(bob_box, "Welcome.txt"), "hello\n")
        write(os.path.join(bob_box, LONG), "long\n")
        for i in range(6):
            write(os.path.join(bob_box, "note-%d.txt" % i), "note %d\n" % i)
        wait_idle(driver)
        wait_for("the box in the tree", lambda: box_header(driver, world.uid))
        click("the box", lambda: box_header(driver, world.uid))
        wait_for("files", lambda: len(wdworld.rows_by_name(driver)) >= 8, 120)
        if not args.windows_only:
            # A file on its way up and one on its way down: big enough to take a while.
            with open(os.path.join(world.alice_box, "big.bin"), "wb") as f:
                f.write(os.urandom(120 * 1024 * 1024))
            with open(os.path.join(bob_box, "from-bob.bin"), "wb") as f:
                f.write(os.urandom(60 * 1024 * 1024))
            for second in (4, 9, 14, 19):
                time.sleep(5)
                shots.take(driver, "main-transfer-%02d" % second)
        click("a row", lambda: row_element(driver, "note-2.txt"))
        ActionChains(driver).move_to_element(row_element(driver, "note-2.txt")).perform()
        shots.take(driver, "main-selected-hover")
        ActionChains(driver).move_to_element(row_element(driver, "note-4.txt")).perform()
        shots.take(driver, "main-hover")

        def dialog(name, button, extra=None):
            def step():
                handle = open_window(driver, name, lambda: press(driver, button))
                time.sleep(1.5)
                shots.take(driver, name)
                if extra:
                    extra(handle)
                driver.close()
                driver.switch_to.window(main)
            try_step(name, step)

        def tabs(prefix):
            def each(handle):
                for tab in driver.find_elements(By.CSS_SELECTOR, ".tabs > .strip [for]"):
                    label = tab.get_attribute("for")
                    try:
                        tab.click()
                        shots.take(driver, "%s-%s" % (prefix, label))
                    except WebDriverException as e:
                        say("tab %s: %s" % (label, e))
            return each

        def history_info(handle):
            wait_for("the history's rows", lambda: driver.execute_script(
                "return document.body.dataset.ready === '1' && document.querySelectorAll('#list tbody tr').length;"))
            driver.execute_script("""
                const row = document.querySelectorAll('#list tbody tr')[3];
                row.cells[1].dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: 300, clientY: 260}));""")
            shots.take(driver, "history-info")

        dialog("settings", "btnSettings", tabs("settings"))
        dialog("boxprops", "btnEditBox", tabs("boxprops"))
        dialog("invite", "btnInvite")
        dialog("addbox", "btnAddBox")
        dialog("manage", "btnManage")
        dialog("history", "btnHistory", history_info)

        def recovery():
            handle = open_window(driver, "recovery", lambda: click_menu_item(
                driver, lambda: box_header(driver, world.uid), "recovery"))
            time.sleep(1.5)
            shots.take(driver, "recovery")
            driver.close()
            driver.switch_to.window(main)
        try_step("recovery", recovery)

        def share():
            click("a row", lambda: row_element(driver, "note-2.txt"))
            before = set(driver.window_handles)
            press(driver, "btnShare")
            time.sleep(2)
            opened = set(driver.window_handles) - before
            if opened:  # the share window, when the provider can share
                driver.switch_to.window(opened.pop())
                time.sleep(1.5)
                shots.take(driver, "share")
                press(driver, "btnShare")
                wait_for("the share link", lambda: driver.find_element(By.ID, "link").get_attribute("value"), 120)
                shots.take(driver, "share-done")
                press(driver, "btnClose")
                driver.switch_to.window(main)
            else:  # the page's message why not
                shots.take(driver, "share-refused")
                driver.execute_script("document.querySelector('dialog.vx-msgbox[open] button')?.click();")
        try_step("share", share)

        def message_and_error():
            driver.execute_script("""
                import('app://utils/utils.js').then(u => {
                  u.msgBox('question', 'A question with two answers?', 'koravel',
                           [{id: 'yes', text: 'Yes'}, {id: 'cancel', text: 'Cancel'}]);
                });""")
            time.sleep(1)
            shots.take(driver, "msgbox")
            driver.execute_script("document.querySelector('dialog.vx-msgbox[open] button')?.click();")
            before = set(driver.window_handles)
            driver.execute_script("import('app://utils/utils.js').then(u => u.openErrorDialog(60, ''));")
            handle = wait_for("error window", lambda: next(iter(set(driver.window_handles) - before), None))
            driver.switch_to.window(handle)
            time.sleep(1.5)
            shots.take(driver, "error-main")
            driver.close()
            driver.switch_to.window(main)
        try_step("message boxes", message_and_error)

        def notification():
            # A notifier pass as the shell hands it over (the notifier itself
            # misses changes under the sped-up clock): a batch of bob's files
            # deep in folders, and one file of carol's.
            record = '{"User":"%s","Subject":"%s","Box":"Demo","Type":8192,"Folder":"%s"}'
            events = [record % ("bob@vxpeers.test", "batch-%02d.txt" % i, "Folder/deep/er") for i in range(13)]
            events.append(record % ("carol@vxpeers.test", "carol's notes.txt", "Folder/deep/er/x"))
            driver.execute_script("for (const e of arguments[0]) koravelEventCb(274, 0x4000000, e);", events)
            window_at(driver, "notifications.html", "the notification popup", 60)
            time.sleep(2)
            shots.take(driver, "notification")
            driver.switch_to.window(main)
        try_step("notification", notification)

        def accept():
            bob = world.bob
            uid = bob.command("addbox Bobs").get("uid")
            wait_for("bob's box folder", lambda: os.path.isdir(os.path.join(bob.root, "Bobs")))
            invitation = os.path.join(world.temp, "invitation-for-alice")
            bob.command("invite %s %s %d %s" % (uid, user("alice"), wdworld.ROLE_WRITE, invitation))
            staged = os.path.join(world.conf, "staged.kxbx")
            with open(invitation, "rb") as src, open(staged, "wb") as dst:
                dst.write(src.read())
            os.rename(staged, os.path.join(world.conf, "drops", "from bob.kxbx"))
            window_at(driver, "subscribe.html", "the accept dialog")
            time.sleep(1.5)
            shots.take(driver, "accept")
            press(driver, "btnIgnore")
            driver.switch_to.window(main)
        try_step("accept", accept)
        if not args.windows_only:
            time.sleep(20)
            shots.take(driver, "main-later")
    finally:
        if driver is not None:
            end_session(driver)
        world.tear_down(False)


def main():
    ap = wdworld.arguments(__doc__)
    ap.add_argument("--out", required=True, help="folder for the pictures")
    ap.add_argument("--only", choices=("fresh", "main"), help="one of the two runs")
    ap.add_argument("--lang", choices=("en", "de", "fr", "cn"), help="the program's language in the main run")
    ap.add_argument("--desktop", action="store_true", help="also the whole screen and its windows")
    ap.add_argument("--windows-only", action="store_true", help="the windows, without the transfers' shots")
    args = ap.parse_args()
    args.out = os.path.abspath(args.out)
    shots = Shots(args.out, args.desktop)
    if args.only in (None, "fresh"):
        try_step("fresh installation", lambda: fresh(args, shots))
    if args.only in (None, "main"):
        try_step("main window", lambda: main_window(args, shots))
    return 0


if __name__ == "__main__":
    sys.exit(main())
