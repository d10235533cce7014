#!/usr/bin/env python3
"""Submissions per second through kivod against the disk's durable commits.

    python3 bench/kivod_submit_rate.py BUILD_DIR [SUBMISSIONS] [PROCESSES]

kivod serves one port whose device is missing (no call is made; the jobs
stay queued) and no web page. PROCESSES (default 8) processes each run
`kivoq send -f PAGE NUMBER` for their share of SUBMISSIONS (default 2000) one
after another; a fax page file needs no layout, so what is timed is the
socket, the admission, the preparation child and the store. Then, in the
same folder, single-row SQLite commits with synchronous=FULL in WAL mode
are timed for as long: the disk's durable commits per second. Printed: both
rates and their ratio.
"""
import os
import signal
import sqlite3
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


def main():
    build = os.path.abspath(sys.argv[1])
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    processes = int(sys.argv[3]) if len(sys.argv) > 3 else 8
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
    runners = [subprocess.Popen(["bash", "-c", script], env=env, stdout=subprocess.PIPE, text=True)
               for _ in range(processes)]
    failed = sum(r.communicate()[0].count("failed") for r in runners)
    elapsed = time.monotonic() - start
    submitted = share * processes - failed
    kivod.send_signal(signal.SIGTERM)
    kivod.wait(timeout=60)
    rate = submitted / elapsed
    commits = durable_commits_per_second(tmp)
    print(f"{submitted} submissions from {processes} processes in {elapsed:.1f} s: {rate:.0f}/s ({failed} failed)")
    print(f"durable SQLite commits on the same disk: {commits:.0f}/s; ratio {rate / commits:.2f}")
    subprocess.run(["rm", "-rf", tmp])
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
