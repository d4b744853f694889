"""``python3 -m vxpeers.httpd``: the test HTTP/1.1 server, plain or TLS.

It listens on 127.0.0.1 and a free port unless told otherwise, prints
"READY <port>" once it accepts connections, and serves the generic test
paths (module ``generic``) and the control paths (module ``control``).
With --tls it presents one of the certificates that ``vxpeers.certs``
writes into --cert-dir (made there when missing).
"""

import argparse
import sys

from . import certs, control, generic, runner
from .routing import Router
from .server import PeerServer, tls_context
from .state import State


def make_router():
    """The routes of the server; further route sets register before the generic ones."""
    router = Router()
    control.register(router)
    generic.register(router)
    return router


def make_server(host="127.0.0.1", port=0, cert_dir=None, cert="localhost", tls=False,
                verbose=False):
    context = None
    if tls:
        if not cert_dir:
            raise ValueError("TLS needs a certificate folder")
        folder = certs.ensure(cert_dir)
        if cert not in certs.SERVER_CERTS:
            raise ValueError("unknown certificate %r" % cert)
        context = tls_context("%s/%s.pem" % (folder, cert), "%s/%s.key" % (folder, cert))
    return PeerServer((host, port), State(), make_router(), context, verbose)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vxpeers.httpd",
                                     description="Test HTTP/1.1 server with control paths.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port (0: a free one)")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS")
    parser.add_argument("--cert-dir", help="folder of the test certificates (made when missing)")
    parser.add_argument("--cert", default="localhost", choices=certs.SERVER_CERTS,
                        help="server certificate to present")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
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
