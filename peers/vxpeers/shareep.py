"""The provider emulator's share endpoint, ``share.php``, and the public
pages of the shares it publishes. Loaded with the provider module.

A box member publishes files of a box for a number of hours. Every request
is a multipart form POST whose field "json" holds the request (a JSON
object with "op"); a chunk also carries the file part "data". Operations:

- "list": "email", "accessCode", "boxId", "mode" ("short": the shares
  without their file lists). Answer {"shares": [{"shareId", "name",
  "fileCnt", "size", "expirationGMT" ("YYYY-MM-DD HH:MM:SS", UTC),
  "files" (unless short: [{"filename", "size", "hash"}])}]}: the box's
  finished shares that have not expired, oldest first.
- "remove": "email", "accessCode", "boxId", "shareId". Answer {}; a share
  that is not the box's is 60.
- "push": "email", "accessCode", "boxId", "name", "duration" (hours, 1 to
  2160), "files": [{"filename", "id", "hash", "size", "chunks"}]. Names are
  relative paths without empty, "." or ".." segments, names and ids are
  unique, "hash" is 40 lower-case hexadecimal digits and "chunks" is what
  the size calls for (2 MiB a chunk, at least one). Answer {"session"}.
- "chunk": "session", "chunkNo" (from 1), "id" (a file of the push), with
  the part "data": the chunk's bytes (2 MiB, the last one the rest). A
  chunk sent again replaces the first. Answer {}.
- "finalizePush": "session". Every chunk of every file must be there and
  each file's bytes must have its hash (else 59 naming the file); the
  share is published and the session ends. Answer {"shareId"}.

Every answer has "status": "OK", a refusal "status" "ERROR" with "code" and
"desc": 2 a member missing, 77 one of the wrong kind or value, 59 a
malformed request, 48 an unknown box, 206 a wrong member or access code, 10
a revoked member, 60 an unknown share or session.

Public pages: ``GET /pb/<first two characters of the id>/<id>/`` lists the
files of a published share as a small HTML page, ``.../<id>/<file name>``
serves a file's bytes; an unknown or expired share answers 404.

Shares live in the box store's SQLite file. Switches: "share_fail_<op>" or
"share_fail" (a code, or {"code", "desc", "status", "count"}) refuse the
next request (of that op). Counters: "share_<op>", "share_ok",
"share_refused_<code>", "share_page", "share_file_served". Control:
``GET /__control/shares`` (every share, sessions included, with its files
and the chunks stored), ``POST /__control/shares/<id>/expire`` (ends a
share's lifetime now).
"""

import hashlib
import html
import json
import re
import secrets
import time
import urllib.parse

from . import boxep, provider
from .routing import Response

SHARE_PATH = "/share.php"
PUBLIC_PREFIX = "/pb/"
CHUNK = 2 * 1024 * 1024
MAX_HOURS = 2160
HASH = re.compile(r"[0-9a-f]{40}")

CODE_UNKNOWN_SHARE = 60

SCHEMA = """
create table if not exists shares (id integer primary key autoincrement, box integer not null,
    email text not null, name text not null, duration integer not null,
    session text not null unique, shareId text unique, created integer not null,
    expires integer not null);
create table if not exists share_files (share integer not null, fileId text not null,
    filename text not null, hash text not null, size integer not null, chunks integer not null,
    primary key (share, fileId), unique (share, filename));
create table if not exists share_chunks (share integer not null, fileId text not null,
    num integer not null, data blob not null, primary key (share, fileId, num));
"""


def _store(state):
    store = boxep._store(state)
    with state.lock:
        ready = state.extra.get("shareep_schema") is store
        state.extra["shareep_schema"] = store
    if not ready:
        with store.lock:
            store.db.executescript(SCHEMA)
    return store


