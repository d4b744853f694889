"""What the peer tools share: announcing readiness and waiting for the end.

A tool is ready when it prints "READY <port>" as its first standard-output
line (and, with --ready-file, when that file appears holding the port; it is
written under a temporary name and renamed). Afterwards standard output goes
to standard error, so a reader may stop reading the pipe.

A tool ends on SIGTERM or SIGINT, and with --exit-with-stdin also when its
standard input reaches end of file: a parent that keeps the pipe's other end
open takes the tool down with it even when it dies without cleaning up.
"""

import os
import signal
import sys
import threading


def add_arguments(parser):
    parser.add_argument("--ready-file", help="write the port into this file once ready")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="stop when standard input reaches end of file")


def announce_ready(port, ready_file=None):
    if ready_file:
        tmp = "%s.%d.tmp" % (ready_file, os.getpid())
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, ready_file)
    sys.stdout.write("READY %d\n" % port)
    sys.stdout.flush()
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())


def stop_event(exit_with_stdin):
    """An event set by SIGTERM, SIGINT or (when asked) the end of standard input."""
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    if exit_with_stdin:
        def watch():
            try:
                while os.read(sys.stdin.fileno(), 4096):
                    pass
            except OSError:
                pass
            stop.set()
        threading.Thread(target=watch, name="stdin-watch", daemon=True).start()
    return stop


def wait(stop):
    while not stop.wait(0.5):
        pass


def serve(server, port, ready_file, stop):
    """Serves `server` on a thread of its own, announces `port` and waits for
    `stop`; then shuts the server down."""
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                              name="serve", daemon=True)
    thread.start()
    announce_ready(port, ready_file)
    wait(stop)
    server.shutdown()
    server.server_close()
