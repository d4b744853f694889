"""The test mail server: Debian's aiosmtpd on a free loopback port, plain,
with STARTTLS or with TLS from the first byte, optionally with AUTH, keeping
every mail it accepts in a folder for the tests to read.

``python3 -m vxpeers.smtpd --store DIR [--mode plain|starttls|tls]
[--cert-dir D --cert NAME] [--user U --password P]``

- ``plain``: no TLS at all; AUTH (when a user is set) is offered in clear.
- ``starttls``: STARTTLS is offered and required before any other command
  but EHLO, NOOP, QUIT; AUTH only after it.
- ``tls``: TLS from the first byte (the "smtps" way); AUTH inside it.

With ``--refuse DOMAIN`` every recipient address at that domain is refused
with 550. With ``--user`` every mail needs AUTH (PLAIN or LOGIN) with that user and
password; a wrong password is answered with 535.

Each accepted mail becomes ``DIR/<n>.eml`` (the DATA as received, line ends
CR LF) and then ``DIR/<n>.json`` (``mail_from``, ``rcpt_tos``, ``tls``,
``login``), both written under a temporary name and renamed, the JSON last:
a reader that sees the JSON finds the message complete. ``n`` counts on from
the highest number the folder already holds (from 1 in an empty one).
Each refused login attempt adds a line to ``DIR/auth_failures``.
"""

import argparse
import asyncio
import json
import logging
import os
import socket
import ssl
import sys
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from . import runner


def _write(path, data):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Store:
    """The folder of received mails; numbering is shared by all sessions."""

    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        os.makedirs(folder, exist_ok=True)
        # A folder kept from an earlier run keeps its mails: numbering goes on.
        kept = [name[:-5] for name in os.listdir(folder) if name.endswith(".json")]
        self.count = max((int(n) for n in kept if n.isdigit()), default=0)

    def keep(self, envelope, tls, login):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.folder, str(n))
        _write(base + ".eml", envelope.original_content or b"")
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "tls": tls,
            "login": login,
        }
        _write(base + ".json", json.dumps(record).encode())

    def auth_failed(self):
        with self.lock:
            with open(os.path.join(self.folder, "auth_failures"), "a") as f:
                f.write("1\n")


class Handler:
    def __init__(self, store, refuse):
        self.store = store
        self.refuse = "@" + refuse.lower() if refuse else None

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse and address.lower().endswith(self.refuse):
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        tls = server.transport.get_extra_info("ssl_object") is not None
        data = session.auth_data
        login = data.login.decode() if isinstance(data, LoginPassword) else None
        self.store.keep(envelope, tls, login)
        return "250 Message accepted for delivery"


class Authenticator:
    def __init__(self, user, password, store):
        self.user = user.encode()
        self.password = password.encode()
        self.store = store

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if (isinstance(auth_data, LoginPassword) and auth_data.login == self.user
                and auth_data.password == self.password):
            return AuthResult(success=True, auth_data=auth_data)
        self.store.auth_failed()
        return AuthResult(success=False, handled=False)


def _tls_context(cert_dir, cert):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(cert_dir, cert + ".pem"), os.path.join(cert_dir, cert + ".key"))
    return context


def _factory(args, store):
    context = _tls_context(args.cert_dir, args.cert) if args.mode != "plain" else None
    auth = args.user is not None
    kwargs = {
        "hostname": "vxpeers.smtpd",
        "auth_required": auth,
        # Over TLS from the first byte the server's own check does not see
        # the encryption; plain mode offers AUTH in clear on purpose.
        "auth_require_tls": args.mode == "starttls",
        "timeout": 60,
    }
    if auth:
        kwargs["authenticator"] = Authenticator(args.user, args.password, store)
    if args.mode == "starttls":
        kwargs["tls_context"] = context
        kwargs["require_starttls"] = True
    handler = Handler(store, args.refuse)
    return (lambda: SMTP(handler, **kwargs)), (context if args.mode == "tls" else None)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vxpeers.smtpd",
                                     description="Test mail server that keeps what it receives.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port (0: a free one)")
    parser.add_argument("--mode", default="plain", choices=("plain", "starttls", "tls"))
    parser.add_argument("--cert-dir", help="folder of the test certificates")
    parser.add_argument("--cert", default="localhost", help="server certificate to present")
    parser.add_argument("--user", help="require AUTH with this user")
    parser.add_argument("--password", default="", help="the user's password")
    parser.add_argument("--refuse", help="refuse recipients at this domain")
    parser.add_argument("--store", required=True, help="folder for the received mails")
    runner.add_arguments(parser)
    args = parser.parse_args(argv)
    if args.mode != "plain" and not args.cert_dir:
        parser.error("--mode %s needs --cert-dir" % args.mode)

    # AUTH without TLS in plain mode and failed TLS handshakes are what the
    # tests ask for: no warnings or tracebacks for them.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    store = Store(args.store)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    sock.listen(16)
    factory, implicit_tls = _factory(args, store)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, sock=sock, ssl=implicit_tls))
    thread = threading.Thread(target=loop.run_forever, name="smtpd", daemon=True)
    thread.start()

    stop = runner.stop_event(args.exit_with_stdin)
    runner.announce_ready(sock.getsockname()[1], args.ready_file)
    runner.wait(stop)

    def shutdown():
        server.close()
        loop.stop()
    loop.call_soon_threadsafe(shutdown)
    thread.join(5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
