"""The threaded HTTP/1.1 server: one thread per connection, keep-alive,
optional TLS, requests read into ``routing.Request`` objects and answered
by the router's handlers.

Order for each request: read the request line and headers, pick the route,
apply the generic fault switches, run the handler, read whatever of the body
the handler left, record the request in the state (so a client that reads
the statistics right after its answer sees it), then answer.

A handler reads the body whole (``request.body``) or as it arrives
(``request.body_stream()``, a ``BodyReader``: the box endpoint writes chunk
uploads to disk that way instead of holding several copies of them), and may
answer with an open file (``Response(file=...)``) that goes out with
sendfile(2) on a plain connection. What a handler leaves for after its answer
(``request.after_answer``, e.g. the change notifications of the box endpoint)
runs on the connection's thread once the answer is out.
"""

import http.client
import http.server
import socket
import ssl
import sys
import time
import traceback

from .routing import Request, Response

IDLE_TIMEOUT = 60.0
HANDSHAKE_TIMEOUT = 10.0
MAX_HEADER_LINE = 65536
HALFCLOSE_READ = 1 << 20
STREAM_KEEP = 65536       # bytes of a streamed body kept for its record
FILE_BLOCK = 1 << 18      # pieces of a file answer on a TLS connection
SMALL_ANSWER = 1 << 16    # bodies sent in the same write as the header block


class BodyError(ValueError):
    pass


class BodyReader:
    """The body of one request as it arrives, de-chunked: ``readinto(view)``
    fills at most ``len(view)`` bytes and gives their count, 0 at the end of
    the body; it never reads past the body, so the connection's next request
    stays where it is. ``length`` counts the bytes read so far; the first
    STREAM_KEEP of them stay in ``kept`` for the request's record."""

    def __init__(self, rfile, headers):
        self.rfile = rfile
        self.chunked = "chunked" in (headers.get("Transfer-Encoding") or "").lower()
        self.left = 0 if self.chunked else int(headers.get("Content-Length") or 0)
        self.started = False    # a chunk size line has been read (chunked only)
        self.done = not self.chunked and self.left <= 0
        self.length = 0
        self.kept = bytearray()

    def readinto(self, view):
        while not self.done and self.left == 0:
            self._next_chunk()
        if self.done or not len(view):
            return 0
        got = self.rfile.readinto(view[:min(len(view), self.left)])
        if not got:
            raise BodyError("body ended early")
        self.left -= got
        self.length += got
        room = STREAM_KEEP - len(self.kept)
        if room > 0:
            self.kept += view[:min(got, room)]
        if not self.chunked and self.left == 0:
            self.done = True
        return got

    def _next_chunk(self):
        if self.started and self.rfile.readline(MAX_HEADER_LINE) not in (b"\r\n", b"\n"):
            raise BodyError("chunk without its line end")
        self.started = True
        line = self.rfile.readline(MAX_HEADER_LINE)
        try:
            size = int(line.split(b";", 1)[0].strip(), 16)
        except ValueError as err:
            raise BodyError("bad chunk size line") from err
        if size < 0:
            raise BodyError("bad chunk size line")
        if size == 0:
            while self.rfile.readline(MAX_HEADER_LINE) not in (b"\r\n", b"\n", b""):
                pass  # trailer lines
            self.done = True
        self.left = size

    def whole(self):
        """True when ``kept`` holds the whole body (read to its end)."""
        return self.done and self.length <= STREAM_KEEP

    def drain(self):
        """Reads and drops the rest of the body."""
        scratch = memoryview(bytearray(1 << 16))
        while self.readinto(scratch):
            pass


