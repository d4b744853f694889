"""Cryptography of the provider emulator and its test key material.

This module speaks the client's formats with Python's own libraries
(``cryptography``, ``nacl``, ``hashlib``), never with the client's code:

- hexadecimal texts in upper case, z-base-32 (the published lower-case
  alphabet, no padding);
- string ciphers "cbc-aes-256" / "ecb-aes-256" (and the 128-bit forms):
  zero padding of the last partial block, cipher text as upper-case
  hexadecimal; decryption ends the text at its first NUL byte;
- RSA key texts: hexadecimal of a SEQUENCE (30 82 and a two-byte length)
  of unsigned INTEGERs n, e (public) or n, e, d (private), without a sign
  byte; with ``long_lengths`` every INTEGER length takes the two-byte form
  (the form of the lookup service's keys). Readers take any BER length form;
- RSA signatures PKCS#1 v1.5 with SHA-1 over the bytes of a hexadecimal
  message, RSA encryption PKCS#1 v1.5;
- the Diffie-Hellman group of the session key agreement (2048-bit MODP group
  with a 256-bit prime-order subgroup of RFC 5114, section 2.3);
- X25519 key pairs of the clearing service (public key as 52 characters of
  z-base-32).

``python3 -m vxpeers.keys FOLDER [--pls-pattern P] [--ini FILE]`` makes the
test key material in FOLDER (once; concurrent runs are safe) and writes the
client's installation settings (public parts only) into FILE. Further
subcommands help tests check the emulator from outside:

    python3 -m vxpeers.keys verify PUBLIC_KEY_TEXT HEX_MESSAGE HEX_SIGNATURE
    python3 -m vxpeers.keys sha256 TEXT
"""

import argparse
import hashlib
import json
import os
import re
import secrets
import shutil
import sys
import tempfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# --- encodings -----------------------------------------------------------

ZBASE32_ALPHABET = "ybndrfg8ejkmcpqxot1uwisza345h769"
_HEX_DIGITS = re.compile(r"[^0-9A-Fa-f]")


def hex_upper(data):
    return data.hex().upper()


def unhex(text):
    """Bytes of a hexadecimal text: either case, other characters skipped,
    an unpaired last digit dropped."""
    digits = _HEX_DIGITS.sub("", text)
    if len(digits) % 2:
        digits = digits[:-1]
    return bytes.fromhex(digits)


def zbase32_encode(data):
    bits = "".join("{:08b}".format(b) for b in data)
    if len(bits) % 5:
        bits += "0" * (5 - len(bits) % 5)
    return "".join(ZBASE32_ALPHABET[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))


def zbase32_decode(text):
    bits = "".join("{:05b}".format(ZBASE32_ALPHABET.index(c)) for c in text
                   if c in ZBASE32_ALPHABET)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits) - 7, 8))


def random_hex(count):
    """``count`` random bytes as upper-case hexadecimal (IVs, salts)."""
    return hex_upper(secrets.token_bytes(count))


# --- digests -------------------------------------------------------------

def _text_bytes(text):
    return text.encode("utf-8") if isinstance(text, str) else text


def sha256_hex(text):
    return hashlib.sha256(_text_bytes(text)).hexdigest().upper()


def sha1_hex(text):
    return hashlib.sha1(_text_bytes(text)).hexdigest().upper()


# --- string ciphers ------------------------------------------------------

class CipherError(ValueError):
    pass


def _string_cipher(alg, key_hex, iv_hex):
    parts = alg.lower().split("-")
    if len(parts) != 3 or parts[1] != "aes" or parts[2] not in ("128", "256"):
        raise CipherError("unsupported algorithm %r" % alg)
    key = unhex(key_hex)
    if len(key_hex) != int(parts[2]) // 4 or len(key) != int(parts[2]) // 8:
        raise CipherError("key text of the wrong length")
    if parts[0] == "cbc":
        iv = unhex(iv_hex or "")
        if len(iv_hex or "") != 32 or len(iv) != 16:
            raise CipherError("IV text of the wrong length")
        return Cipher(algorithms.AES(key), modes.CBC(iv))
    if parts[0] == "ecb":
        return Cipher(algorithms.AES(key), modes.ECB())
    raise CipherError("unsupported mode %r" % parts[0])


