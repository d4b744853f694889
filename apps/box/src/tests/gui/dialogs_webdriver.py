#!/usr/bin/python3
"""Recovery, a public share link and the activity history through their
dialogs, end to end.

The provider emulator runs with the accounts alice and bob. Alice's engine
(an engine_host on the program's engine folder) makes the box "Dialogs"
and invites bob, then stops; bob's engine installs the invitation and stays
up as the second member. Then the real program "koravel" runs on alice's
configuration under WebDriver:

- recovery: two files that reached both sides are deleted in alice's
  folder; once bob has lost them too, the recovery dialog (the tree's
  context menu) lists them; "Recover last" brings one back with its
  content, in alice's folder, in the file table and at bob; "Server
  delete" takes the other out of the trash, and bob's engine drops it;
- share: a folder holding one file and a file of two chunks (above 2 MiB)
  are selected and shared through the share window; a push the provider
  refuses closes the window with the reason told over the main window;
  then the share goes through: the progress ends, the
  link is shown and copied to the clipboard, the emulator holds the share
  with its name, lifetime and chunks and serves both files byte for byte
  under the link; the window is as high as its form and its Close button
  closes it; the share is listed in the box properties and deleting it
  there makes the link answer 404;
- history: bob's new files are listed with their labels; with the list
  limit lowered in the page the oldest rows show with the overflow note;
  the user, type
  and free-search filters narrow the rows to the right ones; the info popup
  of a row shows its details; the export puts the listed activities on the
  clipboard as tab-separated lines under a header.

Every wait is a poll with a generous deadline; nothing is timed.
"""

import hashlib
import json
import os
import sys
import urllib.error
import urllib.request

from wdworld import (By, Failure, WebDriverException, answer_message_box, box_header, click, click_menu_item,
                     clipboard_text, close_with, content, open_window, press, row_element, rows_by_name, run, say,
                     selected_names, set_field, user, wait_closed, wait_fitted, wait_for, wait_idle, wait_ready, write)
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

BOX = "Dialogs"
DOOMED = "doomed.txt"
DOOMED_TEXT = "recover me, with my words\n"
PURGED = "purged.txt"
SUB = "sub"
INNER = "inner.txt"
BIG = "big.bin"
BIG_SIZE = 2 * 1024 * 1024 + 12345  # two chunks, the second a short one
SHARE_NAME = "two files"
# The widths of the share window and the box properties; each shows, then
# fits its height to what it holds: it is used once it has.
SHARE_WIDTH = 620
PROPERTIES_WIDTH = 700
HISTORY = "hist"
HISTORY_FILES = 12
SMALL_LIMIT = 10  # the history's list limit for the overflow
# The export's header line in English, the program's language here.
EXPORT_HEADER = "Activity\tDate\tInformation\tUser\tkoravel"


def set_up(world):
    world.start_emulator(("alice", "bob"))
    world.alice_box_for_bob(BOX)


def fetch(url):
    """(status, body) of a GET of url, straight, without a proxy."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url, timeout=60) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


# --- 1. recovery -----------------------------------------------------------------------------


def trash_rows(driver):
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#trash tr'), tr => ({
          path: tr.getAttribute('path'), fileId: tr.getAttribute('fileId'),
          name: tr.cells[0].textContent, selected: tr.classList.contains('selected')}));""")


def subjects_at(host, subject):
    """The activities of the engine `host` about `subject`."""
    return [a for a in host.command("activities 0 0 0").get("json") or [] if a.get("SubjectLong") == subject]


def open_recovery(world, driver, main, what, good):
    """Opens the recovery dialog until good(box paths of its trash) holds
    (the dialog reads the trash once, when it opens); its handle."""
    def listed():
        handle = open_window(driver, "the recovery dialog",
                             lambda: click_menu_item(driver, lambda: box_header(driver, world.uid), "recovery"),
                             page="recovery.html")
        wait_for("the trash loaded", lambda: driver.execute_script(
            "return Number(document.body.dataset.loaded || 0) > 0 && !document.body.classList.contains('busy');"))
        if good({r["path"] for r in trash_rows(driver)}):
            return handle
        say("trash not yet %s: %r" % (what, trash_rows(driver)))
        driver.close()
        driver.switch_to.window(main)
        return None

    return wait_for("the recovery dialog's trash " + what, listed, 120, every=2)


