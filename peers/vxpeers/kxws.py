"""The notification websocket endpoint ("kxws"), written by hand on the
standard library: the client's handshake key is 12 characters (8 random
bytes), which websocket libraries refuse, so the upgrade and the frames are
done here from RFC 6455.

``register(router, service)`` mounts the endpoint at ``/kxws`` and its control
path at ``/__control/kxws`` on any server of ``vxpeers.server`` (the
provider emulator mounts it beside its own routes); ``python3 -m
vxpeers.kxws`` runs it alone with the generic control paths. The upgrade
route answers with a ``takeover`` response: the connection's thread then
belongs to ``WsConnection.serve`` until the connection ends.

Writes on a connection go one frame at a time. A TLS connection's writes all
happen on its own thread (TLS sockets take no concurrent reads and writes):
the control path queues frames for it and waits until they are written, and
the notifications queue theirs without waiting; on a plain connection a frame
nobody waits for goes out from the thread that has it. Text messages are echoed unless
``service.message_handler(connection, text)`` takes them (returns True);
later route sets put the notification protocol there.

Fault switches (``POST /__control/faults``; ``null`` removes one):

| switch | effect |
|---|---|
| ``kxws_refuse`` | answer the upgrade with this HTTP status (true: 503) and close |
| ``kxws_silent`` | read the upgrade request and never answer it |
| ``kxws_accept`` | ``wrong``: the accept value of another key; ``none``: no accept header; ``lower`` / ``upper``: the header name in that case |
| ``kxws_head_split_ms`` | the upgrade answer in two writes, the second this many ms later |
| ``kxws_after_head`` | text or list of texts: text frames in the same write as the upgrade answer |
| ``kxws_ping_between_fragments`` | text to ping with: each echo goes as two fragments with that ping between them |
| ``kxws_oversized`` | n: each text message is answered by a text frame of n bytes instead |
| ``kxws_reply`` | list of frames (below): each text message is answered by them, in one write |
| ``kxws_no_pong`` | pings are recorded but never answered |
| ``kxws_ignore_close`` | close frames are recorded but never answered |

Frames (control and ``kxws_reply``): objects with ``raw`` (hex: these bytes
as they are, e.g. half a frame), or with ``op`` (number, or
``text``, ``binary``, ``cont``, ``close``, ``ping``, ``pong``), the payload as
``text`` (UTF-8), ``hex`` or ``size`` (that many "a"), ``code`` and ``reason``
for a close payload, ``fin`` (default true), ``rsv`` (0-7), ``mask``
(default false).

Control path ``/__control/kxws``: GET gives the connections and the events
(JSON; ``?format=tsv``: lines ``event <conn> <kind> <opcode> <fin> <code>
<payload hex or ->`` and ``connection <id> <open 0/1> <key>``); POST takes
``{"connection": id (default: every open one), "send": [frames]}``,
``{"close": {"code": n, "reason": text} or {}}`` (a close frame, then the
connection ends when the client answers), ``{"drop": true}`` (the connection
ends without a close frame) and ``{"reset": true}`` (forgets the events).

Event kinds: ``open``, ``refused``, ``message`` (a data frame: text, binary or
continuation), ``ping``, ``pong``, ``close`` (code -1 without payload),
``unmasked`` (a client frame without mask: answered by close 1002),
``protocol`` (a frame that breaks the framing), ``closed`` (the connection
ended).
"""

import argparse
import base64
import collections
import hashlib
import json
import select
import socket
import ssl
import struct
import sys
import threading
import time

from . import certs, control, runner
from .routing import Response, Router
from .server import PeerServer, tls_context
from .state import State

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_CLIENT_PAYLOAD = 1 << 20
EVENTS_KEPT = 1024
POLL_SECONDS = 0.02     # the longest a read waits for the rest of a TLS record
IDLE_SECONDS = 1.0      # the longest an idle connection's thread sleeps
OPCODES = {"cont": 0, "text": 1, "binary": 2, "close": 8, "ping": 9, "pong": 10}


