#!/usr/bin/python3
"""Members of a box through the program's dialogs, end to end.

The provider emulator runs with the accounts alice and bob and sends the
mail its users hand it. Alice's engine (an engine_host on the program's
engine folder) makes the box "Team" and stops; bob's engine runs beside it
with no box. Then Debian's WebKitWebDriver starts the real program on
alice's configuration and Selenium walks the member dialogs:

- the invitation dialog invites bob as a writer with a personal message;
  the provider mails bob the invitation with that message, bob's engine
  installs the container of the mail, and files then go both ways;
- the box properties list bob with his name (one that would be mark-up,
  shown as text), his address and the writer's role, accepted once his
  engine has the box (the provider reports his activation);
- the member editor makes bob a reader: bob's engine learns the role and
  refuses his own change (its warning), which never reaches alice while
  her next file still reaches him;
- the member editor removes bob after its question: bob's engine drops the
  box on the provider's refusal, keeps his files, and alice's next file
  stays with her;
- after each step the box properties list the members as they are.

Every wait is a poll with a generous deadline; nothing is timed.
"""

import html
import os
import sys

from wdworld import (By, ROLE_WRITE, Failure, answer_message_box, box_header, click, close_with, content, open_window,
                     press, record_events, rows_by_name, run, say, set_field, status_of, user, wait_closed,
                     wait_fitted, wait_for, wait_idle, wait_ready, write)

from selenium.webdriver.support.ui import Select

BOX = "Team"
# A member name the engine takes (no < > @) that turns into mark-up or other
# text when set as HTML.
HOSTILE = "&lt;b&gt;Bob & Co's"
MESSAGE = "Bob, the plans for the spring are in here."
ROLE_READ = 3
WARNING = 234
WROTE_READ_ONLY_BOX = 314
BOX_CREDENTIALS_REFUSED = 319
# The widths the dialogs take; each shows, then fits its height to its
# content: it is used once it has.
INVITATION_WIDTH = 600
PROPERTIES_WIDTH = 700


def warned(h, code, part):
    return any(e.get("event") == WARNING and e.get("stuff") == code and part in (e.get("text") or "")
               for e in list(h.events))


def set_up(world):
    world.start_emulator(("alice", "bob"), mail=True)
    # A provider without invitation mails of its own, so that the program's
    # built-in one is sent; given before alice's engine first reads the
    # provider's details.
    world.emulator.control("/__control/faults", {"config_override": {
        "boxInvite" + lang: None for lang in ("EN", "DE", "FR", "CN")}})
    world.alice_box_for_bob(BOX, invite=False)
    record_events(world.bob)


# --- the dialogs --------------------------------------------------------------------------------


def member_rows(driver):
    """Address -> {name, accepted, owner, me, markup} of the member table;
    name is the row's own text without the owner / "this is me" hint, and
    markup counts elements a name or address made."""
    rows = driver.execute_script("""
        return Array.from(document.querySelectorAll('#userTable tbody tr'), tr => ({
          name: Array.from(tr.cells[0].childNodes).filter(n => n.nodeType === 3).map(n => n.textContent).join(''),
          email: tr.cells[1].textContent, accepted: tr.cells[2].textContent,
          owner: tr.classList.contains('owner'), me: tr.classList.contains('user'),
          markup: tr.cells[0].querySelectorAll(':scope > :not(span.hint)').length +
                  tr.cells[1].children.length}));""")
    return {r.pop("email"): r for r in rows}


def open_properties(driver):
    """Opens the box properties of the selected box; their handle, on the
    tab of the members, once loaded."""
    handle = open_window(driver, "the box properties", lambda: press(driver, "btnEditBox"), page="boxProps.html")
    wait_ready(driver, "the box properties")
    wait_fitted(driver, "the box properties fitted to their content", "content", PROPERTIES_WIDTH)
    return handle


def close_properties(driver, handle, main):
    close_with(driver, "btnCancel", handle, "the box properties", main)


def select_member(driver, address):
    def row():
        for tr in driver.find_elements(By.CSS_SELECTOR, "#userTable tbody tr"):
            cells = tr.find_elements(By.TAG_NAME, "td")
            if cells[1].text == address:
                return cells[1]
        return None
    wait_for("clicking the row of " + address, lambda: (lambda tr: tr is not None and (tr.click() or True))(row()))
    wait_for("the editor on " + address, lambda: driver.execute_script(
        "return document.querySelector('#userTable tbody tr.selected td:nth-child(2)')?.textContent;") == address)