def encrypt_string(alg, plain, key_hex, iv_hex=None):
    """Zero-padded encryption of a text; upper-case hexadecimal cipher text."""
    data = _text_bytes(plain)
    if len(data) % 16:
        data += b"\0" * (16 - len(data) % 16)
    enc = _string_cipher(alg, key_hex, iv_hex).encryptor()
    return hex_upper(enc.update(data) + enc.finalize())


def decrypt_string(alg, cipher_hex, key_hex, iv_hex=None):
    """The text of a zero-padded cipher text (up to its first NUL byte)."""
    data = unhex(cipher_hex)
    if len(data) % 16:
        raise CipherError("cipher text is not whole blocks")
    dec = _string_cipher(alg, key_hex, iv_hex).decryptor()
    plain = dec.update(data) + dec.finalize()
    return plain.split(b"\0", 1)[0].decode("utf-8", "replace")


# --- RSA key texts -------------------------------------------------------

class KeyTextError(ValueError):
    pass


def _der_length(n, long_form=False):
    if long_form:
        return bytes([0x82, n >> 8, n & 0xFF])
    if n < 128:
        return bytes([n])
    if n < 256:
        return bytes([0x81, n])
    return bytes([0x82, n >> 8, n & 0xFF])


def _magnitude(value):
    return value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")


def key_text(integers, long_lengths=False):
    """Key text of the integers (n, e) or (n, e, d)."""
    content = b"".join(b"\x02" + _der_length(len(m), long_lengths) + m
                       for m in (_magnitude(v) for v in integers))
    if len(content) > 0xFFFF:
        raise KeyTextError("key too large")
    return hex_upper(b"\x30\x82" + len(content).to_bytes(2, "big") + content)


def _read_length(data, at):
    if at >= len(data):
        raise KeyTextError("truncated length")
    first = data[at]
    if first < 0x80:
        return first, at + 1
    if first == 0x80:
        return None, at + 1  # indefinite
    count = first & 0x7F
    if at + 1 + count > len(data):
        raise KeyTextError("truncated length")
    return int.from_bytes(data[at + 1:at + 1 + count], "big"), at + 1 + count


def key_integers(text):
    """The unsigned INTEGERs of a key text, in order."""
    data = unhex(text)
    if not data or data[0] != 0x30:
        raise KeyTextError("no SEQUENCE")
    length, at = _read_length(data, 1)
    end = len(data) if length is None else at + length
    if end > len(data):
        raise KeyTextError("SEQUENCE longer than the text")
    values = []
    while at < end:
        if length is None and data[at:at + 2] == b"\0\0":
            break
        if data[at] != 0x02:
            raise KeyTextError("BER decode error")
        size, at = _read_length(data, at + 1)
        if size is None or at + size > end:
            raise KeyTextError("BER decode error")
        values.append(int.from_bytes(data[at:at + size], "big"))
        at += size
    return values


def public_key(text):
    values = key_integers(text)
    if len(values) != 2:
        raise KeyTextError("a public key text holds two INTEGERs, not %d" % len(values))
    return rsa.RSAPublicNumbers(values[1], values[0]).public_key()


def private_key(text):
    values = key_integers(text)
    if len(values) != 3:
        raise KeyTextError("a private key text holds three INTEGERs, not %d" % len(values))
    n, e, d = values
    p, q = rsa.rsa_recover_prime_factors(n, e, d)
    numbers = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),
                                    rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n))
    return numbers.private_key()


def new_rsa_texts(bits, long_lengths=False):
    """(public text, private text) of a new key pair with exponent 65537."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    nums = key.private_numbers()
    n, e = nums.public_numbers.n, nums.public_numbers.e
    return key_text((n, e), long_lengths), key_text((n, e, nums.d))


def rsa_sign(private_text, message_hex):
    """Upper-case hexadecimal PKCS#1 v1.5 SHA-1 signature of the message bytes."""
    sig = private_key(private_text).sign(unhex(message_hex), padding.PKCS1v15(), hashes.SHA1())
    return hex_upper(sig)


def rsa_verify(public_text, message_hex, signature_hex):
    """True when the signature is valid for the message bytes."""
    try:
        public_key(public_text).verify(unhex(signature_hex), unhex(message_hex),
                                       padding.PKCS1v15(), hashes.SHA1())
        return True
    except (InvalidSignature, KeyTextError, ValueError):
        return False


