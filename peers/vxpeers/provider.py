"""``python3 -m vxpeers.provider``: an emulator of the user's provider and its
provider lookup service, on the test HTTP server (module ``server``), for
tests and for runs by hand on loopback.

It answers what the client posts as the form field "data" (a JSON object):

- the lookup service on three numbered hosts, all served by this one server
  at ``http://127.0.0.1:<port>/pls/<n>/`` (n = 1, 2, 3): the URL pattern is
  ``http://127.0.0.1:<port>/pls/%d/``, "%d" replaced by the decimal host number;
- the provider's protocol endpoint ``http://127.0.0.1:<port>/vexano2.php``
  (the provider URL is ``http://127.0.0.1:<port>``), the session URL being
  that endpoint, "?" and the session identifier: "getConfiguration",
  "connect", "login", "disconnect", "getuserdata", "getMetrics",
  "getVxnList", "requestIdentity", and encoded requests ("op", "iv",
  "encData", "sig") of further operations that route sets register with
  ``register_op``;
- the box endpoint ``box.php`` (``vxpeers.boxep``) and the share endpoint
  ``share.php`` with the public share pages under ``/pb/``
  (``vxpeers.shareep``).

Its key material (``vxpeers.keys``) comes from --keys (made there when
missing); with --install-ini it writes the client's installation settings
(public parts and this server's lookup pattern) before it is ready.

With --tls it serves HTTPS, and the notification websocket WSS, presenting
one of the test certificates of --cert-dir (``vxpeers.certs``, made there
when missing; --cert picks which, default "localhost"); every URL above then
begins with ``https://``, and the installation settings name the test CA as
the installation's trusted certificates (``trustedCertificates``), as a
provider with a CA of its own hands its users an installation that trusts it.

Accounts: --user/--password make the first one; ``POST /__control/provider``
with {"accounts": {"<user name>": {...} | null}} adds, changes or removes
accounts (members: password, realName, email, emails, memberInfo, metrics,
vxnList, providerUrl, unlockCode) and other members ("providerName",
"providerHomepage", "providerVersion", "providerId") change the provider.
The provider has one version ("providerVersion", default VERSION): the
connect reply and every box endpoint reply report the same one.
``GET /__control/provider`` shows accounts, sessions, the lookups made (host,
status, digests, in order) and the last login data; ?format=tsv gives lines
``lookup <host> <status> <emailHash> <passHashSalt>``,
``session <id> <user name or -> <0|1 logged in>``,
``login <keyId> <identityHash or -> <user name>``.
``POST /__control/provider/kill`` ends every session (the next request on one
is answered INVALID, code 1). ``POST /__control/reset`` also forgets sessions,
lookups and the last login.

Switches are the server's fault switches (``POST /__control/faults``); see
peers/README.md for the list, and for the counters this module adds.
"""

import argparse
import base64
import json
import secrets
import sys

from . import certs, control, generic, keys, runner
from .routing import Response, Router
from .server import PeerServer, tls_context
from .state import State

PROTOCOL_PATH = "/vexano2.php"
LOOKUP_PREFIX = "/pls/"
SESSION_CIPHER = "cbc-aes-256"
CIPHERS = {1: "cbc-aes-256"}
DEFAULT_USER = "alice@vxpeers.test"
DEFAULT_PASSWORD = "alice's password"
VERSION = "5.2.0"          # the provider's version, as its connect and box replies report it
UNLOCK_CLEAN = " -/\\\r\n\t"


class ProtocolError(Exception):
    """A request the provider refuses: answered as a status reply."""

    def __init__(self, status, code, desc):
        super().__init__(desc)
        self.reply = {"status": status, "code": code, "desc": desc}


class Session:
    def __init__(self, session_id, exponent, remainder, cipher):
        self.id = session_id
        self.exponent = exponent       # our secret of the key agreement (hexadecimal)
        self.remainder = remainder     # our public value
        self.cipher = cipher
        self.key = None                # set by a successful login
        self.user = None
        self.key_id = None             # identity of the login: its key id and fields
        self.identity = None


