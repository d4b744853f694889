#!/usr/bin/python3
"""The desktop program from a fresh installation, driven through WebDriver.

The provider emulator runs with the accounts alice and bob; bob's engine (an
engine_host) is up. The real program "koravel" starts on an empty
configuration folder and Selenium walks it as a newcomer would:

- the box-root window proposes the configuration folder's parent; a folder
  put into its field becomes the box root;
- the provider setup dialog: the provider URL (shown with Ctrl+M), alice's
  address and a password too short, told below the fields with nothing
  sent; a wrong password: the error window shows and the dialog stays;
  the right password closes it and the main window comes, "Please wait"
  giving way to an idle page;
- the first-start dialog leads to the add-box dialog: a name with "/" is
  refused with the page's message, a good name makes the box, shown in the
  tree; files written into its folder reach the table, hostile-looking names
  as text; a changed file shows two versions;
- bob invites alice to a box of his: the invitation file placed in the drop
  folder opens the accept dialog (titled, as high as its form), alice
  accepts, and bob's box and file arrive in her tree and folder;
- the settings dialog (titled in the stored language) switches the
  language to de, fr, cn and back to en:
  the main window's texts follow, neither window shows a raw translation
  key, and each choice is stored (the dialog opens with it next time);
- Quit ends the program with status 0; a second start on the same folder
  goes straight to the main window with both boxes.

Every wait is a poll with a generous deadline; nothing is timed.
"""

import os
import sys

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

from wdworld import (By, HOSTILE_FILE, HOSTILE_FOLDER, ROLE_WRITE, Failure, WebDriverException, answer_message_box,
                     box_header, click, close_with, end_session, markup_images, press, quit_program, raw_keys,
                     row_element, rows_by_name, run, say, set_field, through_busy_cover, user, version_classes,
                     wait_closed, wait_fitted, wait_for, wait_idle, write)

MINE = "Mine"
BOBS = "Bobs"
LANGUAGES = ("de", "fr", "cn", "en")
SETTINGS_TITLES = {"en": "Settings", "de": "Einstellungen", "fr": "Paramètres", "cn": "设置"}


def set_up(world):
    world.start_emulator(("alice", "bob"))
    world.bob = world.host("bob")
    world.box_root = os.path.join(world.temp, "alice-boxes")
    os.makedirs(world.box_root)


# --- windows ---------------------------------------------------------------------------------


def window_at(driver, page, what, timeout=90):
    """Switches to the window showing the page `page` (a URL ending) once
    it has loaded and its page script is ready; its handle."""
    def find():
        for handle in driver.window_handles:
            try:
                driver.switch_to.window(handle)
                if driver.current_url.endswith(page) and driver.execute_script(
                        "return document.readyState === 'complete' && document.body.dataset.ready === '1';"):
                    return handle
            except WebDriverException:  # closed meanwhile
                pass
        return None
    return wait_for(what, find, timeout)


def tree(driver):
    """Box name -> uid of the tree's box headers."""
    return driver.execute_script("""
        const found = {};
        for (const h of document.querySelectorAll('#folderTree .sctElementHeader[data]'))
          if (!(h.getAttribute('path') || '').includes('/')) found[h.textContent.trim()] = h.getAttribute('data');
        return found;""")


def click_box(driver, name):
    click("the box " + name, lambda: box_header(driver, tree(driver)[name]))


# --- the walk ----------------------------------------------------------------------------------


def setup_dialogs(world, driver):
    """The box root, then the provider setup; the main window's handle."""
    boxroot = window_at(driver, "getBoxRoot.html", "the box-root window")
    proposal = driver.find_element(By.ID, "boxRoot").get_attribute("value")
    if os.path.realpath(proposal) != os.path.realpath(world.temp):
        raise Failure("the box root proposal %r is not the configuration folder's parent" % proposal)
    # The field is the page's own (filled by the folder chooser otherwise).
    driver.execute_script("document.getElementById('boxRoot').value = arguments[0];", world.box_root)
    close_with(driver, "btnOk", boxroot, "the box-root window")
    say("box root chosen")

    pls = window_at(driver, "pls.html", "the provider setup dialog")
    ActionChains(driver).key_down(Keys.CONTROL).send_keys("m").key_up(Keys.CONTROL).perform()
    wait_for("the provider URL field", lambda: driver.find_element(By.ID, "url").is_displayed(), 30)
    set_field(driver, "url", world.emulator.url)
    # Too short: the page says so below the fields and sends nothing.
    set_field(driver, "email", user("alice"))
    set_field(driver, "password", "short")
    press(driver, "btnLogin")
    told = wait_for("the too-short password told", lambda: driver.execute_script(
        "const p = document.getElementById('formProblem'); return p && !p.hidden && p.textContent;"), 30)
    if told != "The password needs at least 6 characters.":
        raise Failure("a short password was told as %r" % told)
    if any(switch_url(driver, h).endswith("vxerror.html") for h in driver.window_handles):
        raise Failure("a short password reached the provider (an error window opened)")
    driver.switch_to.window(pls)
    say("a short password is told on the page")
    set_field(driver, "password", "not alice's password")
    press(driver, "btnLogin")
    error = window_at(driver, "vxerror.html", "the error window of a wrong password")
    text = wait_for("the error text", lambda: driver.find_element(By.ID, "msg").text.strip() or
                    driver.find_element(By.ID, "heading").text.strip(), 30)
    say("wrong password: %r" % text[:120])
    close_with(driver, "close", error, "the error window")
    if pls not in driver.window_handles:
        raise Failure("the setup dialog closed after a wrong password")
    driver.switch_to.window(pls)
    wait_for("the setup page enabled again", lambda: driver.find_element(By.ID, "btnLogin").is_enabled(), 60)
    set_field(driver, "password", "alice's password")
    close_with(driver, "btnLogin", pls, "the provider setup dialog", timeout=120)
    say("logged in")

    main = wait_for("the main window", lambda: next(
        (h for h in driver.window_handles if switch_url(driver, h).endswith("main.html")), None), 120)
    driver.switch_to.window(main)
    wait_for("the main page to load", lambda: driver.execute_script("return document.readyState;") == "complete")
    say("main window idle (busy at first look: %s)" % through_busy_cover(driver))
    return main


