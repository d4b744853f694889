"""Mail through the provider: the emulator's "sendEmail" operation.

Every provider emulator (``vxpeers.provider``) has it, loaded with the
provider module: a provider that takes member invitations also sends their
mails. ``python3 -m vxpeers.mailops`` is the same program as
``python3 -m vxpeers.provider`` (same options).

"sendEmail" is an encoded request on the session whose data holds "from"
(trimmed, lower case), "to" (a list of addresses) and "mimeSig" (the SHA-256
of the form field "mime" in upper-case hexadecimal). The emulator checks all
of it the way a provider would and answers a plain status:

- no field "mime": ERROR 59; data members missing or of the wrong kind:
  ERROR 77; "mimeSig" not the digest of the MIME text (compared exactly):
  ERROR 82 and counter ``sendEmail_bad_sig``;
- with ``--mail-relay PORT`` the mail is handed by SMTP to the mail server
  on 127.0.0.1:PORT (envelope sender "from", recipients "to", the MIME text
  as the message), as a provider hands its users' mails to its mail
  server; a server that cannot be reached or does not take the mail for
  every recipient: ERROR 59 naming the server's answer, counter
  ``sendEmail_relay_failed``, nothing kept;
- otherwise OK (counter ``sendEmail_sent``), and with ``--mail-store DIR``
  the mail is kept as ``DIR/<n>.eml`` (the MIME text) and then
  ``DIR/<n>.json`` (``from``, ``to``, ``user``: the session's user), both
  renamed into place, the JSON last; ``n`` counts on from the highest number
  the folder holds. Without either option the mail is only counted.

The provider's fault switches apply as to every operation
("reply_sendEmail", "drop_sendEmail"), and killed sessions are answered
INVALID with code 1.
"""

import hashlib
import json
import os
import re
import smtplib
import sys
import threading

from . import provider

RELAY_HOST = "127.0.0.1"
RELAY_TIMEOUT = 30  # seconds for the whole hand-over to the mail server
KEPT = re.compile(r"([0-9]+)\.json")


def _write(path, data):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class MailOut:
    """Where the mails the provider takes go: a folder, a mail server, both or
    neither (``state.extra["mailops"]``)."""

    def __init__(self, folder=None, relay_port=None):
        self.folder = folder
        self.relay_port = relay_port
        self.lock = threading.Lock()
        self.count = 0
        if folder:
            os.makedirs(folder, exist_ok=True)
            numbers = [int(m.group(1)) for m in map(KEPT.fullmatch, os.listdir(folder)) if m]
            self.count = max(numbers, default=0)

    def relay(self, sender, recipients, mime):
        """Hands the mail to the mail server, for every recipient or none (a
        refused recipient ends the transaction before the message is sent);
        the reason it did not take it, or None."""
        if not recipients:
            return "no recipients"
        try:
            with smtplib.SMTP(RELAY_HOST, self.relay_port, timeout=RELAY_TIMEOUT) as server:
                server.ehlo_or_helo_if_needed()
                steps = [("sender " + sender, lambda: server.mail(sender))]
                steps += [("recipient " + r, lambda r=r: server.rcpt(r)) for r in recipients]
                steps.append(("message", lambda: server.data(mime)))
                for what, step in steps:
                    code, answer = step()
                    if code not in (250, 251):
                        return "%s refused: %d %s" % (what, code, answer.decode(errors="replace"))
        except (smtplib.SMTPException, OSError) as err:
            return "%s: %s" % (type(err).__name__, err)
        return None

    def keep(self, sender, recipients, user, mime):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.folder, str(n))
        _write(base + ".eml", mime)
        _write(base + ".json", json.dumps({"from": sender, "to": recipients, "user": user}).encode())


def _out(state):
    return state.extra_of("mailops", MailOut)


def op_send_email(call):
    part = call.request.field("mime")
    if part is None:
        raise provider.ProtocolError("ERROR", 59, "no form field mime")
    params = call.params if isinstance(call.params, dict) else {}
    sender, recipients, sig = params.get("from"), params.get("to"), params.get("mimeSig")
    if (not isinstance(sender, str) or sender != sender.strip().lower() or not sender
            or not isinstance(recipients, list) or not all(isinstance(r, str) for r in recipients)
            or not isinstance(sig, str)):
        raise provider.ProtocolError("ERROR", 77, "sendEmail needs from, to and mimeSig")
    if sig != hashlib.sha256(part.content).hexdigest().upper():
        call.state.count("sendEmail_bad_sig")
        raise provider.ProtocolError("ERROR", 82, "mimeSig does not match the MIME text")
    out = _out(call.state)
    if out.relay_port:
        reason = out.relay(sender, recipients, part.content)
        if reason is not None:
            call.state.count("sendEmail_relay_failed")
            raise provider.ProtocolError("ERROR", 59, "the mail server did not take the mail: " + reason)
    if out.folder:
        out.keep(sender, recipients, call.session.user, part.content)
    call.state.count("sendEmail_sent")
    return {"status": "OK"}


def add_arguments(parser):
    parser.add_argument("--mail-store", help="folder that keeps the mails the provider sends")
    parser.add_argument("--mail-relay", type=int, metavar="PORT",
                        help="hand the mails to the SMTP server on 127.0.0.1:PORT")


def start(state, args):
    state.extra["mailops"] = MailOut(args.mail_store, args.mail_relay)


if __name__ == "__main__":
    # The package's provider module, where its own import of this module
    # registered the operation.
    from vxpeers import provider as _provider
    sys.exit(_provider.main())
else:
    provider.register_op("sendEmail", op_send_email)
    provider.ARGUMENT_HOOKS.append(add_arguments)
    provider.START_HOOKS.append(start)