def expect_members(world, driver, main, want):
    """Opens the box properties and checks the member list against want
    (address -> role id); closes them again. Every member listed has the
    box (bob installed it): each shows as accepted."""
    handle = open_properties(driver)
    rows = member_rows(driver)
    if set(rows) != set(want):
        raise Failure("members shown %r, expected %r" % (sorted(rows), sorted(want)))
    alice = rows[user("alice")]
    if not (alice["owner"] and alice["me"]):
        raise Failure("alice's row is not the owner's and her own: %r" % alice)
    for address, role in want.items():
        if rows[address]["markup"]:
            raise Failure("a name or address became mark-up: %r" % rows[address])
        if address == user("alice"):
            continue
        if rows[address]["name"] != HOSTILE or rows[address]["owner"] or rows[address]["me"]:
            raise Failure("the row of %s: %r" % (address, rows[address]))
        if rows[address]["accepted"] != "Yes":
            raise Failure("%s, who has the box, is not shown as accepted: %r" % (address, rows[address]))
        select_member(driver, address)
        shown = driver.execute_script("return document.getElementById('userRole').value;")
        if shown != str(role):
            raise Failure("%s shown with role %s, expected %d" % (address, shown, role))
        if driver.find_element(By.ID, "userName").get_attribute("value") != HOSTILE:
            raise Failure("the editor's name of %s" % address)
    close_properties(driver, handle, main)
    say("box properties list %r" % sorted(want.items()))


# --- bob's engine ---------------------------------------------------------------------------------


def role_at_bob(world):
    """The role bob's engine holds for bob in the box; None without one."""
    users = world.bob.command("users " + world.uid).get("json") or []
    return next((u.get("RoleId") for u in users if u.get("Email") == user("bob")), None)


def bob_has_box(world):
    return any(b.get("Uid") == world.uid for b in world.bob.command("boxes").get("json") or [])


# --- the walk ------------------------------------------------------------------------------------


