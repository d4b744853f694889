"""Test certificate authority and server certificates.

``python3 -m vxpeers.certs FOLDER`` makes FOLDER hold (PEM files):

- ``ca.pem`` / ``ca.key``: the test CA, the only thing a client should trust;
- ``ca.d/<hash>.0``: the same CA as a hashed certificate folder (for clients
  that take a folder of trusted certificates instead of a file);
- ``localhost.pem`` / ``.key``: signed by the CA for localhost, 127.0.0.1, ::1;
- ``wrongname.pem`` / ``.key``: signed by the CA for another name only;
- ``expired.pem`` / ``.key``: signed by the CA for localhost, no longer valid;
- ``selfsigned.pem`` / ``.key``: for localhost, signed by its own key.

The run is idempotent and safe against concurrent runs: a complete set is
written into a private temporary folder and renamed to FOLDER in one step;
whoever renames first wins and the others use that set. An existing set is
kept until its CA comes within 30 days of its end.
"""

import argparse
import datetime
import ipaddress
import os
import shutil
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

COMPLETE_MARK = "complete"
SERVER_CERTS = ("localhost", "wrongname", "expired", "selfsigned")
LOCAL_NAMES = (x509.DNSName("localhost"),
               x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
               x509.IPAddress(ipaddress.ip_address("::1")))
WRONG_NAME = "wrong-name.invalid"


def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "vxpeers tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write(folder, stem, cert, key):
    with open(os.path.join(folder, stem + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, stem + ".key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def _make_ca(now):
    key = _key()
    name = _name("vxpeers test CA")
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(ski, critical=False)
            .sign(key, hashes.SHA256()))
    return cert, key


def _make_server(common_name, names, not_before, not_after, issuer_cert=None, issuer_key=None):
    """A TLS server certificate; signed by its own key when no issuer is given."""
    key = _key()
    subject = _name(common_name)
    signing_key = issuer_key or key
    builder = (x509.CertificateBuilder()
               .subject_name(subject)
               .issuer_name(issuer_cert.subject if issuer_cert else subject)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before).not_valid_after(not_after)
               .add_extension(x509.SubjectAlternativeName(list(names)), critical=False)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                            key_encipherment=True, data_encipherment=False,
                                            key_agreement=False, key_cert_sign=False,
                                            crl_sign=False, encipher_only=False,
                                            decipher_only=False), critical=True)
               .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                              critical=False)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                              critical=False))
    if issuer_cert is not None:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
            critical=False)
    return builder.sign(signing_key, hashes.SHA256()), key


def _hashed_folder(folder):
    """ca.d/<subject hash>.0, the layout of a trusted-certificates folder."""
    ca_dir = os.path.join(folder, "ca.d")
    os.mkdir(ca_dir)
    ca_file = os.path.join(folder, "ca.pem")
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca_file],
                            check=True, capture_output=True, text=True).stdout.strip()
    shutil.copyfile(ca_file, os.path.join(ca_dir, digest + ".0"))


def generate(folder):
    """Writes a complete set of CA and server certificates into the empty folder."""
    now = datetime.datetime.utcnow()
    ca_cert, ca_key = _make_ca(now)
    _write(folder, "ca", ca_cert, ca_key)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=3600)
    made = {
        "localhost": _make_server("localhost", LOCAL_NAMES, start, end, ca_cert, ca_key),
        "wrongname": _make_server(WRONG_NAME, [x509.DNSName(WRONG_NAME)], start, end,
                                  ca_cert, ca_key),
        "expired": _make_server("localhost", LOCAL_NAMES, now - datetime.timedelta(days=60),
                                now - datetime.timedelta(days=30), ca_cert, ca_key),
        "selfsigned": _make_server("localhost", LOCAL_NAMES, start, end),
    }
    for stem, (cert, key) in made.items():
        _write(folder, stem, cert, key)
    _hashed_folder(folder)
    with open(os.path.join(folder, COMPLETE_MARK), "w") as f:
        f.write("vxpeers test certificates\n")


def is_usable(folder):
    """True when the folder holds a complete set whose CA is valid for 30 more days."""
    if not os.path.isfile(os.path.join(folder, COMPLETE_MARK)):
        return False
    try:
        with open(os.path.join(folder, "ca.pem"), "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
    except (OSError, ValueError):
        return False
    return ca.not_valid_after - datetime.datetime.utcnow() > datetime.timedelta(days=30)


def ensure(folder):
    """Makes sure the folder holds a usable set; returns the folder's absolute path."""
    folder = os.path.abspath(folder)
    if is_usable(folder):
        return folder
    parent = os.path.dirname(folder)
    os.makedirs(parent, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=".certs-", dir=parent)
    try:
        generate(tmp)
        os.chmod(tmp, 0o755)
        if os.path.exists(folder) and not is_usable(folder):
            # A stale or broken set: move it aside first (another run may do the same).
            stale = tempfile.mkdtemp(prefix=".stale-", dir=parent)
            try:
                os.rename(folder, os.path.join(stale, "old"))
            except OSError:
                pass
            shutil.rmtree(stale, ignore_errors=True)
        try:
            os.rename(tmp, folder)
            tmp = None
        except OSError:
            # Another run renamed its set first.
            if not is_usable(folder):
                raise
    finally:
        if tmp is not None:
            shutil.rmtree(tmp, ignore_errors=True)
    return folder


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vxpeers.certs",
                                     description="Write the test CA and server certificates.")
    parser.add_argument("folder", help="folder to hold the certificates (made when missing)")
    args = parser.parse_args(argv)
    print(ensure(args.folder))
    return 0


if __name__ == "__main__":
    sys.exit(main())