def rsa_encrypt(public_text, message_hex):
    return hex_upper(public_key(public_text).encrypt(unhex(message_hex), padding.PKCS1v15()))


def rsa_decrypt(private_text, cipher_hex):
    return hex_upper(private_key(private_text).decrypt(unhex(cipher_hex), padding.PKCS1v15()))


# --- key agreement -------------------------------------------------------

DH_P = int(
    "87A8E61DB4B6663CFFBBD19C651959998CEEF608660DD0F25D2CEED4435E3B00E00DF8F1D61957D4FAF7DF45"
    "61B2AA3016C3D91134096FAA3BF4296D830E9A7C209E0C6497517ABD5A8A9D306BCF67ED91F9E6725B4758C0"
    "22E0B1EF4275BF7B6C5BFC11D45F9088B941F54EB1E59BB8BC39A0BF12307F5C4FDB70C581B23F76B63ACAE1"
    "CAA6B7902D52526735488A0EF13C6D9A51BFA4AB3AD8347796524D8EF6A167B5A41825D967E144E514056425"
    "1CCACB83E6B486F6B3CA3F7971506026C0B857F689962856DED4010ABD0BE621C3A3960A54E710C375F26375"
    "D7014103A4B54330C198AF126116D2276E11715F693877FAD7EF09CADB094AE91E1A1597", 16)
DH_G = int(
    "3FB32C9B73134D0B2E77506660EDBD484CA7B18F21EF205407F4793A1A0BA12510DBC15077BE463FFF4FED4A"
    "AC0BB555BE3A6C1B0C6B47B1BC3773BF7E8C6F62901228F8C28CBB18A55AE31341000A650196F931C77A57F2"
    "DDF463E5E9EC144B777DE62AAAB8A8628AC376D282D6ED3864E67982428EBC831D14348F6F2F9193B5045AF2"
    "767164E1DFC967C1FB3F2E55A4BD1BFFE83B9C80D052B985D182EA0ADB2A3B7313D3FE14C8484B1E052588B9"
    "B7D2BBD2DF016199ECD06E1557CD0915B3353BBB64E0EC377FD028370DF92B52C7891428CDC67EB6184B523D"
    "1DB246C32F63078490F00EF8D647D148D47954515E2327CFEF98C582664B4C0F6CC41659", 16)


def big_hex(value):
    """Upper-case hexadecimal of a non-negative integer, an even number of digits."""
    text = "%X" % value
    return "0" + text if len(text) % 2 else text


def dh_remainder(exponent_hex, base=None):
    """base^exponent mod p (base g when not given) as an even-length hexadecimal text."""
    b = DH_G if base is None else int(_HEX_DIGITS.sub("", base) or "0", 16)
    return big_hex(pow(b, int(_HEX_DIGITS.sub("", exponent_hex) or "0", 16), DH_P))


def session_key(their_remainder_hex, my_exponent_hex):
    """The session key: SHA-256 (upper-case hexadecimal) of the agreed value's text."""
    return sha256_hex(dh_remainder(my_exponent_hex, their_remainder_hex))


# --- X25519 --------------------------------------------------------------

def new_x25519_pair():
    """(public key as z-base-32, secret key as hexadecimal)."""
    from nacl.public import PrivateKey
    key = PrivateKey.generate()
    return zbase32_encode(bytes(key.public_key)), hex_upper(bytes(key))


# --- identities ----------------------------------------------------------

IDENTITY_KEYS = ("UserID", "KeyLength", "ProviderID", "AuthLevel", "PrivateKey", "PublicKey",
                 "KeyType", "KeyDate", "ProviderName", "OwnerType", "OwnerName",
                 "OwnerOrganisation", "VATNumber")


def identity_text(fields):
    """An identity file: "key=value" lines joined by line feeds, in the usual key order."""
    return "\n".join("%s=%s" % (k, fields[k]) for k in IDENTITY_KEYS if k in fields)


def parse_identity(text):
    """Fields of an identity file text: each key's value at its first "key=", up to the line end."""
    fields = {}
    for key in IDENTITY_KEYS:
        at = text.find(key + "=")
        if at < 0:
            continue
        value = text[at + len(key) + 1:].split("\n", 1)[0]
        fields[key] = value[:-1] if value.endswith("\r") else value
    return fields


