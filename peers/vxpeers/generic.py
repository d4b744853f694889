"""Generic test paths: echo, chosen statuses and headers, byte streams, slow
answers, dropped connections and PAC scripts.

| path | answer |
|---|---|
| /echo[/...] | JSON of the request as received (any method), see ``describe`` |
| /status/<code> | that status; body = ?body= or "status <code>\\n", type = ?type= |
| /headers?Name=value... | 200 with each query pair as a response header, in order |
| /bytes/<n> | n bytes, byte i = i % 251; ?chunked=1 sends them chunked |
| /slow?ms=&bytes=&chunk=&interval_ms= | waits ms, then sends bytes (default: "slow\\n") in pieces |
| /drop?mode=close|rst&read=all|some|headers[&reused=1] | reads all, the first bytes or none of the body, then closes or resets; with reused=1 only on a connection that carried a request before (a fresh one gets 200 "fresh") |
| /pac/<name>?key=value... | a PAC script, with {{key}} replaced by the JS string of ?key= |
| /raw?answer= | the text of ?answer= as it is, however malformed, then the end of the connection |

Every path except /drop takes ?close=1 to close the connection after it, and
every path ?nocontinue=1 to withhold "100 Continue" from a client that asks.
"""

import base64
import hashlib
import json
import os
import re
import time

from .routing import Response

PAC_TYPE = "application/x-ns-proxy-autoconfig"
BUILTIN_PAC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pac")
PAC_NAME = r"[A-Za-z0-9_.-]+"


def bytes_text(data, key):
    """{key: text} for UTF-8 data, else {key + "_base64": base64}."""
    try:
        return {key: data.decode("utf-8")}
    except UnicodeDecodeError:
        return {key + "_base64": base64.b64encode(data).decode("ascii")}


def describe(request):
    """The request as plain data: what /echo answers and what the control paths keep."""
    out = {
        "index": request.index,
        "method": request.method,
        "target": request.target,
        "path": request.path,
        "query": request.query,
        "version": request.version,
        "headers": [[k, v] for k, v in request.headers],
        "body_length": len(request.body),
        "body_sha256": request.body_sha256(),
        "connection": {"id": request.connection.id,
                       "client_port": request.connection.client_port,
                       "tls": request.connection.tls,
                       "requests": request.connection.requests},
        "form": None,
        "form_error": request.form_error,
    }
    out.update(bytes_text(request.body, "body"))
    if request.form is not None:
        parts = []
        for part in request.form:
            item = {"name": part.name, "filename": part.filename,
                    "content_type": part.content_type,
                    "headers": [[k, v] for k, v in part.headers],
                    "length": len(part.content),
                    "sha256": hashlib.sha256(part.content).hexdigest()}
            item.update(bytes_text(part.content, "value"))
            parts.append(item)
        out["form"] = parts
    return out


def _close(request):
    return request.arg("close") == "1"


def echo(request, state):
    return Response.json(describe(request), close=_close(request))


def status(request, state):
    code = int(request.match.group(1))
    body = request.arg("body", "status %d\n" % code)
    return Response(code, body, request.arg("type", "text/plain; charset=utf-8"),
                    close=_close(request))


def headers(request, state):
    pairs = [(k, v) for k, vs in request.query.items() if k != "close" for v in vs]
    return Response(200, "headers\n", headers=pairs, close=_close(request))


def pattern_bytes(start, count):
    return bytes((i % 251) for i in range(start, start + count))


def _pieces(total, piece, interval):
    sent = 0
    while sent < total:
        n = min(piece, total - sent)
        yield pattern_bytes(sent, n)
        sent += n
        if interval and sent < total:
            time.sleep(interval)


def bytes_route(request, state):
    total = int(request.match.group(1))
    if request.arg("chunked") == "1":
        return Response(200, content_type="application/octet-stream",
                        chunks=_pieces(total, 65536, 0), close=_close(request))
    return Response(200, pattern_bytes(0, total), "application/octet-stream",
                    close=_close(request))


def slow(request, state):
    delay = request.int_arg("ms", 1000) / 1000.0
    total = request.int_arg("bytes", 0)
    if total <= 0:
        return Response(200, "slow\n", delay=delay, close=_close(request))
    piece = max(1, request.int_arg("chunk", total))
    interval = request.int_arg("interval_ms", 0) / 1000.0
    return Response(200, content_type="application/octet-stream",
                    chunks=_pieces(total, piece, interval), length=total, delay=delay,
                    close=_close(request))


def drop(request, state):
    if request.arg("reused") == "1" and (request.connection is None or request.connection.requests <= 1):
        # Only a connection that carried a request before is dropped, as a
        # server drops the keep-alive connection a client reuses.
        request.body  # noqa: B018
        return Response(200, "fresh\n", close=_close(request))
    read = request.arg("read", "all")
    if read == "some":
        request.read_some_body()   # the client is sending: a reset now hits its send
    elif read != "headers":
        request.body  # noqa: B018 - read the whole request before closing
    return Response(drop="rst" if request.arg("mode") == "rst" else "close")


def raw(request, state):
    answer = request.arg("answer", "").encode("utf-8")

    def send(connection, rfile):
        connection.sendall(answer)

    return Response(takeover=send)


def find_pac(state, name):
    """Script text stored through the control paths, else a built-in one, else None."""
    with state.lock:
        text = state.pac_scripts.get(name)
    if text is not None:
        return text
    for candidate in (name, name + ".pac"):
        path = os.path.join(BUILTIN_PAC_DIR, candidate)
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return f.read()
    return None


def pac(request, state):
    name = request.match.group(1)
    text = find_pac(state, name)
    if text is None:
        return Response(404, "no PAC script %s\n" % name)
    missing = []

    def fill(match):
        value = request.arg(match.group(1))
        if value is None:
            missing.append(match.group(1))
            return ""
        return json.dumps(value)

    text = re.sub(r"\{\{([A-Za-z0-9_]+)\}\}", fill, text)
    if missing:
        return Response(400, "PAC script %s needs ?%s=\n" % (name, "=&".join(missing)))
    return Response(200, text, PAC_TYPE, close=_close(request))


def register(router):
    router.add(r"/echo(/.*)?", echo, name="echo")
    router.add(r"/status/(\d{3})", status, name="status")
    router.add(r"/headers", headers, name="headers")
    router.add(r"/bytes/(\d+)", bytes_route, name="bytes")
    router.add(r"/slow", slow, name="slow")
    router.add(r"/drop", drop, name="drop")
    router.add(r"/raw", raw, name="raw")
    router.add(r"/pac/(%s)" % PAC_NAME, pac, methods=["GET", "HEAD"], name="pac")
