"""Requests, responses and the router that picks a handler for a request.

A route matches by method, by path (a regular expression matched whole) and,
optionally, by a predicate on the request, which is how several handlers can
share one path and be told apart by a form field (``form_field``). Handlers
take (request, state) and return a Response.
"""

import hashlib
import json
import re
import urllib.parse

from . import multipart


class Request:
    """One request as the server read it."""

    def __init__(self, method, target, version, headers, body, connection, index):
        self.method = method
        self.target = target                 # as on the request line
        self.version = version
        self.headers = headers               # [(name, value)] in arrival order
        # The body (bytes, de-chunked), or a callable that reads it on first use.
        self._body = None if callable(body) else (body or b"")
        self._body_reader = body if callable(body) else None
        self.connection = connection         # state.Connection
        self.index = index                   # server-wide request number
        self.match = None                    # the route's regular-expression match
        self.read_some_body = lambda: b""    # the server's: waits for the body's first bytes
        self.open_stream = None              # the server's: a BodyReader of the unread body
        self.stream = None                   # that reader once body_stream() was called
        self.after_answer = []               # callables the server runs once it has answered
        split = urllib.parse.urlsplit(target)
        self.path = split.path or "/"
        self.query_string = split.query
        self.query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        self._form = None
        self._form_error = None
        self._form_parsed = False

    @property
    def body(self):
        if self._body is None:
            self._body = self._body_reader()
        return self._body

    def body_if_read(self):
        """The body when it has been read, else None (a dropped request may leave it unread)."""
        return self._body

    def body_stream(self):
        """The body as it arrives (server.BodyReader), instead of ``body``;
        what the handler leaves unread is read and dropped after it."""
        if self.stream is None:
            if self.open_stream is None:
                raise RuntimeError("this request's body cannot be streamed")
            self.stream = self.open_stream()
        return self.stream

    def header(self, name, default=None):
        low = name.lower()
        for key, val in self.headers:
            if key.lower() == low:
                return val
        return default

    def arg(self, name, default=None):
        """First value of a query parameter."""
        values = self.query.get(name)
        return values[0] if values else default

    def int_arg(self, name, default):
        try:
            return int(self.arg(name, default))
        except (TypeError, ValueError):
            return default

    @property
    def content_type(self):
        return self.header("Content-Type")

    @property
    def form(self):
        """The form parts ([multipart.Part]) of a form body, else None."""
        if not self._form_parsed:
            self._form_parsed = True
            try:
                self._form = multipart.parse_form(self.content_type, self.body)
            except multipart.FormError as err:
                self._form_error = str(err)
        return self._form

    def stream_form(self, sink_for):
        """The form parts of the body read as it arrives: a multipart part
        for which ``sink_for(name, filename, headers)`` gives a sink goes
        into that sink (its Part has ``sink`` and no content), the others
        are kept in memory. A body of another kind is read whole, as
        ``form`` does. None, with ``form_error``, when it is no form."""
        if self._form_parsed:
            return self._form
        kind, params = multipart.parse_header_params(self.content_type or "")
        if kind != "multipart/form-data" or self._body is not None or self.open_stream is None:
            return self.form
        self._form_parsed = True
        try:
            self._form = multipart.read_multipart(self.body_stream(), params.get("boundary"),
                                                  sink_for)
        except multipart.FormError as err:
            self._form_error = str(err)
        return self._form

    @property
    def form_error(self):
        self.form  # noqa: B018 - parses on first use
        return self._form_error

    def field(self, name):
        """First form part of that name, or None."""
        for part in self.form or ():
            if part.name == name:
                return part
        return None

    def body_sha256(self):
        return hashlib.sha256(self.body).hexdigest()


class Response:
    """What a handler answers.

    ``close``: send "Connection: close" and close after the answer;
    ``drop``: send nothing and close the connection ("close", or "rst" for a
    reset); ``chunks``: an iterable of byte strings sent after the headers
    instead of ``body`` (with Content-Length when ``length`` is given, chunked
    otherwise); ``delay``: seconds to wait before answering; ``takeover``: a
    callable (socket, rfile) that is given the connection after the request
    (an upgrade such as the websocket endpoint's): it writes its own answer,
    and the connection closes when it returns; ``file``: an open binary file
    whose first ``length`` bytes are the body (the server closes it);
    ``send_buffer``: the connection's send buffer in bytes while the body goes
    out (small: a piece written has nearly left).
    """

    def __init__(self, status=200, body=b"", content_type="text/plain; charset=utf-8",
                 headers=None, close=False, drop=None, chunks=None, length=None, delay=0.0,
                 takeover=None, file=None, send_buffer=None):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.headers = list(headers or [])
        if content_type and not any(k.lower() == "content-type" for k, _ in self.headers):
            self.headers.append(("Content-Type", content_type))
        self.close = close
        self.drop = drop
        self.chunks = chunks
        self.length = length
        self.delay = delay
        self.takeover = takeover
        self.file = file
        self.send_buffer = send_buffer

    @classmethod
    def json(cls, value, status=200, **kwargs):
        text = json.dumps(value, indent=1, sort_keys=True) + "\n"
        return cls(status, text, "application/json", **kwargs)

    @classmethod
    def text(cls, text, status=200, **kwargs):
        return cls(status, text, **kwargs)


class Route:
    def __init__(self, pattern, handler, methods, when, name, counted):
        self.regex = re.compile(pattern)
        self.handler = handler
        self.methods = {m.upper() for m in methods} if methods else None
        self.when = when
        self.name = name or pattern
        self.counted = counted


class Router:
    """Ordered routes; the first one whose method, path and predicate match wins."""

    def __init__(self):
        self.routes = []

    def add(self, pattern, handler, methods=None, when=None, name=None, counted=True):
        """Adds a route. ``counted`` False keeps its requests out of the
        statistics (the control paths)."""
        route = Route(pattern, handler, methods, when, name, counted)
        self.routes.append(route)
        return route

    def route(self, pattern, **kwargs):
        """Decorator form of add."""
        def wrap(handler):
            self.add(pattern, handler, **kwargs)
            return handler
        return wrap

    def find(self, request):
        """(route, match) for the request, or (None, None)."""
        for route in self.routes:
            match = route.regex.fullmatch(request.path)
            if not match:
                continue
            if route.methods is not None and request.method not in route.methods:
                continue
            if route.when is not None and not route.when(request):
                continue
            return route, match
        return None, None

    def is_counted(self, request):
        route, _ = self.find(request)
        return route is None or route.counted


def form_field(name, value=None):
    """Predicate: the form has a part of that name (with that text, when given)."""
    def check(request):
        part = request.field(name)
        return part is not None and (value is None or part.text() == value)
    return check
