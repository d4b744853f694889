"""Form bodies: multipart/form-data and application/x-www-form-urlencoded.

The multipart reader works on bytes and keeps every part's content exactly
as sent (binary data, line ends, NUL bytes), which a generic mail parser
would not promise. ``parse_multipart`` takes a body read whole;
``read_multipart`` reads one as it arrives through a fixed buffer and hands
the content of the parts its caller asks for to a sink piece by piece (the
box endpoint's chunk uploads go to disk that way, hashed on the way, never
held whole), keeping only the other parts in memory.
"""

import re
import threading
import urllib.parse

STREAM_BLOCK = 1 << 20     # buffer of read_multipart
MAX_PART_HEAD = 65536      # header block of one part, read_multipart

# Each thread's buffer for long bodies, kept from one body to the next: fresh
# memory of that size would cost a page fault per 4 KiB on every body.
_buffers = threading.local()


class FormError(ValueError):
    """The body does not follow the form encoding its content type names."""


class Part:
    """One form field: its name, optional file name and content type, the
    part's own header lines and its content as bytes (None when the content
    went into ``sink``, see read_multipart)."""

    def __init__(self, name, content, filename=None, content_type=None, headers=None,
                 sink=None):
        self.name = name
        self.content = content
        self.filename = filename
        self.content_type = content_type
        self.headers = headers or []
        self.sink = sink

    def text(self):
        return self.content.decode("utf-8", errors="replace")