def walk(world, driver):
    alice_box, bob_box, bob = world.alice_box, world.bob_box, world.bob
    main = driver.current_window_handle
    wait_idle(driver)

    def box():
        return box_header(driver, world.uid)
    click("the box", box, 90)
    wait_for("the invite button enabled", lambda: driver.find_element(By.ID, "btnInvite").is_enabled())
    wait_for("alice's box folder", lambda: os.path.isdir(alice_box))
    write(os.path.join(alice_box, "from-alice.txt"), "alice's plan\n")

    # 1. The invitation dialog: bob as a writer, with a personal message.
    dialog = open_window(driver, "the invitation dialog", lambda: press(driver, "btnInvite"), page="inviteUser.html")
    wait_ready(driver, "the invitation dialog")
    wait_fitted(driver, "the invitation dialog fitted to its content", "content", INVITATION_WIDTH)
    if driver.find_element(By.ID, "btnInvite").is_enabled():
        raise Failure("Invite Now enabled without an address")
    driver.find_element(By.ID, "email").send_keys(user("bob"))
    driver.find_element(By.ID, "name").send_keys(HOSTILE)
    Select(driver.find_element(By.ID, "role")).select_by_value(str(ROLE_WRITE))
    set_field(driver, "message", MESSAGE)
    wait_for("Invite Now enabled", lambda: driver.find_element(By.ID, "btnInvite").is_enabled())
    press(driver, "btnInvite", "Invite Now")
    answer = answer_message_box(driver, "the invitation's answer", "ok")
    if "information" not in answer["kind"]:
        raise Failure("the invitation failed: %r" % answer)
    wait_closed(driver, dialog, "the invitation dialog", main)

    mails = wait_for("the invitation mailed to bob", lambda: world.mailed_invitations(user("bob")))
    if len(mails) != 1:
        raise Failure("%d invitations mailed to bob" % len(mails))
    # The built-in mail filled in: in its mark-up the values escaped, in its
    # plain text as typed; the message in both.
    texts = world.mail_texts()
    url = world.emulator.url + "/"
    wanted = {"html": ["Hello %s," % html.escape(HOSTILE, False), '"%s"' % BOX,
                       '<div class="vexano-message"> %s </div>' % MESSAGE, 'href="%sphpSignUpMember.php"' % url],
              "plain": ["Hello %s," % HOSTILE, "Personal message: %s" % MESSAGE, url + "phpSignUpMember.php"]}
    for kind, want in wanted.items():
        if not all(w in " ".join(texts.get(kind, "").split()) for w in want):
            raise Failure("the %s part of the mail does not hold %r: %r" % (kind, want, texts))
    bob.command("install " + mails[0])
    say("bob's engine installed the mailed invitation")

    wait_for("alice's file at bob", lambda: content(os.path.join(bob_box, "from-alice.txt")) == b"alice's plan\n")
    write(os.path.join(bob_box, "from-bob.txt"), "bob's notes\n")
    wait_for("bob's file at alice", lambda: content(os.path.join(alice_box, "from-bob.txt")) == b"bob's notes\n")
    click("the box", box)
    wait_for("bob's file in alice's table", lambda: "from-bob.txt" in rows_by_name(driver))
    say("files go both ways")
    expect_members(world, driver, main, {user("alice"): 5, user("bob"): ROLE_WRITE})

    # 2. Bob made a reader in the member editor.
    handle = open_properties(driver)
    select_member(driver, user("bob"))
    Select(driver.find_element(By.ID, "userRole")).select_by_value(str(ROLE_READ))
    press(driver, "btnSaveUser", "Save")
    wait_for("bob's engine to learn the reader's role", lambda: role_at_bob(world) == ROLE_READ)
    close_properties(driver, handle, main)
    expect_members(world, driver, main, {user("alice"): 5, user("bob"): ROLE_READ})

    write(os.path.join(bob_box, "by-reader.txt"), "bob as a reader\n")
    wait_for("bob's engine refusing his change", lambda: warned(bob, WROTE_READ_ONLY_BOX, "by-reader.txt"))
    write(os.path.join(alice_box, "control.txt"), "alice after the role change\n")
    wait_for("alice's control file at bob", lambda: content(os.path.join(bob_box, "control.txt")) ==
             b"alice after the role change\n")
    wait_for("the control file in alice's table", lambda: "fstat_current" in status_of(driver, "control.txt"))
    if os.path.exists(os.path.join(alice_box, "by-reader.txt")) or "by-reader.txt" in rows_by_name(driver):
        raise Failure("the reader's file reached alice")
    say("bob is a reader: his change stays his, alice's still reach him")

    # 3. Bob removed in the member editor.
    handle = open_properties(driver)
    select_member(driver, user("bob"))
    press(driver, "btnRemove", "Remove Member")
    question = answer_message_box(driver, "the removal question", "yes")
    if HOSTILE not in question["text"] or question["markup"]:
        raise Failure("the question does not name bob as text: %r" % question)
    wait_for("bob gone from the member table", lambda: set(member_rows(driver)) == {user("alice")})
    close_properties(driver, handle, main)

    wait_for("bob's engine refused the box", lambda: warned(bob, BOX_CREDENTIALS_REFUSED, BOX))
    wait_for("bob's engine without the box", lambda: not bob_has_box(world))
    kept = {"from-alice.txt": "alice's plan\n", "from-bob.txt": "bob's notes\n",
            "control.txt": "alice after the role change\n", "by-reader.txt": "bob as a reader\n"}
    for name, text in kept.items():
        if content(os.path.join(bob_box, name)) != text.encode():
            raise Failure("bob's %s was not kept" % name)
    write(os.path.join(bob_box, "late.txt"), "after the end\n")
    write(os.path.join(alice_box, "after.txt"), "alice after bob left\n")
    wait_for("alice's file uploaded", lambda: "fstat_current" in status_of(driver, "after.txt"))
    for where, name in ((bob_box, "after.txt"), (alice_box, "late.txt")):
        if os.path.exists(os.path.join(where, name)):
            raise Failure("%s crossed after the removal" % name)
    expect_members(world, driver, main, {user("alice"): 5})
    say("bob removed: his engine dropped the box and kept his files")


if __name__ == "__main__":
    sys.exit(run(__doc__, set_up, walk, "vxmembers-"))