def chunk_count(size):
    return max(1, (size + CHUNK - 1) // CHUNK)


def chunk_length(size, num):
    return CHUNK if num < chunk_count(size) else size - (chunk_count(size) - 1) * CHUNK


def _good_name(name):
    if not name or name.startswith("/") or "\\" in name or "\0" in name:
        return False
    return all(seg not in ("", ".", "..") for seg in name.split("/"))


def _take_switch(state, op):
    with state.lock:
        for name in ("share_fail_%s" % op, "share_fail"):
            switch = state.faults.get(name)
            if switch is None or switch is False:
                continue
            switch = dict(switch) if isinstance(switch, dict) else {"code": switch}
            count = int(switch.get("count", 1))
            if count == 0:
                continue
            if count == 1:
                state.faults.pop(name)
            elif count > 1:
                switch["count"] = count - 1
                state.faults[name] = switch
            return switch
    return None


def _form_json(request):
    part = request.field("json") if request.form is not None else None
    if part is None:
        raise boxep.Refusal(boxep.CODE_PROTOCOL, "no form field json")
    try:
        data = json.loads(part.content.decode("utf-8"))
    except ValueError:
        raise boxep.Refusal(boxep.CODE_PROTOCOL, "json is not JSON") from None
    if not isinstance(data, dict):
        raise boxep.Refusal(boxep.CODE_PROTOCOL, "json is not a JSON object")
    return data


def _gmt(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))


def _live_share(db, share_id):
    return db.execute("select * from shares where shareId = ? and expires > ?",
                      (share_id, int(time.time()))).fetchone()


def op_list(state, store, data):
    box_id, _ = boxep._authenticate(state, store, data)
    mode = boxep._member(data, "mode", str, required=False)
    out = []
    with store.lock:
        rows = store.db.execute("select * from shares where box = ? and shareId is not null and "
                                "expires > ? order by id", (box_id, int(time.time()))).fetchall()
        for row in rows:
            files = store.db.execute("select filename, size, hash from share_files where share = ? "
                                     "order by rowid", (row["id"],)).fetchall()
            entry = {"shareId": row["shareId"], "name": row["name"], "fileCnt": len(files),
                     "size": sum(f["size"] for f in files),
                     "expirationGMT": _gmt(row["expires"])}
            if mode != "short":
                entry["files"] = [dict(f) for f in files]
            out.append(entry)
    return {"shares": out}


def op_remove(state, store, data):
    box_id, _ = boxep._authenticate(state, store, data)
    share_id = boxep._member(data, "shareId", str)
    with store.transaction() as db:
        row = db.db.execute("select id from shares where shareId = ? and box = ?",
                            (share_id, box_id)).fetchone()
        if row is None:
            raise boxep.Refusal(CODE_UNKNOWN_SHARE, "no share %s in box %d" % (share_id, box_id))
        for table, column in (("share_chunks", "share"), ("share_files", "share"), ("shares", "id")):
            db.db.execute("delete from %s where %s = ?" % (table, column), (row["id"],))
    return {}


def _push_files(data):
    files = boxep._member(data, "files", list)
    if not files:
        raise boxep.Refusal(boxep.CODE_INVALID, "push without files")
    names, ids, out = set(), set(), []
    for entry in files:
        if not isinstance(entry, dict):
            raise boxep.Refusal(boxep.CODE_INVALID, "a file entry is not an object")
        name = boxep._member(entry, "filename", str)
        file_id = boxep._member(entry, "id", str)
        digest = boxep._member(entry, "hash", str)
        size = boxep._member(entry, "size", int)
        chunks = boxep._member(entry, "chunks", int)
        if not _good_name(name):
            raise boxep.Refusal(boxep.CODE_INVALID, "file name %r is no relative path" % name)
        if name in names or file_id in ids or not file_id:
            raise boxep.Refusal(boxep.CODE_INVALID, "file name %r or id %r given twice" %
                                (name, file_id))
        if not HASH.fullmatch(digest):
            raise boxep.Refusal(boxep.CODE_INVALID, "hash of %r is not a lower-case SHA-1" % name)
        if size < 0 or chunks != chunk_count(size):
            raise boxep.Refusal(boxep.CODE_INVALID, "%r: %d bytes are %d chunks, not %d" %
                                (name, size, chunk_count(max(size, 0)), chunks))
        names.add(name)
        ids.add(file_id)
        out.append((file_id, name, digest, size, chunks))
    return out