def select_trash_row(driver, path):
    """Clicks the trash row of path until it is the one selected row: the
    dialog may still take its size when the first click comes, and a click
    that landed beside the row selected nothing (or another row)."""
    def selected():
        if [r["path"] for r in trash_rows(driver) if r["selected"]] == [path]:
            return True
        cell = driver.execute_script(
            "return Array.from(document.querySelectorAll('#trash tr')).find(tr => tr.getAttribute('path') === "
            "arguments[0])?.cells[0];", path)
        if cell is not None:
            cell.click()
        return False

    wait_for(path + " selected", selected, every=1)


def recover(world, driver, main):
    """Two files deleted at alice: one recovered, one deleted on the server
    for good."""
    doomed, purged = BOX + "/" + DOOMED, BOX + "/" + PURGED
    for name in (DOOMED, PURGED):
        os.remove(os.path.join(world.alice_box, name))
    wait_for("the deletions at bob", lambda: not any(
        os.path.exists(os.path.join(world.bob_box, name)) for name in (DOOMED, PURGED)))
    wait_for("the deleted files gone from the table", lambda: not {DOOMED, PURGED} & set(rows_by_name(driver)))
    say("%s and %s deleted at alice and at bob" % (DOOMED, PURGED))

    if not subjects_at(world.bob, PURGED):
        raise Failure("bob's history has nothing of %s" % PURGED)
    dialog = open_recovery(world, driver, main, "with both", lambda paths: {doomed, purged} <= paths)
    names = sorted(r["name"] for r in trash_rows(driver) if r["path"] in (doomed, purged))
    if names != [doomed, purged]:
        raise Failure("the trash rows show %r" % names)
    select_trash_row(driver, doomed)

    def recovered():
        driver.find_element(By.ID, "btnRecoverLast").click()
        text = answer_message_box(driver, "the recovery's message", "ok")["text"]
        if "background" in text:
            return True
        say("recovery answered %r" % text)  # the main window still syncing
        return False

    wait_for("the recovery started", recovered, 120, every=2)
    # Server delete asks once, then closes the dialog.
    select_trash_row(driver, purged)
    press(driver, "btnServerDelete", "Server delete")
    answer_message_box(driver, "the server deletion question", "yes")
    wait_closed(driver, dialog, "the recovery dialog", main)

    want = DOOMED_TEXT.encode()
    alice_file, bob_file = os.path.join(world.alice_box, DOOMED), os.path.join(world.bob_box, DOOMED)
    wait_for(DOOMED + " back in alice's folder", lambda: content(alice_file) == want)
    wait_for(DOOMED + " back in the table", lambda: "fstat_current" in rows_by_name(driver).get(DOOMED, {}).get(
        "status", ""))
    wait_for(DOOMED + " back at bob", lambda: content(bob_file) == want)
    say("recovered in alice's folder, in the table and at bob")

    # The purged file is out of the trash (the recovered one came back as a
    # new file; its deleted entry stays) and stays gone.
    dialog = open_recovery(world, driver, main, "without " + PURGED, lambda paths: purged not in paths)
    close_with(driver, "btnClose", dialog, "the recovery dialog", main)
    if PURGED in rows_by_name(driver) or os.path.exists(os.path.join(world.alice_box, PURGED)):
        raise Failure(PURGED + " came back")
    # The provider took the purge: bob's engine drops the file and with it
    # every activity of it.
    wait_for("the purged file out of bob's history", lambda: not subjects_at(world.bob, PURGED))
    say("%s deleted on the server: out of the trash" % PURGED)


# --- 2. a share link ----------------------------------------------------------------------


