"""A small client of the provider protocol, written from the client's rules,
to drive the provider emulator by hand and to check it in tests.

``python3 -m vxpeers.provclient --ini INSTALLATION_INI --user U --password P STEP...``
runs the steps in order and prints one line "<step> <result>" each (JSON of
the interesting values); it stops at the first failure with exit status 1.
Steps: ``lookup[:HOST]`` (default host 1), ``config`` (fetch and check the
configuration with the lookup keys of the settings), ``connect`` (check the
provider's signature with the configuration's key), ``login``, ``userdata``,
``metrics``, ``vxnlist``, ``identity[:UNLOCK_CODE]``, ``encoded:OP:JSON``
(an encoded request), ``badsig:OP`` (an encoded request whose signature is
the right digest in lower case), ``disconnect``. The provider URL comes from a lookup
step or --provider.

Clearing steps (module ``vxpeers.xbox`` for the boxes):
``transaction[:JSON]`` registers a transaction ("newTransaction"); the JSON
object may give "containerKey", "containerHash" (random when missing),
"recipients" (list, default the user), "subject", "sender", "days",
"protocol", "keyId" (7, or 6); the step prints "tids" and the key and hash
and remembers them. ``requestkey[:JSON]`` asks for the key ("requestKey") of
the remembered (or given "containerHash") container, with "identityHash"
appended when given, "recipients" hashed into "recipientsHash" (default the
remembered ones), "keyId"; it opens "messageKey" with its one-time key pair
and its own request as the message answered, and prints "tid",
"containerKey", and the texts "keyPair", "request" and "messageKey";
``"senderIdentity": true`` appends the hash of the identity fetched by an
``identity`` step (printed as "identityHash"). ``login:identity`` logs in
with that identity instead of the default one (after a new ``connect``).
``getvxn:ID`` fetches a container ("getVxn") and prints its length and
SHA-256.
"""

import argparse
import json
import sys
import urllib.request
import uuid

from . import keys, xbox

FIRST_PLS_KEY = 2
LAST_PLS_KEY = 4


class ClientError(Exception):
    pass


def post_form(url, data_text, timeout=30):
    """POSTs the form field "data" as multipart/form-data; the reply's body as text."""
    boundary = "vxpeers-" + uuid.uuid4().hex
    body = ("--%s\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n%s\r\n--%s--\r\n"
            % (boundary, data_text, boundary)).encode("utf-8")
    req = urllib.request.Request(url, body, method="POST", headers={
        "Content-Type": "multipart/form-data; boundary=" + boundary})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=timeout) as reply:
        return reply.read().decode("utf-8")


def read_ini(path):
    """The [toolkit] values of an installation settings file (values unescaped)."""
    values, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in ";#":
                continue
            if line.startswith("["):
                section = line[1:line.index("]")]
            elif section == "toolkit" and "=" in line:
                key, _, val = line.partition("=")
                values[key.strip()] = val.strip()
    if "defaultIdentity" in values:
        values["defaultIdentity"] = values["defaultIdentity"].replace("\\n", "\n").replace(
            "\\\\", "\\")
    return values


def check_status(reply):
    if reply.get("status") != "OK":
        code = reply.get("code")
        raise ClientError("status %s code %s: %s" % (reply.get("status"),
                                                     code if isinstance(code, int) else 59,
                                                     reply.get("desc")))