# Further route sets (functions taking the router) and reset hooks (taking
# the state) of modules that grow the emulator, e.g. ``vxpeers.clearing``.
ROUTE_SETS = []
RESET_HOOKS = []
# Command-line options of such modules (functions taking the argument parser)
# and their start (taking the state and the parsed arguments; run before the
# server answers).
ARGUMENT_HOOKS = []
START_HOOKS = []


class ProviderState(State):
    """The server's state with the provider's own data; a reset of the
    statistics also forgets sessions, lookups and the last login."""

    def reset(self):
        super().reset()
        with self.lock:
            self.sessions = {}
            self.lookups = []
            self.last_login = None
            for hook in RESET_HOOKS:
                hook(self)


def reported_version(state):
    """The provider's one version: switch "provider_version", else its setting."""
    provider = state.extra.get("provider")
    own = provider.settings["providerVersion"] if provider is not None else VERSION
    return state.fault("provider_version", own)


class Provider:
    """What the provider knows: key material, accounts and its own details."""

    def __init__(self, material, base_url):
        self.material = material
        self.base_url = base_url
        self.accounts = {}
        self.settings = {
            "providerName": "vxpeers provider",
            "providerHomepage": "https://provider.vxpeers.test/",
            "providerVersion": VERSION,
            "providerId": 4711,
        }
        self.identities = {}   # user name -> identity text issued by requestIdentity

    def add_account(self, user, **fields):
        account = {
            "password": "", "realName": "Test User", "email": user, "emails": [user],
            "memberInfo": "private+share", "metrics": {"boxes": 0, "storageUsed": 0},
            "vxnList": [], "providerUrl": None, "unlockCode": "ABCD-EFGH-IJKL-MNOP",
            "identityUserId": 1000 + len(self.accounts) + 1,
        }
        account.update(fields)
        self.accounts[user] = account

    def account_by_email_hash(self, email_hash):
        for user, account in self.accounts.items():
            if keys.sha256_hex(user) == email_hash:
                return user, account
        return None, None

    def default_identity(self):
        return keys.parse_identity(self.material["default_identity"])

    def issued_identity(self, user):
        """The identity file this provider issues to the user (made on first use)."""
        text = self.identities.get(user)
        if text is None:
            account = self.accounts[user]
            text = keys.new_identity(account["identityUserId"], account["realName"],
                                     self.settings["providerName"], auth_level=3)
            self.identities[user] = text
        return text


def identity_hash(fields):
    parts = ("PublicKey", "KeyDate", "OwnerName", "OwnerOrganisation", "OwnerType", "AuthLevel",
             "VATNumber")
    return keys.sha256_hex("".join(fields.get(k, "") for k in parts))


# --- replies -------------------------------------------------------------

def json_reply(value):
    return Response(200, json.dumps(value), "application/json")


def encoded_reply(state, session, payload, field="encData"):
    """A status reply "OK" carrying the payload (JSON value or text) encrypted
    under the session key, with its signature; the switch "reply_signature"
    ("lower": the right digest in lower case, "wrong": a digest of another
    text) spoils the signature."""
    text = payload if isinstance(payload, str) else json.dumps(payload)
    iv = keys.random_hex(16)
    enc = keys.encrypt_string(session.cipher, text, session.key, iv)
    sig = keys.sha256_hex("OK:%s:%s:%s" % (iv, enc, session.key))
    spoil = state.fault("reply_signature")
    if spoil == "lower":
        sig = sig.lower()
    elif spoil:
        sig = keys.sha256_hex("OK:%s:%s:%s" % (iv, enc, "another key"))
    return {"status": "OK", "iv": iv, field: enc, "sig": sig}


# --- operations ----------------------------------------------------------

class Call:
    """One protocol request: the parsed body, the session (when the operation
    takes one) and, for encoded requests, the decrypted parameters."""

    def __init__(self, request, state, provider, data, session, params):
        self.request = request
        self.state = state
        self.provider = provider
        self.data = data
        self.op = data.get("op")
        self.session = session
        self.params = params

    def reply(self, payload, field="encData"):
        return encoded_reply(self.state, self.session, payload, field)