class RequestHeaders(http.client.HTTPMessage):
    """A request's header block, read by the mail parser. That parser takes a
    multipart Content-Type as a body to split and compiles a pattern for its
    boundary, a new one for every request (clients make a fresh boundary each
    time), which cost more than the rest of a small request; a header block
    has no body to split."""

    def get_content_maintype(self):
        return "text"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vxpeers/1"
    MessageClass = RequestHeaders
    timeout = IDLE_TIMEOUT
    # The header block and the body go out in separate writes; with Nagle's
    # algorithm the body then waits for the client's delayed ACK (about
    # 40 ms per request on a reused connection).
    disable_nagle_algorithm = True

    def version_string(self):
        return self.server_version

    # --- connection life ---

    def setup(self):
        self.vx_connection = None
        context = self.server.ssl_context
        if context is not None:
            self.request.settimeout(HANDSHAKE_TIMEOUT)
            try:
                self.request = context.wrap_socket(self.request, server_side=True)
            except (OSError, ValueError):
                self.server.state.tls_failed()
                raise
        super().setup()
        self.vx_connection = self.server.state.new_connection(self.client_address[1],
                                                              context is not None)

    def finish(self):
        try:
            super().finish()
        finally:
            try:
                self.connection.close()
            except OSError:
                pass

    def log_message(self, format, *args):  # noqa: A002 - name given by the base class
        if self.server.verbose:
            sys.stderr.write("vxpeers.httpd %s:%d %s\n" % (self.client_address[0],
                                                           self.client_address[1],
                                                           format % args))

    def handle_expect_100(self):
        # ?nocontinue=1 withholds the interim answer, so the client sends its
        # body unasked (after its own wait) instead of on our signal.
        if "nocontinue=1" in self.path.partition("?")[2].split("&"):
            return True
        return super().handle_expect_100()

    def read_some_body(self):
        """Waits for and reads the first bytes of the body (up to one buffer)."""
        return self.rfile.peek(1)

    # --- one request ---

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(MAX_HEADER_LINE + 1)
            if len(self.raw_requestline) > MAX_HEADER_LINE:
                self.requestline = self.request_version = self.command = ""
                self.send_error(414)
                return
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self._dispatch()
            if not self.close_connection:
                self.wfile.flush()
        except (TimeoutError, ConnectionError, ssl.SSLError):
            self.close_connection = True

    def _open_stream(self):
        if self._body is not None or self._stream is not None:
            raise RuntimeError("the body of this request has been read already")
        self._stream = BodyReader(self.rfile, self.headers)
        return self._stream

    def _read_body(self):
        if self._body is not None:
            return self._body
        if self._stream is not None:
            raise RuntimeError("the body of this request was streamed")
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            chunks = []
            while True:
                line = self.rfile.readline(MAX_HEADER_LINE)
                try:
                    size = int(line.split(b";", 1)[0].strip(), 16)
                except ValueError as err:
                    raise BodyError("bad chunk size line") from err
                if size == 0:
                    while self.rfile.readline(MAX_HEADER_LINE) not in (b"\r\n", b"\n", b""):
                        pass  # trailer lines
                    break
                data = self.rfile.read(size)
                if len(data) != size:
                    raise BodyError("body ended early")
                chunks.append(data)
                self.rfile.readline(MAX_HEADER_LINE)
            self._body = b"".join(chunks)
        else:
            length = int(self.headers.get("Content-Length") or 0)
            data = self.rfile.read(length) if length > 0 else b""
            if len(data) != length:
                raise BodyError("body ended early")
            self._body = data
        return self._body

    def _dispatch(self):
        server = self.server
        state = server.state
        conn = self.vx_connection
        conn.requests += 1
        self._body = None
        self._stream = None
        headers = [(k, v) for k, v in self.headers.items()]
        request = Request(self.command, self.path, self.request_version, headers,
                          self._read_body, conn, state.next_request_index())
        request.read_some_body = self.read_some_body
        request.open_stream = self._open_stream
        response = None
        try:
            response, counted = self._respond(request)
            if response.drop is None:
                if self._stream is not None:
                    self._stream.drain()
                else:
                    self._read_body()
        except BodyError:
            if response is not None and response.file is not None:
                response.file.close()
            # The connection's framing is lost: answer and close.
            response, counted = Response(400, "malformed request body\n", close=True), True
            request = Request(self.command, self.path, self.request_version, headers, b"",
                              conn, request.index)
        if counted:
            state.record(request)
            delay = float(state.fault("delay_ms", 0) or 0) / 1000.0
            if delay > 0:
                time.sleep(delay)
            if state.fault("close_connections"):
                response.close = True
        try:
            self._answer(request, response)
        finally:
            for action in request.after_answer:
                try:
                    action()
                except Exception:  # an action's fault is not the connection's
                    traceback.print_exc()

    def _respond(self, request):
        """(response, counted) of the route that takes the request, or of a fault switch."""
        state = self.server.state
        route, match = self.server.router.find(request)
        request.match = match
        counted = route is None or route.counted
        if counted and state.take_fault("drop_next"):
            return Response(drop="close"), counted
        if counted and state.take_fault("halfclose_next"):
            return Response(100, headers=[("X-Vx-Halfclosed", "1")], drop="halfclose"), counted
        if counted and state.take_fault("fail_next"):
            return Response(int(state.fault("fail_status", 503)),
                            state.fault("fail_body", "injected failure\n")), counted
        if route is None:
            return Response(404, "no route for %s %s\n" % (request.method, request.path)), counted
        try:
            return route.handler(request, state), counted
        except BodyError:
            raise
        except Exception:  # the answer shows a handler's fault to the test
            return Response(500, traceback.format_exc()), counted

    def _answer(self, request, response):
        if response.file is not None and (response.takeover is not None or
                                          response.drop is not None):
            response.file.close()
            response.file = None
        if response.delay:
            time.sleep(response.delay)
        if response.takeover is not None:
            self.close_connection = True
            response.takeover(self.connection, self.rfile)
            return
        if response.drop == "halfclose":
            self._half_close(response)
            return
        if response.drop is not None:
            self.close_connection = True
            if response.drop == "rst":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           b"\x01\x00\x00\x00\x00\x00\x00\x00")
            try:
                self.rfile.close()
                self.connection.close()
            except OSError:
                pass
            return
        if response.close:
            self.close_connection = True
        self.send_response(response.status)
        for key, val in response.headers:
            self.send_header(key, val)
        no_body = request.method == "HEAD" or response.status in (204, 304) or \
            100 <= response.status < 200
        chunked = False
        if response.file is not None:
            self.send_header("Content-Length", str(response.length))
        elif response.chunks is not None:
            if response.length is not None:
                self.send_header("Content-Length", str(response.length))
            else:
                chunked = True
                self.send_header("Transfer-Encoding", "chunked")
        elif not (response.status in (204, 304) or 100 <= response.status < 200):
            self.send_header("Content-Length", str(len(response.body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        if response.chunks is None and response.file is None and not no_body and \
                len(response.body) <= SMALL_ANSWER:
            # Header block and body in one write: one send, one wake-up of the client.
            self._headers_buffer.extend((b"\r\n", response.body))
            self.flush_headers()
            return
        self.end_headers()
        if response.send_buffer:
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, response.send_buffer)
        if response.file is not None:
            with response.file:
                if not no_body:
                    self._send_file(response.file, response.length)
            return
        if no_body:
            return
        if response.chunks is None:
            self.wfile.write(response.body)
            return
        for data in response.chunks:
            if not data:
                continue
            if chunked:
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            else:
                self.wfile.write(data)
            self.wfile.flush()
        if chunked:
            self.wfile.write(b"0\r\n\r\n")


    def _send_file(self, file, length):
        """Sends ``length`` bytes of an open file from its start: with
        sendfile(2) on a plain connection, in pieces through TLS."""
        if not isinstance(self.connection, ssl.SSLSocket):
            sent = self.connection.sendfile(file, 0, length) if length else 0
        else:
            sent, block = 0, memoryview(bytearray(FILE_BLOCK))
            file.seek(0)
            while sent < length:
                got = file.readinto(block[:min(FILE_BLOCK, length - sent)])
                if not got:
                    break
                self.connection.sendall(block[:got])
                sent += got
        if sent != length:
            # The file ended before its announced length: the answer is cut.
            self.close_connection = True

    def _half_close(self, response):
        """A "100 Continue" with the response's headers, then the end of our
        side of the connection while the client is still sending; after up to
        HALFCLOSE_READ bytes of its body (by then the client has seen the end)
        the connection is reset, so that the client's next send fails."""
        self.close_connection = True
        try:
            self.send_response_only(100)
            for key, val in response.headers:
                self.send_header(key, val)
            self.end_headers()
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            got = 0
            while got < HALFCLOSE_READ:
                data = self.rfile.read1(65536)
                if not data:
                    break
                got += len(data)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.rfile.close()
            self.connection.close()
        except OSError:
            pass


class PeerServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 128

    def __init__(self, address, state, router, ssl_context=None, verbose=False):
        self.state = state
        self.router = router
        self.ssl_context = ssl_context
        self.verbose = verbose
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        err = sys.exc_info()[1]
        if isinstance(err, (OSError, ValueError, ssl.SSLError)):
            if self.verbose:
                sys.stderr.write("vxpeers.httpd %s: %s\n" % (client_address, err))
            return
        super().handle_error(request, client_address)


def tls_context(cert_file, key_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    return context
