#!/usr/bin/env python3
"""kivod's web API against a real kivod on a scratch state folder (no fax
port: jobs stay queued, so cancel and retry are seen as they are asked).
Received faxes are fixture folders whose PDF kivorec made; the page's own
content is not looked at beyond its csrf-token meta tag.

Usage: web_api.py BUILD_DIR SOURCE_DIR"""
import gzip
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
tmp = tempfile.mkdtemp(prefix="kivo-web-")
procs = []
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
        out = p.stdout.read()
        check(p.returncode == 0, f"kivod ended with status {p.returncode}: {out}")
    shutil.rmtree(tmp, ignore_errors=True)


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, cwd=tmp, **kw)


# ---- fixtures ---------------------------------------------------------------

def make_config(name, *lines):
    folder = os.path.join(tmp, name)
    os.makedirs(folder)
    shutil.copy(os.path.join(build, "kivod"), folder)
    shutil.copy(os.path.join(build, "kivoq"), folder)
    with open(os.path.join(source, "kivo.cfg")) as f:
        text = f.read()
    with open(os.path.join(folder, "kivo.cfg"), "w") as f:
        f.write(text + "".join(line + "\n" for line in lines))
    return folder


def received_pdf():
    """A two-page received fax's PDF, as kivorec writes it."""
    for n, text in ((1, "Page one of two"), (2, "Page two")):
        sh(f"printf '%s\\n' '{text}' | pbmtext -builtin fixed | pnmpad -width 1728 -halign 0 > p{n}.pbm")
        sh(f"{{ printf '\\r\\nCONNECT\\r\\n'; pbmtog3 -reversebits p{n}.pbm; printf '\\x10\\x03'; }} > temp00{n}.fxr")
    sh(f"{build}/kivorec -c -P temp001.fxr > /dev/null")
    return os.path.join(tmp, "temp.pdf")


def fax_folder(state, name, record, pdf=None):
    folder = os.path.join(state, "received", name)
    os.makedirs(folder)
    if pdf:
        shutil.copy(pdf, os.path.join(folder, "fax.pdf"))
    with open(os.path.join(folder, "fax.json"), "w") as f:
        json.dump(record, f)


def start(folder, state, *args):
    env = dict(os.environ, KIVO_STATE=state, KIVO_LOG=os.path.join(state, "kivo.log"))
    p = subprocess.Popen([os.path.join(folder, "kivod"), "--web", "127.0.0.1:0", *args], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    procs.append(p)
    line = p.stdout.readline()
    m = re.search(r"web page on http://127\.0\.0\.1:(\d+)/", line)
    if not m:
        raise SystemExit("kivod did not start its web page: " + line + p.stdout.read())
    return p, int(m.group(1))


def kivoq_web(folder, state, uid=None, args=("-n",), env=None):
    """Runs `kivoq web` as `uid` (setpriv) or as the test's user; the
    CompletedProcess."""
    cmd = [os.path.join(folder, "kivoq"), "web", *args]
    if uid is not None:
        cmd = ["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups"] + cmd
    return subprocess.run(cmd, env=dict(env or os.environ, KIVO_STATE=state), capture_output=True, text=True,
                          timeout=60)


def page_token(path, port=None):
    """The token in a sign-in page `kivoq web` wrote, after checking that
    only its user can read it and that it posts to the page's /signin."""
    st = os.stat(path)
    check(st.st_mode & 0o777 == 0o600, f"the sign-in page {path} is {oct(st.st_mode & 0o777)}, not 0600")
    with open(path) as f:
        page = f.read()
    m = re.search(r'<form method="post" action="http://127\.0\.0\.1:(\d+)/signin">\s*'
                  r'<input type="hidden" name="t" value="([0-9a-f]{64})">', page)
    check(m and (port is None or int(m.group(1)) == port), f"the sign-in page posts a token to /signin: {page!r}")
    return m.group(2) if m else ""


def signin_token(folder, state, uid=None):
    """The token of the page `kivoq web -n` writes."""
    r = kivoq_web(folder, state, uid)
    m = re.fullmatch(r"(/\S+/signin-\w+\.html)\n", r.stdout)
    check(r.returncode == 0 and m, f"kivoq web -n prints the page's path: {r.returncode} {r.stdout!r} {r.stderr!r}")
    return page_token(m.group(1)) if m else ""


FORM = {"Content-Type": "application/x-www-form-urlencoded"}


class Client:
    def __init__(self, port):
        self.port = port
        self.cookies = {}
        self.token = None

    @property
    def cookie(self):
        return "; ".join(f"{k}={v}" for k, v in self.cookies.items()) or None

    @cookie.setter
    def cookie(self, text):
        self.cookies = dict(c.split("=", 1) for c in text.split("; ")) if text else {}

    def request(self, method, path, body=None, headers=None, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        h = {"Host": host or f"127.0.0.1:{self.port}"}
        if self.cookie:
            h["Cookie"] = self.cookie
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        for set_cookie in r.msg.get_all("Set-Cookie") or []:
            name, value = set_cookie.split(";")[0].split("=", 1)
            if "Max-Age=0" in set_cookie:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value
        c.close()
        return r, data

    def json(self, method, path, body=None, headers=None):
        r, data = self.request(method, path, body, headers)
        ctype = r.getheader("Content-Type", "")
        check(ctype.startswith("application/json"), f"{method} {path}: JSON, not {ctype}")
        return r.status, json.loads(data)

    def sign_in(self, token):
        """The token posted as the page `kivoq web` writes does: a session,
        and on to the page by a refresh."""
        r, data = self.request("POST", "/signin", "t=" + token, FORM)
        cookie = r.getheader("Set-Cookie", "")
        check(r.status == 200 and b'http-equiv="refresh" content="0; url=/"' in data and "kivo_session" in self.cookies,
              f"signed in by a token: {r.status} {data[:80]!r}")
        check("HttpOnly" in cookie and "SameSite=Strict" in cookie, "the session cookie is HttpOnly and SameSite=Strict")
        return self

    def open_page(self):
        r, data = self.request("GET", "/")
        m = re.search(rb'<meta name="csrf-token" content="([0-9a-f]+)">', data)
        check(r.status == 200 and m, "GET / gives the page with its token")
        self.token = m.group(1).decode()
        return r

    def post(self, path, fields=(), files=(), token=True):
        boundary = "kivo-test-boundary-7d1f"
        parts = []
        for name, value in fields:
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode()
                         + value.encode() + b"\r\n")
        for filename, content in files:
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="files"; filename="{filename}"\r\n'
                         'Content-Type: application/octet-stream\r\n\r\n'.encode() + content + b"\r\n")
        body = b"".join(parts) + f"--{boundary}--\r\n".encode()
        headers = {"Content-Type": f"multipart/form-data; boundary={boundary}"}
        if token:
            headers["X-CSRF-Token"] = self.token if token is True else token
        return self.json("POST", path, body, headers)