# name -> (handler(call) -> dict or Response, session: None | "connected" | "logged_in")
OPS = {}


def register_op(name, handler, session="logged_in"):
    """Adds an operation. ``session``: None (no session: posted to the
    protocol endpoint), "connected" (after connect, before login) or
    "logged_in"; encoded requests reach the handler decrypted in call.params."""
    OPS[name] = (handler, session)


def op_get_configuration(call):
    return configuration(call.state, call.provider)


# The provider's invitation mails, one per language: the words of each, then
# the HTML document around them. The program fills the placeholders ([NAME]
# the invited member, [SENDER] the inviting one, [TITLE] the box, [MESSAGE]
# the personal message, [PROVIDERNAME], [PROVIDERURL] ending in "/",
# [PROVIDERHOMEPAGE]) before it sends the mail, and sends its plain text
# beside it.
INVITATION_WORDS = {
    "en": ("Box invitation", "Hello [NAME],", '[SENDER] invites you to the box "[TITLE]".',
           "[SENDER] writes:", "Open the attached file with the program to accept the invitation.",
           "New to [PROVIDERNAME]? Sign up at"),
    "de": ("Einladung zu einer Box", "Hallo [NAME],", "[SENDER] lädt Sie zur Box „[TITLE]“ ein.",
           "[SENDER] schreibt:", "Öffnen Sie die angehängte Datei mit dem Programm, um die Einladung "
           "anzunehmen.", "Neu bei [PROVIDERNAME]? Registrieren Sie sich unter"),
    "fr": ("Invitation à une box", "Bonjour [NAME],",
           "[SENDER] vous invite à la box « [TITLE] ».", "[SENDER] écrit :",
           "Ouvrez le fichier joint avec le programme pour accepter l'invitation.",
           "Nouveau chez [PROVIDERNAME] ? Inscrivez-vous sur"),
    "cn": ("Box 邀请", "[NAME]，您好：",
           "[SENDER] 邀请您加入 Box“[TITLE]”。", "[SENDER] 写道：",
           "用程序打开附件即可接受邀请。",
           "还没有 [PROVIDERNAME] 帐户？请在此注册："),
}


def invitation_template(lang):
    """The invitation mail of language ``lang`` ("en", "de", "fr", "cn"), an
    HTML document with the placeholders of INVITATION_WORDS."""
    title, greeting, invites, writes, accept, sign_up = INVITATION_WORDS[lang]
    return ("<!DOCTYPE html>\n"
            '<html lang="%s">\n'
            '<head><meta charset="utf-8"><title>%s</title></head>\n'
            "<body>\n"
            "<h2>%s</h2>\n"
            "<p>%s</p>\n"
            "<p>%s</p>\n"
            "<p>%s</p>\n"
            '<blockquote style="background: #eeeeee; padding: 8px">[MESSAGE]</blockquote>\n'
            "<p>%s</p>\n"
            '<p>%s <a href="[PROVIDERURL]phpSignUpMember.php">[PROVIDERURL]phpSignUpMember.php</a></p>\n'
            '<p><a href="[PROVIDERHOMEPAGE]">[PROVIDERNAME]</a></p>\n'
            "</body>\n"
            "</html>\n") % (lang, title, title, greeting, invites, writes, accept, sign_up)


def configuration(state, provider):
    material = provider.material
    index = int(state.fault("config_key_index", 2))
    signer = int(state.fault("config_sign_index", index if 1 <= index <= 4 else 2))
    provider_key = material["provider"]["public"]
    sig = keys.rsa_sign(material["pls"][str(signer)]["private"], provider_key)
    if state.fault("config_bad_signature"):
        sig = sig[:-2] + ("00" if sig[-2:] != "00" else "01")
    checksum = state.fault("config_checksum", "CHK-1")
    reply = {
        "confChkSum": checksum,
        "providerName": provider.settings["providerName"],
        "providerHomepage": provider.settings["providerHomepage"],
        "providerData": "%d|%s|%s" % (index, sig, provider_key),
        "providerLogo": base64.b64encode(b"\x89PNG vxpeers logo").decode("ascii"),
    }
    for lang in ("EN", "DE", "FR", "CN"):
        template = invitation_template(lang.lower())
        reply["boxInvite" + lang] = base64.b64encode(template.encode("utf-8")).decode("ascii")
    for key, val in (state.fault("config_override") or {}).items():
        if val is None:
            reply.pop(key, None)
        else:
            reply[key] = val
    state.count("config_served")
    return reply