def select_rows(driver, names):
    """Clicks the first row of names, ctrl-clicks the others; again until
    just these rows are selected (a click that met a row being rebuilt
    selected nothing)."""
    def chosen():
        if selected_names(driver) == sorted(names):
            return True
        row_element(driver, names[0]).click()
        for name in names[1:]:
            chain = ActionChains(driver)
            try:
                chain.key_down(Keys.CONTROL).click(row_element(driver, name)).key_up(Keys.CONTROL).perform()
            except WebDriverException:
                chain.reset_actions()  # lets Ctrl go for the next try
                raise
        return False

    wait_for("the rows selected", chosen, every=1)


def share_state(driver):
    return driver.execute_script("""
        const $ = (id) => document.getElementById(id);
        return {link: $('link').value, tick: !$('tick').hidden, pos: $('progress').value,
                max: $('progress').max, text: $('progressText').textContent,
                copy: !$('btnCopy').disabled, open: !$('btnOpen').disabled};""")


def start_share(driver):
    """Opens the share window for the selected rows and starts a share of
    two days named SHARE_NAME; the window's handle."""
    window = open_window(driver, "the share window", lambda: press(driver, "btnShare", "the share button"),
                         page="shareNew.html")
    wait_ready(driver, "the share window")
    # The window shows, then takes the height of its form: filled in and
    # clicked once it has.
    wait_fitted(driver, "the share window fitted to its form", "form", SHARE_WIDTH, 20)
    count = driver.find_element(By.ID, "fileCount").text
    if "2" not in count:
        raise Failure("the share window counts %r" % count)
    set_field(driver, "name", SHARE_NAME)
    set_field(driver, "lifeTime", "2")
    Select(driver.find_element(By.ID, "unit")).select_by_value("0")  # days
    press(driver, "btnShare", "Share")
    return window


def share(world, driver, main, files):
    select_rows(driver, [SUB, BIG])
    # A push the provider refuses: the window closes and the main window
    # tells why.
    world.emulator.control("/__control/faults", {"share_fail_push": {"code": 77, "desc": "no shares today"}})
    window = start_share(driver)
    wait_closed(driver, window, "the refused share's window", main)
    told = answer_message_box(driver, "the refusal over the main window", "ok")["text"]
    if not all(line in told.split("\n") for line in ("Error code: 97", "Description: no shares today")):
        raise Failure("the refusal told %r" % told)
    say("a refused push: the window closed, the main window told %r" % told.split("\n")[0])

    window = start_share(driver)
    state = wait_for("the share link", lambda: (lambda s: s if s["link"] else None)(share_state(driver)), 120)
    if not (state["tick"] and state["copy"] and state["open"]) or state["pos"] != state["max"]:
        raise Failure("the share window after the upload: %r" % state)
    link = state["link"]
    base = world.emulator.url + "/pb/"
    if not link.startswith(base) or not link.endswith("/"):
        raise Failure("the link %r is not under %s" % (link, base))
    say("shared: %s (progress %s/%s, %r)" % (link, state["pos"], state["max"], state["text"]))
    press(driver, "btnCopy", "the copy button")
    wait_for("the link on the clipboard", lambda: clipboard_text() == link, 30)

    for rel, data in files.items():
        status, body = fetch(link + rel)
        if status != 200 or hashlib.sha1(body).hexdigest() != hashlib.sha1(data).hexdigest():
            raise Failure("%s%s answered %d with %d bytes (want %d)" % (link, rel, status, len(body), len(data)))
    say("the emulator serves %s byte for byte" % ", ".join(sorted(files)))
    # What the provider was told: the name, two days in hours, the big file
    # in two chunks.
    status, body = fetch(world.emulator.url + "/__control/shares")
    record = [s for s in json.loads(body) if s["shareId"] and link.endswith("/%s/" % s["shareId"])]
    chunks = {f["filename"]: [c["size"] for c in f["stored"]] for f in record[0]["files"]} if record else {}
    want = {SUB + "/" + INNER: [len(files[SUB + "/" + INNER])], BIG: [2 * 1024 * 1024, BIG_SIZE - 2 * 1024 * 1024]}
    if len(record) != 1 or (record[0]["name"], record[0]["duration"]) != (SHARE_NAME, 48) or chunks != want:
        raise Failure("the provider's share record: %r" % record)
    # The window is as high as its form (no empty half below it), and its
    # Close button, there before and after the upload, closes it.
    fit = wait_fitted(driver, "the share window as high as its form after the upload", "form", SHARE_WIDTH, 20)
    say("the share window: view %dx%d, form to %d" % tuple(fit))
    close_with(driver, "btnClose", window, "the share window", main)

    # The box properties list the share; deleting it there ends the link.
    props = open_window(driver, "the box properties", lambda: click_menu_item(
        driver, lambda: box_header(driver, world.uid), "boxProps"), page="boxProps.html")
    wait_idle(driver)
    wait_fitted(driver, "the box properties fitted to their content", "content", PROPERTIES_WIDTH)
    press(driver, "sharesTab", "the shares tab")
    rows = wait_for("the share in the list", lambda: driver.execute_script("""
        return Array.from(document.querySelectorAll('#shareTable tbody tr'), tr =>
          Array.from(tr.cells, c => c.textContent.trim()).slice(0, 2));"""))
    if rows != [[SHARE_NAME, "2"]]:
        raise Failure("the share list: %r" % rows)
    click("delete share", lambda: driver.find_element(By.CSS_SELECTOR, "#shareTable tbody tr button.delete"))
    answer_message_box(driver, "the deletion question", "yes")
    wait_for("the share list empty", lambda: driver.execute_script(
        "return document.querySelectorAll('#shareTable tbody tr').length === 0;"))
    status, _ = fetch(link)
    if status != 404:
        raise Failure("the deleted share's link answered %d" % status)
    close_with(driver, "btnCancel", props, "the box properties", main)
    say("the share was listed, deleted there, and its link answers 404")


