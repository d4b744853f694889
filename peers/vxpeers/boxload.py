"""``python3 -m vxpeers.boxload``: what the provider emulator's box endpoint
costs in CPU per request, measured from outside.

Starts the emulator (``vxpeers.provider``) on a temporary folder, makes a
box through the control path, registers --subscribers notification
websockets for it (default 2, as two members' engines do; each change is
then told to each of them) and sends, on one kept-alive connection, the
requests an engine sends, one kind at a time:

- small uploads: a file record ("newFile") and its version with one chunk of
  about 1 kB ("updateFile"), the many-files case;
- 5 MiB chunks: versions of two full chunks and a 16-byte one, chunk 1 with
  the version and chunk 2 as "fileChunk";
- chunk downloads: "requestFile" of those 5 MiB chunks;
- pulls: from the start of the box in batches of 500 records (the first pull
  of a new member), and with the last ids (nothing new: the pull after every
  notification), once the box holds --files files.

The emulator's CPU comes from ``/proc/<pid>/stat`` (all its threads) before
and after each kind; the client's own work (making chunks, reading answers)
runs in this process and is not counted. Every request has a boundary of its
own, as libcurl's forms do. Output: one line per kind with the requests
sent, the emulator's CPU milliseconds per request (all, user, system) and the
MB/s of chunk bytes where chunks travel. ``--files`` (default 2000) and
``--chunks`` (default 20) set the sizes; ``--keep`` keeps the folder.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from . import keys
from .kxws import frame_bytes

PLAIN_CHUNK = 5242879
RECIPE = "cbc-aes-256|" + "0F" * 16
EMAIL, CODE = "load@vxpeers.test", "0123456789ABCDEF"


def cpu_seconds(pid):
    """(user, system) CPU seconds of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    # utime and stime are fields 14 and 15 of the whole line (1-based).
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


class Emulator:
    def __init__(self, folder):
        peers = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ, PYTHONPATH=peers, PYTHONDONTWRITEBYTECODE="1")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "vxpeers.provider", "--keys", os.path.join(folder, "keys"),
             "--install-ini", os.path.join(folder, "installation.ini"), "--exit-with-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        line = self.process.stdout.readline().decode()
        if not line.startswith("READY "):
            raise RuntimeError("the emulator did not start: %r" % line)
        self.port = int(line.split()[1])
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)

    def stop(self):
        self.conn.close()
        self.process.stdin.close()
        self.process.wait(30)

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def request(self, method, path, body=b"", content_type=None):
        headers = {"Content-Type": content_type} if content_type else {}
        self.conn.request(method, path, body, headers)
        answer = self.conn.getresponse()
        data = answer.read()
        if answer.status != 200:
            raise RuntimeError("%s %s: %d %s" % (method, path, answer.status,
                                                 data.decode(errors="replace")))
        return answer, data

    def control(self, path, value):
        return json.loads(self.request("POST", path, json.dumps(value).encode(),
                                       "application/json")[1])


class Member:
    def __init__(self, emulator, box_id):
        self.emulator = emulator
        self.box_id = box_id

    def post(self, fields, chunk=None, chunk_name="chunk"):
        data = dict({"op": fields.pop("op"), "clientOs": "osx", "clientVersion": "1",
                     "boxId": self.box_id, "email": EMAIL, "accessCode": CODE}, **fields)
        boundary = "------------------------" + os.urandom(8).hex()  # new each time, as libcurl's
        head = ("--%s\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n%s\r\n" % (
            boundary, json.dumps(data))).encode()
        parts = [head]
        if chunk is not None:
            parts += [("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" % (boundary,
                                                                           chunk_name)).encode(),
                      chunk, b"\r\n"]
        parts.append(("--%s--\r\n" % boundary).encode())
        answer, body = self.emulator.request("POST", "/box.php", b"".join(parts),
                                             "multipart/form-data; boundary=" + boundary)
        if answer.getheader("Content-Type") == "application/json":
            value = json.loads(body)
            if value.get("status") != "OK":
                raise RuntimeError("refused: %s" % body[:300])
            return value
        return body

    def new_file(self, folder_id=0):
        return self.post({"op": "push", "dataType": "newFile", "name": "", "cipher": RECIPE,
                          "perms": 0o100644, "folderNodeId": 1 if folder_id else 0,
                          "folderId": folder_id})

    def update_file(self, file_id, size, chunk):
        return self.post({"op": "push", "dataType": "updateFile", "nodeId": 1, "fileId": file_id,
                          "size": size, "parent": "", "modDate": "2026-12-01 10:00:00",
                          "chkSum": "0" * 40, "chunkName": name_of(1, chunk), "cipher": RECIPE},
                         chunk, name_of(1, chunk))

    def file_chunk(self, object_name, num, chunk):
        return self.post({"op": "push", "dataType": "fileChunk", "objectName": object_name,
                          "chunkName": name_of(num, chunk)}, chunk, name_of(num, chunk))

    def request_file(self, object_name, num):
        return self.post({"op": "requestFile", "objectName": object_name, "chunkNum": num})

    def pull(self, marks):
        return self.post(dict({"op": "pull"}, **{t: [m] for t, m in marks.items()}))