class Client:
    def __init__(self, settings, user, password, provider_url=None):
        self.settings = settings
        self.user = user
        self.password = password
        self.provider_url = provider_url.rstrip("/") if provider_url else None
        self.provider_key = None
        self.session_url = None
        self.session_key = None
        self.server_remainder = None
        self.cipher = None

    @property
    def proto_url(self):
        return self.provider_url + "/vexano2.php"

    def lookup(self, host=1):
        salt = keys.random_hex(16)
        body = ('{ "op" : "lookupProvider",         "emailHash" : "%s",         "passHashSalt" : '
                '"%s",         "passHashHash":"%s"}' % (
                    keys.sha256_hex(self.user), salt,
                    keys.sha256_hex("%s:%s" % (salt, keys.sha1_hex(self.password)))))
        url = self.settings["plsHostPattern"].replace("%d", str(host))
        reply = json.loads(post_form(url, body))
        check_status(reply)
        self.provider_url = reply["providerUrl"].rstrip("/")
        return {"providerUrl": self.provider_url}

    def config(self):
        reply = json.loads(post_form(self.proto_url, '{"op": "getConfiguration"}'))
        pieces = reply["providerData"].split("|")
        if len(pieces) != 3:
            raise ClientError("providerData has %d pieces" % len(pieces))
        index = int(pieces[0])
        if not FIRST_PLS_KEY <= index <= LAST_PLS_KEY:
            raise ClientError("lookup key %d out of range" % index)
        if not keys.rsa_verify(self.settings["plsKey%d" % index], pieces[2], pieces[1]):
            raise ClientError("providerData signature does not verify")
        self.provider_key = pieces[2]
        return {"confChkSum": reply["confChkSum"], "keyIndex": index}

    def connect(self):
        salt = keys.random_hex(16)
        body = ('{ "op": "connect", "salt": "%s", "os": "%s", "appName": "%s", "appVersion": '
                '"%s", "deviceName": "%s", "deviceHash": "%s", "cipherList": [%s], '
                '"protoVersion": 1}' % (salt, "linux", "vxpeers", "1.0", "test", "0" * 40, "1"))
        reply = json.loads(post_form(self.proto_url, body))
        check_status(reply)
        chosen = reply["chosenCipher"]
        if chosen != 1:
            raise ClientError("chosenCipher %d is not supported" % chosen)
        digest = keys.sha256_hex("%d:%s:%s:%s" % (chosen, "1", salt, reply["remainder"]))
        if not keys.rsa_verify(self.provider_key, digest, reply["providerSig"]):
            raise ClientError("provider signature does not verify")
        self.session_url = self.proto_url + "?" + reply["webSessionId"]
        self.server_remainder = reply["remainder"]
        self.cipher = "cbc-aes-256"
        return {"providerVersion": reply["providerVersion"]}

    def login(self, issued=False):
        exponent = keys.random_hex(192)
        mine = keys.dh_remainder(exponent)
        key = keys.session_key(self.server_remainder, exponent)
        identity_hash = ""
        if issued:
            identity = keys.parse_identity(self.issued_identity)
            identity_hash = keys.sha256_hex("".join(identity.get(k, "") for k in (
                "PublicKey", "KeyDate", "OwnerName", "OwnerOrganisation", "OwnerType",
                "AuthLevel", "VATNumber")))
        else:
            identity = keys.parse_identity(self.settings["defaultIdentity"])
        login = json.dumps({"username": self.user, "password": self.password, "NtUsername": "-",
                            "NtHostname": "-", "keyId": int(identity["UserID"]),
                            "identityHash": identity_hash})
        iv = keys.random_hex(16)
        enc = keys.encrypt_string(self.cipher, login, key, iv)
        digest = keys.sha256_hex("%s:%s:%s:%s" % (iv, enc, self.server_remainder, mine))
        body = json.dumps({"op": "login", "remainder": mine, "iv": iv, "encData": enc,
                           "clientSig": keys.rsa_sign(identity["PrivateKey"], digest)})
        reply = json.loads(post_form(self.session_url, body))
        check_status(reply)
        self.session_key = key
        payload = json.loads(keys.decrypt_string("cbc-aes-256", reply["encData"], key, reply["iv"]))
        return payload

    def decode(self, reply, field="encData"):
        check_status(reply)
        sig = keys.sha256_hex("%s:%s:%s:%s" % (reply["status"], reply["iv"], reply[field],
                                               self.session_key))
        if sig != reply["sig"]:
            raise ClientError("reply signature mismatch")
        return reply

    def plain(self, op):
        reply = self.decode(json.loads(post_form(self.session_url, '{"op": "%s"}' % op)))
        return json.loads(keys.decrypt_string(self.cipher, reply["encData"], self.session_key,
                                              reply["iv"]))

    def encoded(self, op, params_text, spoil=False):
        iv = keys.random_hex(16)
        enc = keys.encrypt_string(self.cipher, params_text, self.session_key, iv)
        sig = keys.sha256_hex("%s:%s:%s:%s" % (op, iv, enc, self.session_key))
        if spoil:
            sig = sig.lower()
        body = '{ "op": "%s", "iv": "%s", "encData": "%s", "sig": "%s"}' % (op, iv, enc, sig)
        reply = self.decode(json.loads(post_form(self.session_url, body)))
        return json.loads(keys.decrypt_string(self.cipher, reply["encData"], self.session_key,
                                              reply["iv"]))

    def identity(self, unlock_code):
        reply = json.loads(post_form(self.session_url, '{"op": "requestIdentity"}'))
        self.decode(reply, "identityFile")
        code = "".join(c for c in unlock_code if c not in " -/\\\r\n\t")
        text = keys.decrypt_string("cbc-aes-256", reply["identityFile"], keys.sha256_hex(code),
                                   reply["iv"])
        if "UserID=" not in text[:256]:
            raise ClientError("wrong unlock code")
        fields = keys.parse_identity(text)
        self.issued_identity = text
        return {"UserID": fields["UserID"], "OwnerName": fields.get("OwnerName")}

    def disconnect(self):
        post_form(self.session_url, '{ "op": "disconnect"}')
        return {}

    # --- clearing ---------------------------------------------------------

    def encoded_body(self, op, params_text):
        iv = keys.random_hex(16)
        enc = keys.encrypt_string(self.cipher, params_text, self.session_key, iv)
        sig = keys.sha256_hex("%s:%s:%s:%s" % (op, iv, enc, self.session_key))
        return '{ "op": "%s", "iv": "%s", "encData": "%s", "sig": "%s"}' % (op, iv, enc, sig)

    def clearing_box(self, key_id, text):
        """(boxed text, key pair text) of text for the clearing key of key_id."""
        name = {7: "clearingKeyProduction", 6: "clearingKeyDevelopment"}[key_id]
        pair_text, pair = xbox.new_key_pair()
        service = xbox.public_key(self.settings[name])
        my_side = xbox.side(bytes(pair.public_key), bytes(service))
        return xbox.seal(pair, service, xbox.fresh_nonce(my_side), text), pair_text

    def transaction(self, fields):
        key = fields.get("containerKey") or keys.random_hex(32)
        digest = fields.get("containerHash") or keys.random_hex(32)
        recipients = fields.get("recipients", [self.user])
        key_id = fields.get("keyId", 7)
        boxed, _ = self.clearing_box(key_id, key + digest)
        params = json.dumps({"protocol": fields.get("protocol", "X"),
                             "recipientAddress": ",".join(recipients),
                             "subject": fields.get("subject", "vxpeers invitation"),
                             "keyAndHash": boxed, "clearingKeyId": key_id,
                             "commAddress": fields.get("sender", self.user),
                             "days": fields.get("days", 30)})
        reply = json.loads(post_form(self.session_url, self.encoded_body("newTransaction", params)))
        check_status(reply)
        self.container = {"containerKey": key, "containerHash": digest, "recipients": recipients,
                          "tids": reply.get("tids")}
        return dict(self.container)

    def request_key(self, fields):
        known = getattr(self, "container", None) or {}
        digest = fields.get("containerHash") or known.get("containerHash")
        recipients = fields.get("recipients", known.get("recipients", [self.user]))
        key_id = fields.get("keyId", 7)
        sender_hash = fields.get("identityHash", "")
        if fields.get("senderIdentity"):
            # What a recipient hashes of the sender's certificate (no VAT number).
            fields = keys.parse_identity(self.issued_identity)
            sender_hash = keys.sha256_hex("".join(fields.get(k, "") for k in (
                "PublicKey", "KeyDate", "OwnerName", "OwnerOrganisation", "OwnerType",
                "AuthLevel")))
        boxed, pair_text = self.clearing_box(key_id, digest + sender_hash)
        hashes = ",".join('"%s"' % keys.sha256_hex(r)[:4] for r in recipients)
        params = '{"clearingKeyId": %d, "cKeyAndHash": "%s", "recipientsHash": [%s], ' \
                 '"protocol": ""}' % (key_id, boxed, hashes)
        reply = self.decode(json.loads(post_form(self.session_url,
                                                 self.encoded_body("requestKey", params))))
        payload = json.loads(keys.decrypt_string(self.cipher, reply["encData"], self.session_key,
                                                 reply["iv"]))
        if not isinstance(payload.get("messageKey"), str):
            raise ClientError("no messageKey")
        try:
            _, _, container_key = xbox.open_message(xbox.parse_key_pair(pair_text),
                                                    payload["messageKey"], boxed)
        except xbox.BoxError as err:
            raise ClientError("messageKey refused: %s" % err) from None
        if not isinstance(payload.get("tid"), str):
            raise ClientError("no tid")
        return {"tid": payload["tid"], "containerKey": container_key, "keyPair": pair_text,
                "identityHash": sender_hash,
                "request": boxed, "messageKey": payload["messageKey"]}

    def get_vxn(self, vxn_id):
        body = self.encoded_body("getVxn", json.dumps({"id": vxn_id}))
        text = post_form(self.session_url, body)
        if text.startswith("{"):
            check_status(json.loads(text))
            raise ClientError("status OK without a container")
        data = text.encode("utf-8")
        return {"length": len(data), "sha256": keys.sha256_hex(data)}