def accept_value(key):
    digest = hashlib.sha1((key + GUID).encode("ascii")).digest()
    return base64.b64encode(digest).decode("ascii")


def frame_bytes(frame):
    """The bytes of one frame described by a frame object (module comment)."""
    if "raw" in frame:
        return bytes.fromhex(frame["raw"])
    op = frame.get("op", "text")
    op = OPCODES[op] if isinstance(op, str) else int(op)
    if "text" in frame:
        payload = frame["text"].encode("utf-8")
    elif "hex" in frame:
        payload = bytes.fromhex(frame["hex"])
    elif "size" in frame:
        payload = b"a" * int(frame["size"])
    else:
        payload = b""
    if "code" in frame:
        payload = struct.pack("!H", int(frame["code"])) + frame.get("reason", "").encode("utf-8")
    first = (0x80 if frame.get("fin", True) else 0) | ((int(frame.get("rsv", 0)) & 7) << 4) | (op & 0xF)
    masked = bool(frame.get("mask", False))
    n = len(payload)
    if n < 126:
        head = bytes([first, (0x80 if masked else 0) | n])
    elif n < 65536:
        head = bytes([first, (0x80 if masked else 0) | 126]) + struct.pack("!H", n)
    else:
        head = bytes([first, (0x80 if masked else 0) | 127]) + struct.pack("!Q", n)
    if masked:
        key = b"\x01\x02\x03\x04"
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