class Stream:
    """The page's event stream (/api/events) held open, its events read on a
    thread of its own as (name, data) pairs."""

    def __init__(self, client):
        self.sock = socket.create_connection(("127.0.0.1", client.port), timeout=60)
        cookie = f"Cookie: {client.cookie}\r\n" if client.cookie else ""
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{client.port}\r\n{cookie}\r\n".encode())
        self.raw = b""
        self.ended = False
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.ended = True
                return
            with self.lock:
                self.raw += data

    def status(self, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            with self.lock:
                m = re.match(rb"HTTP/1\.1 (\d+)", self.raw)
            if m:
                return int(m.group(1))
            time.sleep(0.02)
        return None

    def events(self):
        with self.lock:
            text = self.raw.decode(errors="replace")
        return [(m.group(1), json.loads(m.group(2))) for m in re.finditer(r"event: (\w+)\ndata: (.*)\n\n", text)]

    def wait_for(self, name, after=0, seconds=5):
        """The first event `name` past the first `after` events, or None."""
        end = time.time() + seconds
        while time.time() < end:
            for event in self.events()[after:]:
                if event[0] == name:
                    return event[1]
            time.sleep(0.005)
        return None

    def close(self):
        self.sock.close()


def png_size(data):
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "a PNG")
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


# ---- the tests ----------------------------------------------------------------