def op_connect(call):
    data, state = call.data, call.state
    for member in ("salt", "cipherList"):
        if member not in data:
            raise ProtocolError("ERROR", 59, "connect without %s" % member)
    offered = data["cipherList"] if isinstance(data["cipherList"], list) else []
    chosen = int(state.fault("connect_cipher", 1))
    if state.fault("connect_cipher") is None and chosen not in offered:
        raise ProtocolError("ERROR", 59, "no cipher in common")
    exponent = keys.random_hex(32)
    remainder = keys.dh_remainder(exponent)
    salt = keys.random_hex(16) if state.fault("connect_sign_salt") else data["salt"]
    cipher_list = ",".join(str(c) for c in offered)
    digest = keys.sha256_hex("%d:%s:%s:%s" % (chosen, cipher_list, salt, remainder))
    session = Session(secrets.token_hex(16), exponent, remainder, CIPHERS.get(chosen, SESSION_CIPHER))
    with state.lock:
        state.sessions[session.id] = session
    state.count("connect_ok")
    return {
        "status": "OK",
        "remainder": remainder,
        "chosenCipher": chosen,
        "providerSig": keys.rsa_sign(call.provider.material["provider"]["private"], digest),
        "providerVersion": reported_version(state),
        "webSessionId": session.id,
    }


def op_login(call):
    data, state, session, provider = call.data, call.state, call.session, call.provider
    for member in ("remainder", "iv", "encData", "clientSig"):
        if not isinstance(data.get(member), str):
            raise ProtocolError("ERROR", 59, "login without %s" % member)
    key = keys.session_key(data["remainder"], session.exponent)
    try:
        login = json.loads(keys.decrypt_string(session.cipher, data["encData"], key, data["iv"]))
    except (ValueError, keys.CipherError):
        state.count("login_bad_data")
        raise ProtocolError("ERROR", 59, "login data do not decrypt") from None
    user = login.get("username")
    account = provider.accounts.get(user)
    key_id = login.get("keyId")
    if key_id == 1:
        identity = provider.default_identity()
    elif account is not None and key_id == account["identityUserId"] and user in provider.identities:
        identity = keys.parse_identity(provider.identities[user])
        if login.get("identityHash") != identity_hash(identity):
            state.count("login_bad_identity")
            raise ProtocolError("INVALID", 10, "unknown identity")
    else:
        state.count("login_bad_identity")
        raise ProtocolError("INVALID", 10, "unknown identity %r" % key_id)
    digest = keys.sha256_hex("%s:%s:%s:%s" % (data["iv"], data["encData"], session.remainder,
                                              data["remainder"]))
    if not keys.rsa_verify(identity["PublicKey"], digest, data["clientSig"]):
        state.count("login_bad_signature")
        raise ProtocolError("ERROR", 82, "client signature does not verify")
    with state.lock:
        state.last_login = {k: login.get(k) for k in ("username", "NtUsername", "NtHostname",
                                                      "keyId", "identityHash")}
    if account is None or login.get("password") != account["password"]:
        state.count("login_bad_credentials")
        raise ProtocolError("INVALID", 10, "invalid credentials")
    session.key = key
    session.user = user
    session.key_id = key_id
    session.identity = identity
    state.count("login_ok")
    checksum = state.fault("login_conf_checksum", state.fault("config_checksum", "CHK-1"))
    return call.reply({
        "providerName": provider.settings["providerName"],
        "providerId": provider.settings["providerId"],
        "userRealName": account["realName"],
        "userMainEmail": account["email"],
        "username": user,
        "memberInfo": account["memberInfo"],
        "confChkSum": checksum,
    })


