"""The provider emulator's box endpoint, ``box.php``: the requests a box
member sends about the content of one box, authenticated by the box id, the
member's e-mail address and its access code.

Each request is a multipart form POST: the field "data" holds the JSON
request (the common fields "op", "clientOs", "clientVersion", "boxId",
"email", "accessCode" first), the file part "file" one encrypted chunk when
the request carries one. Operations:

- "push" with "dataType" "newFile" (a file or folder record), "updateFile"
  (a new version with its chunk 1), "fileChunk" (a further chunk of a
  version), "event" (a box event);
- "requestFile": one stored chunk, answered as its bytes with the header
  "Check-Sum" (SHA-1 of the bytes, lower-case hexadecimal);
- "pull": the records after the last ids the member names per table and
  node, in creation order, a batch at a time with "hasMore".

Members' roles count as the provider's do: a reader (role 3) may pull and
fetch chunks but posts no files, versions, chunks or file events (206); only
an admin or the owner posts member events, and the role-change (0x10) and
revoke (0x100) events are carried out on the subject's record; a revoked
member's every request is refused with 10, on which the client drops the box.
A member's first pull activates it (it installed the box): the endpoint adds
its own event of that (0x400, by the member about itself) for every member.

Boxes, their members and records (the tables a pull reads: users, files,
versions, events, each record with its node id, id and micro time) and the
chunks' names and checksums live in a SQLite file (``BoxStore``), the chunks'
bytes in files of a folder beside it (``ChunkFiles``), so that an emulator
started again on the same file finds them. Boxes are made through the control
paths; the switches make the endpoint answer failure codes, other versions,
or drop the connection. See peers/README.md for the whole contract.

The endpoint stands in for the provider in every end-to-end test and
benchmark, so its own cost per request is kept small and flat: a chunk upload
goes from the socket through one SHA-1 into its file (never held whole), a
chunk download goes out with sendfile(2), a pull reads only the rows after
the member's last ids through an index, and the store is not synced to disk
(nothing needs it to survive the machine, only the emulator process).

``python3 -m vxpeers.boxep chunks KEY IV FILE [OUT_DIR]`` cuts a plain file
into the content chunk format on its own (for checks from outside).
"""

import atexit
import collections
import hashlib
import json
import os
import re
import secrets
import shutil
import sqlite3
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from . import provider
from .routing import Response

BOX_PATH = "/box.php"
PLAIN_CHUNK = 5242879                 # plain bytes per chunk
FULL_CHUNK = PLAIN_CHUNK + 1          # its encrypted size
COMMON_FIELDS = ("op", "clientOs", "clientVersion", "boxId", "email", "accessCode")
REQUESTS_KEPT = 4096
# With the switch box_transfer_log: pieces of chunk answers and uploads kept,
# the piece size of a chunk answer, and the send buffer it goes through (small,
# so that a piece counts as sent when little more than that has left).
TRANSFER_PIECES_KEPT = 1 << 17
TRANSFER_PIECE = 1 << 14
TRANSFER_SEND_BUFFER = 1 << 15
LINE_KEY = "_line"                    # a finished request log entry's TSV line
RECIPE = re.compile(r"cbc-aes-256\|[0-9A-Fa-f]{32}")
HEX_BLOCKS = re.compile(r"(?:[0-9A-Fa-f]{32})*")
CHUNK_NAME = re.compile(r"([1-9][0-9]*)_([0-9A-F]{40})")

# First ids of each table: apart from each other and from small local ids, so
# that a client mixing them up is caught.
FIRST_IDS = {"boxes": 7001, "users": 501, "files": 1001, "versions": 2001, "events": 3001}

CODE_MISSING = 2
CODE_REVOKED = 10         # the client's VXEC_INVALID_CREDENTIALS: it drops the box
CODE_UNKNOWN_BOX = 48
CODE_PROTOCOL = 59
CODE_NOT_FOUND = 60
CODE_INVALID = 77
CODE_AUTH = 206

# Roles of box members: what each may post.
ROLE_REVOKED = 0
ROLE_OWNER = 5
WRITING_ROLES = (1, 4, 5)    # admin, writer, owner: files, versions, chunks, file events
MANAGING_ROLES = (1, 5)      # admin, owner: member events
CHANGEABLE_ROLES = (1, 3, 4)  # what a role change may give


class Refusal(Exception):
    """A request the endpoint refuses with a status reply."""

    def __init__(self, code, desc, status="ERROR"):
        super().__init__(desc)
        self.code = code
        self.desc = desc
        self.status = status


# --- chunk format -----------------------------------------------------------

def chunk_count(size):
    return size // PLAIN_CHUNK + 1


def chunk_size(size, num):
    """Encrypted size of chunk ``num`` (from 1) of a version of plain ``size``."""
    count = chunk_count(size)
    if num < count:
        return FULL_CHUNK
    rest = size - (count - 1) * PLAIN_CHUNK
    return (rest // 16 + 1) * 16


def _cipher(key_hex, iv_hex):
    return Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.CBC(bytes.fromhex(iv_hex)))


def encrypt_chunk(plain, key_hex, iv_hex):
    padder = sym_padding.PKCS7(128).padder()
    enc = _cipher(key_hex, iv_hex).encryptor()
    return enc.update(padder.update(plain) + padder.finalize()) + enc.finalize()


def decrypt_chunk(data, key_hex, iv_hex):
    dec = _cipher(key_hex, iv_hex).decryptor()
    unpadder = sym_padding.PKCS7(128).unpadder()
    return unpadder.update(dec.update(data) + dec.finalize()) + unpadder.finalize()


def chunk_name(num, data):
    return "%d_%s" % (num, hashlib.sha1(data).hexdigest().upper())


def chunk_file(path, key_hex, iv_hex, out_dir=None):
    """[(num, encrypted size, name)] of a plain file in the chunk format."""
    out = []
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        for num in range(1, chunk_count(size) + 1):
            data = encrypt_chunk(f.read(PLAIN_CHUNK), key_hex, iv_hex)
            name = chunk_name(num, data)
            if out_dir:
                with open(os.path.join(out_dir, name), "wb") as chunk:
                    chunk.write(data)
            out.append((num, len(data), name))
    return out


# --- the store ----------------------------------------------------------------

SCHEMA = """
create table if not exists boxes (id integer primary key autoincrement, name text not null,
    microTime integer not null);
create table if not exists users (id integer primary key autoincrement, box integer not null,
    nodeId integer not null, microTime integer not null, roleNodeId integer not null,
    roleId integer not null, email text not null, accessCode text not null, name text not null,
    notes text not null, meta text not null, cipher text not null,
    activated integer not null default 0);
create table if not exists files (id integer primary key autoincrement, box integer not null,
    nodeId integer not null, microTime integer not null, folderNodeId integer not null,
    folderId integer not null, name text not null, perms integer not null,
    objectName text not null unique, cipher text not null, email text not null);
create table if not exists versions (id integer primary key autoincrement, box integer not null,
    nodeId integer not null, microTime integer not null, fileNodeId integer not null,
    fileId integer not null, size integer not null, modDate text not null, chkSum text not null,
    email text not null, parent text not null, objectName text not null unique,
    cipher text not null);
create table if not exists chunks (objectName text not null, num integer not null,
    name text not null, size integer not null, sum text not null, file text not null,
    primary key (objectName, num));
create table if not exists events (id integer primary key autoincrement, box integer not null,
    nodeId integer not null, microTime integer not null, type integer not null,
    subjectNodeId integer not null, subjectId integer not null, detail1 text not null,
    detail2 text not null, cipher text, email text not null);
create index if not exists users_node on users (box, nodeId);
create index if not exists users_box on users (box);
create index if not exists files_node on files (box, nodeId);
create index if not exists files_box on files (box);
create index if not exists versions_node on versions (box, nodeId);
create index if not exists versions_box on versions (box);
create index if not exists events_node on events (box, nodeId);
create index if not exists events_box on events (box);
"""