def token_never_on_a_command_line(folder, state, port):
    """`kivoq web` as a user runs it, with an xdg-open that notes its
    arguments, while every process's command line is read as often as
    another local user could: the token is never in one, and the page the
    browser is given signs in."""
    bin_dir = os.path.join(tmp, "opener")
    os.makedirs(bin_dir, exist_ok=True)
    opened = os.path.join(bin_dir, "opened")
    with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > {opened}\nsleep 0.3\n')
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
    seen, done = set(), threading.Event()

    def watch():
        while not done.is_set():
            for pid in os.listdir("/proc"):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        seen.add(f.read())
                except OSError:
                    pass
    watcher = threading.Thread(target=watch)
    watcher.start()
    r = kivoq_web(folder, state, args=(), env=dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"]))
    done.set()
    watcher.join()
    check(r.returncode == 0, f"kivoq web with a browser: {r.returncode} {r.stderr!r}")
    with open(opened) as f:
        page = f.read().strip()
    check(page == r.stdout.strip(), f"xdg-open is given the page's path: {page!r}, kivoq printed {r.stdout!r}")
    token = page_token(page, port)
    check(token and not any(token.encode() in c for c in seen),
          f"the token is in a command line: {[c for c in seen if token.encode() in c]}")
    check(any(page.encode() in c for c in seen), "the watcher saw xdg-open's command line")
    Client(port).sign_in(token)


def page_assets(c):
    """The page names one script and one stylesheet, each by its content's
    hash: kept for good by a browser, sent gzip-compressed to one that
    takes it; the files they were joined from are not served."""
    r, page = c.request("GET", "/")
    scripts = re.findall(rb'<script src="/([^"]+)"', page)
    styles = re.findall(rb'<link rel="stylesheet" href="/([^"]+)"', page)
    check(len(scripts) == 1 and re.fullmatch(rb"app\.[0-9a-f]{16}\.js", scripts[0]) and len(styles) == 1 and
          re.fullmatch(rb"app\.[0-9a-f]{16}\.css", styles[0]), f"one script and one stylesheet: {scripts} {styles}")
    for name, ctype in ((scripts[0].decode(), "text/javascript"), (styles[0].decode(), "text/css")):
        r, packed = c.request("GET", "/" + name, headers={"Accept-Encoding": "gzip, deflate, br"})
        check(r.status == 200 and r.getheader("Content-Encoding") == "gzip" and
              r.getheader("Content-Type", "").startswith(ctype) and "Accept-Encoding" in r.getheader("Vary", ""),
              f"{name} gzip-compressed: {r.status} {r.getheaders()}")
        check(r.getheader("Cache-Control") == "public, max-age=31536000, immutable", f"{name} kept for good")
        for accept in (None, "identity", "gzip;q=0"):
            r, plain = c.request("GET", "/" + name, headers={"Accept-Encoding": accept} if accept else {})
            check(r.status == 200 and r.getheader("Content-Encoding") is None and gzip.decompress(packed) == plain,
                  f"{name} as it is to a browser taking {accept}: {r.getheader('Content-Encoding')}")
        check(hashlib.sha256(plain).hexdigest()[:16] == name.split(".")[1], f"{name} is named by its content")
    for old in ("/app.js", "/inbox.js", "/outbox.js", "/app.css", "/app.0123456789abcdef.js"):
        r, _ = c.request("GET", old)
        check(r.status == 404, f"{old}: {r.status}, not 404")
    r, _ = c.request("GET", "/favicon.svg")
    check(r.status == 200 and r.getheader("Cache-Control") == "no-cache", "other files are looked at again")


def refused_and_hashed():
    folder = make_config("refused")
    env = dict(os.environ, KIVO_STATE=os.path.join(tmp, "refused-state"))
    r = subprocess.run([os.path.join(folder, "kivod"), "--web", "0.0.0.0:8460"], env=env, capture_output=True,
                       text=True, timeout=60)
    check(r.returncode != 0, "listening on 0.0.0.0 without a password is refused")
    check(len(r.stderr.strip().splitlines()) == 1 and "WebPassword" in r.stderr, "one line says why: " + r.stderr)
    check(not os.path.exists(os.path.join(tmp, "refused-state", "kivod.sock")), "nothing was started")
    r = subprocess.run([os.path.join(folder, "kivod"), "--hash-password"], input="s3cret word\n",
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and r.stdout.startswith("$y$"), "--hash-password prints a yescrypt hash")
    return r.stdout.strip()


def without_password(pdf):
    folder = make_config("open")
    state = os.path.join(folder, "state")
    fax_folder(state, "2026-12-13_074905",
               {"time": "2026-12-13T07:49:05", "remote_id": "<img src=x onerror=alert(1)>\u001b[31m", "pages": 2,
                "refused": 0, "status": "received", "reason": "fax received", "pdf": "fax.pdf", "port": "/dev/x",
                "caller": "5551234\u001b[2J", "called": "100"},
               pdf)
    fax_folder(state, "2026-12-12_080000",
               {"time": "2026-12-12T08:00:00", "remote_id": "", "pages": 0, "refused": 0, "status": "failed",
                "reason": "no fax", "pdf": None, "port": "/dev/x"})
    os.makedirs(os.path.join(state, "received", "..evil"))
    with open(os.path.join(state, "kivo.log"), "w") as f:
        f.write("first line\nsecond \x1b[2J line\tfield two\n")
    _, port = start(folder, state)
    c = Client(port)
    # Without a sign-in, nothing but the sign-in page.
    r, _ = c.request("GET", "/")
    check(r.status == 303 and r.getheader("Location") == "/login", f"anonymous: / sends to /login: {r.status}")
    r, data = c.request("GET", "/login")
    check(r.status == 200 and b"kivoq web" in data and b"password" not in data,
          "the sign-in page tells of kivoq web, and has no password form without WebPassword")
    for method, path in (("GET", "/api/jobs"), ("GET", "/api/faxes"), ("GET", "/api/log"), ("GET", "/api/state"),
                         ("GET", "/faxes/2026-12-13_074905/fax.pdf"), ("POST", "/api/jobs/1/cancel")):
        r, data = c.request(method, path, b"" if method == "POST" else None)
        check(r.status == 401 and b"faxes" not in data, f"anonymous {method} {path}: {r.status}")
    token = signin_token(folder, state)
    c.sign_in(token)
    fresh = signin_token(folder, state)
    for what, path, body in (("a used token", "/signin", "t=" + token), ("an unknown token", "/signin", "t=" + "0" * 64),
                             ("no token's form", "/signin", "t=../../x"), ("no token", "/signin", ""),
                             ("a token in the address", "/signin?t=" + fresh, "")):
        other = Client(port)
        r, data = other.request("POST", path, body, FORM)
        check(r.status == 403 and "kivo_session" not in other.cookies and b"kivoq web" in data,
              f"{what}: refused, a token works once and only from a form's body: {r.status}")
    other = Client(port)
    r, data = other.request("GET", "/signin?t=" + fresh)
    check(r.status == 200 and "kivo_session" not in other.cookies and b"kivoq web" in data,
          f"a token in a GET's address signs nobody in: {r.status}")
    Client(port).sign_in(fresh)
    token_never_on_a_command_line(folder, state, port)

    # A second kivod can neither take the page's port nor share it.
    r = subprocess.run([os.path.join(folder, "kivod"), "--web", "127.0.0.1:%d" % port],
                       env=dict(os.environ, KIVO_STATE=os.path.join(tmp, "second-state")), capture_output=True,
                       text=True, timeout=60)
    check(r.returncode != 0 and len(r.stderr.strip().splitlines()) == 1 and "can not listen" in r.stderr,
          "a second kivod on the page's port is refused in one line: " + r.stderr)

    # The page, its headers and the DNS-rebinding guard.
    r = c.open_page()
    csp = r.getheader("Content-Security-Policy", "")
    check("default-src 'none'" in csp and "script-src 'self'" in csp and "frame-ancestors 'none'" in csp, "CSP")
    check(r.getheader("X-Content-Type-Options") == "nosniff", "nosniff")
    check(r.getheader("Referrer-Policy") == "no-referrer", "no referrer")
    for host, status in ((f"localhost:{port}", 200), (f"evil.example:{port}", 403), ("127.0.0.1:1", 403),
                         ("localhost", 403)):
        r, _ = c.request("GET", "/api/jobs", host=host)
        check(r.status == status, f"Host {host}: {r.status}, not {status}")
        check(r.getheader("Content-Security-Policy") == csp, f"CSP also on {r.status}")
    r, _ = c.request("GET", "/index.html")
    check(r.status == 404, "the page is only served at / (with its token)")
    page_assets(c)

    # Received faxes: newest first, markup and control characters as text.
    status, body = c.json("GET", "/api/faxes")
    faxes = body["faxes"]
    check(status == 200 and [f["id"] for f in faxes] == ["2026-12-13_074905", "2026-12-12_080000"],
          f"faxes newest first, only call folders: {faxes}")
    f = faxes[0]
    check(f["remote_id"] == "<img src=x onerror=alert(1)>\\x1b[31m", "the remote ID as text: " + f["remote_id"])
    check(f["caller"] == "5551234\\x1b[2J" and f["called"] == "100" and faxes[1]["caller"] == "",
          f"the caller's number and the DID as text: {f}")
    check(f["pages"] == 2 and f["pdf"] == "/faxes/2026-12-13_074905/fax.pdf" and len(f["page_urls"]) == 2,
          f"pages and links from the PDF: {f}")
    check(faxes[1]["pdf"] is None and faxes[1]["page_urls"] == [] and faxes[1]["status"] == "failed",
          "a fax without a PDF")
    r, data = c.request("GET", f["pdf"])
    check(r.status == 200 and r.getheader("Content-Type") == "application/pdf" and data.startswith(b"%PDF"), "PDF")
    r, data = c.request("GET", f["page_urls"][1] + "?w=200")
    check(r.status == 200 and r.getheader("Content-Type") == "image/png", "page PNG")
    w, h = png_size(data)
    check(w == 200 and 1 <= h < 100, f"a thumbnail 200 wide of a short page: {w}x{h}")
    check(r.getheader("Cache-Control", "").startswith("private, max-age"), "received pages are cached")
    r2, _ = c.request("GET", f["page_urls"][1] + "?w=200", headers={"If-None-Match": r.getheader("ETag")})
    check(r2.status == 304, "a page not changed: 304")
    r, data = c.request("GET", f["page_urls"][0])
    check(png_size(data)[0] == 1000, "a full page is 1000 wide")
    for path in ("/faxes/2026-12-13_074905/pages/3.png", "/faxes/..evil/fax.pdf", "/faxes/%2e%2e/fax.pdf",
                 "/faxes/2026-12-13_074905/../../kivo.log", "/faxes/2026-12-12_080000/fax.pdf",
                 "/faxes/2026-12-13_074905/pages/0.png"):
        r, _ = c.request("GET", path)
        check(r.status == 404, f"{path}: {r.status}, not 404")

    # Every POST needs the session's token.
    document = open(pdf, "rb").read()
    for token, cookie in ((False, True), ("0" * 64, True), (True, False)):
        saved = c.cookie
        if not cookie:
            c.cookie = None
        status, body = c.post("/api/jobs", [("number", "5550100")], [("a.pdf", document)], token=token)
        c.cookie = saved
        check(status == (403 if cookie else 401) and "error" in body, f"POST with token {token}, cookie {cookie}: {status}")
    status, _ = c.json("POST", "/api/jobs/1/cancel", b"", {"Content-Length": "0"})
    check(status == 403, "cancel without a token")
    status, body = c.json("GET", "/api/jobs")
    check(body["jobs"] == [], "no job was made without a token")

    # Submissions.
    status, body = c.post("/api/jobs", [("number", "5550100")], [("letter.pdf", document)])
    check(status == 201 and body.get("pages") == 2, f"a PDF submitted: {status} {body}")
    first = body.get("id")
    status, body = c.post("/api/jobs", [("number", "5550100")],
                          [("../../etc/passwd", b"plain text\n"), ("<img src=x onerror=alert(1)>.pdf", b"%PDF-1.4 junk")])
    check(status == 400 and body["error"].count("<img src=x onerror=alert(1)>.pdf") == 1,
          f"not a document: kivosend's line with the browser's name: {body}")
    # The page's submission id: the same send again (its answer lost) is the
    # same job; an id that is not 32 hex digits is refused.
    once = [("number", "5550100"), ("submission", "0123456789abcdef" * 2)]
    status, body = c.post("/api/jobs", once, [("../../etc/passwd", b"plain text\n")])
    check(status == 201, "a hostile name is only a name")
    second = body["id"]
    status, body = c.post("/api/jobs", once, [("../../etc/passwd", b"plain text\n")])
    check(status == 201 and body.get("id") == second, f"a submission sent again is its job: {second} {body}")
    status, body = c.post("/api/jobs", [("number", "5550100"), ("submission", "../x")], [("a.txt", b"x\n")])
    check(status == 400 and "submission" in body["error"], f"a bad submission id: {status} {body}")
    check(not os.path.exists(os.path.join(state, "etc")) and not os.path.exists(os.path.join(tmp, "etc")),
          "no path from a browser's name")
    check(sorted(os.listdir(os.path.join(state, "jobs", str(second)))) == ["d01", "p001.fax", "resolution"],
          "stored as d01: " + str(os.listdir(os.path.join(state, "jobs", str(second)))))
    status, body = c.post("/api/jobs", [("number", "555;ATH")], [("a.txt", b"x\n")])
    check(status == 400 and "number" in body["error"], f"bad number: {body}")
    status, body = c.post("/api/jobs", [("number", "5550100")], [(f"{n}.txt", b"x\n") for n in range(100)])
    check(status == 400 and "99" in body["error"], f"100 files: {body}")
    status, body = c.post("/api/jobs", [("number", "5550100")], [("big.pdf", b"%PDF-" + b"x" * (64 << 20))])
    check(status == 413 and "64 MB" in body["error"], f"too large: {status} {body}")
    status, body = c.post("/api/jobs", [("number", "5550100")], [])
    check(status == 400, "no file")
    status, body = c.post("/api/jobs", [("number", "5550100"), ("resolution", "standard")], [("letter.pdf", document)])
    check(status == 201, f"a PDF at standard resolution: {body}")
    standard_pdf = body["id"]
    status, body = c.post("/api/jobs", [("number", "5550100"), ("resolution", "high")], [("a.txt", b"x\n")])
    check(status == 400 and "resolution" in body["error"], f"an unknown resolution: {status} {body}")

    status, body = c.json("GET", "/api/jobs")
    jobs = body["jobs"]
    check([j["id"] for j in jobs] == [standard_pdf, second, first], f"jobs newest first: {jobs}")
    # Automatic: fine for the PDF, standard for the text; a choice is kept.
    check([j["resolution"] for j in jobs] == ["standard", "standard", "fine"], f"resolutions: {jobs}")
    jobs = jobs[1:]
    j = jobs[1]
    check(j["state"] == "queued" and j["number"] == "5550100" and j["pages"] == 2 and j["next_try"]
          and len(j["page_urls"]) == 2 and j["owner"], f"a job as the contract has it: {j}")
    r, data = c.request("GET", j["page_urls"][0] + "?w=300")
    check(r.status == 200 and png_size(data)[0] == 300, "a job's page as PNG")
    r, _ = c.request("GET", f"/api/jobs/{first}/pages/3.png")
    check(r.status == 404, "no page 3")

    # Preview, then the preview sent.
    status, body = c.post("/api/previews", [], [("letter.pdf", document)])
    check(status == 201 and body["pages"] == 2 and len(body["page_urls"]) == 2, f"preview: {body}")
    preview = body["id"]
    r, data = c.request("GET", body["page_urls"][1] + "?w=150")
    check(r.status == 200 and png_size(data)[0] == 150, "a preview's page")
    status, body = c.post("/api/jobs", [("number", "5550199"), ("preview", preview)])
    check(status == 201 and body["pages"] == 2, f"the preview sent: {body}")
    sent = [j for j in c.json("GET", "/api/jobs")[1]["jobs"] if j["id"] == body["id"]]
    check(sent and sent[0]["resolution"] == "fine", f"the preview's pages keep their fine resolution: {sent}")
    status, body = c.post("/api/jobs", [("number", "5550199"), ("preview", preview)])
    check(status == 404, "a preview is sent once")
    status, body = c.post("/api/jobs", [("number", "5550199"), ("preview", "../jobs/1")])
    check(status == 404, "a preview id is only an id")

    # A cover page from the form: page 1 of the preview and of the job, its
    # sender the session's user; a field too long is refused.
    status, body = c.post("/api/previews", [("cover", "1"), ("cover_to", "Ann {from}"), ("number", "5550199")],
                          [("letter.pdf", document)])
    check(status == 201 and body["pages"] == 3, f"a preview with a cover: {body}")
    status, body = c.post("/api/jobs", [("number", "5550199"), ("preview", body["id"])])
    check(status == 201 and body["pages"] == 3, f"the preview with its cover sent: {body}")
    with open(os.path.join(state, "jobs", str(body["id"]), "c00")) as f:
        cover = f.read()
    check("To:         Ann {from}\n" in cover and "Fax:        5550199\n" in cover
          and "Pages:      3, this page included" in cover and "From:       \n" not in cover,
          f"the preview's cover page: {cover}")
    status, body = c.post("/api/jobs", [("number", "5550199"), ("cover", "1"), ("cover_company", "Acme")],
                          [("letter.pdf", document)])
    check(status == 201 and body["pages"] == 3, f"a job with a cover: {body}")
    status, body = c.post("/api/jobs", [("number", "5550199"), ("cover", "1"), ("cover_to", "x" * 201)],
                          [("letter.pdf", document)])
    check(status == 400 and "at most 200 bytes" in body.get("error", ""), f"a cover field too long: {body}")

    # The event stream: only for a signed-in user; the lines (none here),
    # then "hello", then a "jobs" mark as soon as a job changes.
    r, _ = Client(port).request("GET", "/api/events")
    check(r.status == 401, f"anonymous: /api/events refused: {r.status}")
    stream = Stream(c)
    check(stream.status() == 200, "the event stream opens")
    check(stream.wait_for("hello") == {}, f"the stream says hello: {stream.events()}")
    first_events = stream.events()
    check([e[0] for e in first_events[:2]] == ["lines", "hello"] and first_events[0][1]["lines"] == [],
          f"the stream starts with the lines (none): {first_events}")
    seen = len(first_events)

    # Cancel and retry.
    status, state_before = c.json("GET", "/api/state")
    check(set(state_before) == {"faxes", "jobs", "log"}, "state strings")
    status, body = c.json("POST", f"/api/jobs/{first}/cancel", b"", {"X-CSRF-Token": c.token})
    check(status == 200 and body == {"id": first, "state": "cancelled"}, f"cancel: {body}")
    status, state_after = c.json("GET", "/api/state")
    check(state_after["jobs"] != state_before["jobs"] and state_after["faxes"] == state_before["faxes"],
          "the jobs' state string changes with a job")
    check(stream.wait_for("jobs", seen) == {}, f"the stream marks the cancelled job: {stream.events()[seen:]}")
    check("received" not in [e[0] for e in stream.events()[seen:]], "no mark of received faxes for a job")
    # Three streams of one user, and no more, from any of their sessions.
    more = [Stream(c) for _ in range(2)]
    statuses = [m.status() for m in more]
    check(statuses == [200, 200], f"three streams of one user: {statuses}")
    fourth = Stream(Client(port).sign_in(signin_token(folder, state)))
    check(fourth.status() == 503, f"a fourth stream of one user is refused: {fourth.status()}")
    for m in more + [fourth, stream]:
        m.close()
    status, _ = c.json("POST", f"/api/jobs/{first}/cancel", b"", {"X-CSRF-Token": c.token})
    check(status == 409, "cancelled twice")
    status, body = c.json("POST", f"/api/jobs/{second}/retry", b"", {"X-CSRF-Token": c.token})
    check(status == 409, "a queued job is not retried")
    status, body = c.json("POST", f"/api/jobs/{first}/retry", b"", {"X-CSRF-Token": c.token})
    check(status == 200 and body == {"id": first, "state": "queued"}, f"retry: {body}")
    for op in ("cancel", "retry"):
        status, _ = c.json("POST", f"/api/jobs/999/{op}", b"", {"X-CSRF-Token": c.token})
        check(status == 404, f"{op} of no job")

    # Resend: an ended job's pages as a new job, to another number; one not
    # ended, a bad number and no token are refused.
    status, _ = c.json("POST", f"/api/jobs/{first}/resend", b"", {"Content-Length": "0"})
    check(status == 403, "resend without a token")
    status, body = c.post(f"/api/jobs/{first}/resend", [("number", "5550199")])
    check(status == 409, f"a queued job is not resent: {status} {body}")
    c.json("POST", f"/api/jobs/{first}/cancel", b"", {"X-CSRF-Token": c.token})
    status, body = c.post(f"/api/jobs/{first}/resend", [("number", "555;ATH")])
    check(status == 400, f"resend to a bad number: {status} {body}")
    status, body = c.post(f"/api/jobs/{first}/resend", [("number", "5550199")])
    check(status == 201 and body.get("from") == first, f"resend: {status} {body}")
    resent = [j for j in c.json("GET", "/api/jobs")[1]["jobs"] if j["id"] == body["id"]]
    check(resent and resent[0]["number"] == "5550199" and resent[0]["pages"] == 2, f"the resent job: {resent}")
    status, body = c.json("POST", "/api/jobs/999/resend", b"", {"X-CSRF-Token": c.token})
    check(status == 404, f"resend of no job: {status} {body}")
    # A time to send and a priority from the form; kivod judges the time.
    later = int(time.time()) + 7200
    status, body = c.post("/api/jobs", [("number", "5550100"), ("at", str(later)), ("priority", "9")],
                          [("a.txt", b"later\n")])
    check(status == 201, f"a fax for later: {status} {body}")
    waiting = [j for j in c.json("GET", "/api/jobs")[1]["jobs"] if j["id"] == body["id"]]
    check(waiting and waiting[0]["priority"] == 9 and waiting[0]["state"] == "queued" and
          waiting[0]["next_try"] == time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(later)),
          f"the fax for later: {waiting}")
    for fields, what in (([("priority", "10")], "priority 10"), ([("at", "soon")], "a time that is no number"),
                         ([("at", str(later + 400 * 86400))], "a time more than a year ahead")):
        status, body = c.post("/api/jobs", [("number", "5550100")] + fields, [("a.txt", b"x\n")])
        check(status == 400 and body.get("error"), f"{what}: {status} {body}")

    # Delete: an ended job only, with the token; it is gone from the list.
    status, _ = c.json("POST", f"/api/jobs/{second}/delete", b"", {"X-CSRF-Token": c.token})
    check(status == 409, f"a queued job is not deleted: {status}")
    c.json("POST", f"/api/jobs/{first}/cancel", b"", {"X-CSRF-Token": c.token})
    status, _ = c.json("POST", f"/api/jobs/{first}/delete", b"", {"Content-Length": "0"})
    check(status == 403, f"delete without a token: {status}")
    status, body = c.json("POST", f"/api/jobs/{first}/delete", b"", {"X-CSRF-Token": c.token})
    check(status == 200 and body == {"id": first, "deleted": True}, f"delete: {status} {body}")
    _, body = c.json("GET", "/api/jobs")
    check(first not in [j["id"] for j in body["jobs"]], "a deleted job is gone from the list")
    check(not os.path.exists(os.path.join(state, "jobs", str(first))), "a deleted job's folder is gone")
    for job in (first, 999):
        status, _ = c.json("POST", f"/api/jobs/{job}/delete", b"", {"X-CSRF-Token": c.token})
        check(status == 404, f"delete of no job {job}: {status}")

    # The inbox and the outbox a page at a time and by a search; bad
    # parameters refused.
    for query in ("offset=-1", "offset=x", "limit=0", "limit=", "limit=1.5", "offset=99999999999999999999",
                  "q=" + "a" * 201, "q=a%0Ab"):
        for path in ("/api/faxes?", "/api/jobs?"):
            status, body = c.json("GET", path + query)
            check(status == 400 and "error" in body, f"{path}{query}: {status}")
    status, body = c.json("GET", "/api/faxes?offset=1&limit=1")
    check(status == 200 and [f["id"] for f in body["faxes"]] == ["2026-12-12_080000"] and body["total"] == 2,
          f"the second page of one: {body}")
    _, body = c.json("GET", "/api/faxes?limit=1000")
    check(body["limit"] == 100 and len(body["faxes"]) == 2, f"the limit is capped: {body.get('limit')}")
    _, body = c.json("GET", "/api/faxes?q=NO%20FAX")
    check([f["id"] for f in body["faxes"]] == ["2026-12-12_080000"] and body["total"] == 1, f"search: {body}")
    _, body = c.json("GET", "/api/faxes?q=2026-12-13")
    check([f["id"] for f in body["faxes"]] == ["2026-12-13_074905"], f"search by date: {body}")
    _, body = c.json("GET", "/api/faxes?q=5551234")
    check([f["id"] for f in body["faxes"]] == ["2026-12-13_074905"], f"search by the caller's number: {body}")

    # Delete a received fax: with the token, then gone.
    status, _ = c.json("POST", "/api/faxes/2026-12-12_080000/delete", b"", {"Content-Length": "0"})
    check(status == 403, f"fax delete without a token: {status}")
    status, body = c.json("POST", "/api/faxes/2026-12-12_080000/delete", b"", {"X-CSRF-Token": c.token})
    check(status == 200 and body == {"id": "2026-12-12_080000", "deleted": True}, f"fax delete: {status} {body}")
    _, body = c.json("GET", "/api/faxes")
    check([f["id"] for f in body["faxes"]] == ["2026-12-13_074905"], f"the deleted fax is gone: {body}")
    for fax in ("2026-12-12_080000", "..evil", "%2e%2e"):
        status, _ = c.json("POST", f"/api/faxes/{fax}/delete", b"", {"X-CSRF-Token": c.token})
        check(status == 404, f"delete of no fax {fax}: {status}")
    check(os.path.isdir(os.path.join(state, "received", "..evil")), "no other folder is deleted")

    # The call log, newest first, control characters as escapes, the tabs
    # between fields kept.
    status, body = c.json("GET", "/api/log?limit=5")
    check(body["lines"][:2] == ["second \\x1b[2J line\tfield two", "first line"], f"log: {body}")
    total = body["total"]
    for query, lines, limit in (("limit=1000", total, 100), (f"offset={total - 1}", 1, 100), ("limit=1", 1, 1)):
        _, body = c.json("GET", "/api/log?" + query)
        check(len(body["lines"]) == min(lines, 100) and body["total"] == total and body["limit"] == limit,
              f"/api/log?{query}: {len(body['lines'])} lines of {body.get('total')}, limit {body.get('limit')}")
    _, body = c.json("GET", f"/api/log?offset={total - 1}")
    check(body["lines"] == ["first line"], f"the log's oldest line last: {body}")
    status, _ = c.json("GET", "/api/log?limit=x")
    check(status == 400, f"/api/log?limit=x: {status}")