# --- 3. the history --------------------------------------------------------------------------


def shown(driver):
    """The history's rows as dicts of their data (what, who, subject, ...)."""
    return driver.execute_script("""
        if (document.body.classList.contains('busy') || document.getElementById('list').hidden) return null;
        return Array.from(document.querySelectorAll('#list tbody tr'), tr => Object.assign(
          {label: tr.cells[0].textContent, icon: tr.cells[0].className, info: tr.cells[2].textContent},
          tr.dataset));""")


def history(world, driver, main):
    bob_email, alice_email = user("bob"), user("alice")
    names = ["h%02d.txt" % i for i in range(HISTORY_FILES)]
    folder = os.path.join(world.bob_box, HISTORY)
    os.makedirs(folder)
    for name in names:
        write(os.path.join(folder, name), "history %s\n" % name)
    wait_for("bob's history files at alice", lambda: all(
        os.path.isfile(os.path.join(world.alice_box, HISTORY, n)) for n in names), 120)

    dialog = open_window(driver, "the history", lambda: press(driver, "btnHistory", "the history button"),
                         page="activities.html")
    wait_ready(driver, "the history")
    # The list opens on today's activities: a run that crosses midnight did
    # part of its acts the day before. All times are listed.
    Select(driver.find_element(By.ID, "selDate")).select_by_value("0")
    # New rows show once they have settled: refreshed until all of bob's are
    # there. A refresh supersedes the load under way, so the next one is
    # asked only once the last has shown its list (on a loaded machine a
    # load can take longer than a poll's pause).
    def all_listed():
        rows = shown(driver)
        if rows is None:
            return None
        if {r["subject"] for r in rows if r["who"] == bob_email and r["what"] == "new file"} \
                >= {HISTORY + "/" + n for n in names}:
            return rows
        driver.find_element(By.ID, "btnRefresh").click()
        return None

    rows = wait_for("bob's new files in the history", all_listed, 120, every=2)
    mine = [r for r in rows if r["who"] == bob_email and r["subject"].startswith(HISTORY + "/")]
    labels = {(r["label"], r["icon"].split()[-1]) for r in mine}
    if not {("new file", "icon4000000s2000"), ("new file version", "icon8000000s2000")} <= labels:
        raise Failure("bob's rows carry %r" % labels)
    if any(r["info"] != r["subject"].rsplit("/", 1)[-1] for r in mine):
        raise Failure("the info cells are not the base names: %r" % [(r["info"], r["subject"]) for r in mine])
    if not any(r["who"] == alice_email for r in rows):
        raise Failure("no activity of alice among %d rows" % len(rows))
    if any(r["box"] != BOX for r in rows):
        raise Failure("rows of another box: %r" % [r for r in rows if r["box"] != BOX])
    say("history: %d rows, bob's labelled %r" % (len(rows), sorted(labels)))

    # A full list: with the page's limit lowered in the running page (a
    # thousand real activities would take minutes to sync) the oldest rows
    # up to the limit show (with every row of the last one's time, in any
    # order among equal times) and the overflow note; at its own limit
    # again the note goes.
    def listed_with_note(check):
        note = driver.execute_script(
            "const o = document.getElementById('overflow'); return o.hidden ? null : o.textContent;")
        got = shown(driver)
        return (got, note) if got is not None and check(got, note) else None

    limit = set_history_limit(driver, SMALL_LIMIT)
    press(driver, "btnRefresh", "refresh")
    capped, note = wait_for("the list cut at the limit", lambda: listed_with_note(
        lambda got, note: note and len(got) < len(rows)))
    key = lambda x: (x["when"], x["what"], x["subject"], x["who"])  # noqa: E731
    if len(capped) < SMALL_LIMIT or sorted(map(key, capped)) != sorted(map(key, rows[:len(capped)])) or \
            str(SMALL_LIMIT) not in note:
        raise Failure("at the limit %d: %d rows, note %r" % (SMALL_LIMIT, len(capped), note))
    set_history_limit(driver, limit)
    press(driver, "btnRefresh", "refresh")
    wait_for("the whole list again", lambda: listed_with_note(lambda got, note: not note and len(got) >= len(rows)))
    say("at a limit of %d: %d rows and the note %r" % (SMALL_LIMIT, len(capped), note))

    def filtered(what, check):
        got = wait_for(what, lambda: (lambda r: r if r is not None and check(r) else None)(shown(driver)))
        say("%s: %d rows" % (what, len(got)))
        return got

    # The user filter leaves bob's rows alone.
    Select(driver.find_element(By.ID, "selUser")).select_by_value(bob_email)
    bobs = filtered("bob's rows", lambda r: r and all(x["who"] == bob_email for x in r))
    if len(bobs) >= len(rows) or len(bobs) < 2 * HISTORY_FILES:
        raise Failure("the user filter gave %d of %d rows" % (len(bobs), len(rows)))
    # The type filter: file changes, then member changes; the two parts
    # make up bob's rows.
    choose_type(driver, FILE_TYPES)
    files = filtered("bob's file rows", lambda r: r and all(
        x["who"] == bob_email and x["what"] in ("new file", "new file version") for x in r))
    choose_type(driver, MEMBER_TYPES)
    members = filtered("bob's member rows",
                       lambda r: r and all(x["what"] in ("new user", "user activated") for x in r))
    if any(x["who"] != bob_email for x in members) or len(files) + len(members) != len(bobs):
        raise Failure("%d file and %d member rows of %d: %r" % (len(files), len(members), len(bobs), members))
    # Free search over all types: one file's rows.
    choose_type(driver, ALL_TYPES)
    set_field(driver, "search", "h07", Keys.ENTER)
    found = filtered("the rows of h07.txt", lambda r: r and all("h07" in x["subject"] for x in r))
    if sorted(x["what"] for x in found) != ["new file", "new file version"]:
        raise Failure("search h07 shows %r" % [(x["what"], x["subject"]) for x in found])

    # The info popup of a row.
    click("the first row", lambda: driver.find_element(By.CSS_SELECTOR, "#list tbody tr td"))
    popup = wait_for("the info popup", lambda: driver.execute_script("""
        const $ = (id) => document.getElementById(id);
        if (!$('info').open) return null;
        return {what: $('infoWhat').textContent, subject: $('infoSubject').textContent,
                who: $('infoWho').textContent, box: $('infoBox').textContent, when: $('infoWhen').textContent};"""))
    first = found[0]
    if (popup["what"], popup["subject"], popup["who"], popup["box"], popup["when"]) != \
            (first["what"], first["subject"], bob_email, BOX, first["when"]):
        raise Failure("the info popup shows %r for %r" % (popup, first))
    ActionChains(driver).send_keys(Keys.ESCAPE).perform()
    wait_for("the info popup to close", lambda: not driver.execute_script(
        "return document.getElementById('info').open;"))

    # The export of bob's rows: header and one line per activity shown.
    set_field(driver, "search", Keys.ENTER)
    bobs = filtered("bob's rows again",
                    lambda r: r and len(r) == len(bobs) and all(x["who"] == bob_email for x in r))
    press(driver, "btnExport", "export")
    answer_message_box(driver, "the export message", "ok")
    text = wait_for("the export on the clipboard", lambda: (lambda t: t if t and t.startswith(EXPORT_HEADER) else None)(
        clipboard_text()), 30)
    lines = text.split("\n")
    if lines[0] != EXPORT_HEADER or lines[-1] != "":
        raise Failure("the export's header or end: %r ... %r" % (lines[0], lines[-1]))
    exported = sorted(tuple(line.split("\t")) for line in lines[1:-1])
    expected = sorted((x["what"], x["when"], x["subject"], x["who"], x["box"]) for x in bobs)
    if exported != expected:
        raise Failure("the export differs from the rows:\n%r\n%r" % (exported[:5], expected[:5]))
    say("export: %d lines as the rows show" % len(exported))
    close_with(driver, "btnClose", dialog, "the history", main)


