#!/usr/bin/env python3
"""Documents that would make thousands of pages (random printable text
with a form feed every 256 bytes) are refused at MaxPages within seconds,
whichever way they come: kivoq, the web page's upload, a mail through the
mail gateway. Each gets the one-line refusal and kivod serves on. Random
bytes, which are no text, are refused as such at once. A kivod at the
default limit is then timed with a 60 MB upload and the kivoq and mail
bombs (the times are printed).

Usage: kivod_page_bombs.py BUILD_DIR SOURCE_DIR"""
import email.message
import http.client
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
tmp = tempfile.mkdtemp(prefix="kivo-bombs-")
os.chmod(tmp, 0o755)  # the mail gateway runs as nobody when the test runs as root
procs = []
failures = []
# Generous for a sanitizer build on a busy machine; the times are printed.
within_seconds = 30


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def start_kivod(name, *lines):
    folder = os.path.join(tmp, name)
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    for program in ("kivod", "kivoq", "kivo-mail2fax"):
        shutil.copy(os.path.join(build, program), folder)
    with open(os.path.join(source, "kivo.cfg")) as f:
        text = f.read()
    lines = ("MailAllow alice@example.org",) + (("MailUser nobody",) if os.geteuid() == 0 else ()) + lines
    with open(os.path.join(folder, "kivo.cfg"), "w") as f:
        f.write(text + "".join(line + "\n" for line in lines))
    os.makedirs(os.path.join(folder, "tmp"))
    os.chmod(os.path.join(folder, "tmp"), 0o1777)
    env = dict(os.environ, KIVO_STATE=os.path.join(folder, "state"), KIVO_LOG=os.path.join(folder, "kivo.log"),
               TMPDIR=os.path.join(folder, "tmp"))
    p = subprocess.Popen([os.path.join(folder, "kivod"), "--web", "127.0.0.1:0"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    procs.append(p)
    line = p.stdout.readline()
    m = re.search(r"web page on http://127\.0\.0\.1:(\d+)/", line)
    if not m:
        raise SystemExit("kivod did not start its web page: " + line + p.stdout.read())
    return p, folder, env, int(m.group(1))


def web_upload(folder, env, port, name, content):
    """Signs in with the page of `kivoq web -n` and POSTs one file to /api/jobs
    as the page does; (status, answer)."""
    r = subprocess.run([os.path.join(folder, "kivoq"), "web", "-n"], env=env, capture_output=True, text=True,
                       timeout=60)
    check(r.returncode == 0, f"kivoq web -n writes a sign-in page: {r.returncode} {r.stdout!r} {r.stderr!r}")
    with open(r.stdout.strip()) as f:
        token = re.search(r'name="t" value="([0-9a-f]{64})"', f.read()).group(1)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    host = {"Host": f"127.0.0.1:{port}"}
    c.request("POST", "/signin", body="t=" + token,
              headers=dict(host, **{"Content-Type": "application/x-www-form-urlencoded"}))
    r = c.getresponse()
    r.read()
    cookie = r.getheader("Set-Cookie", "").split(";")[0]
    c.request("GET", "/", headers=dict(host, Cookie=cookie))
    r = c.getresponse()
    page = r.read()
    token = re.search(rb'<meta name="csrf-token" content="([0-9a-f]+)">', page).group(1).decode()
    boundary = "kivo-bomb-boundary-3e9a"
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="number"\r\n\r\n5550100\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="files"; filename="{name}"\r\n'
            'Content-Type: application/octet-stream\r\n\r\n').encode() + content + f"\r\n--{boundary}--\r\n".encode()
    c.request("POST", "/api/jobs", body=body,
              headers=dict(host, Cookie=cookie, **{"X-CSRF-Token": token,
                                                   "Content-Type": f"multipart/form-data; boundary={boundary}"}))
    r = c.getresponse()
    answer = json.loads(r.read())
    c.close()
    return r.status, answer


def kivoq_send(folder, env, content):
    path = os.path.join(folder, "bomb.txt")
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, 0o644)
    r = subprocess.run([os.path.join(folder, "kivoq"), "send", path, "5550100"], env=env, capture_output=True,
                       text=True, timeout=300)
    return r.returncode, r.stderr