def login_form(c):
    r, data = c.request("GET", "/login")
    m = re.search(rb'name="csrf" value="([0-9a-f]+)"', data)
    check(r.status == 200 and m and r.getheader("Content-Security-Policy"), "the login form")
    return m.group(1).decode() if m else ""


def log_in(c, password, token=None):
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    return c.request("POST", "/login", f"csrf={token or login_form(c)}&password={password}", form)


def slow_connections(port, count, source="127.0.0.2"):
    """`count` connections from `source` that send a request's first line
    and then a header byte a second, as a client that wants to hold the
    server's threads does."""
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
        s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
        socks.append(s)
    return socks


def trickle(socks, seconds):
    """A byte a second on each connection for `seconds`; the connections
    the server ended, with the seconds after which it did."""
    ended = {}
    start = time.monotonic()
    while time.monotonic() - start < seconds and len(ended) < len(socks):
        for i, s in enumerate(socks):
            if i in ended:
                continue
            try:
                s.sendall(b"X")
                s.setblocking(False)
                data = s.recv(4096)
                if data == b"" or data.startswith(b"HTTP/"):  # closed, or turned away with an answer
                    ended[i] = time.monotonic() - start
            except BlockingIOError:
                pass
            except OSError:
                ended[i] = time.monotonic() - start
            finally:
                s.setblocking(True)
        time.sleep(1)
    return ended


