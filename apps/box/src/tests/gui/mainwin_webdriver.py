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
- every status glyph has a tooltip, a folder shows the state of what it
  holds, the provider's logo or name shows;
- the status classes of current and local-off files, the version table
  with its state classes after a change, local off and on from the
  context menu;
- a file handed to the page's drop function lands in the box folder and in
  the table, and the notification popup shows its message;
- the toolbar buttons, the tree, a file row and a version row are clicked;
  Quit ends the program with status 0.

Every wait is a poll with a generous deadline; nothing is timed.
"""

import os
import sys

from wdworld import (By, HOSTILE_FILE, HOSTILE_FOLDER, ROWS, Failure, box_header, click, click_menu_item,
                     markup_images, notifier_captions, open_window, press, quit_program, row_element, rows_by_name,
                     run, say, selected_names, status_of, through_busy_cover, version_classes, wait_closed,
                     wait_for, write)

BOX = "Shown"
BULK = 40  # enough rows to scroll the file table


def set_up(world):
    world.start_emulator(("alice", "bob"))
    world.alice_box_for_bob(BOX)


def bob_writes_first_files(world):
    # Bob's box may wait for what alice's engine had still to post when
    # it stopped: her program's engine posts it.
    bob_box = world.bob_box
    wait_for("bob's box folder", lambda: os.path.isdir(bob_box))
    write(os.path.join(bob_box, "first.txt"), "first words\n")
    write(os.path.join(bob_box, HOSTILE_FILE), "hostile\n")
    for i in range(BULK):
        write(os.path.join(bob_box, "n%02d.txt" % i), "bulk %d\n" % i)
    os.makedirs(os.path.join(bob_box, HOSTILE_FOLDER))
    write(os.path.join(bob_box, HOSTILE_FOLDER, "inner.txt"), "inner\n")


# --- reading the page ----------------------------------------------------------------------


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


# --- the walk ----------------------------------------------------------------------------


def walk(world, driver):
    alice_box, bob_box = world.alice_box, world.bob_box

    # 1. "Please wait", then the box in the tree.
    say("first look: busy=%s" % through_busy_cover(driver))
    bob_writes_first_files(world)

    # The tree and the table are rebuilt on every reload: elements are looked
    # up afresh for each use, and a use that meets a rebuilt one is retried.
    def box():
        return box_header(driver, world.uid)
    # The header shows once the tree has been laid out: awaited as a whole.
    seen = []

    def box_shown():
        seen[:] = [driver.execute_script("""
            const h = document.querySelector(arguments[0]);
            return h && {path: h.getAttribute('path'), text: h.textContent, shown: h.offsetParent !== null};""",
                                         "#folderTree .sctElementHeader[data='%s']" % world.uid)]
        return seen[0] == {"path": BOX, "text": BOX, "shown": True}
    try:
        wait_for("the box in the tree", box_shown)
    except Failure as e:
        raise Failure("%s; the box header: %r" % (e, seen[0] if seen else None))

    # 2. The box's files, the hostile names as text.
    click("the box", box)
    wanted = {"first.txt", HOSTILE_FILE, HOSTILE_FOLDER} | {"n%02d.txt" % i for i in range(BULK)}
    rows = wait_for("bob's files in the table", lambda: (lambda r: r if wanted <= set(r) else None)(
        rows_by_name(driver)))
    if rows[HOSTILE_FOLDER]["folder"] != "true" or rows["first.txt"]["folder"] != "false":
        raise Failure("folder attributes: %r %r" % (rows[HOSTILE_FOLDER], rows["first.txt"]))
    # The names matched as the rows' text; their paths are kept as given too.
    if (rows[HOSTILE_FILE]["path"], rows[HOSTILE_FOLDER]["path"]) != (BOX + "/" + HOSTILE_FILE,
                                                                       BOX + "/" + HOSTILE_FOLDER):
        raise Failure("hostile row paths %r %r" % (rows[HOSTILE_FILE]["path"], rows[HOSTILE_FOLDER]["path"]))
    # An alert would fail the next command (the driver reports open prompts).
    imgs = markup_images(driver)
    if imgs != 0:
        raise Failure("a name became mark-up: %d img elements" % imgs)
    # Each look reads the table once: a reload between two reads may show
    # it without the row.
    wait_for("every bob file current", lambda: (lambda r: all(
        "fstat_current" in r.get(n, {}).get("status", "") and r[n]["localOn"] == "true"
        for n in ("first.txt", HOSTILE_FILE)))(rows_by_name(driver)))
    say("files shown; hostile names are text")

    # Every status glyph says what it means; the folder shows the state of
    # what it holds once its file is here; the provider's mark is its logo
    # or, when that cannot be shown, its name.
    wait_for("the folder in step", lambda: "fstat_folderCurrent" in status_of(driver, HOSTILE_FOLDER))
    untold = driver.execute_script("""
        return Array.from(document.querySelectorAll(arguments[0]), tr => tr.cells[0])
          .filter(td => td.className !== 'fstat' && !td.dataset.tip).map(td => td.className);""", ROWS)
    if untold:
        raise Failure("status cells without a tooltip: %r" % untold)
    # The logo decodes (or fails to) a while after the page asked for it:
    # until then neither mark shows.
    seen = []

    def provider_mark():
        seen[:] = [driver.execute_script("""
            const logo = document.getElementById('providerLogo'), name = document.getElementById('providerName');
            return {logo: !logo.hidden && logo.naturalWidth > 0, name: !name.hidden && name.textContent};""")]
        return seen[0] if seen[0]["logo"] or seen[0]["name"] else None
    try:
        mark = wait_for("the provider's logo or name", provider_mark)
    except Failure as e:
        raise Failure("%s; neither shows: %r" % (e, seen[0] if seen else None))
    say("status tooltips, the folder's state and the provider's mark (%s)" % ("logo" if mark["logo"] else
                                                                           "name %r" % mark["name"]))

    # 3. Selection and scroll, then bob's add, change and rename.
    click("first.txt", lambda: row_element(driver, "first.txt"))
    wait_for("first.txt selected", lambda: rows_by_name(driver).get("first.txt", {}).get("selected"))
    wait_for("a current version of first.txt", lambda: (lambda v: v if any("version_current" in c for c in v) else
                                                        None)(version_classes(driver)))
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
    selected = selected_names(driver)
    if selected != ["first.txt"]:
        raise Failure("the selection moved: %r" % selected)
    now = driver.execute_script(scroller_script() + "return scroller()?.scrollTop ?? -1;", ROWS)
    if abs(now - scrolled) > 1:
        raise Failure("the scroll position moved from %s to %s" % (scrolled, now))
    # The change of first.txt makes a second version. Once its content is
    # here, the table shows it first and current (its copy is the file itself)
    # and the old one without a local copy.
    expected = ["version_current", "version_nonlocal"]
    wait_for("the versions of the changed first.txt", lambda: version_classes(driver) == expected)
    say("table followed add, change and rename; selection and scroll kept; versions %r" % expected)

    # 4. Local off and on from the context menu.
    click_menu_item(driver, lambda: row_element(driver, "n10.txt"), "localOff")
    wait_for("n10.txt local off", lambda: (lambda row: "fstat_localOff" in row.get("status", "") and
                                           row.get("localOn") == "false")(rows_by_name(driver).get("n10.txt", {})))
    wait_for("n10.txt gone from alice's folder", lambda: not os.path.exists(os.path.join(alice_box, "n10.txt")))
    click_menu_item(driver, lambda: row_element(driver, "n10.txt"), "localOn")
    wait_for("n10.txt local on", lambda: "fstat_current" in status_of(driver, "n10.txt"))
    wait_for("n10.txt back in alice's folder", lambda: os.path.isfile(os.path.join(alice_box, "n10.txt")))
    say("local off and on")

    # 5. A file dropped on the table: copied into the box, shown, announced.
    dropped = os.path.join(world.temp, "dropped file.txt")
    write(dropped, "dropped in\n")
    notifier_captions(driver)  # from here on every message is recorded
    # Dropped in the middle of the file table, as the host hands a drop over.
    driver.execute_script("""
        const r = document.getElementById('fileView').getBoundingClientRect();
        window.onFilesDropped([arguments[0]], r.left + r.width / 2, r.top + r.height / 2);""", dropped)
    wait_for("the dropped file in alice's folder", lambda: os.path.isfile(os.path.join(alice_box, "dropped file.txt")))
    wait_for("the dropped file in the table", lambda: "dropped file.txt" in rows_by_name(driver))
    wait_for("the drop notification", lambda: any("uploaded in a moment" in (c or "")
                                                   for c in notifier_captions(driver)))
    wait_for("the dropped file at bob", lambda: os.path.isfile(os.path.join(bob_box, "dropped file.txt")))
    say("drop copied, shown, announced and synced")

    # 6. The walk: tree, a file row, a version row, the toolbar.
    main = driver.current_window_handle
    click("the box", box)
    click("added.txt", lambda: row_element(driver, "added.txt"))
    wait_for("a version row of added.txt", lambda: driver.find_elements(By.CSS_SELECTOR, "#versionView tr[versionId]"))
    click("a version row", lambda: driver.find_element(By.CSS_SELECTOR, "#versionView tr[versionId] td"))
    # Buttons that open the browser or the desktop's file handler are left
    # out. Each of these opens its window (the invitation dialog only after
    # asking the engine whether this member may invite): awaited with its
    # page, closed, and the main window checked after it.
    pages = {"btnInvite": "inviteUser.html", "btnAddBox": "addBox.html", "btnEditBox": "boxProps.html",
             "btnManage": "manage.html", "btnHistory": "activities.html", "btnSettings": "settings.html"}
    for button, page in pages.items():
        found = driver.find_elements(By.ID, button)
        if not found or not found[0].is_displayed() or not found[0].is_enabled():
            say("button %s: %s" % (button, "absent" if not found else "hidden or disabled"))
            continue
        handle = open_window(driver, "the window of " + button, lambda: press(driver, button), page=page)
        driver.close()
        wait_closed(driver, handle, "the window of " + button, main)
        if driver.execute_script("return document.readyState;") != "complete":
            raise Failure("the main page broke after %s" % button)
        say("button %s opened %s" % (button, page))

    # 7. Quit ends the program with status 0.
    quit_program(world, driver)
    say("Quit: the program ended with status 0")


if __name__ == "__main__":
    sys.exit(run(__doc__, set_up, walk, "vxmainwin-"))