def small_png():
    """An 8 x 8 white grey-scale PNG: the attachment a fax mail needs."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\xff" * 8 for _ in range(8))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def mail_send(folder, env, body):
    m = email.message.EmailMessage()
    m["From"] = "Alice <alice@example.org>"
    m["Subject"] = "5550100"
    m.set_content(body)
    m.add_attachment(small_png(), maintype="image", subtype="png", filename="logo.png")
    r = subprocess.run([os.path.join(folder, "kivo-mail2fax"), "-c", "-f", "alice@example.org", "fax@fax.localhost"],
                       input=bytes(m), env=env, capture_output=True, timeout=300)
    return r.returncode, r.stderr.decode(errors="replace")


def text_noise(size):
    """Random printable characters, a form feed every 256 bytes: a text of
    a page every 256 bytes."""
    printable = bytes(0x20 + i % 95 for i in range(256))
    noise = os.urandom(size).translate(printable)
    return b"\f".join(noise[i:i + 255] for i in range(0, size, 255))


def timed(what, run):
    begun = time.monotonic()
    result = run()
    seconds = time.monotonic() - begun
    print(f"{what}: refused in {seconds:.2f} s")
    check(seconds < within_seconds, f"{what}: {seconds:.1f} s, not within {within_seconds} s")
    return result


def one_line_refusal(what, text, limit):
    line = f"the documents make more than {limit} pages; a fax has at most {limit} (MaxPages)"
    check(line in text and len(text.strip().splitlines()) == 1, f"{what}: the one-line refusal, not {text!r}")


def bombs_at(limit, upload_bytes, label):
    p, folder, env, port = start_kivod(label, *([f"MaxPages {limit}"] if limit != 500 else []))
    status, text = timed(f"kivoq, 1 MB of random text, MaxPages {limit}",
                         lambda: kivoq_send(folder, env, text_noise(1 << 20)))
    check(status != 0, f"kivoq: refused with a status, not {status}")
    one_line_refusal("kivoq", text, limit)
    ps = b"%!PS\n" + b"72 72 moveto 72 72 rlineto stroke showpage\n" * (limit * 4)
    status, text = timed(f"kivoq, PostScript of {limit * 4} pages, MaxPages {limit}",
                         lambda: kivoq_send(folder, env, ps))
    check(status != 0, f"kivoq PostScript: refused with a status, not {status}")
    one_line_refusal("kivoq PostScript", text, limit)
    status, text = timed(f"kivoq, 1 MB of random bytes, MaxPages {limit}",
                         lambda: kivoq_send(folder, env, os.urandom(1 << 20)))
    check(status != 0 and "is neither text nor a document kivo can fax" in text and
          len(text.strip().splitlines()) == 1, f"kivoq: random bytes refused in one line, not {status} {text!r}")
    status, answer = timed(f"web page, {upload_bytes >> 20} MB of random text, MaxPages {limit}",
                           lambda: web_upload(folder, env, port, "bomb.bin", text_noise(upload_bytes)))
    check(status == 400, f"web page: refused with 400, not {status}")
    one_line_refusal("web page", answer.get("error", ""), limit)
    # A mail's text as the cover page: printable text, a page every line
    # that a form feed ends.
    pages = max(limit * 4, 8000)
    body = "".join(f"line {i} of a long mail\f\n" for i in range(pages))
    status, text = timed(f"mail, {len(body) >> 10} KB text of {pages} pages, MaxPages {limit}",
                         lambda: mail_send(folder, env, body))
    check(status == 65, f"mail: refused (65), not {status}: {text}")
    one_line_refusal("mail", text, limit)
    # kivod serves on; a fax of exactly the limit is taken.
    check(p.poll() is None, "kivod is alive")
    status, answer = web_upload(folder, env, port, "letter.txt", "".join(f"page {i}\f" for i in range(limit)).encode())
    check(status == 201 and answer.get("pages") == limit, f"a fax of {limit} pages is taken: {status} {answer}")
    jobs = os.listdir(os.path.join(env["KIVO_STATE"], "jobs"))
    check(len(jobs) == 1, f"the refused ones leave nothing behind: {jobs}")
    # The user's sign-in page folder of kivoq web stays: the browser opens
    # the page from it after kivoq has ended.
    left = [n for n in os.listdir(env["TMPDIR"]) if n != f"kivo-{os.geteuid()}"]
    check(not left, f"no temporary files left behind: {left}")


try:
    bombs_at(20, 2 << 20, "small")
    bombs_at(500, 60 << 20, "default")
finally:
    for p in procs:
        p.terminate()
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
        check(p.returncode == 0, f"kivod ended with status {p.returncode}: {p.stdout.read()}")
    shutil.rmtree(tmp, ignore_errors=True)
if failures:
    print(f"{len(failures)} checks failed", file=sys.stderr)
    sys.exit(1)
print("page bombs: every check passed")