def op_disconnect(call):
    with call.state.lock:
        call.state.sessions.pop(call.session.id, None)
    call.state.count("disconnect")
    return {"status": "OK"}


def _account(call):
    return call.provider.accounts.get(call.session.user) or {}


def op_get_user_data(call):
    account = _account(call)
    return call.reply({"username": call.session.user, "userRealName": account.get("realName"),
                       "userMainEmail": account.get("email"), "emails": account.get("emails", []),
                       "memberInfo": account.get("memberInfo")})


def op_get_metrics(call):
    return call.reply(_account(call).get("metrics", {}))


def op_get_vxn_list(call):
    return call.reply(_account(call).get("vxnList", []))


def op_request_identity(call):
    account = _account(call)
    text = call.provider.issued_identity(call.session.user)
    code = "".join(c for c in account.get("unlockCode", "") if c not in UNLOCK_CLEAN)
    file_key = keys.sha256_hex(code)
    iv = keys.random_hex(16)
    enc = keys.encrypt_string("cbc-aes-256", text, file_key, iv)
    sig = keys.sha256_hex("OK:%s:%s:%s" % (iv, enc, call.session.key))
    return {"status": "OK", "identityFile": enc, "iv": iv, "sig": sig}


register_op("getConfiguration", op_get_configuration, session=None)
register_op("connect", op_connect, session=None)
register_op("login", op_login, session="connected")
register_op("disconnect", op_disconnect, session="connected")
register_op("getuserdata", op_get_user_data)
register_op("getMetrics", op_get_metrics)
register_op("getVxnList", op_get_vxn_list)
register_op("requestIdentity", op_request_identity)


# --- the protocol endpoint -------------------------------------------------

def _request_data(request):
    part = request.field("data") if request.form is not None else None
    if part is None:
        raise ProtocolError("ERROR", 59, "no form field data")
    try:
        data = json.loads(part.content.decode("utf-8"))
    except ValueError:
        raise ProtocolError("ERROR", 59, "data is not JSON") from None
    if not isinstance(data, dict):
        raise ProtocolError("ERROR", 59, "data is not a JSON object")
    return data


def _override(state, name):
    """The reply a switch "reply_<op>" forces: a JSON value, or a text sent as it is."""
    forced = state.fault(name)
    if forced is None:
        return None
    if isinstance(forced, str):
        return Response(200, forced, "application/json")
    return json_reply(forced)


def _session(request, state, op, need):
    session_id = request.query_string
    with state.lock:
        session = state.sessions.get(session_id)
        if session is not None and session.key is not None and need == "logged_in" and \
                state.take_fault("kill_session_next"):
            state.sessions.pop(session_id, None)
            state.count("sessions_killed")
            session = None
    if session is None or (need == "logged_in" and session.key is None):
        state.count("session_invalid")
        raise ProtocolError("INVALID", 1, "invalid session")
    return session


def _decoded_params(state, session, data):
    """The parameters of an encoded request, checked and decrypted; None for a plain one."""
    if "encData" not in data:
        return None
    op, iv, enc, sig = (data.get(k) for k in ("op", "iv", "encData", "sig"))
    if not all(isinstance(v, str) for v in (op, iv, enc, sig)):
        raise ProtocolError("ERROR", 59, "incomplete encoded request")
    if sig != keys.sha256_hex("%s:%s:%s:%s" % (op, iv, enc, session.key)):
        state.count("request_bad_signature")
        raise ProtocolError("ERROR", 82, "request signature does not verify")
    try:
        text = keys.decrypt_string(session.cipher, enc, session.key, iv)
        return json.loads(text) if text else {}
    except (ValueError, keys.CipherError):
        raise ProtocolError("ERROR", 59, "encoded request does not decrypt") from None