class WsConnection:
    """One upgraded connection, served on its own thread."""

    def __init__(self, service, conn_id, sock, key, path):
        self.service = service
        self.id = conn_id
        self.sock = sock
        self.key = key
        self.path = path
        self.open = True
        self.close_sent = False
        self._ended = False
        self._outbox = collections.deque()   # (bytes, threading.Event, action)
        self._lock = threading.Lock()
        self._write_lock = threading.Lock()  # one frame at a time on the socket
        self._plain = not isinstance(sock, ssl.SSLSocket)
        self._buf = bytearray()
        # Wakes the connection's thread when something is queued for it, so an
        # idle connection costs no wake-ups.
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)

    # --- called from other threads ---

    def queue(self, data=b"", action=None, wait=5.0):
        """Has the connection's thread write data (then do action: "close",
        "drop"); waits until written (``wait`` 0: does not wait). False when
        the connection ended first. Data without an action that nobody waits
        for goes out at once from the calling thread on a plain connection
        (TLS takes no write beside the connection thread's read)."""
        if self._plain and action is None and not wait and data:
            with self._lock:
                if self._ended:
                    return False
            self.send(data)
            return True
        done = threading.Event()
        with self._lock:
            if self._ended:
                return False
            self._outbox.append((data, done, action))
            try:
                self._wake_w.send(b"\0")
            except OSError:
                pass  # full: a wake-up is pending anyway
        return done.wait(wait)

    # --- the connection's thread ---

    def serve(self, pending=b""):
        self._buf += pending
        try:
            self.sock.settimeout(POLL_SECONDS)
            while self.open:
                self._flush_outbox()
                if not self.open:
                    break
                self._parse()
                if not self.open:
                    break
                if not (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()):
                    ready = select.select([self.sock, self._wake_r], [], [], IDLE_SECONDS)[0]
                    if self._wake_r in ready:
                        try:
                            self._wake_r.recv(4096)
                        except OSError:
                            pass
                    if self.sock not in ready:
                        continue
                try:
                    data = self.sock.recv(65536)
                except TimeoutError:
                    continue
                except OSError:
                    break
                if not data:
                    break
                self._buf += data
        finally:
            self._end()

    def _end(self):
        with self._lock:
            first = not self._ended
            self._ended = True
            self.open = False
            waiting = list(self._outbox)
            self._outbox.clear()
        for _, done, _ in waiting:
            done.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        if first:
            self._wake_r.close()
            self._wake_w.close()
            self.service.event(self.id, "closed")
            self.service.gone(self)

    def _flush_outbox(self):
        while True:
            with self._lock:
                if not self._outbox:
                    return
                data, done, action = self._outbox.popleft()
            if data:
                self.send(data)
            if action == "close":
                self.close_sent = True
            elif action == "drop":
                self.open = False
            done.set()
            if not self.open:
                return

    def send(self, data):
        with self._write_lock:
            try:
                self.sock.sendall(data)
            except OSError:
                self.open = False

    def _parse(self):
        """Takes every complete frame out of the buffer."""
        while self.open and len(self._buf) >= 2:
            b0, b1 = self._buf[0], self._buf[1]
            fin, rsv, op = b0 >> 7, (b0 >> 4) & 7, b0 & 0xF
            masked, n = b1 >> 7, b1 & 0x7F
            pos = 2
            if n == 126:
                if len(self._buf) < 4:
                    return
                n = struct.unpack("!H", self._buf[2:4])[0]
                pos = 4
            elif n == 127:
                if len(self._buf) < 10:
                    return
                n = struct.unpack("!Q", self._buf[2:10])[0]
                pos = 10
            if n > MAX_CLIENT_PAYLOAD:
                self.service.event(self.id, "protocol", op, fin, 1009, b"")
                self.send(frame_bytes({"op": "close", "code": 1009}))
                self.open = False
                return
            if len(self._buf) < pos + (4 if masked else 0) + n:
                return
            key = bytes(self._buf[pos:pos + 4]) if masked else None
            pos += 4 if masked else 0
            payload = bytes(self._buf[pos:pos + n])
            del self._buf[:pos + n]
            if key:
                payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            if not masked:
                self.service.event(self.id, "unmasked", op, fin, 1002, payload)
                self.send(frame_bytes({"op": "close", "code": 1002}))
                self.open = False
                return
            if rsv or op not in (0, 1, 2, 8, 9, 10):
                self.service.event(self.id, "protocol", op, fin, 1002, payload)
                self.send(frame_bytes({"op": "close", "code": 1002}))
                self.open = False
                return
            self._frame(op, fin, payload)

    def _frame(self, op, fin, payload):
        service = self.service
        if op == 8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else -1
            service.event(self.id, "close", op, fin, code, payload)
            if service.state.fault("kxws_ignore_close"):
                return
            if not self.close_sent:
                self.send(frame_bytes({"op": "close", "hex": payload.hex()}))
            self.open = False
            return
        if op == 9:
            service.event(self.id, "ping", op, fin, 0, payload)
            if not service.state.fault("kxws_no_pong"):
                self.send(frame_bytes({"op": "pong", "hex": payload.hex()}))
            return
        if op == 10:
            service.event(self.id, "pong", op, fin, 0, payload)
            return
        service.event(self.id, "message", op, fin, 0, payload)
        if op != 1 or not fin:
            return
        text = payload.decode("utf-8", "replace")
        handler = service.message_handler
        if handler is not None and handler(self, text):
            return
        self.send(service.answer(text, payload))


