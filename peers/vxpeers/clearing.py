"""The clearing service of the provider emulator: transactions of secure
messages, key requests and stored containers, as operations on a logged-in
session (``provider.register_op``). Loaded with the provider module.

- "newTransaction" (encoded request): "protocol", "recipientAddress" (","
  separated), "subject", "keyAndHash" (a box to the clearing key of
  "clearingKeyId" holding the container key and the container hash, 64
  hexadecimal digits each), "clearingKeyId" (7 or 6), "commAddress", "days".
  Answer: a plain status reply OK with "tids" (a list of transaction ids).
- "requestKey" (encoded request): "clearingKeyId", "cKeyAndHash" (a box
  holding the container hash, followed by the sender identity's hash when the
  sender used an identity of its own), "recipientsHash" (first four digits of
  the SHA-256 of each recipient address), "protocol". Answer: an encoded reply
  whose payload holds "messageKey" (the container key boxed by the clearing
  key to the requester's one-time key, answering the request's nonce) and
  "tid".
- "getVxn" (encoded request, or plain with the member): "id"; answers the
  stored container text as it is.

Refusals (status "ERROR"): members missing or of the wrong kind, or an
unknown "clearingKeyId": 77; a box that does not open or breaks the nonce
scheme, or a wrong plaintext: 59; a container hash never registered: 20;
a requester none of whose addresses is a recipient of the transaction with
its hash prefix in "recipientsHash": 25; a sender identity hash other than
the registered one (also one given where none was registered, or missing
where one was): 23; an unknown container id: 48.

Switches, counters and control paths: see peers/README.md.
"""

import hashlib
import json
import secrets
import threading

from . import keys, provider, xbox
from .provider import ProtocolError
from .routing import Response

KEY_IDS = {7: "production", 6: "development"}
HEX_DIGITS = set("0123456789ABCDEF")
IDENTITY_PARTS = ("PublicKey", "KeyDate", "OwnerName", "OwnerOrganisation", "OwnerType",
                  "AuthLevel")