def shares(folder, state, port, admin):
    """A local user who signs in again and again, holds event streams,
    requests and slow connections from 127.0.0.1 keeps no other user out:
    here the password's admin, who comes from 127.0.0.1 too."""
    # A ninth sign-in ends the user's least used session, no one else's.
    mine = [Client(port).sign_in(signin_token(folder, state)) for _ in range(9)]
    status, _ = mine[0].json("GET", "/api/jobs")
    check(status == 401, f"the user's first of nine sessions made room for the ninth: {status}")
    statuses = [m.json("GET", "/api/jobs")[0] for m in mine[1:]]
    check(statuses == [200] * 8, f"the user's eight newest sessions: {statuses}")
    check(admin.json("GET", "/api/jobs")[0] == 200, "the admin stays signed in")

    # Three streams of the user, and seven requests whose bodies do not
    # come: the user's next request waits its turn, the admin's does not.
    user = mine[-1]
    user.open_page()
    streams = [Stream(user) for _ in range(4)]
    check([st.status() for st in streams] == [200, 200, 200, 503], "three streams of one user")
    admin_stream = Stream(admin)
    check(admin_stream.status() == 200, f"the admin's stream beside them: {admin_stream.status()}")
    held = []
    for _ in range(7):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"POST /api/book HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {user.cookie}\r\n"
                  f"X-CSRF-Token: {user.token}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  f"Content-Length: 100\r\n\r\n".encode())
        held.append(s)
    time.sleep(0.5)
    status, _ = user.json("GET", "/api/jobs")
    check(status == 503, f"the user's eleventh request under way: {status}")
    check(admin.json("GET", "/api/jobs")[0] == 200, "the admin's request beside the user's ten")
    for s in held:
        s.close()
    for st in streams + [admin_stream]:
        st.close()

    # Twelve connections of the user that send a header line a second (as
    # many as one address may hold): the admin's requests from the same
    # address still go through, each taking the place of the slowest.
    slow = slow_connections(port, 12, "127.0.0.1")
    time.sleep(0.5)
    statuses = [admin.json("GET", "/api/jobs")[0] for _ in range(5)]
    check(statuses == [200] * 5, f"the admin's requests beside 12 slow connections from 127.0.0.1: {statuses}")
    for s in slow:
        s.close()