def op_push(state, store, data):
    box_id, email = boxep._authenticate(state, store, data)
    name = boxep._member(data, "name", str)
    duration = boxep._member(data, "duration", int)
    if not name.strip():
        raise boxep.Refusal(boxep.CODE_INVALID, "a share needs a name")
    if not 1 <= duration <= MAX_HOURS:
        raise boxep.Refusal(boxep.CODE_INVALID, "duration %d is not 1 to %d hours" %
                            (duration, MAX_HOURS))
    files = _push_files(data)
    session = secrets.token_hex(16)
    now = int(time.time())
    with store.transaction() as db:
        share = db.insert("shares", {"box": box_id, "email": email, "name": name,
                                     "duration": duration, "session": session, "created": now,
                                     "expires": 0})
        for file_id, filename, digest, size, chunks in files:
            db.insert("share_files", {"share": share, "fileId": file_id, "filename": filename,
                                      "hash": digest, "size": size, "chunks": chunks})
    return {"session": session}


def _open_session(db, data):
    session = boxep._member(data, "session", str)
    row = db.execute("select * from shares where session = ? and shareId is null",
                     (session,)).fetchone()
    if row is None:
        raise boxep.Refusal(CODE_UNKNOWN_SHARE, "no open session %s" % session)
    return row


def op_chunk(state, store, data, request):
    num = boxep._member(data, "chunkNo", int)
    file_id = boxep._member(data, "id", str)
    part = request.field("data")
    if part is None:
        raise boxep.Refusal(boxep.CODE_PROTOCOL, "chunk without the part data")
    with store.transaction() as db:
        share = _open_session(db.db, data)
        entry = db.db.execute("select * from share_files where share = ? and fileId = ?",
                              (share["id"], file_id)).fetchone()
        if entry is None:
            raise boxep.Refusal(CODE_UNKNOWN_SHARE, "no file %s in this push" % file_id)
        if not 1 <= num <= entry["chunks"]:
            raise boxep.Refusal(boxep.CODE_INVALID, "chunk %d of %s beyond its %d" %
                                (num, entry["filename"], entry["chunks"]))
        want = chunk_length(entry["size"], num)
        if len(part.content) != want:
            raise boxep.Refusal(boxep.CODE_PROTOCOL, "chunk %d of %s has %d bytes, not %d" %
                                (num, entry["filename"], len(part.content), want))
        db.db.execute("insert or replace into share_chunks (share, fileId, num, data) "
                      "values (?, ?, ?, ?)", (share["id"], file_id, num, part.content))
    return {}


def op_finalize(state, store, data):
    with store.transaction() as db:
        share = _open_session(db.db, data)
        entries = db.db.execute("select * from share_files where share = ? order by rowid",
                                (share["id"],)).fetchall()
        for entry in entries:
            rows = db.db.execute("select num, data from share_chunks where share = ? and "
                                 "fileId = ? order by num", (share["id"], entry["fileId"])).fetchall()
            if [r["num"] for r in rows] != list(range(1, entry["chunks"] + 1)):
                raise boxep.Refusal(boxep.CODE_PROTOCOL, "%s is incomplete: chunks %s of %d" %
                                    (entry["filename"], [r["num"] for r in rows],
                                     entry["chunks"]))
            digest = hashlib.sha1(b"".join(bytes(r["data"]) for r in rows)).hexdigest()
            if digest != entry["hash"]:
                raise boxep.Refusal(boxep.CODE_PROTOCOL, "%s does not match its hash" %
                                    entry["filename"])
        share_id = secrets.token_hex(8)
        db.db.execute("update shares set shareId = ?, expires = ? where id = ?",
                      (share_id, int(time.time()) + share["duration"] * 3600, share["id"]))
    return {"shareId": share_id}


