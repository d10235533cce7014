#!/usr/bin/env python3
"""Submissions per second through kivod against the disk's durable commits.

    python3 bench/kivod_submit_rate.py BUILD_DIR [SUBMISSIONS] [PROCESSES] [--socket]

kivod serves one port whose device is missing (no call is made; the jobs
stay queued) and no web page. PROCESSES (default 8) processes each run
`kivoq send -f PAGE NUMBER` for their share of SUBMISSIONS (default 2000) one
after another; a fax page file needs no layout, so what is timed is the
socket, the admission, the preparation child and the store. Then, in the
same folder, single-row SQLite commits with synchronous=FULL in WAL mode
are timed for as long: the disk's durable commits per second. Printed: both
rates and their ratio.

With --socket the processes speak the control socket's protocol themselves
(one connection per submission, as kivoq does) instead of starting kivoq
for each: what is timed is then kivod's own side, without the cost of
starting a program per submission.
"""
import json
import multiprocessing
import os
import secrets
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time


def durable_commits_per_second(folder, seconds=5):
    path = os.path.join(folder, "commits.db")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE t (n INTEGER)")
    n, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO t VALUES (?)", (n,))
        db.execute("COMMIT")
        n += 1
    rate = n / (time.monotonic() - start)
    db.close()
    return rate


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def read_frame(sock):
    head = b""
    while len(head) < 4:
        more = sock.recv(4 - len(head))
        if not more:
            return None
        head += more
    size, = struct.unpack(">I", head)
    body = b""
    while len(body) < size:
        more = sock.recv(size - len(body))
        if not more:
            return None
        body += more
    return body


def socket_submitter(path, page, count, failures):
    """Submits `count` copies of the page file, one connection each."""
    with open(page, "rb") as f:
        document = f.read()
    failed = 0
    for _ in range(count):
        request = {"op": "send", "number": "5550100", "files": ["page.fax"],
                   "options": {"fax_file": True}, "submission": secrets.token_hex(16)}
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(path)
                s.sendall(frame(json.dumps(request).encode()) + frame(document))
                answer = read_frame(s)
                if answer is None or not json.loads(answer).get("ok"):
                    failed += 1
        except OSError:
            failed += 1
    failures.put(failed)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    use_socket = "--socket" in sys.argv[1:]
    build = os.path.abspath(args[0])
    total = int(args[1]) if len(args) > 1 else 2000
    processes = int(args[2]) if len(args) > 2 else 8
    tmp = tempfile.mkdtemp(prefix="kivod-submit-")
    state = os.path.join(tmp, "state")
    for prog in ("kivod", "kivoq"):
        subprocess.run(["cp", os.path.join(build, prog), tmp], check=True)
    with open(os.path.join(build, "kivo.cfg")) as src, open(os.path.join(tmp, "kivo.cfg"), "w") as cfg:
        cfg.write(src.read() + "WebListen off\n")
    env = dict(os.environ, KIVO_STATE=state, KIVO_LOG=os.path.join(tmp, "kivo.log"), ASAN_OPTIONS="detect_leaks=0")
    page = os.path.join(tmp, "page.fax")
    # A prepared fax page (an all-white page of 32 scan lines), sent as it is.
    subprocess.run(f"pbmmake -white 1728 32 | pbmtog3 -reversebits > {page}", shell=True, check=True,
                   stderr=subprocess.DEVNULL)
    log = open(os.path.join(tmp, "kivod.log"), "w")
    kivod = subprocess.Popen([os.path.join(tmp, "kivod"), "-l", os.path.join(tmp, "no-modem")], env=env,
                             stdout=log, stderr=subprocess.STDOUT)
    kivoq = os.path.join(tmp, "kivoq")
    for _ in range(100):
        if subprocess.run([kivoq, "list"], env=env, capture_output=True).returncode == 0:
            break
        time.sleep(0.1)
    share = total // processes
    script = f'for i in $(seq {share}); do "{kivoq}" send -f "{page}" 5550100 > /dev/null || echo failed; done'
    start = time.monotonic()
    if use_socket:
        failures = multiprocessing.Queue()
        runners = [multiprocessing.Process(target=socket_submitter,
                                           args=(os.path.join(state, "kivod.sock"), page, share, failures))
                   for _ in range(processes)]
        for r in runners:
            r.start()
        failed = sum(failures.get() for _ in runners)
        for r in runners:
            r.join()
    else:
        runners = [subprocess.Popen(["bash", "-c", script], env=env, stdout=subprocess.PIPE, text=True)
                   for _ in range(processes)]
        failed = sum(r.communicate()[0].count("failed") for r in runners)
    elapsed = time.monotonic() - start
    submitted = share * processes - failed
    kivod.send_signal(signal.SIGTERM)
    kivod.wait(timeout=60)
    rate = submitted / elapsed
    commits = durable_commits_per_second(tmp)
    how = "socket clients" if use_socket else "processes running kivoq"
    print(f"{submitted} submissions from {processes} {how} in {elapsed:.1f} s: {rate:.0f}/s ({failed} failed)")
    print(f"durable SQLite commits on the same disk: {commits:.0f}/s; ratio {rate / commits:.2f}")
    subprocess.run(["rm", "-rf", tmp])
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