RECORD_COLUMNS = {
    "users": ("nodeId", "id", "microTime", "roleNodeId", "roleId", "email", "name", "notes",
              "meta", "cipher"),
    "files": ("nodeId", "id", "microTime", "folderNodeId", "folderId", "name", "perms",
              "objectName", "cipher", "email"),
    "versions": ("nodeId", "id", "microTime", "fileNodeId", "fileId", "size", "modDate",
                 "chkSum", "email", "parent", "objectName", "cipher"),
    "events": ("nodeId", "id", "microTime", "type", "subjectNodeId", "subjectId", "detail1",
               "detail2", "cipher", "email"),
}


class ChunkSink:
    """A chunk upload on its way to disk: a new file in the store's folder of
    unfinished uploads, hashed (SHA-1) as the bytes arrive. ChunkFiles.place
    moves it into the store; an upload that was not kept (``kept``, set once
    the change that stores it has committed) is removed by ``discard``."""

    def __init__(self, folder):
        self.path = os.path.join(folder, secrets.token_hex(16))
        self.file = open(self.path, "xb", buffering=0)
        self.digest = hashlib.sha1()
        self.length = 0
        self.kept = False
        self.note = None  # called with each piece's length as it arrives (box_transfer_log)

    def write(self, view):
        if self.note is not None:
            self.note(len(view))
        self.digest.update(view)
        self.length += len(view)
        while view:
            view = view[self.file.write(view):]

    def finish(self):
        if self.file is not None:
            self.file.close()
            self.file = None
        return self

    def sha1(self):
        return self.digest.hexdigest()

    def discard(self):
        self.finish()
        if not self.kept:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass


class ChunkFiles:
    """The chunks' bytes, one file each under a random name, in the folder
    ``<store file>-chunks`` (a temporary folder for a store in memory, removed
    at exit); the ``chunks`` table names each chunk's file. Uploads arrive in
    its folder ``tmp``, emptied when the store opens."""

    def __init__(self, folder, temporary=False):
        self.folder = folder
        self.made = set()     # subfolders known to exist
        self.tmp = os.path.join(folder, "tmp")
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp, exist_ok=True)
        if temporary:
            atexit.register(shutil.rmtree, folder, True)

    def clear(self):
        """Removes every stored chunk file (a new store on an old folder)."""
        for name in os.listdir(self.folder):
            if name != "tmp":
                shutil.rmtree(os.path.join(self.folder, name), ignore_errors=True)
        self.made.clear()

    def sink(self):
        return ChunkSink(self.tmp)

    def path(self, name):
        return os.path.join(self.folder, name)

    def _new_name(self):
        token = secrets.token_hex(16)
        if token[:2] not in self.made:
            os.makedirs(os.path.join(self.folder, token[:2]), exist_ok=True)
            self.made.add(token[:2])
        return "%s/%s" % (token[:2], token)

    def place(self, sink):
        """Moves a finished upload into the store; its file's name there."""
        name = self._new_name()
        os.rename(sink.finish().path, self.path(name))
        sink.path = self.path(name)
        return name

    def write(self, data):
        """Stores bytes as a new chunk file; its name."""
        name = self._new_name()
        with open(self.path(name), "xb") as f:
            f.write(data)
        return name

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def remove(self, name):
        try:
            os.unlink(self.path(name))
        except FileNotFoundError:
            pass