def run_step(client, step):
    name, _, arg = step.partition(":")
    if name == "lookup":
        return client.lookup(int(arg or 1))
    if name == "config":
        return client.config()
    if name == "connect":
        return client.connect()
    if name == "login":
        return client.login(issued=(arg == "identity"))
    if name == "userdata":
        return client.plain("getuserdata")
    if name == "metrics":
        return client.plain("getMetrics")
    if name == "vxnlist":
        return client.plain("getVxnList")
    if name == "identity":
        return client.identity(arg)
    if name == "encoded":
        op, _, params = arg.partition(":")
        return client.encoded(op, params or "{}")
    if name == "badsig":
        return client.encoded(arg, "{}", spoil=True)
    if name == "disconnect":
        return client.disconnect()
    if name == "transaction":
        return client.transaction(json.loads(arg or "{}"))
    if name == "requestkey":
        return client.request_key(json.loads(arg or "{}"))
    if name == "getvxn":
        return client.get_vxn(arg)
    raise ClientError("unknown step %r" % step)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vxpeers.provclient",
                                     description="Drives the provider emulator step by step.")
    parser.add_argument("--ini", required=True, help="installation settings file")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--provider", help="provider URL (else a lookup step sets it)")
    parser.add_argument("steps", nargs="+")
    args = parser.parse_args(argv)
    client = Client(read_ini(args.ini), args.user, args.password, args.provider)
    for step in args.steps:
        try:
            result = run_step(client, step)
        except (ClientError, KeyError, ValueError, OSError) as err:
            print("%s FAILED %s: %s" % (step, type(err).__name__, err))
            return 1
        print("%s %s" % (step, json.dumps(result, sort_keys=True)))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