def switch_url(driver, handle):
    try:
        driver.switch_to.window(handle)
        return driver.current_url
    except WebDriverException:
        return ""


def add_first_box(world, driver, main):
    """First start: the welcome dialog, the add-box dialog with a refused
    name and a good one; files and versions of the new box."""
    welcome = window_at(driver, "firstStart.html", "the first-start dialog")
    # Each dialog shows, then fits its height to its content: used once it has.
    wait_fitted(driver, "the first-start dialog fitted to its content", "content", 500)
    press(driver, "btnAddBox")
    add = window_at(driver, "addBox.html", "the add-box dialog")
    wait_fitted(driver, "the add-box dialog fitted to its form", "content", 500)
    set_field(driver, "boxName", "a/b")
    press(driver, "btnOk")
    refused = answer_message_box(driver, "the refusal of 'a/b'", "ok", 30)["text"]
    if "a/b" not in refused or "invalid" not in refused:
        raise Failure("the refusal reads %r" % refused)
    if add not in driver.window_handles:
        raise Failure("the add-box dialog closed after a refused name")
    set_field(driver, "boxName", MINE)
    close_with(driver, "btnOk", add, "the add-box dialog")
    wait_closed(driver, welcome, "the first-start dialog", main)
    wait_for("the box %s in the tree" % MINE, lambda: MINE in tree(driver))
    folder = os.path.join(world.box_root, MINE)
    wait_for("the box folder", lambda: os.path.isdir(folder))
    say("box %s made; refusal %r" % (MINE, refused[:80]))

    write(os.path.join(folder, "notes.txt"), "first words\n")
    write(os.path.join(folder, HOSTILE_FILE), "hostile\n")
    os.makedirs(os.path.join(folder, HOSTILE_FOLDER))
    write(os.path.join(folder, HOSTILE_FOLDER, "inner.txt"), "inner\n")
    click_box(driver, MINE)
    wait_for("the files in the table", lambda: {"notes.txt", HOSTILE_FILE, HOSTILE_FOLDER} <= set(rows_by_name(driver)))
    rows = rows_by_name(driver)
    if rows[HOSTILE_FILE]["path"] != MINE + "/" + HOSTILE_FILE or rows[HOSTILE_FOLDER]["folder"] != "true":
        raise Failure("hostile rows: %r %r" % (rows[HOSTILE_FILE], rows[HOSTILE_FOLDER]))
    if markup_images(driver):
        raise Failure("a name became mark-up")

    wait_for("notes.txt uploaded", lambda: "fstat_current" in rows_by_name(driver)["notes.txt"]["status"])
    with open(os.path.join(folder, "notes.txt"), "a") as f:
        f.write("changed\n")
    # The table is rebuilt as the change goes up; the row is clicked again
    # until its versions show both.
    def two_versions():
        click("notes.txt", lambda: row_element(driver, "notes.txt"))
        versions = version_classes(driver)
        return versions if len(versions) == 2 and any("version_current" in c for c in versions) else None
    wait_for("two versions of the changed notes.txt, one current", two_versions)
    say("files shown, hostile names as text; two versions of a changed file")