def protocol(request, state):
    provider = state.extra["provider"]
    try:
        data = _request_data(request)
        op = data.get("op")
        state.count("op_%s" % op)
        if state.take_fault("drop_%s" % op):
            return Response(drop="close")
        forced = _override(state, "reply_%s" % op)
        if forced is not None:
            return forced
        if op not in OPS:
            raise ProtocolError("ERROR", 59, "unknown operation %r" % op)
        handler, need = OPS[op]
        session = _session(request, state, op, need) if need else None
        params = _decoded_params(state, session, data) if need == "logged_in" else None
        result = handler(Call(request, state, provider, data, session, params))
    except ProtocolError as err:
        result = dict(err.reply)
        if state.fault("error_without_code"):
            result.pop("code", None)
    return result if isinstance(result, Response) else json_reply(result)


# --- the lookup service --------------------------------------------------

def lookup(request, state):
    provider = state.extra["provider"]
    host = int(request.match.group(1))
    state.count("lookup_host_%d" % host)
    record = {"host": host, "status": None, "emailHash": None, "passHashSalt": None}
    with state.lock:
        state.lookups.append(record)
    if state.take_fault("drop_lookup_%d" % host) or state.take_fault("drop_lookupProvider"):
        record["status"] = "dropped"
        return Response(drop="close")
    try:
        data = _request_data(request)
    except ProtocolError as err:
        record["status"] = "ERROR"
        return json_reply(err.reply)
    record["emailHash"] = data.get("emailHash")
    record["passHashSalt"] = data.get("passHashSalt")
    forced = state.fault("lookup_status_%d" % host, state.fault("lookup_status"))
    user, account = provider.account_by_email_hash(data.get("emailHash"))
    url = state.fault("lookup_provider_url") or (account or {}).get("providerUrl") or \
        provider.base_url
    if forced is None:
        good = account is not None and data.get("passHashHash") == keys.sha256_hex(
            "%s:%s" % (data.get("passHashSalt"), keys.sha1_hex(account["password"])))
        forced = "OK" if good else "INVALID"
    if isinstance(forced, dict):
        reply = forced
    elif forced == "OK":
        reply = {"status": "OK", "providerUrl": url}
    elif forced == "INVALID":
        reply = {"status": "INVALID", "code": 10, "desc": "unknown account"}
    elif forced == "ERROR_NO_CODE":
        reply = {"status": "ERROR", "desc": "lookup failed"}
    else:
        reply = {"status": "ERROR", "code": 99, "desc": "lookup failed"}
    record["status"] = reply.get("status")
    state.count("lookup_%s" % str(reply.get("status")).lower())
    return json_reply(reply)


# --- control -------------------------------------------------------------

def control_provider(request, state):
    provider = state.extra["provider"]
    if request.method == "POST":
        try:
            changes = json.loads(request.body or b"{}")
        except ValueError as err:
            return Response(400, "provider settings need a JSON object: %s\n" % err)
        if not isinstance(changes, dict):
            return Response(400, "provider settings need a JSON object\n")
        with state.lock:
            for user, fields in (changes.pop("accounts", None) or {}).items():
                if fields is None:
                    provider.accounts.pop(user, None)
                elif user in provider.accounts:
                    provider.accounts[user].update(fields)
                else:
                    provider.add_account(user, **fields)
            provider.settings.update(changes)
    with state.lock:
        sessions = [{"id": s.id, "user": s.user, "logged_in": s.key is not None}
                    for s in state.sessions.values()]
        lookups = [dict(r) for r in state.lookups]
        last_login = dict(state.last_login) if state.last_login else None
        view = {"accounts": provider.accounts, "settings": provider.settings,
                "sessions": sessions, "lookups": lookups, "last_login": last_login,
                "base_url": provider.base_url}
    if request.arg("format") != "tsv":
        return Response.json(view)
    lines = ["lookup\t%d\t%s\t%s\t%s" % (r["host"], r["status"], r["emailHash"] or "-",
                                         r["passHashSalt"] or "-") for r in lookups]
    lines += ["session\t%s\t%s\t%d" % (s["id"], s["user"] or "-", s["logged_in"])
              for s in sessions]
    if last_login:
        key_id = last_login["keyId"] if isinstance(last_login["keyId"], int) else 0
        lines.append("login\t%d\t%s\t%s" % (key_id, last_login["identityHash"] or "-",
                                            last_login["username"] or "-"))
    return Response(200, "".join(line + "\n" for line in lines), "text/tab-separated-values")