def parse_header_params(value):
    """'form-data; name="a"; filename="b"' -> ('form-data', {'name': 'a', 'filename': 'b'})."""
    pieces = _split_unquoted(value, ";")
    main = pieces[0].strip().lower() if pieces else ""
    params = {}
    for piece in pieces[1:]:
        if "=" not in piece:
            continue
        key, _, val = piece.partition("=")
        val = val.strip()
        if len(val) >= 2 and val[0] == '"' and val[-1] == '"':
            val = val[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        params[key.strip().lower()] = val
    return main, params


# A quoted string (to its closing quote, or to the end: a trailing backslash
# included) or a ";" outside one: the places where header parameters split.
_QUOTED_OR_SEMICOLON = re.compile(r'"(?:[^"\\]|\\.)*(?:"|\\?\Z)|;', re.S)


def _split_unquoted(text, sep):
    """``text`` split at every ``sep`` outside a quoted string (where a
    backslash escapes the next character)."""
    if '"' not in text:
        return text.split(sep)
    if sep != ";":
        raise ValueError("only ';' separates header parameters")
    out, start = [], 0
    for match in _QUOTED_OR_SEMICOLON.finditer(text):
        if match.group() == ";":
            out.append(text[start:match.start()])
            start = match.end()
    out.append(text[start:])
    return out


def parse_multipart(body, boundary):
    """Splits a multipart body into Parts, in order. Raises FormError."""
    if not boundary:
        raise FormError("multipart body without boundary")
    delimiter = b"--" + boundary.encode("latin-1")
    # The first delimiter may stand at the very start; later ones follow CRLF.
    if body.startswith(delimiter):
        pos = 0
    else:
        pos = body.find(b"\r\n" + delimiter)
        if pos < 0:
            raise FormError("boundary not found")
        pos += 2
    parts = []
    while True:
        pos += len(delimiter)
        if body[pos:pos + 2] == b"--":
            return parts
        if body[pos:pos + 2] != b"\r\n":
            raise FormError("malformed delimiter line")
        pos += 2
        end = body.find(b"\r\n" + delimiter, pos)
        if end < 0:
            raise FormError("unterminated part")
        parts.append(_parse_part(body[pos:end]))
        pos = end + 2


def _parse_part(raw):
    head_end = raw.find(b"\r\n\r\n")
    if head_end < 0:
        if raw.startswith(b"\r\n"):  # a part without headers
            head, content = b"", raw[2:]
        else:
            raise FormError("part without header end")
    else:
        head, content = raw[:head_end], raw[head_end + 4:]
    headers, name, filename, content_type = _part_head(head)
    return Part(name, content, filename, content_type, headers)


def _part_head(head):
    """(headers, name, filename, content type) of a part's header block."""
    headers = []
    for line in head.split(b"\r\n"):
        if not line:
            continue
        key, sep, val = line.decode("utf-8", errors="replace").partition(":")
        if not sep:
            raise FormError("part header line without ':'")
        headers.append((key.strip(), val.strip()))
    name = filename = content_type = None
    for key, val in headers:
        low = key.lower()
        if low == "content-disposition":
            _, params = parse_header_params(val)
            name = params.get("name")
            filename = params.get("filename")
        elif low == "content-type":
            content_type = val
    if name is None:
        raise FormError("part without a name")
    return headers, name, filename, content_type


class _Window:
    """A fixed buffer over a body reader (``readinto``): ``buf[start:end]``
    holds the bytes read and not yet consumed."""

    def __init__(self, reader, buf):
        self.reader = reader
        self.buf = buf
        self.view = memoryview(buf)
        self.start = self.end = 0
        self.eof = False

    def more(self):
        """Reads further bytes behind the unconsumed ones (moved to the front
        of the buffer first); False at the end of the body."""
        if self.eof:
            return False
        if self.start:
            left = self.end - self.start
            self.buf[:left] = self.buf[self.start:self.end]
            self.start, self.end = 0, left
        if self.end == len(self.buf):
            raise FormError("a part's header block does not fit the buffer")
        got = self.reader.readinto(self.view[self.end:])
        if not got:
            self.eof = True
            return False
        self.end += got
        return True

    def scan(self, pattern, emit):
        """Hands emit(memoryview) every byte up to the next ``pattern`` and
        leaves ``start`` on it; False when the body ends without it."""
        while True:
            at = self.buf.find(pattern, self.start, self.end)
            if at >= 0:
                if at > self.start and emit is not None:
                    emit(self.view[self.start:at])
                self.start = at
                return True
            # No match can begin before `free`: what lies before goes out now.
            free = self.end - len(pattern) + 1
            if free > self.start:
                if emit is not None:
                    emit(self.view[self.start:free])
                self.start = free
            if not self.more():
                return False

    def have(self, count):
        """True once ``count`` unconsumed bytes are there (False: the body ends first)."""
        while self.end - self.start < count:
            if not self.more():
                return False
        return True


def read_multipart(reader, boundary, sink_for):
    """Reads a multipart body from ``reader`` (a server.BodyReader) into
    Parts, in order, the same parts parse_multipart finds in it. For each
    part ``sink_for(name, filename, headers)`` may give a sink: an object
    with ``write(memoryview)`` (called as the content arrives, the view valid
    during the call only) and ``discard()`` (called when the body turns out
    malformed); that part then has ``sink`` and no content. Raises FormError
    after discarding the sinks it made; stops reading at the closing
    delimiter. A part's header block may take at most MAX_PART_HEAD bytes."""
    if not boundary:
        raise FormError("multipart body without boundary")
    delimiter = b"--" + boundary.encode("latin-1")
    next_delimiter = b"\r\n" + delimiter
    left = getattr(reader, "left", 0)
    if getattr(reader, "chunked", True) or left >= STREAM_BLOCK:
        buf = getattr(_buffers, "block", None)
        if buf is None:
            buf = _buffers.block = bytearray(STREAM_BLOCK)
    else:
        buf = bytearray(max(left + 1, 2 * len(next_delimiter) + 4))
    window = _Window(reader, buf)
    parts = []
    sink = None
    try:
        # The first delimiter may stand at the very start; later ones follow CRLF.
        if not (window.have(len(delimiter)) and
                window.buf.startswith(delimiter, window.start, window.end)):
            if not window.scan(next_delimiter, None):
                raise FormError("boundary not found")
            window.start += 2
        while True:
            window.start += len(delimiter)
            window.have(2)
            after = bytes(window.buf[window.start:min(window.start + 2, window.end)])
            if after == b"--":
                window.start += 2
                return parts
            if after != b"\r\n":
                raise FormError("malformed delimiter line")
            window.start += 2
            headers, name, filename, content_type = _part_head(
                _read_part_head(window, next_delimiter))
            sink = sink_for(name, filename, headers)
            kept = None if sink is not None else bytearray()
            if not window.scan(next_delimiter, sink.write if sink is not None else kept.extend):
                raise FormError("unterminated part")
            window.start += 2
            parts.append(Part(name, None if sink is not None else bytes(kept), filename,
                              content_type, headers, sink))
            sink = None
    except BaseException:
        for part in parts:
            if part.sink is not None:
                part.sink.discard()
        if sink is not None:
            sink.discard()
        raise


def _read_part_head(window, next_delimiter):
    """The header block of the part at ``window.start`` (b"" for a part that
    opens with an empty line and has no header end before the next
    delimiter); leaves ``start`` on the part's content."""
    buf = window.buf
    while True:
        start = window.start
        head_end = buf.find(b"\r\n\r\n", start, window.end)
        part_end = buf.find(next_delimiter, start, window.end)
        if head_end >= 0 and (part_end < 0 or head_end + 4 <= part_end):
            # A delimiter may still begin on the header end's second line break.
            if part_end >= 0 or window.end - head_end - 2 >= len(next_delimiter) or window.eof:
                window.start = head_end + 4
                return bytes(buf[start:head_end])
            window.more()
            continue
        too_long = window.end - start > MAX_PART_HEAD
        if part_end < 0 and not too_long and window.more():
            continue
        start = window.start  # more() may have moved the bytes
        if part_end != start and buf.startswith(b"\r\n", start, window.end):  # no headers
            window.start = start + 2
            return b""
        if part_end >= 0:
            raise FormError("part without header end")
        raise FormError("part header block too long" if too_long else "unterminated part")


def parse_form(content_type, body):
    """Parts of a form body by its content type; None when the body is no form."""
    if not content_type:
        return None
    kind, params = parse_header_params(content_type)
    if kind == "multipart/form-data":
        return parse_multipart(body, params.get("boundary"))
    if kind == "application/x-www-form-urlencoded":
        pairs = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True,
                                       encoding="utf-8")
        return [Part(k, v.encode("utf-8")) for k, v in pairs]
    return None
