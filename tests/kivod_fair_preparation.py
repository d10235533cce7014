#!/usr/bin/env python3
"""Preparation is shared fairly between users and kept apart, against a
real kivod with two local users made by the test (setpriv: root only, else
skipped with 77):

- a preview whose browser goes away is stopped, Ghostscript and all;
- while alice floods preparation (documents that loop in Ghostscript, by
  kivoq and by the web page), bob's one-page fax is prepared within
  10 seconds, by kivoq and by the web page;
- alice's uploads under way are counted as hers: past two she is told to
  wait, and bob is not (her previews are counted against her budget and
  her share of the preparation, not against kivod's);
- kivod's and the web process's memory while alice floods uploads (the
  figures are printed).

Usage: kivod_fair_preparation.py BUILD_DIR SOURCE_DIR"""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

if os.geteuid() != 0 or shutil.which("setpriv") is None:
    print("SKIP: needs root and setpriv to run kivoq as two users")
    sys.exit(77)
if shutil.which("gs") is None:
    print("SKIP: no Ghostscript")
    sys.exit(77)

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
tmp = tempfile.mkdtemp(prefix="kivo-fair-")
os.chmod(tmp, 0o755)
ALICE, BOB = 64011, 64012
within_seconds = 10
failures = []
procs = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def as_user(uid):
    return ["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups"]


def user_file(uid, name, content):
    folder = os.path.join(tmp, str(uid))
    os.makedirs(folder, exist_ok=True)
    os.chown(folder, uid, uid)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(content)
    os.chown(path, uid, uid)
    return path


# PostScript that never ends: it holds a preparation until its CPU limit.
LOOP = b"%!PS\n{ } loop\n"
PAGE = b"A one-page fax from bob.\n"

shutil.copy(os.path.join(build, "kivod"), tmp)
shutil.copy(os.path.join(build, "kivoq"), tmp)
with open(os.path.join(source, "kivo.cfg")) as f:
    config = f.read()
with open(os.path.join(tmp, "kivo.cfg"), "w") as f:
    f.write(config + "MaxPages 5\n")
state = os.path.join(tmp, "state")
env = dict(os.environ, KIVO_STATE=state, KIVO_LOG=os.path.join(tmp, "kivo.log"))


said = []  # kivod's output, a line at a time