def guesses_from_many_addresses(port):
    """A guesser who takes a new 127.x.y.z every three tries: after ten
    tries in all, the page answers 429 whatever the address."""
    c = Client(port)
    token = login_form(c)
    statuses = []
    for n in range(30):
        form = {"Content-Type": "application/x-www-form-urlencoded", "Host": f"127.0.0.1:{port}",
                "Cookie": c.cookie}
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                          source_address=(f"127.0.{10 + n // 3}.{1 + n % 250}", 0))
        conn.request("POST", "/login", f"csrf={token}&password=guess{n}", form)
        r = conn.getresponse()
        r.read()
        conn.close()
        statuses.append(r.status)
    check(statuses.count(401) <= 12 and statuses[-5:] == [429] * 5,
          f"wrong passwords from new addresses are slowed down in all: {statuses}")


def with_password(pdf, password_hash):
    folder = make_config("locked", "WebPassword " + password_hash)
    state = os.path.join(folder, "state")
    _, port = start(folder, state)
    c = Client(port)
    # The Host check holds on a loopback address with a password too.
    for host, status in ((f"127.0.0.1:{port}", 401), ("anything.example", 403), (f"evil.example:{port}", 403)):
        r, _ = c.request("GET", "/api/jobs", host=host)
        check(r.status == status, f"Host {host} with a password: {r.status}, not {status}")
    r, _ = c.request("GET", "/")
    check(r.status == 303 and r.getheader("Location") == "/login", "the page sends one to /login")
    token = login_form(c)
    r, _ = log_in(c, "s3cret+word", "00")
    check(r.status == 403, "the login form's token is needed")
    r, _ = log_in(Client(port), "s3cret+word", token)
    check(r.status == 403, "the login form's token is bound to its cookie")

    # Wrong passwords: three answered, then the address waits, and a right
    # password is refused too until the wait is over.
    for n in range(3):
        r, _ = log_in(c, "wrong", token)
        check(r.status == 401, f"wrong password {n + 1}: {r.status}")
    started = time.monotonic()
    r, data = log_in(c, "wrong", token)
    wait = int(r.getheader("Retry-After") or 0)
    check(r.status == 429 and wait >= 1 and b"try again" in data, f"a fourth guess at once: {r.status} {wait}")
    r, _ = log_in(c, "s3cret+word", token)
    check(r.status == 429, f"the right password during the wait: {r.status}")
    check(time.monotonic() - started < 1, "the refusals come at once")
    time.sleep(wait)
    before = c.cookie
    r, _ = log_in(c, "s3cret+word", token)
    check(r.status == 303 and c.cookie != before and "kivo_session" in c.cookies,
          f"logged in after the wait, with a new session id: {r.status}")
    status, body = c.json("GET", "/api/jobs")
    check(status == 200, "the API once logged in")
    c.open_page()
    status, body = c.post("/api/jobs", [("number", "5550100")], [("a.txt", b"hello\n")])
    check(status == 201, f"a submission once logged in: {body}")

    # A thousand visits of the login page log no one out.
    flood = Client(port)
    for _ in range(1000):
        flood.cookies = {}
        r, _ = flood.request("GET", "/login")
    check(r.status == 200, "the login page to every visitor")
    status, _ = c.json("GET", "/api/jobs")
    check(status == 200, f"still logged in after 1,000 anonymous visits: {status}")

    # 100 slow connections from one address while the page is used from
    # another; then the measure: a signed-in request while slow
    # connections and anonymous requests come at once.
    socks = slow_connections(port, 100)
    started = time.monotonic()
    status, _ = c.json("GET", "/api/jobs")
    took = time.monotonic() - started
    check(status == 200 and took < 2, f"a request beside 100 slow connections: {status} in {took:.2f} s")
    ended = trickle(socks, 14)
    at_once = [t for t in ended.values() if t < 2.5]
    check(len(at_once) >= 80, f"connections over the address's cap are turned away at once: {len(at_once)}")
    check(len(ended) == 100 and max(ended.values()) <= 13,
          f"every slow connection ended by its deadline: {len(ended)}, {max(ended.values(), default=0):.1f} s")
    for s in socks:
        s.close()

    # Header lines without end: the connection is cut, not kept growing.
    s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.0.3", 0))
    try:
        s.sendall(f"GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {c.cookie}\r\n".encode()
                  + (b"X-Pad: " + b"p" * 100 + b"\r\n") * 2000 + b"\r\n")
        answer = s.recv(4096)
    except OSError:
        answer = b""
    s.close()
    check(not answer.startswith(b"HTTP/1.1 200"), f"200 kB of header lines refused: {answer[:40]}")
    status, _ = c.json("GET", "/api/jobs")
    check(status == 200, "the page answers after the header flood")

    socks = slow_connections(port, 100)
    statuses = []
    anonymous = [threading.Thread(target=lambda: statuses.extend(Client(port).request("GET", "/login")[0].status
                                                                 for _ in range(250))) for _ in range(4)]
    started_all = time.monotonic()
    for t in anonymous:
        t.start()
    times = []
    while any(t.is_alive() for t in anonymous):
        started = time.monotonic()
        status, _ = c.json("GET", "/api/jobs")
        times.append(time.monotonic() - started)
        check(status == 200, f"signed in beside the flood: {status}")
        time.sleep(0.01)
    for t in anonymous:
        t.join()
    took = time.monotonic() - started_all
    for s in socks:
        s.close()
    # A visitor's connections still being closed on the server's side can
    # briefly count against the address's cap on a loaded machine; such a
    # request is turned away with 503 and Retry-After, as designed. Any
    # other answer is a fault, and so are more than a few refusals.
    others = sorted(set(statuses) - {200, 503})
    check(len(statuses) == 1000 and not others and statuses.count(200) >= 990,
          f"the anonymous requests answered: {statuses.count(200)} of 1,000, "
          f"{statuses.count(503)} turned away, others {others}")
    print(f"signed-in GET /api/jobs beside 100 slow connections and 1,000 anonymous requests (4 at a time, "
          f"{took:.1f} s): {len(times)} requests, median {statistics.median(times) * 1000:.0f} ms, "
          f"slowest {max(times) * 1000:.0f} ms")
    check(max(times) < 2, f"the slowest signed-in request took {max(times):.2f} s")

    # Random bytes in the headers kivod reads itself (the cookies, the
    # token, the body's length): a clear refusal each time, never a crash.
    rng = random.Random(7)
    alphabet = b"kivo_session=form;=; \t0123456789abcdefxyz%\xff\x00-+"
    for n in range(150):
        junk = [bytes(rng.choice(alphabet) for _ in range(rng.randrange(0, 200))) for _ in range(3)]
        conn = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.0.4", 0))
        conn.sendall(f"POST /api/jobs/1/cancel HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n".encode()
                     + b"Cookie: " + junk[0].replace(b"\x00", b"") + b"\r\nX-CSRF-Token: " + junk[1].replace(b"\x00", b"")
                     + b"\r\nContent-Length: " + junk[2][:20].replace(b"\x00", b"") + b"\r\n\r\n")
        answer = conn.recv(100)
        conn.close()
        m = re.match(rb"HTTP/1.1 (\d+)", answer)
        check(m and m.group(1) in (b"400", b"401", b"403", b"413"), f"random headers {n}: {answer[:30]}")
    status, _ = c.json("GET", "/api/jobs")
    check(status == 200, "the session holds after the random headers")

    shares(folder, state, port, c)

    # Logging out ends the session on the server, so its cookie is of no
    # more use.
    session = c.cookies["kivo_session"]
    stream = Stream(c)
    check(stream.status() == 200 and stream.wait_for("hello") == {}, "the event stream opens")
    status, _ = c.json("POST", "/logout", b"", {"Content-Length": "0"})
    check(status == 403, f"a logout without the page's token: {status}")
    status, body = c.json("POST", "/logout", b"", {"X-CSRF-Token": c.token})
    check(status == 200 and "kivo_session" not in c.cookies, f"logged out: {status} {body}")
    c.cookies["kivo_session"] = session
    status, _ = c.json("GET", "/api/jobs")
    check(status == 401, f"the ended session's cookie: {status}")
    r, _ = c.request("GET", "/")
    check(r.status == 303, "the page goes to the login form again")
    # The session's event stream ends with it, at its next word at the latest.
    end = time.time() + 20
    while not stream.ended and time.time() < end:
        time.sleep(0.1)
    check(stream.ended, "the event stream outlived its session")
    stream.close()
    guesses_from_many_addresses(port)