class KxwsService:
    """The endpoint's connections and events, shared by every connection thread."""

    def __init__(self, state):
        self.state = state
        self.lock = threading.Lock()
        self.connections = {}
        self.events = collections.deque(maxlen=EVENTS_KEPT)
        self._next = 0
        self.message_handler = None   # (WsConnection, text) -> True when handled

    def event(self, conn_id, kind, opcode=0, fin=1, code=0, payload=b""):
        with self.lock:
            self.events.append({"connection": conn_id, "kind": kind, "opcode": opcode,
                                "fin": int(bool(fin)), "code": code, "hex": payload.hex()})
        self.state.count("kxws_" + kind)

    def answer(self, text, payload):
        """The bytes that answer a text message: the echo unless a switch says otherwise."""
        fault = self.state.fault
        if fault("kxws_reply"):
            return b"".join(frame_bytes(f) for f in fault("kxws_reply"))
        if fault("kxws_oversized"):
            return frame_bytes({"op": "text", "size": int(fault("kxws_oversized"))})
        ping = fault("kxws_ping_between_fragments")
        if ping and len(payload) >= 2:
            half = len(payload) // 2
            return (frame_bytes({"op": "text", "hex": payload[:half].hex(), "fin": False}) +
                    frame_bytes({"op": "ping", "text": ping if isinstance(ping, str) else "between"}) +
                    frame_bytes({"op": "cont", "hex": payload[half:].hex()}))
        return frame_bytes({"op": "text", "hex": payload.hex()})

    def gone(self, conn):
        """A connection ended: the notification protocol forgets it."""
        handler = self.message_handler
        if handler is not None and hasattr(handler, "forget"):
            handler.forget(conn)

    def targets(self, conn_id):
        with self.lock:
            if conn_id is None:
                return [c for c in self.connections.values() if c.open]
            conn = self.connections.get(int(conn_id))
            return [conn] if conn is not None else []

    # --- the upgrade ---

    def upgrade(self, request, state):
        fault = state.fault
        refuse = fault("kxws_refuse")
        if refuse:
            self.event(0, "refused", code=503 if refuse is True else int(refuse))
            return Response(503 if refuse is True else int(refuse), "websocket refused\n", close=True)
        key = request.header("Sec-WebSocket-Key", "").strip()
        upgrade = (request.header("Upgrade") or "").lower()
        connection = (request.header("Connection") or "").lower()
        if request.method != "GET" or upgrade != "websocket" or "upgrade" not in connection \
                or request.header("Sec-WebSocket-Version") != "13" or not key:
            self.event(0, "refused", code=400)
            return Response(400, "not a websocket upgrade\n", close=True)
        with self.lock:
            self._next += 1
            conn_id = self._next

        def take_over(sock, rfile):
            conn = WsConnection(self, conn_id, sock, key, request.path)
            if fault("kxws_silent"):
                self.event(conn_id, "open", code=0)
                with self.lock:
                    self.connections[conn_id] = conn
                conn.serve()
                return
            how = fault("kxws_accept")
            value = accept_value(key + "x" if how == "wrong" else key)
            name = {"lower": "sec-websocket-accept", "upper": "SEC-WEBSOCKET-ACCEPT"}.get(
                how, "Sec-WebSocket-Accept")
            lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"]
            if how != "none":
                lines.append("%s: %s" % (name, value))
            head = ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")
            after = fault("kxws_after_head")
            if after:
                texts = after if isinstance(after, list) else [after]
                head += b"".join(frame_bytes({"op": "text", "text": t}) for t in texts)
            split_ms = int(fault("kxws_head_split_ms", 0) or 0)
            with self.lock:
                self.connections[conn_id] = conn
            self.event(conn_id, "open")
            try:
                if split_ms > 0:
                    sock.sendall(head[:len(head) // 2])
                    time.sleep(split_ms / 1000.0)
                    sock.sendall(head[len(head) // 2:])
                else:
                    sock.sendall(head)
            except OSError:
                conn._end()
                return
            conn.serve()

        return Response(takeover=take_over)

    # --- control ---

    def control(self, request, state):
        if request.method == "GET":
            with self.lock:
                events = list(self.events)
                conns = [{"id": c.id, "open": c.open, "key": c.key, "path": c.path}
                         for c in self.connections.values()]
            if request.arg("format") != "tsv":
                return Response.json({"connections": conns, "events": events})
            lines = ["connection\t%d\t%d\t%s" % (c["id"], int(c["open"]), c["key"]) for c in conns]
            lines += ["event\t%d\t%s\t%d\t%d\t%d\t%s" % (e["connection"], e["kind"], e["opcode"],
                                                         e["fin"], e["code"], e["hex"] or "-")
                      for e in events]
            return Response(200, "".join(l + "\n" for l in lines), "text/tab-separated-values")
        try:
            order = json.loads(request.body or b"{}")
        except ValueError as err:
            return Response(400, "kxws needs a JSON object: %s\n" % err)
        if not isinstance(order, dict):
            return Response(400, "kxws needs a JSON object\n")
        if order.get("reset"):
            with self.lock:
                self.events.clear()
        done = 0
        for conn in self.targets(order.get("connection")):
            ok = True
            if "send" in order:
                try:
                    data = b"".join(frame_bytes(f) for f in order["send"])
                except (KeyError, TypeError, ValueError) as err:
                    return Response(400, "bad frame: %s\n" % err)
                ok = conn.queue(data)
            if ok and "close" in order:
                frame = dict(order["close"] or {})
                frame["op"] = "close"
                ok = conn.queue(frame_bytes(frame), action="close")
            if ok and order.get("drop"):
                ok = conn.queue(action="drop")
            done += int(bool(ok))
        return Response.json({"connections": done})


class NotificationProtocol:
    """The change notifications on a KxwsService (service.message_handler).

    ``lookup(uid, email, access_code)`` gives the box id of a registration
    whose credentials hold (None otherwise); ``snapshot(box_id)`` the box's
    last ids as {"events": [id], "files": [...], "users": [...], "versions":
    [...]}. ``changed(box_id)`` sends the update to every registered
    connection."""

    def __init__(self, service, lookup, snapshot):
        self.service = service
        self.lookup = lookup
        self.snapshot = snapshot
        self.lock = threading.Lock()
        self.subs = {}      # connection id -> {uid: box id}
        self.conns = {}     # connection id -> WsConnection

    def forget(self, conn):
        with self.lock:
            self.subs.pop(conn.id, None)
            self.conns.pop(conn.id, None)

    def _update_frames(self, uid, box_id, lists=None):
        value = dict({"uid": uid}, **(lists or self.snapshot(box_id)))
        payload = json.dumps(value, separators=(",", ":"))
        after = self.service.state.fault("kxws_notify_after")
        if after:
            payload += after
        data = payload.encode("utf-8")
        ping = self.service.state.fault("kxws_ping_between_fragments")
        if ping and len(data) >= 2:
            half = len(data) // 2
            return (frame_bytes({"op": "text", "hex": data[:half].hex(), "fin": False}) +
                    frame_bytes({"op": "ping", "text": ping if isinstance(ping, str) else "between"}) +
                    frame_bytes({"op": "cont", "hex": data[half:].hex()}))
        return frame_bytes({"op": "text", "hex": data.hex()})

    def __call__(self, conn, text):
        state = self.service.state
        try:
            request = json.loads(text)
        except ValueError:
            request = None
        if not isinstance(request, dict):
            state.count("kxws_bad_request")
            conn.send(frame_bytes({"op": "text", "text": json.dumps({"status": "error"})}))
            return True
        op, uid = request.get("op"), request.get("uid")
        state.count("kxws_op_%s" % op)
        status = lambda value: conn.send(frame_bytes(  # noqa: E731
            {"op": "text", "text": json.dumps({"uid": uid, "status": value})}))
        if op == "register":
            box_id = None
            if isinstance(uid, str) and not state.fault("kxws_register_invalid"):
                box_id = self.lookup(uid, request.get("email"), request.get("accessCode"))
            if box_id is None:
                status("invalid")
                return True
            with self.lock:
                self.subs.setdefault(conn.id, {})[uid] = box_id
                self.conns[conn.id] = conn
            conn.send(self._update_frames(uid, box_id))
        elif op == "unregister":
            with self.lock:
                self.subs.get(conn.id, {}).pop(uid, None)
            status("ok")
        elif op == "verify":
            with self.lock:
                box_id = self.subs.get(conn.id, {}).get(uid)
            if box_id is None:
                status("invalid")
            else:
                conn.send(self._update_frames(uid, box_id))
        elif op == "logout":
            with self.lock:
                self.subs.pop(conn.id, None)
        else:
            status("error")
        return True

    def changed(self, box_id):
        """Sends the box's update to every connection registered for it: at
        once on the calling thread (the box endpoint calls it once its answer
        is out), or on a thread of its own when the updates are delayed. Each
        update is queued for its connection's thread without waiting; the box
        is read once for all of them."""
        state = self.service.state
        if state.fault("kxws_notify_off"):
            return
        delay = int(state.fault("kxws_notify_delay_ms", 0) or 0)

        def send():
            if delay > 0:
                time.sleep(delay / 1000.0)
            with self.lock:
                targets = [(self.conns.get(cid), uid) for cid, boxes in self.subs.items()
                           for uid, bid in boxes.items() if bid == box_id]
            targets = [(conn, uid) for conn, uid in targets if conn is not None and conn.open]
            if not targets:
                return
            lists = self.snapshot(box_id)
            for conn, uid in targets:
                state.count("kxws_update_sent")
                conn.queue(self._update_frames(uid, box_id, lists), wait=0)

        if delay > 0:
            threading.Thread(target=send, name="kxws-notify", daemon=True).start()
        else:
            send()


def provider_routes(router):
    """Mounts the endpoint with the notification protocol on the provider
    emulator's router: the service is made on the first request, from the
    state, on the box store of vxpeers.boxep."""
    from . import boxep, keys   # the provider's modules; kxws itself runs without them

    def service(state):
        with state.lock:
            found = state.extra.get("kxws")
            if found is not None:
                return found
            svc = KxwsService(state)

            def uid_of(box_id):
                base = state.extra["provider"].base_url + "/"
                digest = hashlib.sha1(("%s:%d" % (base, box_id)).encode("utf-8")).digest()
                return keys.zbase32_encode(digest)

            def lookup(uid, email, access_code):
                store = boxep._store(state)
                with store.lock:
                    ids = [row[0] for row in store.db.execute("select id from boxes")]
                    for box_id in ids:
                        if uid_of(box_id) != uid:
                            continue
                        member = store.member(box_id, email) if isinstance(email, str) else None
                        if (member is not None and member["accessCode"] == access_code
                                and member["roleId"] != boxep.ROLE_REVOKED):
                            return box_id
                return None

            def snapshot(box_id):
                store = boxep._store(state)
                lists = {}
                with store.lock:
                    for table in ("events", "files", "users", "versions"):
                        row = store.db.execute("select max(id) from %s where box = ?" % table,
                                               (box_id,)).fetchone()
                        lists[table] = [row[0]] if row and row[0] is not None else []
                return lists

            protocol = NotificationProtocol(svc, lookup, snapshot)
            svc.message_handler = protocol
            state.extra["kxws"] = svc
            state.extra["box_changed"] = protocol.changed
            return svc

    router.add(r"/__control/kxws", lambda request, state: service(state).control(request, state),
               methods=["GET", "POST"], counted=False)
    router.add(r"/kxws", lambda request, state: service(state).upgrade(request, state))


def register(router, service):
    """Mounts the endpoint and its control path on a router of vxpeers.server."""
    router.add(r"/__control/kxws", service.control, methods=["GET", "POST"], counted=False)
    router.add(r"/kxws", service.upgrade)
    return service


def make_server(host="127.0.0.1", port=0, cert_dir=None, cert="localhost", tls=False, verbose=False):
    context = None
    if tls:
        folder = certs.ensure(cert_dir)
        context = tls_context("%s/%s.pem" % (folder, cert), "%s/%s.key" % (folder, cert))
    state = State()
    router = Router()
    service = KxwsService(state)
    register(router, service)
    control.register(router)
    server = PeerServer((host, port), state, router, context, verbose)
    server.kxws = service
    return server


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vxpeers.kxws",
                                     description="Notification websocket endpoint at /kxws.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", action="store_true", help="serve wss (needs --cert-dir)")
    parser.add_argument("--cert-dir", help="folder of the test certificates (made when missing)")
    parser.add_argument("--cert", default="localhost", choices=certs.SERVER_CERTS)
    parser.add_argument("--verbose", action="store_true")
    runner.add_arguments(parser)
    args = parser.parse_args(argv)
    if args.tls and not args.cert_dir:
        parser.error("--tls needs --cert-dir")
    stop = runner.stop_event(args.exit_with_stdin)
    server = make_server(args.host, args.port, args.cert_dir, args.cert, args.tls, args.verbose)
    runner.serve(server, server.server_address[1], args.ready_file, stop)
    return 0


if __name__ == "__main__":
    sys.exit(main())
