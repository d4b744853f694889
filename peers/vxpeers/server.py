"""The threaded HTTP/1.1 server: one thread per connection, keep-alive,
optional TLS, requests read into ``routing.Request`` objects and answered
by the router's handlers.

Order for each request: read the request line and headers, pick the route,
apply the generic fault switches, run the handler, read whatever of the body
the handler left, record the request in the state (so a client that reads
the statistics right after its answer sees it), then answer.
"""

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


class BodyError(ValueError):
    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vxpeers/1"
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

    def _read_body(self):
        if self._body is not None:
            return self._body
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
        headers = [(k, v) for k, v in self.headers.items()]
        request = Request(self.command, self.path, self.request_version, headers,
                          self._read_body, conn, state.next_request_index())
        request.read_some_body = self.read_some_body
        try:
            response, counted = self._respond(request)
            if response.drop is None:
                self._read_body()
        except BodyError:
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
        self._answer(request, response)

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
        if response.chunks is not None:
            if response.length is not None:
                self.send_header("Content-Length", str(response.length))
            else:
                chunked = True
                self.send_header("Transfer-Encoding", "chunked")
        elif not (response.status in (204, 304) or 100 <= response.status < 200):
            self.send_header("Content-Length", str(len(response.body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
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
