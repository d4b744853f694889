"""The server's shared state: connections, request records, counters, fault
switches and stored PAC scripts, read and changed under one lock by every
connection thread and by the control paths.

Route sets keep their own data in ``State.extra`` (a dict, under ``lock``)
and count events with ``State.count``; both show in the statistics.
"""

import collections
import hashlib
import threading

RECORDS_KEPT = 256
RECORD_BODY_LIMIT = 1 << 20


class Connection:
    """One accepted client connection."""

    def __init__(self, conn_id, client_port, tls):
        self.id = conn_id
        self.client_port = client_port
        self.tls = tls
        self.requests = 0          # every request read on it, control ones included


class State:
    def __init__(self):
        self.lock = threading.RLock()
        self._next_connection = 0
        self._next_request = 0
        self.pac_scripts = {}      # name -> script text, set through the control paths
        self.extra = {}            # data of route sets, under lock
        self.reset()

    def reset(self):
        """Forgets statistics, records and fault switches (not connections or PAC scripts)."""
        with self.lock:
            self.requests = 0
            self.paths = collections.Counter()
            self.connections_seen = {}   # connection id -> client port, counted requests only
            self.tls_failures = 0
            self.counters = collections.Counter()
            self.records = collections.deque(maxlen=RECORDS_KEPT)
            self.faults = {}

    def extra_of(self, key, make):
        """The route sets' data under `key`, made by make() on first use."""
        with self.lock:
            value = self.extra.get(key)
            if value is None:
                value = self.extra[key] = make()
            return value

    def new_connection(self, client_port, tls):
        with self.lock:
            self._next_connection += 1
            return Connection(self._next_connection, client_port, tls)

    def next_request_index(self):
        with self.lock:
            self._next_request += 1
            return self._next_request

    def tls_failed(self):
        with self.lock:
            self.tls_failures += 1

    def count(self, name, amount=1):
        with self.lock:
            self.counters[name] += amount

    def record(self, request):
        """Counts a request that is not a control request and keeps its record.
        A body the handler streamed is recorded with its length; its bytes and
        SHA-256 only when it was short enough to be kept whole."""
        body = request.body_if_read()
        length = len(body or b"")
        stream = request.stream
        if stream is not None:
            length = stream.length
            body = bytes(stream.kept)
        whole = stream is None or stream.whole()
        sha256 = hashlib.sha256(body or b"").hexdigest() if whole else ""
        with self.lock:
            self.requests += 1
            self.paths[request.path] += 1
            self.connections_seen[request.connection.id] = request.connection.client_port
            self.records.append({
                "index": request.index,
                "connection": request.connection.id,
                "client_port": request.connection.client_port,
                "tls": request.connection.tls,
                "method": request.method,
                "target": request.target,
                "path": request.path,
                "version": request.version,
                "headers": request.headers,
                "content_type": request.content_type or "",
                "body_read": body is not None,
                "body_length": length,
                "body_sha256": sha256,
                "body": (body or b"")[:RECORD_BODY_LIMIT],
            })

    def take_fault(self, name):
        """Uses up one of a counted fault switch ("fail_next", "drop_next"): True when it fired."""
        with self.lock:
            left = int(self.faults.get(name, 0) or 0)
            if left <= 0:
                return False
            self.faults[name] = left - 1
            return True

    def fault(self, name, default=None):
        with self.lock:
            return self.faults.get(name, default)

    def fault_switches(self):
        with self.lock:
            return dict(self.faults)

    def set_faults(self, changes):
        """Merges fault switches; a value of None removes a switch."""
        with self.lock:
            for key, val in changes.items():
                if val is None:
                    self.faults.pop(key, None)
                else:
                    self.faults[key] = val
            return dict(self.faults)

    def snapshot(self):
        """The statistics as plain data (records without their bodies)."""
        with self.lock:
            return {
                "requests": self.requests,
                "paths": dict(self.paths),
                "connections": len(self.connections_seen),
                "client_ports": sorted(set(self.connections_seen.values())),
                "tls_failures": self.tls_failures,
                "counters": dict(self.counters),
                "faults": dict(self.faults),
                "records": [{k: v for k, v in r.items() if k not in ("body", "headers")}
                            for r in self.records],
            }