def two_users(pdf):
    """Each local user sees and acts on their own jobs, an admin on all and
    the inbox. Runs kivoq web as two other users (setpriv): root only."""
    if os.getuid() != 0 or not shutil.which("setpriv"):
        print("skipped: two users' sessions need root and setpriv")
        return
    folder = make_config("users")
    state = os.path.join(folder, "state")
    fax_folder(state, "2026-12-13_074905",
               {"time": "2026-12-13T07:49:05", "remote_id": "x", "pages": 2, "refused": 0, "status": "received",
                "reason": "fax received", "pdf": "fax.pdf", "port": "/dev/x"}, pdf)
    for path in (tmp, folder):
        os.chmod(path, 0o755)
    _, port = start(folder, state)
    alice = Client(port).sign_in(signin_token(folder, state, 64001))
    bob = Client(port).sign_in(signin_token(folder, state, 64002))
    admin = Client(port).sign_in(signin_token(folder, state))
    for c in (alice, bob, admin):
        c.open_page()
    document = open(pdf, "rb").read()

    status, body = alice.post("/api/jobs", [("number", "5550100")], [("a.pdf", document)])
    check(status == 201, f"alice sends from the page: {status} {body}")
    job = body.get("id")
    r = subprocess.run(["setpriv", "--reuid", "64001", "--regid", "64001", "--clear-groups",
                        os.path.join(folder, "kivoq"), "list"], env=dict(os.environ, KIVO_STATE=state),
                       capture_output=True, text=True, timeout=60)
    check(re.match(rf"{job} 5550100 .* 64001", r.stdout), f"the page's job is alice's own for kivoq: {r.stdout!r}")
    status, body = alice.post("/api/previews", [], [("a.pdf", document)])
    preview = body.get("id")
    check(status == 201, f"alice's preview: {status}")

    _, body = bob.json("GET", "/api/jobs")
    check(body["jobs"] == [], f"bob sees none of alice's jobs: {body}")
    for method, path, want in (("POST", f"/api/jobs/{job}/cancel", 404), ("POST", f"/api/jobs/{job}/retry", 404),
                               ("POST", f"/api/jobs/{job}/delete", 404),
                               ("POST", "/api/faxes/2026-12-13_074905/delete", 403),
                               ("GET", f"/api/jobs/{job}/pages/1.png", 404),
                               ("GET", f"/api/previews/{preview}/pages/1.png", 404),
                               ("GET", "/api/faxes", 403), ("GET", "/faxes/2026-12-13_074905/fax.pdf", 403),
                               ("GET", "/faxes/2026-12-13_074905/pages/1.png", 403), ("GET", "/api/log", 403)):
        if method == "POST":
            status, _ = bob.json(method, path, b"", {"X-CSRF-Token": bob.token})
        else:
            status = bob.request(method, path)[0].status
        check(status == want, f"bob {method} {path}: {status}, not {want}")
    status, _ = bob.post("/api/jobs", [("number", "5550100"), ("preview", preview)])
    check(status == 404, f"bob sends alice's preview: {status}")
    _, body = bob.json("GET", "/api/state")
    check(set(body) == {"jobs"}, f"bob's marks are of his jobs only: {body}")
    r, data = bob.request("GET", "/")
    check(b'data-admin="no"' in data, "bob's page is a user's")

    _, body = admin.json("GET", "/api/jobs")
    check([j["id"] for j in body["jobs"]] == [job] and body["jobs"][0]["owner"] == "64001",
          f"the admin sees alice's job: {body}")
    _, body = admin.json("GET", "/api/faxes")
    check(len(body.get("faxes", [])) == 1, "the admin sees the inbox")
    status, _ = alice.json("POST", f"/api/jobs/{job}/cancel", b"", {"X-CSRF-Token": alice.token})
    check(status == 200, f"alice cancels her job: {status}")

    # Her ended job's proof of sending, as kivod leaves it in the job's
    # folder: hers and an admin's to fetch, not bob's.
    with open(os.path.join(state, "jobs", str(job), "proof.pdf"), "wb") as f:
        f.write(document)
    _, body = alice.json("GET", "/api/jobs")
    check(body["jobs"][0].get("proof_url") == f"/api/jobs/{job}/proof.pdf", f"the proof's link: {body}")
    r, data = alice.request("GET", f"/api/jobs/{job}/proof.pdf")
    check(r.status == 200 and data == document and r.getheader("Content-Type") == "application/pdf",
          f"alice's proof: {r.status} {r.getheader('Content-Type')}")
    for who, path, want in ((bob, f"/api/jobs/{job}/proof.pdf", 404), (admin, f"/api/jobs/{job}/proof.pdf", 200),
                            (alice, f"/api/jobs/{job + 1000}/proof.pdf", 404)):
        status = who.request("GET", path)[0].status
        check(status == want, f"GET {path}: {status}, not {want}")

    # Deleted: her ended job by her, not by bob; a received fax by an admin.
    status, _ = bob.json("POST", f"/api/jobs/{job}/delete", b"", {"X-CSRF-Token": bob.token})
    check(status == 404, f"bob can not delete alice's ended job: {status}")
    status, _ = alice.json("POST", f"/api/jobs/{job}/delete", b"", {"X-CSRF-Token": alice.token})
    check(status == 200, f"alice deletes her ended job: {status}")
    status, _ = admin.json("POST", "/api/faxes/2026-12-13_074905/delete", b"", {"X-CSRF-Token": admin.token})
    check(status == 200, f"the admin deletes a received fax: {status}")
    paged_outbox(state, alice, bob, admin)