def new_identity(user_id, owner_name, provider_name="vxpeers test provider", auth_level=0,
                 key_date="2026/01/01 12:00:00", bits=1024):
    pub, priv = new_rsa_texts(bits)
    return identity_text({
        "UserID": str(user_id), "KeyLength": str(bits), "ProviderID": "1",
        "AuthLevel": str(auth_level), "PrivateKey": priv, "PublicKey": pub, "KeyType": "RSA",
        "KeyDate": key_date, "ProviderName": provider_name, "OwnerType": "organisation",
        "OwnerName": owner_name, "OwnerOrganisation": "vxpeers tests",
    })


def ini_escape(text):
    """An INI value for a multi-line text: backslash as two backslashes, line feed as "\\n"."""
    return text.replace("\\", "\\\\").replace("\n", "\\n")


# --- the test key material -----------------------------------------------

MATERIAL_FILE = "material.json"
MESSAGE_ID_DOMAIN = "vxpeers.test"


def generate_material():
    """All key material as one JSON-ready dict (private parts included)."""
    pls = {}
    for index in range(1, 5):
        pub, priv = new_rsa_texts(2048, long_lengths=True)
        pls[str(index)] = {"public": pub, "private": priv}
    pub, priv = new_rsa_texts(2048)
    clearing = {}
    for name, ident in (("production", 7), ("development", 6)):
        cpub, csec = new_x25519_pair()
        clearing[name] = {"id": ident, "public": cpub, "secret": csec}
    return {
        "pls": pls,
        "provider": {"public": pub, "private": priv},
        "default_identity": new_identity(1, "vxpeers default identity"),
        "clearing": clearing,
    }


def ensure(folder):
    """The material of FOLDER, made once: written to a private temporary
    folder and renamed into place, so a racing run finds it complete."""
    path = os.path.join(folder, MATERIAL_FILE)
    if not os.path.exists(path):
        parent = os.path.dirname(os.path.abspath(folder)) or "."
        os.makedirs(parent, exist_ok=True)
        tmp = tempfile.mkdtemp(prefix=".keys-", dir=parent)
        try:
            with open(os.path.join(tmp, MATERIAL_FILE), "w") as f:
                json.dump(generate_material(), f, indent=1, sort_keys=True)
            try:
                os.rename(tmp, folder)
                tmp = None
            except OSError:
                if not os.path.exists(path):
                    raise
        finally:
            if tmp:
                shutil.rmtree(tmp, ignore_errors=True)
    with open(path) as f:
        return json.load(f)


def installation_ini(material, pls_pattern=None, message_id_domain=MESSAGE_ID_DOMAIN):
    """The client's installation settings (section [toolkit]): public parts only."""
    lines = ["; Installation settings of a vxpeers test run (public keys only).", "[toolkit]"]
    lines.append("clearingKeyProduction = " + material["clearing"]["production"]["public"])
    lines.append("clearingKeyDevelopment = " + material["clearing"]["development"]["public"])
    for index in range(1, 5):
        lines.append("plsKey%d = %s" % (index, material["pls"][str(index)]["public"]))
    if pls_pattern:
        lines.append("plsHostPattern = " + pls_pattern)
    lines.append("defaultIdentity = " + ini_escape(material["default_identity"]))
    lines.append("messageIdDomain = " + message_id_domain)
    return "\n".join(lines) + "\n"


def write_file(path, text):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "verify":
        if len(argv) != 4:
            sys.stderr.write("usage: verify PUBLIC_KEY_TEXT HEX_MESSAGE HEX_SIGNATURE\n")
            return 2
        ok = rsa_verify(argv[1], argv[2], argv[3])
        print("valid" if ok else "invalid")
        return 0 if ok else 1
    if argv and argv[0] == "sha256":
        print(sha256_hex(" ".join(argv[1:])))
        return 0
    parser = argparse.ArgumentParser(prog="python3 -m vxpeers.keys",
                                     description="Test key material of the provider emulator.")
    parser.add_argument("folder", help="folder of the key material (made when missing)")
    parser.add_argument("--ini", help="write the installation settings (public parts) here")
    parser.add_argument("--pls-pattern", help="plsHostPattern to write into the settings")
    args = parser.parse_args(argv)
    material = ensure(args.folder)
    if args.ini:
        write_file(args.ini, installation_ini(material, args.pls_pattern))
    print(os.path.abspath(args.folder))
    return 0


if __name__ == "__main__":
    sys.exit(main())
