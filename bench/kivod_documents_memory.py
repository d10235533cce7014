#!/usr/bin/env python3
"""kivod's memory while one user streams large documents.

    python3 bench/kivod_documents_memory.py BUILD_DIR

Four connections of one user each announce ten documents of 60 MB and send
them as fast as kivod takes them (no modem; WebListen off). Printed after
each: kivod's resident memory. The documents go to disk as they come and
are charged to the user's byte budget, so kivod's memory stays flat and the
user is refused once the budget is spent.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="kmem-")
state = os.path.join(tmp, "state")
cfg = open(os.path.join(build, "kivo.cfg")).read() + "WebListen off\n"
open(os.path.join(tmp, "kivo.cfg"), "w").write(cfg)
for p in ("kivod", "kivoq"):
    subprocess.run(["cp", os.path.join(build, p), tmp], check=True)
env = dict(os.environ, KIVO_STATE=state, KIVO_LOG=os.path.join(tmp, "log"))
kd = subprocess.Popen([os.path.join(tmp, "kivod"), "-l", os.path.join(tmp, "nomodem")], env=env, cwd=tmp,
                      stdout=open(os.path.join(tmp, "kivod.out"), "w"), stderr=subprocess.STDOUT)
time.sleep(1.5)
def rss():
    for l in open(f"/proc/{kd.pid}/status"):
        if l.startswith("VmRSS"): return l.split()[1]
socks = []
chunk = b"x" * (1 << 20)
for n in range(4):
    s = socket.socket(socket.AF_UNIX); s.connect(os.path.join(state, "kivod.sock"))
    req = {"op": "send", "number": "5550100", "files": ["a"] * 10}
    body = json.dumps(req).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
    # 10 frames of 60 MB announced; send 9 whole ones and hold the last
    try:
        for f in range(9):
            s.sendall(struct.pack(">I", 60 << 20))
            for _ in range(60): s.sendall(chunk)
        s.sendall(struct.pack(">I", 60 << 20) + chunk)
    except OSError as e:
        print("client", n, "cut:", e)
    socks.append(s)
    print("after client", n, "kivod RSS kB", rss(), flush=True)
kd.terminate(); kd.wait()
subprocess.run(["rm", "-rf", tmp])