def accept_bobs_box(world, driver, main):
    bob = world.bob
    uid = bob.command("addbox " + BOBS).get("uid")
    if not uid:
        raise Failure("bob's box was not posted")
    bob_box = os.path.join(bob.root, BOBS)
    wait_for("bob's box folder", lambda: os.path.isdir(bob_box))
    write(os.path.join(bob_box, "from bob.txt"), "from bob\n")
    invitation = os.path.join(world.temp, "invitation-for-alice")
    bob.command("invite %s %s %d %s" % (uid, user("alice"), ROLE_WRITE, invitation))
    # Moved in whole, as a mail program or a second start would place it.
    drops = os.path.join(world.conf, "drops")
    staged = os.path.join(world.conf, "staged.kxbx")
    with open(invitation, "rb") as src, open(staged, "wb") as dst:
        dst.write(src.read())
    os.rename(staged, os.path.join(drops, "from bob.kxbx"))

    accept = window_at(driver, "subscribe.html", "the accept dialog")
    wait_for("the invitation's box name", lambda: driver.find_element(By.ID, "boxName").get_attribute("value") == BOBS,
             30)
    # Titled, 500 wide and as high as its form.
    if driver.title != "Accept invitation":
        raise Failure("the accept dialog is titled %r" % driver.title)
    fit = wait_fitted(driver, "the accept dialog fitted to its form", "form", 500)
    say("the accept dialog: view %dx%d, form to %d" % tuple(fit))
    sender = driver.find_element(By.ID, "sender").get_attribute("value")
    if user("bob") not in sender:
        raise Failure("the sender reads %r" % sender)
    close_with(driver, "btnAccept", accept, "the accept dialog", main)
    wait_for("bob's box in alice's tree", lambda: BOBS in tree(driver))
    wait_for("bob's file in alice's folder",
             lambda: os.path.isfile(os.path.join(world.box_root, BOBS, "from bob.txt")))
    click_box(driver, BOBS)
    wait_for("bob's file in the table", lambda: "from bob.txt" in rows_by_name(driver))
    say("bob's box accepted; sender %r" % sender)


def languages(driver, main):
    driver.switch_to.window(main)
    titles = {"en": driver.find_element(By.ID, "btnAddBox").get_attribute("title")}
    start = titles["en"]
    stored = "en"
    for lang in LANGUAGES:
        settings = open_settings(driver, main)
        # The dialog's title (which names its window) is in the stored language.
        wait_for("the settings title in %s" % stored, lambda: driver.title == SETTINGS_TITLES[stored], 30)
        # The tab clicked again until its field shows: the dialog may still
        # take its size when the first click comes.
        wait_for("the program tab with the language field", lambda: driver.find_element(By.ID, "locale").is_displayed()
                 or driver.find_element(By.CSS_SELECTOR, "label[for='tabProgram']").click(), 30, every=1)
        choice = Select(driver.find_element(By.ID, "locale"))
        if choice.first_selected_option.get_attribute("value") != stored:
            raise Failure("the settings show %r, not the stored %r" % (
                choice.first_selected_option.get_attribute("value"), stored))
        heading = driver.find_element(By.CSS_SELECTOR, "label[for='locale']").text
        choice.select_by_value(lang)
        wait_for("the settings dialog in %s" % lang,
                 lambda: driver.find_element(By.CSS_SELECTOR, "label[for='locale']").text != heading, 30)
        no_raw_keys(driver, "the settings dialog (%s)" % lang)
        close_with(driver, "btnOk", settings, "the settings dialog", main)
        before = titles.get(stored)
        wait_for("the main window in %s" % lang, lambda: (
            driver.find_element(By.ID, "btnAddBox").get_attribute("title") != before and
            driver.execute_script("return document.documentElement.lang;") == {"cn": "zh"}.get(lang, lang)))
        titles[lang] = driver.find_element(By.ID, "btnAddBox").get_attribute("title")
        no_raw_keys(driver, "the main window (%s)" % lang)
        say("language %s: Add box reads %r" % (lang, titles[lang]))
        stored = lang
    if titles["en"] != start or len(set(titles.values())) != len(LANGUAGES):
        raise Failure("the toolbar titles per language: %r" % titles)


def no_raw_keys(driver, what):
    """Waits until no text of the current window looks like a translation
    key: a language change reaches the page's parts one after another."""
    seen = []

    def none_left():
        seen[:] = raw_keys(driver)
        return not seen

    try:
        wait_for("no raw keys in " + what, none_left, 30)
    except Failure:
        raise Failure("raw keys in %s: %r" % (what, seen))


def open_settings(driver, main):
    driver.switch_to.window(main)
    before = set(driver.window_handles)
    press(driver, "btnSettings")
    wait_for("the settings dialog", lambda: set(driver.window_handles) - before)
    return window_at(driver, "settings.html", "the settings dialog")


def walk(world, driver):
    main = setup_dialogs(world, driver)
    add_first_box(world, driver, main)
    accept_bobs_box(world, driver, main)
    languages(driver, main)
    quit_program(world, driver)
    say("Quit: status 0")
    end_session(driver)

    # A second start on the same folder: the main window at once.
    for path in (world.status_file, world.pid_file):
        os.remove(path)
    again = world.start_program()
    try:
        # The first page the window shows (not the blank one it opens with).
        first = wait_for("the second start's window", lambda: (lambda url: url if url and url != "about:blank" else
                                                               None)(again.current_url), 60)
        if not first.endswith("main.html"):
            raise Failure("the second start opened %r first" % first)
        wait_idle(again)
        wait_for("both boxes in the tree", lambda: {MINE, BOBS} <= set(tree(again)))
        quit_program(world, again)
    finally:
        end_session(again)
    say("second start: main window with both boxes; Quit: status 0")


if __name__ == "__main__":
    sys.exit(run(__doc__, set_up, walk, "vxaccept-"))