class Clearing:
    """Transactions, key request records and containers of one emulator."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.transactions = []      # in registration order
            self.key_requests = []      # records of every key request, in order
            self.containers = {}        # id -> bytes
            self.last_answer = None     # the payload of the last requestKey answered
            self.next_tid = 1

    def new_tids(self, count):
        with self.lock:
            first = self.next_tid
            self.next_tid += count
        return ["tx%04d%s" % (n, secrets.token_hex(3)) for n in range(first, first + count)]

    def add(self, transaction):
        with self.lock:
            self.transactions.append(transaction)

    def by_hash(self, container_hash):
        """The latest transaction registered for this container hash."""
        with self.lock:
            for transaction in reversed(self.transactions):
                if transaction["containerHash"] == container_hash:
                    return transaction
        return None


def _clearing(state):
    return state.extra_of("clearing", Clearing)


def _reset(state):
    store = state.extra.get("clearing")
    if store is not None:
        store.reset()


def identity_hash(fields):
    """SHA-256 (upper-case hexadecimal) of the identity parts a recipient hashes."""
    return keys.sha256_hex("".join(fields.get(k, "") for k in IDENTITY_PARTS))


def prefix(address):
    return hashlib.sha256(address.encode("utf-8")).hexdigest().upper()[:4]


def _params(call, members):
    params = call.params if isinstance(call.params, dict) else None
    if params is None:
        raise ProtocolError("ERROR", 77, "%s needs its parameters" % call.op)
    for name, kind in members:
        value = params.get(name)
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise ProtocolError("ERROR", 77, "%s without a valid %s" % (call.op, name))
    return params


def _clearing_key(call, params):
    key_id = params["clearingKeyId"]
    if key_id not in KEY_IDS:
        raise ProtocolError("ERROR", 77, "unknown clearing key id %d" % key_id)
    return xbox.secret_key(call.provider.material["clearing"][KEY_IDS[key_id]]["secret"])


def _open(call, key, message, bad_counter):
    try:
        return xbox.open_message(key, message)
    except xbox.BoxError as err:
        call.state.count(bad_counter)
        raise ProtocolError("ERROR", 59, "clearing box refused: %s" % err) from None


def _is_hex(text, length):
    return len(text) == length and set(text) <= HEX_DIGITS


def sender_identity(call):
    """The identity hash a transaction of this session registers: the switch
    "clearing_sender_identity" when set ("" for none), else that of the
    identity the session logged in with (none for the default identity)."""
    forced = call.state.fault("clearing_sender_identity")
    if forced is not None:
        return forced or None
    fields = getattr(call.session, "identity", None)
    if not fields or getattr(call.session, "key_id", 1) == 1:
        return None
    return identity_hash(fields)


def op_new_transaction(call):
    params = _params(call, (("protocol", str), ("recipientAddress", str), ("subject", str),
                            ("keyAndHash", str), ("clearingKeyId", int), ("commAddress", str),
                            ("days", int)))
    key = _clearing_key(call, params)
    _, _, text = _open(call, key, params["keyAndHash"], "newTransaction_bad_box")
    if not (_is_hex(text[:64].upper(), 64) and _is_hex(text[64:], 64)):
        call.state.count("newTransaction_bad_box")
        raise ProtocolError("ERROR", 59, "keyAndHash is not a key and a hash")
    forced = call.state.fault("clearing_tids")
    if isinstance(forced, list):
        tids = [str(t) for t in forced]
    else:
        tids = _clearing(call.state).new_tids(int(forced) if forced is not None else 1)
    transaction = {
        "tids": tids,
        "containerKey": text[:64],
        "containerHash": text[64:],
        "recipients": [r.strip().lower() for r in params["recipientAddress"].split(",")
                       if r.strip()],
        "recipientAddress": params["recipientAddress"],
        "sender": params["commAddress"],
        "subject": params["subject"],
        "protocol": params["protocol"],
        "days": params["days"],
        "clearingKeyId": params["clearingKeyId"],
        "identityHash": sender_identity(call),
        "user": call.session.user,
    }
    _clearing(call.state).add(transaction)
    call.state.count("newTransaction_ok")
    return {"status": "OK", "tids": tids}


def _record(call, record, status, code=None, tid=None):
    record.update(status=status, code=code, tid=tid)
    store = _clearing(call.state)
    with store.lock:
        store.key_requests.append(record)


def _refuse(call, record, counter, code, desc):
    call.state.count(counter)
    _record(call, record, "ERROR", code)
    raise ProtocolError("ERROR", code, desc)


def _user_addresses(call):
    account = call.provider.accounts.get(call.session.user) or {}
    addresses = [account.get("email") or ""] + list(account.get("emails") or [])
    return {a.strip().lower() for a in addresses + [call.session.user or ""] if a and a.strip()}


def _answer(call, key, request_pub, request_nonce, container_key):
    """The messageKey for a request: the container key boxed to the
    requester's one-time key under the answering nonce (or a spoilt form)."""
    my_side = xbox.side(bytes(key.public_key), request_pub)
    mode = call.state.fault("clearing_nonce")
    if mode == "same":
        nonce = request_nonce
    elif mode == "count":
        nonce = xbox.answer_nonce(request_nonce, my_side, now=0)
    else:
        nonce = xbox.answer_nonce(request_nonce, my_side)
        if mode == "prefix":
            nonce = bytes([nonce[0] ^ 0x01]) + nonce[1:]
        elif mode == "parity":
            nonce = nonce[:16] + (xbox.stamp(nonce) + 1).to_bytes(8, "big")
    message = xbox.seal(key, xbox.PublicKey(request_pub), nonce, container_key)
    flip = call.state.fault("clearing_flip_byte")
    if flip is not None and flip is not False:
        message = xbox.flip_payload_byte(message, 20 if flip is True else int(flip))
    return message


def op_request_key(call):
    params = _params(call, (("clearingKeyId", int), ("cKeyAndHash", str),
                            ("recipientsHash", list), ("protocol", str)))
    key = _clearing_key(call, params)
    record = {"user": call.session.user, "clearingKeyId": params["clearingKeyId"],
              "recipientsHash": params["recipientsHash"], "protocol": params["protocol"],
              "containerHash": None,
              "identityHash": None}
    try:
        request_pub, request_nonce, text = xbox.open_message(key, params["cKeyAndHash"])
    except xbox.BoxError as err:
        _refuse(call, record, "requestKey_bad_box", 59, "clearing box refused: %s" % err)
    if not (_is_hex(text, 64) or _is_hex(text, 128)):
        _refuse(call, record, "requestKey_bad_box", 59, "cKeyAndHash is not a hash")
    record["containerHash"] = text[:64]
    record["identityHash"] = text[64:] or None
    store = _clearing(call.state)
    transaction = store.by_hash(text[:64])
    if transaction is None:
        _refuse(call, record, "requestKey_unknown", 20, "no transaction for this container")
    tid = transaction["tids"][0] if transaction["tids"] else None
    if record["identityHash"] != transaction["identityHash"]:
        _refuse(call, record, "requestKey_identity_mismatch", 23,
                "sender identity does not match the transaction")
    listed = set(h for h in params["recipientsHash"] if isinstance(h, str))
    mine = [a for a in _user_addresses(call) if a in transaction["recipients"]]
    if not mine:
        _refuse(call, record, "requestKey_not_recipient", 25,
                "the requester is not a recipient of the transaction")
    if not any(prefix(a) in listed for a in mine):
        _refuse(call, record, "requestKey_not_in_hash_list", 25,
                "the requester is not in the recipients' hash list")
    refuse = call.state.fault("clearing_refuse")
    if refuse is not None:
        _refuse(call, record, "requestKey_refused", int(refuse), "refused by switch")

    payload = {"messageKey": _answer(call, key, request_pub, request_nonce,
                                     transaction["containerKey"])}
    if tid is not None:
        payload["tid"] = tid
    with store.lock:
        if call.state.fault("clearing_replay") and store.last_answer is not None:
            payload = dict(store.last_answer)
            call.state.count("requestKey_replayed")
        else:
            store.last_answer = dict(payload)
    omit = call.state.fault("clearing_omit") or []
    for member in [omit] if isinstance(omit, str) else omit:
        payload.pop(member, None)
    _record(call, record, "OK", tid=payload.get("tid"))
    call.state.count("requestKey_ok")
    return call.reply(payload)


