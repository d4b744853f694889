"""The content chunk format, made with Python's ``cryptography`` alone.

A file version's content is cut into plain chunks of 5,242,879 bytes; the
last one holds the rest, and a size that is a multiple of the chunk size (0
included) ends in one empty chunk, so a content of ``size`` bytes has
``size // 5242879 + 1`` chunks. Each plain chunk is encrypted on its own with
AES-256 in CBC mode under the box key and the version's IV (both given as
hexadecimal text), with PKCS#7 padding: every chunk starts again from the
same key and IV, and its encrypted length is the plain length rounded up to
the next multiple of 16 (16 for an empty chunk). A chunk file is named
``<n>_<SHA-1 of its encrypted bytes in upper-case hex>``, n from 1.

Joining takes, for n = 1, 2, ..., the chunk file whose name is ``<n>_``
followed by anything, decrypts it and appends the plain bytes; it stops at
the first number without a file.

This module is written from that description, independently of the
client's code, so that tests can check the client's chunks against it::

    python3 -m vxpeers.chunks split KEY_HEX IV_HEX PLAIN_FILE [OUT_DIR]
        one line per chunk: "<n> <encrypted size> <name>"; with OUT_DIR the
        chunk files are written there
    python3 -m vxpeers.chunks join KEY_HEX IV_HEX CHUNK_DIR OUT_FILE
        joins the chunks; prints "<chunks joined> <plain size> <sha-1 lower>"
"""

import hashlib
import os
import re
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PLAIN_CHUNK = 5242879


def chunk_count(size):
    return size // PLAIN_CHUNK + 1


def encrypt_chunk(plain, key_hex, iv_hex):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.CBC(bytes.fromhex(iv_hex))).encryptor()
    return enc.update(padded) + enc.finalize()


def decrypt_chunk(data, key_hex, iv_hex):
    dec = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.CBC(bytes.fromhex(iv_hex))).decryptor()
    padded = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def chunk_name(num, data):
    return "%d_%s" % (num, hashlib.sha1(data).hexdigest().upper())


def split(path, key_hex, iv_hex, out_dir=None):
    """[(n, encrypted size, name)] of the plain file at ``path``."""
    size = os.path.getsize(path)
    result = []
    with open(path, "rb") as plain:
        for num in range(1, chunk_count(size) + 1):
            data = encrypt_chunk(plain.read(PLAIN_CHUNK), key_hex, iv_hex)
            name = chunk_name(num, data)
            if out_dir is not None:
                with open(os.path.join(out_dir, name), "wb") as out:
                    out.write(data)
            result.append((num, len(data), name))
    return result


def join(chunk_dir, out_file, key_hex, iv_hex):
    """Joins the chunks of ``chunk_dir``; (chunks joined, plain size, sha-1)."""
    names = os.listdir(chunk_dir)
    digest = hashlib.sha1()
    joined = size = 0
    with open(out_file, "wb") as out:
        num = 1
        while True:
            pattern = re.compile(r"%d_.*" % num, re.S)
            found = [n for n in names if pattern.fullmatch(n)]
            if not found:
                break
            with open(os.path.join(chunk_dir, found[0]), "rb") as chunk:
                plain = decrypt_chunk(chunk.read(), key_hex, iv_hex)
            out.write(plain)
            digest.update(plain)
            size += len(plain)
            joined += 1
            num += 1
    return joined, size, digest.hexdigest()


def main(argv):
    if len(argv) >= 4 and argv[0] == "split":
        out_dir = argv[4] if len(argv) > 4 else None
        for num, size, name in split(argv[3], argv[1], argv[2], out_dir):
            print("%d %d %s" % (num, size, name))
        return 0
    if len(argv) == 5 and argv[0] == "join":
        print("%d %d %s" % join(argv[3], argv[4], argv[1], argv[2]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
