"""Form bodies: multipart/form-data and application/x-www-form-urlencoded.

The multipart reader works on bytes and keeps every part's content exactly
as sent (binary data, line ends, NUL bytes), which a generic mail parser
would not promise.
"""

import urllib.parse


class FormError(ValueError):
    """The body does not follow the form encoding its content type names."""


class Part:
    """One form field: its name, optional file name and content type, the
    part's own header lines and its content as bytes."""

    def __init__(self, name, content, filename=None, content_type=None, headers=None):
        self.name = name
        self.content = content
        self.filename = filename
        self.content_type = content_type
        self.headers = headers or []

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


def _split_unquoted(text, sep):
    out, cur, quoted, escaped = [], [], False, False
    for ch in text:
        if escaped:
            cur.append(ch)
            escaped = False
        elif ch == "\\" and quoted:
            cur.append(ch)
            escaped = True
        elif ch == '"':
            cur.append(ch)
            quoted = not quoted
        elif ch == sep and not quoted:
            out.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    out.append("".join(cur))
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
    return Part(name, content, filename, content_type, headers)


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
