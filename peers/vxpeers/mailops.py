"""Mail through the provider: the emulator's "sendEmail" operation.

``python3 -m vxpeers.mailops --mail-store DIR [provider options]`` runs the
provider emulator (``vxpeers.provider``, same options) with one more
operation on the session, "sendEmail": an encoded request whose data holds
"from" (trimmed, lower case), "to" (a list of addresses) and "mimeSig" (the
SHA-256 of the form field "mime" in upper-case hexadecimal). The emulator
checks all of it the way a provider would and answers a plain status:

- no field "mime": ERROR 59; data members missing or of the wrong kind:
  ERROR 77; "mimeSig" not the digest of the MIME text (compared exactly):
  ERROR 82 and counter ``sendEmail_bad_sig``;
- otherwise OK, and the mail is kept as ``DIR/<n>.eml`` (the MIME text) and
  then ``DIR/<n>.json`` (``from``, ``to``, ``user``: the session's user),
  both renamed into place, the JSON last; ``n`` counts from 1.

The provider's fault switches apply as to every operation
("reply_sendEmail", "drop_sendEmail"), and killed sessions are answered
INVALID with code 1.
"""

import argparse
import hashlib
import json
import os
import sys
import threading

from . import provider

_lock = threading.Lock()
_store = {"folder": None, "count": 0}


def _write(path, data):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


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
    with _lock:
        _store["count"] += 1
        n = _store["count"]
    folder = _store["folder"]
    if folder:
        base = os.path.join(folder, str(n))
        _write(base + ".eml", part.content)
        record = {"from": sender, "to": recipients, "user": call.session.user}
        _write(base + ".json", json.dumps(record).encode())
    call.state.count("sendEmail_sent")
    return {"status": "OK"}


provider.register_op("sendEmail", op_send_email)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vxpeers.mailops", add_help=False)
    parser.add_argument("--mail-store", help="folder for the mails handed over")
    args, rest = parser.parse_known_args(argv)
    if args.mail_store:
        os.makedirs(args.mail_store, exist_ok=True)
        _store["folder"] = args.mail_store
    return provider.main(rest)


if __name__ == "__main__":
    sys.exit(main())
