"""X25519 boxes between two key holders, as text, with the nonce scheme the
client and the clearing service share (z-base-32 texts only).

A message string is the sender's public key, "-", the 24-byte nonce, "-" and
the payload: 16 zero bytes, the Poly1305 authenticator and the XSalsa20 text
of the message and its NUL (crypto_box of ``nacl``), each piece in z-base-32.

Nonce: bytes 0-16 a random prefix, byte 17 a guard byte (0), bytes 18-21 the
Unix time (big-endian), byte 22 0, byte 23 the side (1 or 2). Bytes 16-23 as
one big-endian number are the stamp. The holder of the public key that is
smaller at the first differing byte is side 1 and sends odd stamps; the other
is side 2 and sends even ones. An answer keeps the prefix of the message it
answers and carries a greater stamp of the answerer's parity.
"""

import time

from nacl.exceptions import CryptoError
from nacl.public import Box, PrivateKey, PublicKey

from . import keys

KEY_CHARS = 52
NONCE_CHARS = 39
OVERHEAD = KEY_CHARS + 1 + NONCE_CHARS + 1   # 93: key, "-", nonce, "-"


class BoxError(ValueError):
    """A message string that is malformed, fails the nonce scheme or does not open."""


def _decode(text, size=None):
    if any(c not in keys.ZBASE32_ALPHABET for c in text):
        raise BoxError("character outside the z-base-32 alphabet")
    data = keys.zbase32_decode(text)
    if size is not None and len(data) != size:
        raise BoxError("piece of %d bytes instead of %d" % (len(data), size))
    return data


def new_key_pair():
    """(key pair text "public-private" in z-base-32, PrivateKey)."""
    key = PrivateKey.generate()
    return "%s-%s" % (keys.zbase32_encode(bytes(key.public_key)),
                      keys.zbase32_encode(bytes(key))), key


def parse_key_pair(text):
    """The PrivateKey of a key pair text (public part checked against it)."""
    if len(text) < 2 * KEY_CHARS + 1 or text[KEY_CHARS] != "-":
        raise BoxError("malformed key pair text")
    key = PrivateKey(_decode(text[KEY_CHARS + 1:2 * KEY_CHARS + 1], 32))
    if bytes(key.public_key) != _decode(text[:KEY_CHARS], 32):
        raise BoxError("public key does not belong to the private key")
    return key


def secret_key(secret_hex):
    """The PrivateKey of a hexadecimal secret (the test material's form)."""
    return PrivateKey(keys.unhex(secret_hex))


def public_key(text):
    return PublicKey(_decode(text[:KEY_CHARS], 32))


def split(message):
    """(sender public key bytes, nonce bytes, payload bytes) of a message string."""
    if len(message) <= OVERHEAD or message[KEY_CHARS] != "-" or message[OVERHEAD - 1] != "-":
        raise BoxError("malformed message string")
    pub = _decode(message[:KEY_CHARS], 32)
    nonce = _decode(message[KEY_CHARS + 1:OVERHEAD - 1], 24)
    payload = _decode(message[OVERHEAD:])
    if len(payload) < 33:
        raise BoxError("payload too short")
    return pub, nonce, payload


def side(mine, theirs):
    """1 when my public key is the smaller at the first differing byte, else 2."""
    if mine == theirs:
        raise BoxError("equal ECC keys are not supported")
    return 1 if bytes(mine) < bytes(theirs) else 2


def stamp(nonce):
    return int.from_bytes(nonce[16:24], "big")


def fresh_nonce(my_side, now=None):
    import secrets
    now = int(time.time()) if now is None else now
    return secrets.token_bytes(17) + b"\0" + (now & 0xFFFFFFFF).to_bytes(4, "big") + \
        bytes([0, my_side])


def answer_nonce(their_nonce, my_side, now=None):
    """The nonce answering ``their_nonce``: their prefix, the current time and
    my side when their time is past, else their stamp plus one."""
    now = (int(time.time()) if now is None else now) & 0xFFFFFFFF
    nonce = bytearray(their_nonce)
    if int.from_bytes(nonce[18:22], "big") < now:
        nonce[18:22] = now.to_bytes(4, "big")
        nonce[22] = 0
        nonce[23] = my_side
    else:
        nonce[16:24] = (stamp(their_nonce) + 1).to_bytes(8, "big")
        if nonce[17]:
            raise BoxError("timestamp increment bumped TS+")
    return bytes(nonce)


def seal(my_key, their_public, nonce, text):
    """The message string of ``text`` from my_key to their_public under nonce."""
    sealed = Box(my_key, their_public).encrypt(text.encode("utf-8") + b"\0", nonce)
    payload = b"\0" * 16 + sealed.ciphertext
    return "-".join((keys.zbase32_encode(bytes(my_key.public_key)),
                     keys.zbase32_encode(nonce), keys.zbase32_encode(payload)))


def check_nonce(my_public, their_public, their_nonce, own_nonce=None):
    """The nonce scheme for a received message; own_nonce: that of the message it answers."""
    my_side = side(bytes(my_public), bytes(their_public))
    if own_nonce is not None:
        if their_nonce[:18] != own_nonce[:18]:
            raise BoxError("nonce mismatch")
        if int.from_bytes(their_nonce[18:24], "big") <= int.from_bytes(own_nonce[18:24], "big"):
            raise BoxError("nonce TS not bigger")
    if stamp(their_nonce) % 2 != (1 if my_side == 2 else 0):
        raise BoxError("nonce TS not the right modulus")
    return my_side


def open_message(my_key, message, answered=None):
    """(sender public key bytes, nonce bytes, text) of a message string to my_key;
    ``answered``: my own message string this one answers (checked by the scheme)."""
    pub, nonce, payload = split(message)
    own_nonce = split(answered)[1] if answered else None
    check_nonce(my_key.public_key, pub, nonce, own_nonce)
    try:
        plain = Box(my_key, PublicKey(pub)).decrypt(payload[16:], nonce)
    except CryptoError:
        raise BoxError("failed to decrypt cipher buffer") from None
    if not plain.endswith(b"\0"):
        raise BoxError("plaintext without its NUL")
    return pub, nonce, plain[:-1].decode("utf-8")


def flip_payload_byte(message, index):
    """The message string with one payload byte (index taken modulo its length) changed."""
    head, payload = message[:OVERHEAD], bytearray(_decode(message[OVERHEAD:]))
    payload[index % len(payload)] ^= 0x01
    return head + keys.zbase32_encode(bytes(payload))