def share_endpoint(request, state):
    store = _store(state)
    op = None
    try:
        data = _form_json(request)
        op = data.get("op")
        state.count("share_%s" % op)
        switch = _take_switch(state, op)
        if switch is not None:
            raise boxep.Refusal(switch.get("code"), switch.get("desc", "switched failure"),
                                switch.get("status", "ERROR"))
        if op == "list":
            value = op_list(state, store, data)
        elif op == "remove":
            value = op_remove(state, store, data)
        elif op == "push":
            value = op_push(state, store, data)
        elif op == "chunk":
            value = op_chunk(state, store, data, request)
        elif op == "finalizePush":
            value = op_finalize(state, store, data)
        else:
            raise boxep.Refusal(boxep.CODE_PROTOCOL, "unknown operation %r" % (op,))
    except boxep.Refusal as err:
        state.count("share_refused_%s" % err.code)
        value = {"status": err.status}
        if err.code is not None:
            value["code"] = err.code
        value["desc"] = err.desc
        return Response(200, json.dumps(value), "application/json")
    state.count("share_ok")
    return Response(200, json.dumps(dict({"status": "OK"}, **value)), "application/json")


def public_share(request, state):
    prefix, share_id, rest = request.match.group(1), request.match.group(2), request.match.group(3)
    store = _store(state)
    with store.lock:
        share = _live_share(store.db, share_id) if share_id[:2] == prefix else None
        if share is None:
            return Response(404, "no share %s\n" % share_id)
        files = store.db.execute("select * from share_files where share = ? order by rowid",
                                 (share["id"],)).fetchall()
        if rest:
            name = urllib.parse.unquote(rest)
            entry = next((f for f in files if f["filename"] == name), None)
            if entry is None:
                return Response(404, "no file %s in share %s\n" % (name, share_id))
            rows = store.db.execute("select data from share_chunks where share = ? and "
                                    "fileId = ? order by num",
                                    (share["id"], entry["fileId"])).fetchall()
            body = b"".join(bytes(r["data"]) for r in rows)
    if rest:
        state.count("share_file_served")
        return Response(200, body, "application/octet-stream")
    state.count("share_page")
    items = "".join('<li><a href="%s">%s</a> (%d bytes)</li>\n' % (
        html.escape(urllib.parse.quote(f["filename"])), html.escape(f["filename"]), f["size"])
        for f in files)
    page = ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head>"
            "<body><h1>%s</h1><p>until %s UTC</p><ul>\n%s</ul></body></html>\n" % (
                html.escape(share["name"]), html.escape(share["name"]),
                _gmt(share["expires"]), items))
    return Response(200, page, "text/html; charset=utf-8")


def control_shares(request, state):
    store = _store(state)
    out = []
    with store.lock:
        for row in store.db.execute("select * from shares order by id").fetchall():
            entry = {k: row[k] for k in ("box", "email", "name", "duration", "shareId",
                                         "created", "expires")}
            entry["files"] = []
            for f in store.db.execute("select * from share_files where share = ? order by rowid",
                                      (row["id"],)).fetchall():
                chunks = store.db.execute("select num, length(data) as size from share_chunks "
                                          "where share = ? and fileId = ? order by num",
                                          (row["id"], f["fileId"])).fetchall()
                entry["files"].append({"id": f["fileId"], "filename": f["filename"],
                                       "hash": f["hash"], "size": f["size"],
                                       "chunks": f["chunks"],
                                       "stored": [dict(c) for c in chunks]})
            out.append(entry)
    return Response.json(out)


def control_expire(request, state):
    store = _store(state)
    with store.transaction() as db:
        gone = db.db.execute("update shares set expires = ? where shareId = ?",
                             (int(time.time()), request.match.group(1))).rowcount
    if not gone:
        return Response(404, "no share %s\n" % request.match.group(1))
    return Response(200, "expired\n")


def register(router):
    router.add(r"/__control/shares", control_shares, methods=["GET"], counted=False)
    router.add(r"/__control/shares/([0-9a-zA-Z]+)/expire", control_expire, methods=["POST"],
               counted=False)
    router.add(SHARE_PATH.replace(".", r"\."), share_endpoint, methods=["POST"])
    router.add(r"/pb/([^/]{2})/([0-9a-zA-Z]+)/(.*)", public_share, methods=["GET"])


provider.ROUTE_SETS.append(register)
