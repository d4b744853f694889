"""Box operations of the provider emulator on the user's session, and the
box endpoint's member invitation. Loaded with the provider module.

Session operations (logged in; encoded requests, parameters decrypted):

- "createBox": "userEmail", "userName" (encrypted with the new box key: kept
  as it is), "userNotes", "userCode" (the owner's access code), "cipher".
  Makes a box in the box endpoint's store with the owner as member (role 5)
  and answers an encoded reply {"boxId", "microTime"}.
- "addBoxInvite": "uid", "search", "invite" (the container text), "owner"
  (1, optional). Keeps the entry for the session's user, one per uid (a
  second post replaces the first). Plain status reply.
- "getBoxInvites": {"uid"}, {"query"} (a part of the entries' search texts)
  or {} (all). Encoded reply {"invites": [container texts], "hasMore":
  false}, in the order of posting.
- "deleteBoxInvite": "uid". Removes the user's entry (none is no failure).
  Plain status reply.

Box endpoint (wrapped around ``boxep._carry_out``): "boxInvite" with the common fields and
"userRoleNodeId", "userRole" (1, 3 or 4), "userEmail", "userName",
"userNotes", "userMeta" (encrypted), "userCode", "cipher": the inviting
member needs role 1 or 5 (else 206); the invitee becomes a member of the box
with that role and access code (an existing member of that address takes
the new role, code and details). Answer {"nodeId", "id"}.

Entries live in the box store's SQLite file, so that a restarted emulator
keeps them. Members missing or of the wrong kind: ERROR 77. The provider's
switches "reply_<op>" and "drop_<op>" apply; the box endpoint's
"box_fail_boxInvite" too.
"""

from . import boxep, provider
from .provider import ProtocolError

SCHEMA = """
create table if not exists invites (id integer primary key autoincrement, user text not null,
    uid text not null, owner integer not null, search text not null, invite text not null,
    unique (user, uid));
"""

MANAGING_ROLES = (1, 5)
INVITABLE_ROLES = (1, 3, 4)


def _store(state):
    store = boxep._store(state)
    with state.lock:
        ready = state.extra.get("boxsession_schema") is store
        state.extra["boxsession_schema"] = store
    if not ready:
        with store.lock:
            store.db.executescript(SCHEMA)
    return store


def _param(call, name, kind, required=True):
    params = call.params if isinstance(call.params, dict) else {}
    value = params.get(name)
    if value is None and not required:
        return None
    if kind is int:
        good = isinstance(value, int) and not isinstance(value, bool)
    else:
        good = isinstance(value, kind)
    if not good:
        raise ProtocolError("ERROR", 77, "%s needs %s" % (call.op, name))
    return value


def op_create_box(call):
    email = _param(call, "userEmail", str)
    name = _param(call, "userName", str)
    notes = _param(call, "userNotes", str)
    code = _param(call, "userCode", str)
    cipher = _param(call, "cipher", str)
    if not email or not code:
        raise ProtocolError("ERROR", 77, "createBox needs an owner address and code")
    store = _store(call.state)
    with store.transaction() as db:
        box_id = db.insert("boxes", {"name": "", "microTime": 0})
        db.insert("users", {
            "box": box_id, "nodeId": 1, "microTime": db.next_micro_time(box_id),
            "roleNodeId": 1, "roleId": 5, "email": email, "accessCode": code, "name": name,
            "notes": notes, "meta": "", "cipher": cipher})
        micro_time = db.box(box_id)["microTime"]
    call.state.count("createBox_ok")
    return call.reply({"boxId": box_id, "microTime": micro_time})


def op_add_box_invite(call):
    uid = _param(call, "uid", str)
    search = _param(call, "search", str)
    invite = _param(call, "invite", str)
    owner = _param(call, "owner", int, required=False) or 0
    store = _store(call.state)
    with store.transaction() as db:
        db.db.execute("insert into invites (user, uid, owner, search, invite) values (?, ?, ?, ?, ?) "
                      "on conflict (user, uid) do update set owner = excluded.owner, "
                      "search = excluded.search, invite = excluded.invite",
                      (call.session.user, uid, owner, search, invite))
    call.state.count("addBoxInvite_ok")
    return {"status": "OK"}


def op_get_box_invites(call):
    forced = call.state.fault("box_invites_reply")  # a payload to answer instead, encoded
    if forced is not None:
        return call.reply(forced)
    params = call.params if isinstance(call.params, dict) else {}
    sql = "select invite from invites where user = ?"
    args = [call.session.user]
    if "uid" in params:
        sql += " and uid = ?"
        args.append(_param(call, "uid", str))
    elif "query" in params:
        sql += " and instr(search, ?) > 0"
        args.append(_param(call, "query", str))
    store = _store(call.state)
    with store.lock:
        rows = store.db.execute(sql + " order by id", args).fetchall()
    return call.reply({"invites": [row[0] for row in rows], "hasMore": False})


def op_delete_box_invite(call):
    uid = _param(call, "uid", str)
    store = _store(call.state)
    with store.transaction() as db:
        gone = db.db.execute("delete from invites where user = ? and uid = ?",
                             (call.session.user, uid)).rowcount
    call.state.count("deleteBoxInvite_%s" % ("ok" if gone else "none"))
    return {"status": "OK"}


def box_invite(call):
    data = call.data
    boxep._member(data, "userRoleNodeId", int)
    role = boxep._member(data, "userRole", int)
    email = boxep._member(data, "userEmail", str)
    code = boxep._member(data, "userCode", str)
    cipher = boxep._recipe(data)
    details = {name: boxep._encrypted(data, name) for name in ("userName", "userNotes", "userMeta")}
    if role not in INVITABLE_ROLES or not email or not code:
        raise boxep.Refusal(boxep.CODE_INVALID, "no role, address or code to invite")
    with call.store.transaction() as db:
        inviter = db.member(call.box_id, call.email)
        if inviter is None or inviter["roleId"] not in MANAGING_ROLES:
            raise boxep.Refusal(boxep.CODE_AUTH, "%s may not invite members" % call.email)
        micro_time = db.next_micro_time(call.box_id)
        known = db.member(call.box_id, email)
        values = {"microTime": micro_time, "roleId": role, "accessCode": code,
                  "name": details["userName"], "notes": details["userNotes"],
                  "meta": details["userMeta"], "cipher": cipher}
        if known is not None:
            db.db.execute("update users set %s where id = ?" % ", ".join("%s = ?" % k for k in values),
                          tuple(values.values()) + (known["id"],))
            member_id = known["id"]
        else:
            values.update({"box": call.box_id, "nodeId": call.node_id(), "roleNodeId": 1,
                           "email": email})
            member_id = db.insert("users", values)
    return {"nodeId": call.node_id(), "id": member_id}


provider.register_op("createBox", op_create_box)
provider.register_op("addBoxInvite", op_add_box_invite)
provider.register_op("getBoxInvites", op_get_box_invites)
provider.register_op("deleteBoxInvite", op_delete_box_invite)


_carry_out_before = boxep._carry_out


def _carry_out(request, state, store, data, op, data_type, log, upload=None):
    """The box endpoint's dispatch with "boxInvite" added; every other
    operation goes to the endpoint's own."""
    if op != "boxInvite":
        return _carry_out_before(request, state, store, data, op, data_type, log, upload)
    box_id, email = boxep._authenticate(state, store, data)
    value = box_invite(boxep.BoxCall(request, state, store, data, box_id, email))
    state.count("box_ok")
    log["answer"] = "OK"
    return boxep._json_answer(state, dict({"status": "OK"}, **value))


boxep._carry_out = _carry_out