def op_get_vxn(call):
    params = call.params if isinstance(call.params, dict) else call.data
    vxn_id = params.get("id")
    if not isinstance(vxn_id, str):
        raise ProtocolError("ERROR", 77, "getVxn without an id")
    store = _clearing(call.state)
    with store.lock:
        content = store.containers.get(vxn_id)
    if content is None:
        call.state.count("getVxn_unknown")
        raise ProtocolError("ERROR", 48, "no container %r" % vxn_id)
    call.state.count("getVxn_ok")
    return Response(200, content, "application/octet-stream")


# --- control -------------------------------------------------------------

def _view(store):
    with store.lock:
        return {"transactions": [dict(t) for t in store.transactions],
                "key_requests": [dict(r) for r in store.key_requests],
                "containers": sorted(store.containers)}


def _tsv(view):
    lines = ["transaction\t%s\t%s\t%s\t%s\t%s\t%d" % (
        ",".join(t["tids"]) or "-", t["containerKey"], t["containerHash"],
        t["identityHash"] or "-", ",".join(t["recipients"]) or "-", t["clearingKeyId"])
        for t in view["transactions"]]
    lines += ["keyrequest\t%s\t%s\t%s\t%s\t%s" % (
        r["status"], r["code"] if r["code"] is not None else 0, r["tid"] or "-",
        r["containerHash"] or "-", r["identityHash"] or "-") for r in view["key_requests"]]
    lines += ["container\t%s" % c for c in view["containers"]]
    return "".join(line + "\n" for line in lines)


def control_clearing(request, state):
    store = _clearing(state)
    if request.method == "POST":
        try:
            changes = json.loads(request.body or b"{}")
            if not isinstance(changes, dict):
                raise ValueError("not an object")
            for item in changes.get("transactions") or []:
                transaction = {"tids": [], "containerKey": "", "containerHash": "",
                               "recipients": [], "recipientAddress": "", "sender": "",
                               "subject": "", "protocol": "", "days": 0, "clearingKeyId": 7,
                               "identityHash": None, "user": None}
                transaction.update(item)
                transaction["recipients"] = [r.lower() for r in transaction["recipients"]]
                store.add(transaction)
            for vxn_id, text in (changes.get("containers") or {}).items():
                with store.lock:
                    if text is None:
                        store.containers.pop(vxn_id, None)
                    else:
                        store.containers[vxn_id] = text.encode("utf-8")
        except (ValueError, TypeError, AttributeError) as err:
            return Response(400, "clearing changes need a JSON object: %s\n" % err)
    view = _view(store)
    if request.arg("format") == "tsv":
        return Response(200, _tsv(view), "text/tab-separated-values")
    return Response.json(view)


def control_vxn(request, state):
    store = _clearing(state)
    vxn_id = request.match.group(1)
    with store.lock:
        if request.method == "PUT":
            store.containers[vxn_id] = request.body or b""
        else:
            store.containers.pop(vxn_id, None)
    return Response(200, "ok\n")


def register(router):
    router.add(r"/__control/clearing", control_clearing, methods=["GET", "POST"], counted=False)
    router.add(r"/__control/vxn/([^/]+)", control_vxn, methods=["PUT", "DELETE"], counted=False)


provider.register_op("newTransaction", op_new_transaction)
provider.register_op("requestKey", op_request_key)
provider.register_op("getVxn", op_get_vxn)
provider.ROUTE_SETS.append(register)
provider.RESET_HOOKS.append(_reset)