class BoxStore:
    """Boxes, members, records and chunk names in one SQLite file, the chunks'
    bytes in ``files`` (ChunkFiles). One connection shared by the server's
    threads, every use under ``lock`` (a transaction per change, so a stopped
    emulator leaves whole changes only; what a change does to the chunk files
    after its commit is queued with ``after_commit``). The file is written
    without syncs: it has to outlive the emulator, not the machine. Readers
    beside the emulator (the end-to-end tests) open it as it is."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.db = sqlite3.connect(path or ":memory:", check_same_thread=False,
                                  isolation_level=None)
        self.db.row_factory = sqlite3.Row
        self._after_commit = []
        with self.lock:
            self.db.execute("pragma journal_mode = wal" if path else "pragma journal_mode = memory")
            self.db.execute("pragma synchronous = off")
            fresh = self.db.execute("select 1 from sqlite_master where name = 'boxes'"
                                    ).fetchone() is None
            if path:
                self.files = ChunkFiles(path + "-chunks")
                if fresh:
                    self.files.clear()
            else:
                self.files = ChunkFiles(tempfile.mkdtemp(prefix="vxpeers-chunks-"), True)
            self.db.execute("begin immediate")
            try:
                self._move_chunk_bytes_to_files()
                for statement in SCHEMA.split(";"):  # idempotent
                    if statement.strip():
                        self.db.execute(statement)
                self._add_activated_column()
                for table, first in FIRST_IDS.items():
                    if self.db.execute("select 1 from sqlite_sequence where name = ?",
                                       (table,)).fetchone() is None:
                        self.db.execute("insert into sqlite_sequence (name, seq) values (?, ?)",
                                        (table, first - 1))
                self.db.execute("commit")
            except BaseException:
                self.db.execute("rollback")
                raise

    def _move_chunk_bytes_to_files(self):
        """Brings a store whose chunks table holds the bytes (an older
        emulator's) over to chunk files."""
        columns = [row[1] for row in self.db.execute("pragma table_info(chunks)")]
        if "data" not in columns:
            return
        self.db.execute("alter table chunks rename to chunks_with_data")
        self.db.execute(SCHEMA[SCHEMA.index("create table if not exists chunks"):].split(";")[0])
        for row in self.db.execute("select objectName, num, name, data, sum from "
                                   "chunks_with_data").fetchall():
            data = bytes(row["data"])
            self.db.execute("insert into chunks (objectName, num, name, size, sum, file) "
                            "values (?, ?, ?, ?, ?, ?)",
                            (row["objectName"], row["num"], row["name"], len(data), row["sum"],
                             self.files.write(data)))
        self.db.execute("drop table chunks_with_data")

    def _add_activated_column(self):
        """Brings a store from before members' activations over: its members
        count as not yet activated, so each one's next pull activates it."""
        columns = [row[1] for row in self.db.execute("pragma table_info(users)")]
        if "activated" not in columns:
            self.db.execute("alter table users add column activated integer not null default 0")

    def close(self):
        with self.lock:
            self.db.close()

    def transaction(self):
        return _Transaction(self)

    # Called inside a transaction.

    def after_commit(self, action):
        """Runs ``action()`` once the transaction has committed (never after a rollback)."""
        self._after_commit.append(action)

    def next_micro_time(self, box_id):
        """A micro time after the box's last one (and not before now); stamps the box."""
        row = self.db.execute("select microTime from boxes where id = ?", (box_id,)).fetchone()
        if row is None:  # removed since the request was authenticated
            raise Refusal(CODE_UNKNOWN_BOX, "no box %d" % box_id)
        now = max(int(time.time() * 1000000), row[0] + 1)
        self.db.execute("update boxes set microTime = ? where id = ?", (now, box_id))
        return now

    def insert(self, table, values):
        columns = ",".join(values)
        marks = ",".join("?" * len(values))
        cur = self.db.execute("insert into %s (%s) values (%s)" % (table, columns, marks),
                              tuple(values.values()))
        return cur.lastrowid

    def put_chunk(self, object_name, num, name, sink):
        """Stores an upload as chunk ``num`` of a version, in place of one sent before."""
        old = self.db.execute("select file from chunks where objectName = ? and num = ?",
                              (object_name, num)).fetchone()
        self.db.execute("insert or replace into chunks (objectName, num, name, size, sum, file) "
                        "values (?, ?, ?, ?, ?, ?)",
                        (object_name, num, name, sink.length, sink.sha1(),
                         self.files.place(sink)))

        def keep():
            sink.kept = True
            if old is not None:
                self.files.remove(old["file"])
        self.after_commit(keep)

    def box(self, box_id):
        return self.db.execute("select * from boxes where id = ?", (box_id,)).fetchone()

    def member(self, box_id, email):
        return self.db.execute("select * from users where box = ? and lower(email) = lower(?) "
                               "order by id limit 1", (box_id, email)).fetchone()

    def records(self, box_id):
        box = self.box(box_id)
        if box is None:
            return None
        view = {"boxId": box["id"], "name": box["name"], "microTime": box["microTime"]}
        for table, columns in RECORD_COLUMNS.items():
            rows = self.db.execute("select * from %s where box = ? order by id" % table,
                                   (box_id,)).fetchall()
            view[table] = [{c: row[c] for c in columns} for row in rows]
        for record in view["users"]:
            record["accessCode"], record["activated"] = self.db.execute(
                "select accessCode, activated from users where id = ?", (record["id"],)).fetchone()
        for version in view["versions"]:
            chunks = self.db.execute("select num, name, size, sum from chunks "
                                     "where objectName = ? order by num",
                                     (version["objectName"],)).fetchall()
            version["chunks"] = [dict(c) for c in chunks]
            version["chunkCount"] = chunk_count(version["size"])
            version["complete"] = [c["num"] for c in chunks] == list(
                range(1, version["chunkCount"] + 1))
        return view


class _Transaction:
    def __init__(self, store):
        self.store = store

    def __enter__(self):
        self.store.lock.acquire()
        try:
            self.store.db.execute("begin immediate")
        except BaseException:
            self.store.lock.release()
            raise
        self.store._after_commit = []
        return self.store

    def __exit__(self, kind, value, trace):
        store = self.store
        actions, store._after_commit = store._after_commit, []
        try:
            if kind is None:
                store.db.execute("commit")
            else:
                actions = []
                store.db.execute("rollback")
        except BaseException:
            actions = []
            if kind is None:
                store.db.execute("rollback")
            raise
        finally:
            store.lock.release()
        for action in actions:
            action()
        return False


def _store(state):
    return state.extra_of("box_store", lambda: BoxStore(state.extra.get("box_db")))


def _requests(state):
    return state.extra_of("box_requests", lambda: collections.deque(maxlen=REQUESTS_KEPT))


def _reset(state):
    with state.lock:
        state.extra["box_requests"] = collections.deque(maxlen=REQUESTS_KEPT)
        state.extra["box_dropped_forms"] = set()
        state.extra["box_transfers"] = collections.deque(maxlen=TRANSFER_PIECES_KEPT)


def _note_transfer(state, direction, length):
    """One piece of chunk bytes that went out ("sent") or came in ("received")."""
    now = time.monotonic()
    with state.lock:
        state.extra_of("box_transfers", lambda: collections.deque(maxlen=TRANSFER_PIECES_KEPT)).append(
            (direction, now, length))


# --- requests -----------------------------------------------------------------

def _member(data, name, kind, required=True):
    if name not in data:
        if required:
            raise Refusal(CODE_MISSING, "%s without %s" % (data.get("op"), name))
        return None
    value = data[name]
    if kind is int:
        good = isinstance(value, int) and not isinstance(value, bool)
    else:
        good = isinstance(value, kind)
    if not good:
        raise Refusal(CODE_INVALID, "%s is not a%s" % (name, "n integer" if kind is int
                                                       else " text"))
    return value


def _recipe(data, required=True):
    value = _member(data, "cipher", str, required)
    if value is not None and not RECIPE.fullmatch(value):
        raise Refusal(CODE_INVALID, "cipher %r is no recipe" % value)
    return value


def _encrypted(data, name):
    value = _member(data, name, str)
    if not HEX_BLOCKS.fullmatch(value):
        raise Refusal(CODE_INVALID, "%s is not hexadecimal of whole blocks" % name)
    return value


def _file_part(call):
    """The upload (ChunkSink) of the request's file part."""
    if call.upload is None:
        raise Refusal(CODE_PROTOCOL, "no file part")
    return call.upload


def _checked_chunk(data, upload, size, num_wanted=None):
    """The chunk number of an upload whose name and size fit the version."""
    name = _member(data, "chunkName", str)
    match = CHUNK_NAME.fullmatch(name)
    if match is None:
        raise Refusal(CODE_PROTOCOL, "chunk name %r is malformed" % name)
    num = int(match.group(1))
    if num_wanted is not None and num != num_wanted:
        raise Refusal(CODE_PROTOCOL, "chunk %d where chunk %d belongs" % (num, num_wanted))
    if match.group(2) != upload.sha1().upper():
        raise Refusal(CODE_PROTOCOL, "chunk name %s does not match its bytes" % name)
    if num > chunk_count(size):
        raise Refusal(CODE_PROTOCOL, "chunk %d beyond the %d of the version" %
                      (num, chunk_count(size)))
    if upload.length != chunk_size(size, num):
        raise Refusal(CODE_PROTOCOL, "chunk %d has %d bytes, not %d" %
                      (num, upload.length, chunk_size(size, num)))
    return num, name


class BoxCall:
    def __init__(self, request, state, store, data, box_id, email, upload=None):
        self.request = request
        self.state = state
        self.store = store
        self.data = data
        self.box_id = box_id
        self.email = email
        self.upload = upload      # ChunkSink of the file part, or None

    def node_id(self):
        return int(self.state.fault("box_node_id", 1))


def push_new_file(call):
    data = call.data
    name = _encrypted(data, "name")
    cipher = _recipe(data)
    perms = _member(data, "perms", int)
    folder_node = _member(data, "folderNodeId", int)
    folder_id = _member(data, "folderId", int)
    object_name = secrets.token_hex(16)
    with call.store.transaction() as db:
        _require_role(db, call, WRITING_ROLES, "post files")
        record_id = db.insert("files", {
            "box": call.box_id, "nodeId": call.node_id(),
            "microTime": db.next_micro_time(call.box_id), "folderNodeId": folder_node,
            "folderId": folder_id, "name": name, "perms": perms, "objectName": object_name,
            "cipher": cipher, "email": call.email})
    return {"objectName": object_name, "nodeId": call.node_id(), "id": record_id}


def push_update_file(call):
    data = call.data
    node_id = _member(data, "nodeId", int)
    file_id = _member(data, "fileId", int)
    size = _member(data, "size", int)
    parent = _member(data, "parent", str)
    mod_date = _member(data, "modDate", str)
    chk_sum = _member(data, "chkSum", str)
    _member(data, "chunkName", str)
    cipher = _recipe(data)
    if size < 0:
        raise Refusal(CODE_INVALID, "negative size")
    upload = _file_part(call)
    _, name = _checked_chunk(data, upload, size, num_wanted=1)
    object_name = secrets.token_hex(16)
    with call.store.transaction() as db:
        _require_role(db, call, WRITING_ROLES, "post versions")
        if db.db.execute("select 1 from files where box = ? and nodeId = ? and id = ?",
                         (call.box_id, node_id, file_id)).fetchone() is None:
            raise Refusal(CODE_NOT_FOUND, "no file %d/%d in the box" % (node_id, file_id))
        record_id = db.insert("versions", {
            "box": call.box_id, "nodeId": call.node_id(),
            "microTime": db.next_micro_time(call.box_id), "fileNodeId": node_id,
            "fileId": file_id, "size": size, "modDate": mod_date, "chkSum": chk_sum,
            "email": call.email, "parent": parent, "objectName": object_name, "cipher": cipher})
        db.put_chunk(object_name, 1, name, upload)
    return {"objectName": object_name, "nodeId": call.node_id(), "id": record_id}


def _version(db, box_id, object_name):
    row = db.db.execute("select * from versions where box = ? and objectName = ?",
                        (box_id, object_name)).fetchone()
    if row is None:
        raise Refusal(CODE_NOT_FOUND, "no version %s in the box" % object_name)
    return row


def push_file_chunk(call):
    data = call.data
    object_name = _member(data, "objectName", str)
    _member(data, "chunkName", str)
    upload = _file_part(call)
    with call.store.transaction() as db:
        _require_role(db, call, WRITING_ROLES, "post chunks")
        version = _version(db, call.box_id, object_name)
        num, name = _checked_chunk(data, upload, version["size"])
        db.put_chunk(object_name, num, name, upload)
        db.next_micro_time(call.box_id)
    return {}


def _require_role(db, call, roles, what):
    """Refuses (206) a poster whose role in the box is not one of ``roles``."""
    poster = db.member(call.box_id, call.email)
    if poster is None or poster["roleId"] not in roles:
        raise Refusal(CODE_AUTH, "%s may not %s in box %d" % (call.email, what, call.box_id))


def _apply_member_event(db, call, event_type, subject_node, subject_id, details):
    """Carries out a role change (0x10) or revocation (0x100) on the subject
    member's record, as the provider does: a revoked member's requests are
    refused from then on (CODE_REVOKED), a reader's posts of content too."""
    _require_role(db, call, MANAGING_ROLES, "change members")
    subject = db.db.execute("select * from users where box = ? and nodeId = ? and id = ?",
                            (call.box_id, subject_node, subject_id)).fetchone()
    if subject is None:
        raise Refusal(CODE_NOT_FOUND, "no member %d/%d in the box" % (subject_node, subject_id))
    if event_type & (MEMBER_ROLE | MEMBER_REVOKE) and subject["roleId"] == ROLE_OWNER:
        raise Refusal(CODE_PROTOCOL, "the owner's role does not change")
    if event_type & MEMBER_ROLE:
        role = details[1].strip()
        if not role.isdigit() or int(role) not in CHANGEABLE_ROLES:
            raise Refusal(CODE_INVALID, "role %r cannot be given" % details[1])
        db.db.execute("update users set roleId = ? where id = ?", (int(role), subject["id"]))
    if event_type & MEMBER_REVOKE:
        db.db.execute("update users set roleId = ? where id = ?", (ROLE_REVOKED, subject["id"]))


def push_event(call):
    data = call.data
    event_type = _member(data, "type", int)
    subject_node = _member(data, "subjectNodeId", int)
    subject_id = _member(data, "subjectId", int)
    cipher = _recipe(data, required=False)
    if cipher is not None:
        details = [_encrypted(data, "detail1"), _encrypted(data, "detail2")]
    else:
        details = [_member(data, "detail1", str), _member(data, "detail2", str)]
    with call.store.transaction() as db:
        if event_type & MEMBER_EVENTS:
            _apply_member_event(db, call, event_type, subject_node, subject_id, details)
        else:
            _require_role(db, call, WRITING_ROLES, "change files")
        record_id = db.insert("events", {
            "box": call.box_id, "nodeId": call.node_id(),
            "microTime": db.next_micro_time(call.box_id), "type": event_type,
            "subjectNodeId": subject_node, "subjectId": subject_id, "detail1": details[0],
            "detail2": details[1], "cipher": cipher, "email": call.email})
    return {"nodeId": call.node_id(), "id": record_id}


def activate(call):
    """A member's first pull tells the provider that the member installed the
    box from its invitation: the provider notes the member as activated and
    reports it to every member as an event of type MEMBER_ACTIVATED, acted by
    the member on itself, without details. The owner made the box and is never
    activated this way. True when this pull activated the member."""
    def due(member):
        return member is not None and not member["activated"] and \
            member["roleId"] not in (ROLE_OWNER, ROLE_REVOKED)
    # Read first: every later pull of the member stays a read.
    with call.store.lock:
        if not due(call.store.member(call.box_id, call.email)):
            return False
    with call.store.transaction() as db:
        member = db.member(call.box_id, call.email)
        if not due(member):
            return False
        db.db.execute("update users set activated = 1 where id = ?", (member["id"],))
        db.insert("events", {
            "box": call.box_id, "nodeId": call.node_id(),
            "microTime": db.next_micro_time(call.box_id), "type": MEMBER_ACTIVATED,
            "subjectNodeId": member["nodeId"], "subjectId": member["id"], "detail1": "",
            "detail2": "", "cipher": None, "email": member["email"]})
    call.state.count("box_activated")
    return True


def request_file(call):
    """(open file, size, checksum) of the chunk asked for."""
    object_name = _member(call.data, "objectName", str)
    num = _member(call.data, "chunkNum", int)
    with call.store.lock:
        _version(call.store, call.box_id, object_name)
        row = call.store.db.execute("select file, sum from chunks where objectName = ? and "
                                    "num = ?", (object_name, num)).fetchone()
        # Opened under the lock: a chunk sent again removes the old file only after it.
        try:
            chunk = open(call.store.files.path(row["file"]), "rb") if row is not None else None
        except FileNotFoundError:
            chunk = None
    if chunk is None:
        raise Refusal(CODE_NOT_FOUND, "no chunk %d of %s" % (num, object_name))
    return chunk, os.fstat(chunk.fileno()).st_size, row["sum"]


PUSH_TYPES = {"newFile", "updateFile", "fileChunk", "event"}

PULL_TABLES = ("users", "files", "versions", "events")
PULL_BATCH = 500
MEMBER_EVENTS = 0xD70     # event types whose subject is a member
MEMBER_ROLE = 0x10        # of those: the role changed (detail2: the new role id)
MEMBER_REVOKE = 0x100     # the member revoked
MEMBER_ACTIVATED = 0x400  # the member has the box (the provider's own event, never posted)
ENCRYPTED_EVENTS = 0x862  # event types whose details are encrypted


def _pull_marks(data):
    """{table: {node: last id}} from the request's per-table arrays (element k: node k + 1)."""
    marks = {}
    for table in PULL_TABLES:
        value = data.get(table, [0])
        if not isinstance(value, list) or not value or not all(
                isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in value):
            raise Refusal(CODE_INVALID, "%s is not a list of ids by node" % table)
        marks[table] = {node: last for node, last in enumerate(value, 1)}
    return marks


def _pull_record(db, table, row):
    """A stored row as the pull answers it: the keys the client reads, nothing more."""
    if table == "users":
        return {"table": table, "nodeId": row["nodeId"], "id": row["id"],
                "microTime": row["microTime"], "roleNodeId": row["roleNodeId"],
                "roleId": row["roleId"], "email": row["email"], "name": row["name"],
                "notes": row["notes"], "meta": row["meta"], "cipher": row["cipher"]}
    if table == "files":
        return {"table": table, "nodeId": row["nodeId"], "id": row["id"],
                "microTime": row["microTime"], "folderId": row["folderId"], "name": row["name"],
                "perms": row["perms"], "objectName": row["objectName"], "cipher": row["cipher"]}
    if table == "versions":
        return {"table": table, "nodeId": row["nodeId"], "id": row["id"],
                "microTime": row["microTime"], "fileNodeId": row["fileNodeId"],
                "fileId": row["fileId"], "size": row["size"], "modDate": row["modDate"],
                "chkSum": row["chkSum"], "email": row["email"], "parent": row["parent"],
                "objectName": row["objectName"], "cipher": row["cipher"]}
    subject = str(row["subjectId"])
    if row["type"] & MEMBER_EVENTS:
        member = db.execute("select email from users where id = ?", (row["subjectId"],)).fetchone()
        subject = member[0] if member is not None else ""
    record = {"table": table, "nodeId": row["nodeId"], "id": row["id"],
              "microTime": row["microTime"], "type": row["type"], "email": row["email"],
              "subjectNodeId": row["subjectNodeId"], "subject": subject,
              "detail1": row["detail1"], "detail2": row["detail2"]}
    if row["cipher"] is not None:
        record["cipher"] = row["cipher"]
    return record


# The keys of a pulled users, files or versions record after "table", in the
# order _pull_record writes them, and those of them that hold text (the others
# hold integers).
PULL_TEXT_KEYS = {
    "users": ("nodeId", "id", "microTime", "roleNodeId", "roleId", "email", "name", "notes",
              "meta", "cipher"),
    "files": ("nodeId", "id", "microTime", "folderId", "name", "perms", "objectName", "cipher"),
    "versions": ("nodeId", "id", "microTime", "fileNodeId", "fileId", "size", "modDate",
                 "chkSum", "email", "parent", "objectName", "cipher"),
}
PULL_TEXT_STRINGS = {"email", "name", "notes", "meta", "cipher", "modDate", "chkSum", "parent",
                     "objectName"}


def _record_text_sql(table):
    """An SQL expression of a row of ``table`` (one of PULL_TEXT_KEYS) giving
    the text json.dumps writes for its record (", " and ": " between items,
    every character outside printable ASCII escaped), made by SQLite without
    a Python object per value; NULL for a row whose text SQLite would write
    otherwise: a value of another type than its key's, or a string holding
    a NUL, DEL or a character beyond ASCII (json.dumps escapes those its own
    way). That row's record is written by json.dumps itself."""
    keys = PULL_TEXT_KEYS[table]
    parts, args, checks = [], [], []
    for key in keys:
        if key in PULL_TEXT_STRINGS:
            parts.append('"%s": %%s' % key)
            args.append("json_quote(%s)" % key)
            # ASCII without NUL (length() counts characters up to a NUL) or DEL:
            # json_quote escapes the controls as json.dumps does.
            checks.append("typeof({0}) = 'text' and length({0}) = length(cast({0} as blob)) "
                          "and instr({0}, char(127)) = 0".format(key))
        else:
            parts.append('"%s": %%d' % key)
            args.append(key)
            checks.append("typeof(%s) = 'integer'" % key)
    layout = '{"table": "%s", %s}' % (table, ", ".join(parts))
    return "case when %s then printf('%s', %s) end" % (" and ".join(checks), layout,
                                                       ", ".join(args))


PULL_TEXT_SQL = {table: _record_text_sql(table) for table in PULL_TEXT_KEYS}


def _rows_after(db, table, box_id, marks, limit, columns="*"):
    """The first ``limit`` rows (``columns`` of each) of a table of the box above the
    last ids ``marks`` ({node: id}; a node not named counts from 0), read through the
    (box, nodeId) index: one range per node named, and the nodes outside
    them. Within one table of one box ids and micro times rise together
    (both are given in one transaction under the store's lock), so the first
    rows by id are the first by micro time, and a range ends after ``limit``
    rows of the index."""
    sql = ("select %s from %s indexed by %s_node where box = ? and %%s "
           "order by id limit ?" % (columns.replace("%", "%%"), table, table))
    rows = []
    for node, last in marks.items():
        rows += db.execute(sql % "nodeId = ? and id > ?", (box_id, node, last, limit)).fetchall()
    rows += db.execute(sql % "nodeId > ?", (box_id, max(marks), limit)).fetchall()
    rows += db.execute(sql % "nodeId < ?", (box_id, min(marks), limit)).fetchall()
    return rows


def _record_json(db, table, row_id, row):
    """json.dumps of the record of ``row`` (None: the row ``row_id`` of ``table``)."""
    if row is None:
        row = db.execute("select * from %s where id = ?" % table, (row_id,)).fetchone()
    return json.dumps(_pull_record(db, table, row))


class _RecordTexts(list):
    """A pull answer's records as their JSON texts (see _answer_text)."""


def pull(call):
    """The records after the ids the client names, in creation order (the box's micro
    time orders every table: a folder before its children, a member before what it
    posted, a file before its versions and events), at most a batch of them. The
    records come as their JSON texts (_RecordTexts): those of users, files and
    versions made by SQLite (PULL_TEXT_SQL), the rest by json.dumps, each the text
    json.dumps writes for the record."""
    marks = _pull_marks(call.data)
    batch = int(call.state.fault("box_pull_batch", PULL_BATCH))
    with call.store.lock:
        db = call.store.db
        box = call.store.box(call.box_id)
        if box is None:
            raise Refusal(CODE_UNKNOWN_BOX, "no box %d" % call.box_id)
        # (micro time, table index, id, the record's text or NULL, or the events row).
        rows = []
        for index, table in enumerate(PULL_TABLES):
            if table in PULL_TEXT_SQL:
                cursor = db.cursor()
                cursor.row_factory = None
                rows += _rows_after(cursor, table, call.box_id, marks[table], batch + 1,
                                    "microTime, %d, id, %s" % (index, PULL_TEXT_SQL[table]))
            else:
                rows += [(row["microTime"], index, row["id"], row) for row in
                         _rows_after(db, table, call.box_id, marks[table], batch + 1)]
        # Table and id tell every two rows apart: the sort never compares texts.
        rows.sort()
        records = _RecordTexts(
            r[3] if isinstance(r[3], str) else _record_json(db, PULL_TABLES[r[1]], r[2], r[3])
            for r in rows[:batch])
    if call.state.fault("box_pull_repeat"):
        records = _RecordTexts(r for record in records for r in (record, record))
    value = {"boxMicroTime": str(box["microTime"]), "records": records,
             "hasMore": 1 if len(rows) > batch else 0}
    flood = int(call.state.fault("box_pull_flood", 0) or 0)
    if flood > 0:
        # Built as text: a million records are made in well under a second.
        value["records"] = []
        text = json.dumps(value)
        junk = ",".join(['{"table":"users","nodeId":1,"id":%d}' % FIRST_IDS["users"]] * flood)
        text = text.replace('"records": []', '"records": [%s]' % junk, 1)
        return text
    return value


# --- the endpoint ---------------------------------------------------------------

def _version_text(state):
    # The provider's own version; "box_version" puts another one (or none) in
    # the box endpoint's replies alone.
    return state.fault("box_version", provider.reported_version(state))


def _answer_text(value):
    """json.dumps(value), where a _RecordTexts member "records" (the reply's only
    one; "status" and "boxMicroTime" before it hold no such text) stands for the
    list of the records its texts write."""
    records = value.get("records")
    if not isinstance(records, _RecordTexts):
        return json.dumps(value)
    text = json.dumps(dict(value, records=[]))
    return text.replace('"records": []', '"records": [%s]' % ", ".join(records), 1)


def _json_answer(state, value):
    version = _version_text(state)
    if version is not False:
        value["version"] = version
    text = (state.fault("box_reply_prefix") or "") + _answer_text(value)
    return Response(200, text, "application/json")


def _refusal_value(code, desc, status="ERROR"):
    value = {"status": status}
    if code is not None:
        value["code"] = code
    value["desc"] = desc
    return value


def _take_switch(state, request, op, data_type):
    """The switch that answers this request (used up by one), or None. A
    switch with "reused" takes only a request that came on a connection
    which had carried one before (the others pass it by, as if it were not
    there)."""
    reused = request.connection is not None and request.connection.requests > 1
    names = []
    if op == "push" and isinstance(data_type, str):
        names.append("box_fail_push_%s" % data_type)
    names += ["box_fail_%s" % op, "box_fail"]
    with state.lock:
        for name in names:
            switch = state.faults.get(name)
            if switch is None or switch is False:
                continue
            if not isinstance(switch, dict):
                switch = {"code": switch}
            switch = dict(switch)
            if switch.get("reused") and not reused:
                continue
            count = int(switch.get("count", 1))
            skip = int(switch.get("skip", 0))
            if skip > 0:
                switch["skip"] = skip - 1
                state.faults[name] = switch
                continue
            if count == 0:
                continue
            if count > 0:
                switch["count"] = count - 1
                if count == 1:
                    state.faults.pop(name)
                else:
                    state.faults[name] = switch
            return switch
    return None


def _cut(response):
    """The response with only half its body sent, then the connection closed."""
    body = response.body
    if response.file is not None:
        with response.file:
            body = response.file.read(response.length)
    return Response(response.status, b"", None, headers=response.headers, close=True,
                    chunks=[body[:len(body) // 2]], length=len(body))


def _form_data(request):
    part = request.field("data") if request.form is not None else None
    if part is None:
        raise Refusal(CODE_PROTOCOL, "no form field data")
    text = part.content.decode("utf-8", "replace")
    try:
        data = json.loads(text)
    except ValueError:
        raise Refusal(CODE_PROTOCOL, "data is not JSON") from None
    if not isinstance(data, dict):
        raise Refusal(CODE_PROTOCOL, "data is not a JSON object")
    return text, data


def box_endpoint(request, state):
    store = _store(state)
    uploads = []

    def sink_for(name, filename, headers):
        # The first file part goes to disk as it arrives; the rest of the form is small.
        if name != "file" or uploads:
            return None
        uploads.append(store.files.sink())
        if state.fault("box_transfer_log"):
            uploads[-1].note = lambda length: _note_transfer(state, "received", length)
        return uploads[-1]

    try:
        log = {"index": request.index, "boxId": 0, "op": None, "dataType": None, "data": None,
               "commonFirst": False, "file": None, "answer": None, "code": 0}
        part = request.field("file") if request.stream_form(sink_for) is not None else None
        upload = None
        if part is not None:
            upload = part.sink
            if upload is None:  # a form that was read whole
                upload = store.files.sink()
                uploads.append(upload)
                upload.write(memoryview(part.content))
            upload.finish()
            log["file"] = {"filename": part.filename, "length": upload.length,
                           "sha1": upload.sha1().upper()}
        with state.lock:
            _requests(state).append(log)
            repeated = _content_type(request) in _dropped_forms(state)
        if repeated:
            state.count("box_resent")
        try:
            response = _serve(request, state, store, log, upload)
        except Refusal as err:
            state.count("box_refused_%s" % err.code)
            log["answer"], log["code"] = err.status, err.code
            response = _json_answer(state, _refusal_value(err.code, err.desc, err.status))
        log[LINE_KEY] = _request_line(log)  # the entry is final now
        return response
    finally:
        for upload in uploads:
            upload.discard()


def _serve(request, state, store, log, upload):
    text, data = _form_data(request)
    log["data"] = text
    log["commonFirst"] = tuple(data)[:len(COMMON_FIELDS)] == COMMON_FIELDS
    op = data.get("op")
    data_type = data.get("dataType") if op == "push" else None
    log["op"], log["dataType"] = op, data_type
    box_id = data.get("boxId")
    if isinstance(box_id, int) and not isinstance(box_id, bool):
        log["boxId"] = box_id
    state.count("box_%s" % op)
    if op == "push":
        state.count("box_push_%s" % data_type)

    switch = _take_switch(state, request, op, data_type)
    drop = switch.get("drop") if switch else None
    if switch is not None and drop not in ("mid", "after", "after_reset"):
        state.count("box_switched")
        if drop:
            log["answer"] = "dropped"
            return Response(drop="close")
        if "body" in switch:
            log["answer"] = "raw"
            return Response(200, switch["body"], "application/json")
        code = switch.get("code")
        raise Refusal(code, switch.get("desc", "switched failure"), switch.get("status", "ERROR"))

    response = _carry_out(request, state, store, data, op, data_type, log, upload)
    if drop == "mid":
        state.count("box_switched")
        log["answer"] = "cut"
        return _cut(response)
    if drop in ("after", "after_reset"):
        # Carried out and committed, then the connection goes without a byte
        # of answer: closed, or reset. The form's content type (its boundary
        # drawn afresh for every form a client builds) tells this very
        # request when it comes again.
        state.count("box_switched")
        log["answer"] = "dropped"
        if response.file is not None:
            response.file.close()
        with state.lock:
            _dropped_forms(state).add(_content_type(request))
        return Response(drop="rst" if drop == "after_reset" else "close")
    return response


def _content_type(request):
    for name, value in request.headers:
        if name.lower() == "content-type":
            return value
    return ""


def _dropped_forms(state):
    """The content types of the requests dropped after they were carried
    out (under state.lock)."""
    return state.extra_of("box_dropped_forms", set)


def _authenticate(state, store, data):
    """(box id, member e-mail) of a request whose credentials hold."""
    box_id = data.get("boxId")
    if not isinstance(box_id, int) or isinstance(box_id, bool):
        state.count("box_auth_unknown_box")
        raise Refusal(CODE_UNKNOWN_BOX, "no box %r" % (box_id,))
    email = data.get("email")
    code = data.get("accessCode")
    with store.lock:
        box = store.box(box_id)
        member = store.member(box_id, email) if box is not None and isinstance(email, str) \
            else None
    if box is None:
        state.count("box_auth_unknown_box")
        raise Refusal(CODE_UNKNOWN_BOX, "no box %d" % box_id)
    if member is None or not isinstance(code, str) or member["accessCode"] != code:
        state.count("box_auth_refused")
        raise Refusal(int(state.fault("box_auth_code", CODE_AUTH)),
                      "not a member of box %d with this access code" % box_id)
    if member["roleId"] == ROLE_REVOKED:
        state.count("box_auth_revoked")
        raise Refusal(int(state.fault("box_revoked_code", CODE_REVOKED)),
                      "%s was revoked from box %d" % (member["email"], box_id))
    return box_id, member["email"]


def _carry_out(request, state, store, data, op, data_type, log, upload=None):
    if op not in ("push", "requestFile", "pull"):
        raise Refusal(CODE_PROTOCOL, "unknown operation %r" % (op,))
    if op == "push" and data_type not in PUSH_TYPES:
        raise Refusal(CODE_PROTOCOL, "unknown dataType %r" % (data_type,))
    box_id, email = _authenticate(state, store, data)
    call = BoxCall(request, state, store, data, box_id, email, upload)
    if op == "requestFile":
        return _chunk_answer(state, *request_file(call), log)
    if op == "pull":
        if activate(call):
            _tell_change(state, request, box_id)
        value = pull(call)
        state.count("box_ok")
        log["answer"] = "OK"
        if isinstance(value, str):  # a flood, already text
            version = _version_text(state)
            text = value[:-1] + ', "status": "OK"%s}' % (
                ', "version": %s' % json.dumps(version) if version is not False else "")
            return Response(200, (state.fault("box_reply_prefix") or "") + text,
                            "application/json")
        return _json_answer(state, dict({"status": "OK"}, **value))
    if data_type == "newFile":
        value = push_new_file(call)
    elif data_type == "updateFile":
        value = push_update_file(call)
    elif data_type == "fileChunk":
        value = push_file_chunk(call)
    else:
        value = push_event(call)
    state.count("box_ok")
    log["answer"] = "OK"
    _tell_change(state, request, box_id)
    return _json_answer(state, dict({"status": "OK"}, **value))


def _tell_change(state, request, box_id):
    """The box's members are told of a change once the answer is out."""
    changed = state.extra.get("box_changed")  # the notification endpoint's (vxpeers.kxws)
    if changed is not None:
        request.after_answer.append(lambda: changed(box_id))


def _chunk_answer(state, chunk, size, checksum, log):
    """The stored chunk (an open file) as the answer, sent from its file."""
    content = None
    if size and state.take_fault("box_corrupt_next"):
        with chunk:
            content = chunk.read()
        content = bytes([content[0] ^ 1]) + content[1:]
    header = state.fault("box_checksum_header", "Check-Sum")
    headers = []
    if header:
        headers.append((header, checksum.upper() if state.fault("box_checksum_upper")
                        else checksum))
    state.count("box_chunk_served")
    log["answer"] = "chunk"
    if content is not None:
        return Response(200, content, "application/octet-stream", headers=headers)
    if state.fault("box_transfer_log"):
        return Response(200, b"", "application/octet-stream", headers=headers,
                        chunks=_logged_pieces(state, chunk, size), length=size,
                        send_buffer=TRANSFER_SEND_BUFFER)
    return Response(200, b"", "application/octet-stream", headers=headers, file=chunk,
                    length=size)


def _logged_pieces(state, chunk, size):
    """The chunk's bytes in pieces, each noted as sent once the server has
    written it (when the next one is asked for)."""
    with chunk:
        sent = 0
        while sent < size:
            data = chunk.read(min(TRANSFER_PIECE, size - sent))
            if not data:
                return
            yield data
            sent += len(data)
            _note_transfer(state, "sent", len(data))


# --- control ---------------------------------------------------------------------

def _json_body(request):
    value = json.loads(request.body or b"{}")
    if not isinstance(value, dict):
        raise ValueError("not a JSON object")
    return value


def _add_member(db, box_id, fields, role_default):
    email, code = fields.get("email"), fields.get("accessCode")
    if not isinstance(email, str) or not isinstance(code, str) or not email:
        raise ValueError("a member needs email and accessCode texts")
    return db.insert("users", {
        "box": box_id, "nodeId": 1, "microTime": db.next_micro_time(box_id), "roleNodeId": 1,
        "roleId": int(fields.get("roleId", role_default)), "email": email, "accessCode": code,
        "name": fields.get("name", ""), "notes": fields.get("notes", ""),
        "meta": fields.get("meta", ""), "cipher": fields.get("cipher", "")})


def control_new_box(request, state):
    store = _store(state)
    try:
        fields = _json_body(request)
        with store.transaction() as db:
            box_id = db.insert("boxes", {"name": str(fields.get("name", "")), "microTime": 0})
            member_id = _add_member(db, box_id, fields, 5)
    except (ValueError, TypeError) as err:
        return Response(400, "a box needs {\"email\", \"accessCode\"}: %s\n" % err)
    return Response.json({"boxId": box_id, "memberId": member_id})


def control_members(request, state):
    store = _store(state)
    box_id = int(request.match.group(1))
    try:
        fields = _json_body(request)
        with store.transaction() as db:
            if db.box(box_id) is None:
                return Response(404, "no box %d\n" % box_id)
            member_id = _add_member(db, box_id, fields, 4)
    except (ValueError, TypeError) as err:
        return Response(400, "a member needs {\"email\", \"accessCode\"}: %s\n" % err)
    return Response.json({"id": member_id})


def control_box(request, state):
    store = _store(state)
    box_id = int(request.match.group(1))
    with store.transaction() as db:
        if request.method == "DELETE":
            if db.box(box_id) is None:
                return Response(404, "no box %d\n" % box_id)
            chunk_files = [row[0] for row in db.db.execute(
                "select file from chunks where objectName in "
                "(select objectName from versions where box = ?)", (box_id,))]
            db.after_commit(lambda: [db.files.remove(name) for name in chunk_files])
            db.db.execute("delete from chunks where objectName in "
                          "(select objectName from versions where box = ?)", (box_id,))
            for table in ("users", "files", "versions", "events", "boxes"):
                column = "id" if table == "boxes" else "box"
                db.db.execute("delete from %s where %s = ?" % (table, column), (box_id,))
            return Response(200, "removed\n")
        view = db.records(box_id)
    if view is None:
        return Response(404, "no box %d\n" % box_id)
    return Response.json(view)


def _escape(text):
    return (text or "").replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def _request_line(entry):
    """The TSV line of a request log entry (see control_requests), as bytes."""
    f = entry["file"]
    return ("\t".join(str(v) for v in (
        "request", entry["index"], entry["boxId"], _escape(entry["op"]) or "-",
        _escape(entry["dataType"]) or "-", int(entry["commonFirst"]), entry["answer"] or "-",
        entry["code"] if entry["code"] is not None else 0,
        f["length"] if f else "-", f["sha1"] if f else "-",
        (_escape(f["filename"]) or "-") if f else "-", _escape(entry["data"]))) + "\n"
            ).encode("utf-8")


def control_transfers(request, state):
    """The chunk pieces noted since the last reset (switch box_transfer_log):
    lines "<sent|received> <monotonic microseconds> <bytes>"."""
    with state.lock:
        pieces = list(state.extra.get("box_transfers") or ())
    return Response.text("".join("%s %d %d\n" % (d, int(t * 1e6), n) for d, t, n in pieces))


def control_requests(request, state):
    # The log is read often (a benchmark polls it every 50 ms) and holds
    # thousands of entries: a finished request's line is made once
    # (LINE_KEY), and the answer goes out in pieces of about 64 KiB instead of
    # one text of up to megabytes made anew each time.
    with state.lock:
        entries = list(_requests(state))
    if request.arg("format") != "tsv":
        return Response.json([{k: v for k, v in e.items() if k != LINE_KEY} for e in entries])
    lines = [e.get(LINE_KEY) or _request_line(e) for e in entries]

    def pieces():
        start, size = 0, 0
        for end, line in enumerate(lines, 1):
            size += len(line)
            if size >= 1 << 16 or end == len(lines):
                yield b"".join(lines[start:end])
                start, size = end, 0
    return Response(200, b"", "text/tab-separated-values", chunks=pieces(),
                    length=sum(len(line) for line in lines))


def control_chunk(request, state):
    store = _store(state)
    object_name, num = request.match.group(1), int(request.match.group(2))
    with store.transaction() as db:
        row = db.db.execute("select file, sum from chunks where objectName = ? and num = ?",
                            (object_name, num)).fetchone()
        if row is None:
            return Response(404, "no chunk %d of %s\n" % (num, object_name))
        data, checksum = db.files.read(row["file"]), row["sum"]
        if request.method == "GET":
            return Response(200, data, "application/octet-stream")
        how = request.arg("how")
        if how == "flip" and data:
            data = bytes([data[0] ^ 1]) + data[1:]
        elif how == "shorten":
            data = data[:-16]
            checksum = hashlib.sha1(data).hexdigest()
        elif how == "empty":
            data, checksum = b"", hashlib.sha1(b"").hexdigest()
        else:
            return Response(400, "how must be flip, shorten or empty\n")
        db.db.execute("update chunks set file = ?, size = ?, sum = ? where objectName = ? and "
                      "num = ?", (db.files.write(data), len(data), checksum, object_name, num))
        db.after_commit(lambda: db.files.remove(row["file"]))
    return Response(200, "changed\n")


def content_check(store, object_name, key_hex):
    """Decrypts a stored version chunk by chunk with our own code."""
    with store.lock:
        version = store.db.execute("select * from versions where objectName = ?",
                                   (object_name,)).fetchone()
        chunks = [dict(row, data=store.files.read(row["file"])) for row in store.db.execute(
            "select num, name, file from chunks where objectName = ? order by num",
            (object_name,)).fetchall()]
    if version is None:
        return None
    result = {"ok": False, "error": "", "chunks": [], "plainSize": 0, "plainSha1": "",
              "chkSumMatches": False}
    iv = version["cipher"].partition("|")[2]
    digest = hashlib.sha1()
    try:
        if [c["num"] for c in chunks] != list(range(1, chunk_count(version["size"]) + 1)):
            raise ValueError("chunks %s stored, %d wanted" % ([c["num"] for c in chunks],
                                                             chunk_count(version["size"])))
        for c in chunks:
            data = bytes(c["data"])
            plain = decrypt_chunk(data, key_hex, iv)
            digest.update(plain)
            result["plainSize"] += len(plain)
            result["chunks"].append({"num": c["num"], "name": c["name"], "size": len(data),
                                     "plainSize": len(plain),
                                     "nameMatches": c["name"] == chunk_name(c["num"], data)})
        result["plainSha1"] = digest.hexdigest()
        result["chkSumMatches"] = result["plainSha1"] == version["chkSum"].lower()
        result["ok"] = result["plainSize"] == version["size"] and \
            all(c["nameMatches"] for c in result["chunks"])
        if not result["ok"]:
            result["error"] = "size or chunk names differ"
    except ValueError as err:
        result["error"] = str(err)
    return result


def control_content(request, state):
    result = content_check(_store(state), request.match.group(1), request.arg("key") or "")
    if result is None:
        return Response(404, "no version %s\n" % request.match.group(1))
    return Response.json(result)


def register(router):
    router.add(r"/__control/box", control_new_box, methods=["POST"], counted=False)
    router.add(r"/__control/box/requests", control_requests, methods=["GET"], counted=False)
    router.add(r"/__control/box/transfers", control_transfers, methods=["GET"], counted=False)
    router.add(r"/__control/box/([0-9]+)", control_box, methods=["GET", "DELETE"],
               counted=False)
    router.add(r"/__control/box/([0-9]+)/members", control_members, methods=["POST"],
               counted=False)
    router.add(r"/__control/box/chunk/([0-9A-Za-z_.-]+)/([0-9]+)", control_chunk,
               methods=["GET", "POST"], counted=False)
    router.add(r"/__control/box/content/([0-9A-Za-z_.-]+)", control_content, methods=["GET"],
               counted=False)
    router.add(BOX_PATH.replace(".", r"\."), box_endpoint, methods=["POST"])


def add_arguments(parser):
    parser.add_argument("--box-db", help="SQLite file of the box store (default: boxes.sqlite "
                        "beside --install-ini, else in memory)")


def start(state, args):
    path = args.box_db
    if path is None and args.install_ini:
        path = os.path.join(os.path.dirname(os.path.abspath(args.install_ini)), "boxes.sqlite")
    state.extra["box_db"] = path
    _store(state)  # opened now, so that a bad path fails the start


provider.ROUTE_SETS.append(register)
provider.RESET_HOOKS.append(_reset)
provider.ARGUMENT_HOOKS.append(add_arguments)
provider.START_HOOKS.append(start)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) not in (4, 5) or argv[0] != "chunks":
        sys.stderr.write("usage: python3 -m vxpeers.boxep chunks KEY_HEX IV_HEX FILE [OUT_DIR]\n")
        return 2
    for num, size, name in chunk_file(argv[3], argv[1], argv[2], argv[4] if len(argv) > 4
                                      else None):
        sys.stdout.write("%d %d %s\n" % (num, size, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