def subscribe(emulator, box_id):
    """A notification websocket registered for the box, its frames read and
    dropped on a thread of its own."""
    sock = socket.create_connection(("127.0.0.1", emulator.port))
    sock.sendall(("GET /kxws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % base64.b64encode(os.urandom(9)).decode()
                  ).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = sock.recv(4096)
        if not got:
            raise RuntimeError("the websocket upgrade was not answered")
        head += got
    base = "http://127.0.0.1:%d/" % emulator.port
    uid = keys.zbase32_encode(hashlib.sha1(("%s:%d" % (base, box_id)).encode()).digest())
    sock.sendall(frame_bytes({"op": "text", "mask": True, "text": json.dumps(
        {"op": "register", "uid": uid, "email": EMAIL, "accessCode": CODE})}))

    def drop():
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
    threading.Thread(target=drop, daemon=True).start()
    return sock


def name_of(num, chunk):
    return "%d_%s" % (num, hashlib.sha1(chunk).hexdigest().upper())


def measure(emulator, label, count, work, requests_each=1, chunk_bytes=0):
    before, began = emulator.cpu(), time.monotonic()
    for i in range(count):
        work(i)
    after, wall = emulator.cpu(), time.monotonic() - began
    user, system = ((a - b) * 1000 / (count * requests_each) for a, b in zip(after, before))
    rate = "%6.0f" % (chunk_bytes * count / 1e6 / wall) if chunk_bytes else "     -"
    print("%-44s %6d %8.2f %8.2f %8.2f %s" % (label, count * requests_each, user + system, user,
                                             system, rate), flush=True)


def run(folder, files, chunks, subscribers):
    emulator = Emulator(folder)
    try:
        box = emulator.control("/__control/box", {"email": EMAIL, "accessCode": CODE})
        for _ in range(subscribers):
            subscribe(emulator, box["boxId"])
        member = Member(emulator, box["boxId"])
        folder_id = member.new_file()["id"]
        small = os.urandom(1008)

        def small_upload(i):
            member.update_file(member.new_file(folder_id)["id"], 1000, small)

        print("%-44s %6s %8s %8s %8s %s" % ("emulator CPU per request (ms)", "req", "CPU",
                                           "user", "system", "  MB/s"))
        half = max(1, files // 2)
        measure(emulator, "small upload: files 1 to %d" % half, half, small_upload, 2)
        measure(emulator, "small upload: files %d to %d" % (half + 1, files), files - half,
                lambda i: small_upload(half + i), 2)

        last = {"users": 0, "files": 0, "versions": 0, "events": 0}
        while True:  # to the end of the box, as a new member
            value = member.pull(last)
            for record in value["records"]:
                last[record["table"]] = max(last[record["table"]], record["id"])
            if not value["hasMore"]:
                break
        batches = (2 * files + 2) // 500 + 1
        first = {"users": 0, "files": 0, "versions": 0, "events": 0}
        measure(emulator, "pull of 500 records, %d files stored" % files, batches,
                lambda i: member.pull(first))
        measure(emulator, "pull with the last ids, %d files stored" % files, 200,
                lambda i: member.pull(last))

        plain = os.urandom(PLAIN_CHUNK + 1)
        big = [plain[:PLAIN_CHUNK + 1], plain[1:] + plain[:1]]
        versions = []
        record = member.new_file(folder_id)

        def chunk_upload(i):
            chunk = big[i % 2]
            if i % 2 == 0:
                versions.append(member.update_file(record["id"], 2 * PLAIN_CHUNK, chunk)
                                ["objectName"])
            else:
                member.file_chunk(versions[-1], 2, chunk)

        measure(emulator, "5 MiB chunk upload (updateFile, fileChunk)", chunks, chunk_upload,
                chunk_bytes=len(big[0]))

        def chunk_download(i):
            body = member.request_file(versions[(i // 2) % len(versions)], 1 + i % 2)
            if len(body) != len(big[0]):
                raise RuntimeError("chunk of %d bytes" % len(body))

        measure(emulator, "5 MiB chunk download (requestFile)", chunks, chunk_download,
                chunk_bytes=len(big[0]))
    finally:
        emulator.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vxpeers.boxload",
                                     description="CPU per request of the emulator's box endpoint.")
    parser.add_argument("--files", type=int, default=2000, help="small files to upload")
    parser.add_argument("--chunks", type=int, default=20, help="5 MiB chunks up and down")
    parser.add_argument("--subscribers", type=int, default=2,
                        help="notification websockets registered for the box")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args(argv)
    folder = tempfile.mkdtemp(prefix="boxload-")
    try:
        run(folder, args.files, max(2, args.chunks), args.subscribers)
    finally:
        if args.keep:
            print("kept %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