def set_history_limit(driver, limit):
    """Sets the history page's list limit; the one it had."""
    old = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        import('app://html/activities.js').then(m => {
          const old = m.Activities.limit;
          m.Activities.limit = arguments[0];
          done(old);
        }, e => done('import failed: ' + e));""", limit)
    if not isinstance(old, int):
        raise Failure("the history's limit: %r" % old)
    return old


# The type selector's entries: all, file and member activities.
ALL_TYPES, FILE_TYPES, MEMBER_TYPES = range(3)


def choose_type(driver, index):
    Select(driver.find_element(By.ID, "selType")).select_by_index(index)


# --- the walk ----------------------------------------------------------------------------


def walk(world, driver):
    main = driver.current_window_handle
    wait_idle(driver)
    bob_box = world.bob_box
    wait_for("bob's box folder", lambda: os.path.isdir(bob_box))
    big = os.urandom(BIG_SIZE)
    inner = b"in the sub folder\n"
    write(os.path.join(bob_box, DOOMED), DOOMED_TEXT)
    write(os.path.join(bob_box, PURGED), "gone for good\n")
    os.makedirs(os.path.join(bob_box, SUB))
    with open(os.path.join(bob_box, SUB, INNER), "wb") as f:
        f.write(inner)
    with open(os.path.join(bob_box, BIG), "wb") as f:
        f.write(big)
    click("the box", lambda: box_header(driver, world.uid))
    wait_for("bob's files in alice's folder and table", lambda: (
        content(os.path.join(world.alice_box, DOOMED)) == DOOMED_TEXT.encode() and
        os.path.isfile(os.path.join(world.alice_box, PURGED)) and
        content(os.path.join(world.alice_box, SUB, INNER)) == inner and
        content(os.path.join(world.alice_box, BIG)) == big and
        {DOOMED, SUB, BIG} <= set(rows_by_name(driver))), 120)
    say("bob's files reached alice")

    recover(world, driver, main)
    share(world, driver, main, {SUB + "/" + INNER: inner, BIG: big})
    history(world, driver, main)


if __name__ == "__main__":
    sys.exit(run(__doc__, set_up, walk, "vxdialogs-"))
