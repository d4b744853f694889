"""``python3 -m vxpeers.proxy --dir FOLDER``: tinyproxy on a free loopback port.

Writes ``tinyproxy.conf`` into FOLDER (listen on 127.0.0.1, clients from
127.0.0.1 only, optional Basic authentication, the allowed CONNECT ports),
starts tinyproxy in the foreground with its output in ``tinyproxy.log``,
waits until the port answers as tinyproxy, prints "READY <port>", and stops
tinyproxy when it is itself told to stop (see ``runner``).

tinyproxy refuses to run as root; run as root, the configuration makes it
change to ``nobody``/``nogroup``. Without --connect-port every port may be
tunnelled; with some, port 443 and those are allowed.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import time

from . import runner

START_ATTEMPTS = 5
START_TIMEOUT = 10.0
STAT_HOST = "vxpeers-proxy.stats"


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def write_config(folder, port, user=None, password=None, connect_ports=()):
    for word in (user, password):
        if word is not None and (not word or any(c.isspace() or c == '"' for c in word)):
            raise ValueError("proxy user and password must be non-empty words")
    lines = [
        "# Written by vxpeers.proxy for one test run.",
        "Listen 127.0.0.1",
        "Port %d" % port,
        "Timeout 30",
        "MaxClients 64",
        "LogLevel Info",
        "Allow 127.0.0.1",
        'StatHost "%s"' % STAT_HOST,
    ]
    if os.geteuid() == 0:
        lines += ["User nobody", "Group nogroup"]
    if user is not None:
        lines.append("BasicAuth %s %s" % (user, password or ""))
    if connect_ports:
        lines += ["ConnectPort %d" % p for p in sorted(set([443] + list(connect_ports)))]
    path = os.path.join(folder, "tinyproxy.conf")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def answers_as_tinyproxy(port):
    """True when the port's server is a tinyproxy (its statistics host answers)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET http://%s/ HTTP/1.0\r\nHost: %s\r\n\r\n"
                      % (STAT_HOST.encode(), STAT_HOST.encode()))
            data = b""
            while b"\r\n\r\n" not in data and len(data) < 65536:
                piece = s.recv(4096)
                if not piece:
                    break
                data += piece
    except OSError:
        return False
    return b"tinyproxy" in data.lower()


def start(folder, user=None, password=None, connect_ports=(), binary=None):
    """(process, port) of a running tinyproxy; raises RuntimeError when it cannot start."""
    binary = binary or shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
    os.makedirs(folder, exist_ok=True)
    log = open(os.path.join(folder, "tinyproxy.log"), "ab")
    try:
        for _ in range(START_ATTEMPTS):
            port = free_port()
            config = write_config(folder, port, user, password, connect_ports)
            proc = subprocess.Popen([binary, "-d", "-c", config], stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log)
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline and proc.poll() is None:
                if answers_as_tinyproxy(port):
                    return proc, port
                time.sleep(0.02)
            stop(proc)  # the port was taken meanwhile, or tinyproxy failed: try another
    finally:
        log.close()
    raise RuntimeError("tinyproxy did not start; see %s/tinyproxy.log" % folder)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vxpeers.proxy",
                                     description="Run tinyproxy on a free loopback port.")
    parser.add_argument("--dir", required=True, help="folder for the configuration and log")
    parser.add_argument("--user", help="Basic authentication user (with --password)")
    parser.add_argument("--password", help="Basic authentication password")
    parser.add_argument("--connect-port", type=int, action="append", default=[],
                        help="a port CONNECT may reach (repeatable; none: every port)")
    parser.add_argument("--tinyproxy", help="the tinyproxy program")
    runner.add_arguments(parser)
    args = parser.parse_args(argv)
    if (args.user is None) != (args.password is None):
        parser.error("--user and --password go together")

    stop_requested = runner.stop_event(args.exit_with_stdin)
    proc, port = start(args.dir, args.user, args.password, args.connect_port, args.tinyproxy)
    try:
        runner.announce_ready(port, args.ready_file)
        while not stop_requested.wait(0.5):
            if proc.poll() is not None:
                sys.stderr.write("vxpeers.proxy: tinyproxy ended with %s\n" % proc.returncode)
                return 1
    finally:
        stop(proc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
