#!/usr/bin/env python3
"""kivod while one local user floods its control socket.

    python3 bench/kivod_flood.py BUILD_DIR [SECONDS]

Runs as root (the flooding user and the other user are two uids made up
for the run, switched to in forked processes). kivod serves one port whose
device is missing (no call is needed) and no web page. For SECONDS
(default 20) the flooding user:
  - holds as many connections as kivod lets it (it tries 2,000),
  - keeps 4 more processes sending hostile requests (wrong field types,
    partial frames, huge lengths) as fast as kivod answers or closes them;
meanwhile the other user runs `kivoq list` every 0.2 s. Printed: the
hostile requests kivod handled per second, the other user's list times
(median, 95th percentile, slowest, and how many failed), kivod's CPU share
of one core and its memory (resident now and at its peak).
"""
import json
import os
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

FLOODER, OTHER = 64021, 64022


def frame(b):
    return struct.pack(">I", len(b)) + b


def req(**fields):
    return frame(json.dumps(fields).encode())


HOSTILE = [
    req(op="send", number=5551234, files=["a"]),
    req(op="send", number="5551234", files=["a"], options={"fine": "yes"}),
    req(op="show", job="1"),
    req(op="list", extra=["x"] * 100),
    frame(b"\xff\xfe{{"),
    b"\x7f\xff\xff\xff" + b"x" * 100,
    req(op="cancel", job=10**30),
]


def as_user(uid, body):
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            body()
        finally:
            os._exit(0)
    return pid


def holder(sock_path, seconds):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    held = []
    for _ in range(2000):
        try:
            s = socket.socket(socket.AF_UNIX)
            s.setblocking(False)
            s.connect(sock_path)
            s.send(b"\x00\x00\x10")  # a frame's length, never finished
            held.append(s)
        except OSError:
            break
    time.sleep(seconds)


def hammer(sock_path, seconds, count_file):
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        for data in HOSTILE:
            try:
                s = socket.socket(socket.AF_UNIX)
                s.settimeout(1)
                s.connect(sock_path)
                s.sendall(data)
                s.recv(4096)
                n += 1
            except OSError:
                pass
            finally:
                s.close()
    with open(count_file, "a") as f:
        f.write(f"{n}\n")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def memory(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1]) / 1024
    return out


def main():
    if os.geteuid() != 0:
        print("needs root: the run switches to two other users")
        return 77
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    tmp = tempfile.mkdtemp(prefix="kivod-flood-")
    os.chmod(tmp, 0o755)
    state = os.path.join(tmp, "state")
    for prog in ("kivod", "kivoq"):
        subprocess.run(["cp", os.path.join(build, prog), tmp], check=True)
    with open(os.path.join(build, "kivo.cfg")) as src, open(os.path.join(tmp, "kivo.cfg"), "w") as cfg:
        cfg.write(src.read() + "WebListen off\n")
    env = dict(os.environ, KIVO_STATE=state, KIVO_LOG=os.path.join(tmp, "kivo.log"),
               ASAN_OPTIONS="detect_leaks=0")
    log = open(os.path.join(tmp, "kivod.log"), "w")
    kivod = subprocess.Popen([os.path.join(tmp, "kivod"), "-l", os.path.join(tmp, "no-modem")], env=env,
                             stdout=log, stderr=subprocess.STDOUT)
    sock_path = os.path.join(state, "kivod.sock")
    for _ in range(100):
        if os.path.exists(sock_path):
            break
        time.sleep(0.1)
    os.chmod(state, 0o755)
    kivoq = [os.path.join(tmp, "kivoq"), "list"]
    count_file = os.path.join(tmp, "count")
    open(count_file, "w").close()
    os.chmod(count_file, 0o666)
    children = [as_user(FLOODER, lambda: holder(sock_path, seconds + 2))]
    time.sleep(1)
    children += [as_user(FLOODER, lambda: hammer(sock_path, seconds, count_file)) for _ in range(4)]
    start_ticks, start = cpu_ticks(kivod.pid), time.monotonic()
    times, failed = [], 0

    def other_list():
        t = time.monotonic()
        r = subprocess.run(kivoq, env=env, capture_output=True,
                           preexec_fn=lambda: (os.setgroups([]), os.setgid(OTHER), os.setuid(OTHER)))
        return time.monotonic() - t, r.returncode

    while time.monotonic() - start < seconds:
        took, rc = other_list()
        times.append(took)
        failed += rc != 0
        time.sleep(0.2)
    ticks = cpu_ticks(kivod.pid) - start_ticks
    elapsed = time.monotonic() - start
    mem = memory(kivod.pid)
    for pid in children:
        os.waitpid(pid, 0)
    handled = 0
    if os.path.exists(count_file):
        with open(count_file) as f:
            handled = sum(int(x) for x in f.read().split())
    alive = kivod.poll() is None
    kivod.send_signal(signal.SIGTERM)
    kivod.wait(timeout=30)
    times.sort()
    print(f"hostile requests handled: {handled / elapsed:.0f}/s")
    print(f"other user's kivoq list: median {statistics.median(times) * 1000:.1f} ms, "
          f"95% {times[int(len(times) * 0.95) - 1] * 1000:.1f} ms, slowest {times[-1] * 1000:.1f} ms, "
          f"{failed} of {len(times)} failed")
    print(f"kivod: {100 * ticks / os.sysconf('SC_CLK_TCK') / elapsed:.1f} % of one core, "
          f"resident {mem.get('VmRSS', 0):.1f} MB, peak {mem.get('VmHWM', 0):.1f} MB, "
          f"{'alive' if alive else 'DEAD'} at the end")
    subprocess.run(["rm", "-rf", tmp])
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