def control_kill(request, state):
    with state.lock:
        count = len(state.sessions)
        state.sessions.clear()
    state.count("sessions_killed", count)
    return Response(200, "killed %d\n" % count)


def register(router):
    for route_set in ROUTE_SETS:
        route_set(router)
    router.add(r"/__control/provider", control_provider, methods=["GET", "POST"], counted=False)
    router.add(r"/__control/provider/kill", control_kill, methods=["POST"], counted=False)
    control.register(router)
    router.add(r"/pls/([1-3])/", lookup, methods=["POST"])
    router.add(r"/vexano2\.php", protocol, methods=["POST"])


def make_router():
    router = Router()
    register(router)
    generic.register(router)
    return router


def lookup_pattern(base_url):
    return base_url + LOOKUP_PREFIX + "%d/"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vxpeers.provider",
                                     description="Provider and lookup service emulator.")
    parser.add_argument("--keys", required=True, help="folder of the key material (made when missing)")
    parser.add_argument("--install-ini", help="write the client's installation settings here")
    parser.add_argument("--user", default=DEFAULT_USER, help="user name of the first account")
    parser.add_argument("--password", default=DEFAULT_PASSWORD, help="its password")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port (0: a free one)")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS and WSS (needs --cert-dir)")
    parser.add_argument("--cert-dir", help="folder of the test certificates (made when missing)")
    parser.add_argument("--cert", default="localhost", choices=certs.SERVER_CERTS,
                        help="the certificate presented with --tls")
    runner.add_arguments(parser)
    for hook in ARGUMENT_HOOKS:
        hook(parser)
    args = parser.parse_args(argv)
    if args.tls and not args.cert_dir:
        parser.error("--tls needs --cert-dir")

    stop = runner.stop_event(args.exit_with_stdin)
    material = keys.ensure(args.keys)
    context, cert_folder = None, None
    if args.tls:
        cert_folder = certs.ensure(args.cert_dir)
        context = tls_context("%s/%s.pem" % (cert_folder, args.cert),
                              "%s/%s.key" % (cert_folder, args.cert))
    state = ProviderState()
    for hook in START_HOOKS:
        hook(state, args)
    server = PeerServer((args.host, args.port), state, make_router(), context, args.verbose)
    port = server.server_address[1]
    base_url = "%s://%s:%d" % ("https" if args.tls else "http", args.host, port)
    provider = Provider(material, base_url)
    provider.add_account(args.user, password=args.password)
    state.extra["provider"] = provider
    if args.install_ini:
        settings = keys.installation_ini(material, lookup_pattern(base_url))
        if cert_folder is not None:
            # The last lines are those of section [toolkit].
            settings += "trustedCertificates = %s/ca.pem\n" % cert_folder
        keys.write_file(args.install_ini, settings)
    runner.serve(server, port, args.ready_file, stop)
    return 0


# Operations and control paths of the clearing service.
from . import clearing  # noqa: E402,F401  (registers itself here)
# The box endpoint (box.php) and its store.
from . import boxep  # noqa: E402,F401  (registers itself here)
# The notification websocket endpoint (kxws) on the box store.
from . import kxws  # noqa: E402
ROUTE_SETS.append(kxws.provider_routes)
# Box creation and the invitation list on the session; the box endpoint's boxInvite.
from . import boxsession  # noqa: E402,F401  (registers itself here)
# Public share links: the share endpoint (share.php) and the published pages.
from . import shareep  # noqa: E402,F401  (registers itself here)
# Mail through the provider: "sendEmail" and where the mails go.
from . import mailops  # noqa: E402,F401  (registers itself here)

if __name__ == "__main__":
    # Run the package's module, where the route sets registered themselves.
    from vxpeers import provider as _provider
    sys.exit(_provider.main())