def log_text():
    return "".join(said)


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def ghostscripts():
    """The Ghostscripts running on this kivod's documents."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if cmd.startswith(b"gs\0") and state.encode() in cmd:
            found.append(int(pid))
    return found


def wait_for(cond, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


def kivoq(uid, *args, timeout=120):
    return subprocess.run(as_user(uid) + [os.path.join(tmp, "kivoq"), *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def form_body(fields, files):
    boundary = "kivo-fair-boundary-51c"
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode() for k, v in fields]
    parts += [(f'--{boundary}\r\nContent-Disposition: form-data; name="files"; filename="{name}"\r\n'
               'Content-Type: application/octet-stream\r\n\r\n').encode() + content + b"\r\n" for name, content in files]
    return b"".join(parts) + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


class Web:
    """A browser signed in as `uid` through the page of kivoq web -n."""

    def __init__(self, port, uid):
        self.port = port
        r = kivoq(uid, "web", "-n")
        token = None
        if r.returncode == 0:
            with open(r.stdout.strip()) as f:
                token = re.search(r'name="t" value="([0-9a-f]+)"', f.read())
        check(token, f"kivoq web -n as {uid}: {r.returncode} {r.stdout!r} {r.stderr!r}")
        r, _ = self.request("POST", "/signin", "t=" + (token.group(1) if token else ""),
                            "application/x-www-form-urlencoded")
        self.cookie = r.getheader("Set-Cookie", "").split(";")[0]
        r, page = self.request("GET", "/")
        m = re.search(rb'<meta name="csrf-token" content="([0-9a-f]+)">', page)
        check(m, f"the page for {uid}")
        self.token = m.group(1).decode() if m else ""

    def headers(self, ctype):
        return {"Host": f"127.0.0.1:{self.port}", "Cookie": getattr(self, "cookie", ""),
                "X-CSRF-Token": getattr(self, "token", ""), "Content-Type": ctype}

    def request(self, method, path, body=None, ctype="text/plain"):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        c.request(method, path, body=body, headers=self.headers(ctype))
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def upload(self, path, files, fields=()):
        """POSTs the form; (status, answer), or (0, why) when the server
        closed the connection before reading all of it."""
        body, ctype = form_body(fields, files)
        try:
            r, data = self.request("POST", path, body, ctype)
            return r.status, json.loads(data or b"{}")
        except (OSError, http.client.HTTPException) as e:
            return 0, str(e)

    def dropped_upload(self, path, files):
        """Sends the whole form and goes away without its answer."""
        body, ctype = form_body((), files)
        s = socket.create_connection(("127.0.0.1", self.port))
        head = "".join(f"{k}: {v}\r\n" for k, v in self.headers(ctype).items())
        s.sendall(f"POST {path} HTTP/1.1\r\n{head}Content-Length: {len(body)}\r\n\r\n".encode() + body)
        return s


kivod = subprocess.Popen([os.path.join(tmp, "kivod"), "--web", "127.0.0.1:0"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
procs.append(kivod)
try:
    line = kivod.stdout.readline()
    m = re.search(r"web page on http://127\.0\.0\.1:(\d+)/", line)
    if not m:
        raise SystemExit("kivod did not start its web page: " + line + kivod.stdout.read())
    port = int(m.group(1))
    threading.Thread(target=lambda: said.extend(iter(kivod.stdout.readline, "")), daemon=True).start()
    with open(f"/proc/{kivod.pid}/task/{kivod.pid}/children") as f:
        web_pid = int(f.read().split()[0])
    alice, bob = Web(port, ALICE), Web(port, BOB)

    # A preview whose browser leaves: stopped, with its Ghostscript.
    s = alice.dropped_upload("/api/previews", [("loop.ps", LOOP)])
    check(wait_for(lambda: ghostscripts(), 30), "the preview's Ghostscript started")
    s.close()
    check(wait_for(lambda: "a preview was stopped: its client went away" in log_text(), 10),
          "kivod says the preview was stopped")
    check(wait_for(lambda: not ghostscripts(), 10), f"its Ghostscript ended: {ghostscripts()}")

    # Alice floods: four looping documents by kivoq, and uploads by the page
    # (12 at once, two of them taken while the rest are told to wait).
    loop = user_file(ALICE, "loop.ps", LOOP)
    flood = [subprocess.Popen(as_user(ALICE) + [os.path.join(tmp, "kivoq"), "send", loop, "5550100"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(4)]
    procs.extend(flood)
    big = LOOP + b"%" + b"x" * (60 << 20) + b"\n"
    answers = []
    # Ten at once: with bob's, within the page's connections from one address.
    uploads = [threading.Thread(target=lambda: answers.append(alice.upload("/api/previews", [("big.ps", big)])))
               for _ in range(10)]
    peak = {"kivod": 0.0, "web": 0.0}
    sampling = True

    def sample():
        while sampling:
            peak["kivod"] = max(peak["kivod"], rss_mb(kivod.pid))
            peak["web"] = max(peak["web"], rss_mb(web_pid))
            time.sleep(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    for t in uploads:
        t.start()
    # Refused at once (429, or the connection closed before the whole body
    # was sent): all but the two that are hers to have under way.
    check(wait_for(lambda: len(answers) >= 8, 120), f"alice's uploads past two refused: {[s for s, _ in answers]}")
    check(all(s in (0, 429) for s, _ in answers), f"alice's uploads past two refused: {answers}")
    status, answer = alice.upload("/api/previews", [("page.txt", PAGE)])
    check(status == 429 and "you have 2 uploads under way already" in answer.get("error", ""),
          f"alice is told she has two uploads under way: {status} {answer}")

    # Bob is not behind her: by kivoq and by the page.
    page = user_file(BOB, "page.txt", PAGE)
    start = time.monotonic()
    r = kivoq(BOB, "send", page, "5550100")
    kivoq_seconds = time.monotonic() - start
    check(r.returncode == 0 and r.stdout.strip().isdigit(), f"bob's kivoq send: {r.returncode} {r.stderr!r}")
    check(kivoq_seconds <= within_seconds, f"bob's fax prepared in {kivoq_seconds:.1f} s during the flood")
    start = time.monotonic()
    status, answer = bob.upload("/api/jobs", [("page.txt", PAGE)], [("number", "5550100")])
    web_seconds = time.monotonic() - start
    check(status == 201 and answer.get("pages") == 1, f"bob's upload: {status} {answer}")
    check(web_seconds <= within_seconds, f"bob's upload prepared in {web_seconds:.1f} s during the flood")
    sampling = False
    sampler.join()
    print(f"bob's one-page fax during alice's flood: {kivoq_seconds:.1f} s by kivoq, {web_seconds:.1f} s by the page")
    print(f"peak memory during the flood: kivod {peak['kivod']:.0f} MB, web process {peak['web']:.0f} MB")
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
    for pid in ghostscripts():
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    sys.exit(1)
print("PASS")