def paged_outbox(state, alice, bob, admin):
    """The outbox a page at a time, newest first, searched in kivod's store:
    each user's own jobs only, never more than 100 in one answer, with how
    many match and how many are under way."""
    now = int(time.time())
    rows = [(64001, "555%04d" % i, "done", now - 86400 * 400 + i * 600, "", "delivered") for i in range(130)]
    rows[7] = (64001, "5550007", "failed", rows[7][3], "ACME_50% Ltd", "busy")
    rows[8] = (64001, "5550008", "failed", rows[8][3], "ACMEx50x Ltd", "busy")  # _ and % are no wildcards
    rows[9] = (64001, "5550009", "waiting", rows[9][3], "", "no answer")
    rows.append((64002, "5559999", "queued", now, "ACME_50% Ltd", ""))
    with sqlite3.connect(os.path.join(state, "queue.db"), timeout=30) as db:
        db.executemany("INSERT INTO jobs (owner, number, state, submitted, recipient, reason) VALUES (?, ?, ?, ?, ?, ?)",
                       rows)
        db.execute("INSERT INTO jobs (owner, number, state, submitted) VALUES (64001, '5551111', 'preparing', ?)",
                   (now,))
        ids = [r[0] for r in db.execute("SELECT id FROM jobs WHERE owner = 64001 AND state <> 'preparing' "
                                        "ORDER BY id DESC")]
    check(len(ids) == 130, f"alice's jobs in the store: {len(ids)}")
    day = time.strftime("%Y-%m-%d", time.localtime(rows[20][3]))
    on_day = [i for i, r in zip(reversed(ids), rows) if time.strftime("%Y-%m-%d", time.localtime(r[3])) == day]
    for who, query, want, total, live in (
            (alice, "", ids[:50], 130, 1),
            (alice, "offset=50&limit=60", ids[50:110], 130, 1),
            (alice, "offset=100&limit=1000", ids[100:], 130, 1),
            (alice, "offset=500", [], 130, 1),
            (alice, "limit=1000", ids[:100], 130, 1),
            (alice, "q=acme_50%25", [ids[-8]], 1, 1),
            (alice, "q=BUSY", [ids[-9], ids[-8]], 2, 1),
            (alice, "q=waiting", [ids[-10]], 1, 1),
            (alice, f"q={day}", sorted(on_day, reverse=True)[:50], len(on_day), 1),
            (alice, "q=5559999", [], 0, 1),
            (bob, "", None, 1, 1),
            (admin, "q=5559999", None, 1, 2),
            (admin, "limit=100", None, 131, 2)):
        status, body = who.json("GET", "/api/jobs?" + query)
        got = [j["id"] for j in body.get("jobs", [])]
        check(status == 200 and len(got) <= 100 and (want is None or got == want) and body.get("total") == total and
              body.get("live") == live, f"/api/jobs?{query}: {status} {got[:5]}... total {body.get('total')} "
              f"live {body.get('live')}, not {(want or [])[:5]}... total {total} live {live}")
    _, body = admin.json("GET", "/api/jobs?limit=2")
    check([j["owner"] for j in body["jobs"]] == ["64002", "64001"] and body["limit"] == 2 and body["offset"] == 0,
          f"the admin's page, everyone's jobs newest first: {body}")


try:
    pdf = received_pdf()
    password_hash = refused_and_hashed()
    without_password(pdf)
    two_users(pdf)
    with_password(pdf, password_hash)
finally:
    cleanup()
if failures:
    print(f"{len(failures)} checks failed", file=sys.stderr)
    sys.exit(1)
print("web API: every check passed")
