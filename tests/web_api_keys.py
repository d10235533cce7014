#!/usr/bin/env python3
"""API keys against a real kivod (no fax port: jobs stay queued): kivoq key
as a local user made by the test (setpriv: root only, else skipped with
77), a job sent with the key, the key reading only its owner's jobs, scopes,
a revoked key refused as an unknown one, hostile Authorization headers,
and every operation of web/openapi.json answered with a documented status
and the documented fields.

Usage: web_api_keys.py BUILD_DIR SOURCE_DIR"""
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

if os.geteuid() != 0 or shutil.which("setpriv") is None:
    print("SKIP: needs root and setpriv to run kivoq as another user")
    sys.exit(77)

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
tmp = tempfile.mkdtemp(prefix="kivo-keys-")
os.chmod(tmp, 0o755)
ALICE, BOB = 64021, 64022
failures = []
procs = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def as_user(uid):
    return ["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups"] if uid else []


shutil.copy(os.path.join(build, "kivod"), tmp)
shutil.copy(os.path.join(build, "kivoq"), tmp)
shutil.copy(os.path.join(source, "kivo.cfg"), tmp)
state = os.path.join(tmp, "state")
env = dict(os.environ, KIVO_STATE=state, KIVO_LOG=os.path.join(tmp, "kivo.log"))


def kivoq(uid, *args):
    return subprocess.run(as_user(uid) + [os.path.join(tmp, "kivoq"), *args], env=env, capture_output=True,
                          text=True, timeout=60, cwd=tmp)


def make_key(uid, *args):
    r = kivoq(uid, "key", "create", *args)
    m = re.fullmatch(r"key (\d+) \(([a-z,]+)\): (kivo_[0-9a-f]{64})\n", r.stdout)
    check(r.returncode == 0 and m and "only its hash" in r.stderr,
          f"kivoq key create {args} prints the key once: {r.returncode} {r.stdout!r} {r.stderr!r}")
    return (int(m.group(1)), m.group(3)) if m else (0, "kivo_" + "0" * 64)


def received_fax():
    """A received fax's folder with the two-page PDF kivorec makes."""
    def sh(cmd):
        subprocess.run(cmd, shell=True, check=True, cwd=tmp)
    for n, text in ((1, "Page one of two"), (2, "Page two")):
        sh(f"printf '%s\\n' '{text}' | pbmtext -builtin fixed | pnmpad -width 1728 -halign 0 > p{n}.pbm")
        sh(f"{{ printf '\\r\\nCONNECT\\r\\n'; pbmtog3 -reversebits p{n}.pbm; printf '\\x10\\x03'; }} > temp00{n}.fxr")
    sh(f"{build}/kivorec -c -P temp001.fxr > /dev/null")
    folder = os.path.join(state, "received", "2026-12-13_074905")
    os.makedirs(folder)
    shutil.copy(os.path.join(tmp, "temp.pdf"), os.path.join(folder, "fax.pdf"))
    with open(os.path.join(folder, "fax.json"), "w") as f:
        json.dump({"time": "2026-12-13T07:49:05", "remote_id": "far\u001b[2J", "pages": 2, "refused": 0,
                   "status": "received", "reason": "fax received", "pdf": "fax.pdf", "port": "/dev/x",
                   "caller": "5551234", "called": "100"}, f)
    return "2026-12-13_074905"


class Api:
    def __init__(self, port):
        self.port = port

    def request(self, method, path, key=None, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        h = {"Host": f"127.0.0.1:{self.port}"}
        if key is not None:
            h["Authorization"] = f"Bearer {key}"
        h.update(headers or {})
        c.putrequest(method, path, skip_host=True)
        for name, value in h.items():
            for v in value if isinstance(value, list) else [value]:
                c.putheader(name, v)
        data = body or b""
        if body is not None or method == "POST":
            c.putheader("Content-Length", str(len(data)))
        c.endheaders(data)
        r = c.getresponse()
        content = r.read()
        c.close()
        return r, content

    def send(self, key, number, files, **fields):
        boundary = "kivo-key-test-3b9e"
        parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="number"\r\n\r\n{number}\r\n'.encode()]
        for name, value in fields.items():
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
        for filename, content in files:
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="files"; filename="{filename}"\r\n'
                         'Content-Type: text/plain\r\n\r\n'.encode() + content + b"\r\n")
        body = b"".join(parts) + f"--{boundary}--\r\n".encode()
        return self.request("POST", "/api/jobs", key, body,
                            {"Content-Type": f"multipart/form-data; boundary={boundary}"})

    def json(self, method, path, key=None, headers=None):
        r, data = self.request(method, path, key, headers=headers)
        try:
            return r.status, json.loads(data)
        except ValueError:
            return r.status, {"not json": data[:80]}


# ---- the checks against the OpenAPI file --------------------------------------

with open(os.path.join(source, "web", "openapi.json")) as f:
    openapi = json.load(f)


def node_ref(ref):
    return ref.lstrip("#/").split("/")


def deref(node):
    while isinstance(node, dict) and "$ref" in node:
        target = openapi
        for part in node_ref(node["$ref"]):
            target = target[part]
        node = target
    return node


TYPES = {"object": dict, "array": list, "string": str, "integer": int, "boolean": bool}


def fits(value, schema, where):
    """Whether `value` has the schema's type and its object's required
    fields, each of its type (one level of items and properties checked
    all the way down)."""
    schema = deref(schema)
    if value is None:
        check(schema.get("nullable", False), f"{where}: null where the file allows none")
        return
    t = schema.get("type")
    if t:
        ok = isinstance(value, TYPES[t]) and not (t == "integer" and isinstance(value, bool))
        check(ok, f"{where}: {value!r:.60} is no {t}")
        if not ok:
            return
    if "enum" in schema:
        check(value in schema["enum"], f"{where}: {value!r} is none of {schema['enum']}")
    if t == "object":
        for name in schema.get("required", []):
            check(name in value, f"{where}: the field {name} is missing")
        for name, sub in schema.get("properties", {}).items():
            if name in value:
                fits(value[name], sub, f"{where}.{name}")
    if t == "array":
        for i, item in enumerate(value):
            fits(item, schema.get("items", {}), f"{where}[{i}]")


covered = set()


def against_file(template, method, path, key, expect, body_call=None):
    """Asks `method` `path` with `key`; the status must be `expect` and
    documented for the template, the body of the documented type and
    shape."""
    op = openapi["paths"][template][method.lower()]
    r, data = body_call() if body_call else api.request(method, path, key)
    where = f"{method} {path}"
    check(r.status == expect, f"{where}: {r.status}, not {expect}: {data[:120]!r}")
    response = op["responses"].get(str(r.status))
    check(response is not None, f"{where}: {r.status} is not documented for {template}")
    if response is None:
        return r, data
    covered.add((template, method.lower(), str(r.status)))
    response = deref(response)
    ctype = r.getheader("Content-Type", "").split(";")[0]
    content = response.get("content", {})
    check(ctype in content, f"{where}: {ctype} is not the documented {list(content)}")
    if ctype == "application/json" and ctype in content:
        fits(json.loads(data), content[ctype]["schema"], where)
    if ctype == "image/png":
        check(data.startswith(b"\x89PNG"), f"{where}: a PNG")
    if ctype == "application/pdf":
        check(data.startswith(b"%PDF"), f"{where}: a PDF")
    if r.status == 401:
        check(r.getheader("WWW-Authenticate") == "Bearer", f"{where}: 401 says WWW-Authenticate: Bearer")
    return r, data


# ---- the run --------------------------------------------------------------------

try:
    fax = received_fax()
    kivod = subprocess.Popen([os.path.join(tmp, "kivod"), "--web", "127.0.0.1:0"], env=env, cwd=tmp,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    procs.append(kivod)
    line = kivod.stdout.readline()
    m = re.search(r"web page on http://127\.0\.0\.1:(\d+)/", line)
    if not m:
        raise SystemExit("kivod did not start its web page: " + line)
    api = Api(int(m.group(1)))

    # Words kivoq refuses before it asks kivod: one line and the usage status.
    for words in (["key"], ["key", "make"], ["key", "create", "--scope", "send,print"],
                  ["key", "create", "--scope", "send,,jobs"], ["key", "create", "--scope", "send,send"],
                  ["key", "create", "--name", "a\x1bb"], ["key", "create", "--name"], ["key", "revoke"],
                  ["key", "revoke", "0"], ["key", "revoke", "12x"], ["key", "revoke", "-3"],
                  ["key", "list", "all"]):
        r = kivoq(ALICE, *words)
        check(r.returncode == 2 and r.stderr.startswith("kivoq: ") and "\x1b" not in r.stderr,
              f"kivoq {words}: refused with the usage status: {r.returncode} {r.stderr!r}")

    alice_id, alice_key = make_key(ALICE, "--name", "invoices from the ERP")
    _, alice_read = make_key(ALICE, "--scope", "jobs")
    _, alice_faxes = make_key(ALICE, "--scope", "faxes")
    _, root_faxes = make_key(None, "--scope", "faxes,jobs")
    _, bob_key = make_key(BOB)

    r = kivoq(ALICE, "key", "list")
    lines = r.stdout.splitlines()
    check(r.returncode == 0 and len(lines) == 3 and lines[0].startswith(f"{alice_id}\tsend,jobs\t")
          and lines[0].endswith("\tinvoices from the ERP") and "kivo_" not in r.stdout,
          f"kivoq key list shows alice's three keys without the keys: {r.stdout!r}")

    # Root's job, sent through kivoq: a key of alice's never sees it.
    with open(os.path.join(tmp, "letter.txt"), "w") as f:
        f.write("A letter from root.\n")
    r = kivoq(None, "send", os.path.join(tmp, "letter.txt"), "5550100")
    root_job = int(r.stdout.split()[-1]) if r.returncode == 0 else 0
    check(root_job > 0, f"root's job through kivoq: {r.returncode} {r.stdout!r} {r.stderr!r}")

    # Alice's job through the API with her key: no form token, no cookie.
    r, data = against_file("/api/jobs", "POST", "/api/jobs", alice_key, 201,
                           lambda: api.send(alice_key, "5550123", [("invoice.txt", b"Invoice 42\n")],
                                            webhook="http://127.0.0.1:9/alice"))
    alice_job = json.loads(data).get("id", 0) if r.status == 201 else 0
    for number, fields in (("no;number", {}), ("5550123", {"webhook": "http://example.org/alice"})):
        against_file("/api/jobs", "POST", "/api/jobs", alice_key, 400,
                     lambda: api.send(alice_key, number, [("invoice.txt", b"Invoice 42\n")], **fields))
    _, data = against_file("/api/jobs", "GET", "/api/jobs", alice_key, 200)
    ids = [j["id"] for j in json.loads(data)["jobs"]]
    check(ids == [alice_job], f"alice's key lists her job alone, not root's {root_job}: {ids}")
    _, data = against_file("/api/jobs", "GET", "/api/jobs", alice_read, 200)
    check([j["id"] for j in json.loads(data)["jobs"]] == [alice_job], "a key of scope jobs reads the same")
    _, data = against_file("/api/jobs/{id}", "GET", f"/api/jobs/{alice_job}", alice_key, 200)
    check(json.loads(data)["job"]["owner"] == str(ALICE), f"the job is alice's: {data[:200]!r}")
    against_file("/api/jobs/{id}", "GET", f"/api/jobs/{root_job}", alice_key, 404)
    against_file("/api/jobs/{id}/pages/{n}.png", "GET", f"/api/jobs/{alice_job}/pages/1.png?w=200", alice_key, 200)
    against_file("/api/jobs/{id}/pages/{n}.png", "GET", f"/api/jobs/{root_job}/pages/1.png", alice_key, 404)
    # No call was made: no proof yet.
    against_file("/api/jobs/{id}/proof.pdf", "GET", f"/api/jobs/{alice_job}/proof.pdf", alice_key, 404)
    _, data = against_file("/api/jobs", "GET", "/api/jobs", bob_key, 200)
    check(json.loads(data)["jobs"] == [], f"bob's key sees none of alice's jobs: {data[:120]!r}")

    # Scopes: a key opens what its scope names, and what its owner may see.
    against_file("/api/jobs", "POST", "/api/jobs", alice_read, 403,
                 lambda: api.send(alice_read, "5550123", [("x.txt", b"x\n")]))
    against_file("/api/jobs", "GET", "/api/jobs", alice_faxes, 403)
    against_file("/api/faxes", "GET", "/api/faxes", alice_key, 403)
    r, data = against_file("/api/faxes", "GET", "/api/faxes", alice_faxes, 403)
    check(b"group kivo" in data, f"alice is not in the kivo group: {data!r}")
    _, data = against_file("/api/faxes", "GET", "/api/faxes?limit=10", root_faxes, 200)
    listed = json.loads(data)["faxes"]
    check([f["id"] for f in listed] == [fax] and "\x1b" not in listed[0]["remote_id"],
          f"root's key lists the received fax, its remote id printable: {listed!r:.200}")
    against_file("/api/faxes", "GET", "/api/faxes?limit=0", root_faxes, 400)
    against_file("/faxes/{fax}/fax.pdf", "GET", f"/faxes/{fax}/fax.pdf", root_faxes, 200)
    against_file("/faxes/{fax}/fax.pdf", "GET", "/faxes/2026-01-01_000000/fax.pdf", root_faxes, 404)
    against_file("/faxes/{fax}/fax.pdf", "GET", f"/faxes/{fax}/fax.pdf", alice_key, 403)
    against_file("/faxes/{fax}/pages/{n}.png", "GET", f"/faxes/{fax}/pages/2.png", root_faxes, 200)
    against_file("/faxes/{fax}/pages/{n}.png", "GET", f"/faxes/{fax}/pages/3.png", root_faxes, 404)
    # What no key opens: the page, its events, changes other than a submission.
    for method, path in (("GET", "/"), ("GET", "/api/events"), ("GET", "/api/state"), ("GET", "/api/log"),
                         ("POST", f"/api/jobs/{alice_job}/cancel"), ("GET", "/api/book"), ("POST", "/logout")):
        status, body = api.json(method, path, root_faxes)
        check(status == 403 and "error" in body, f"{method} {path} with a key: 403, not {status} {body}")

    # Hostile Authorization headers: each refused alike, 401, whatever
    # cookie comes with it; a cookie never stands in for a missing key.
    unknown = "kivo_" + "0123456789abcdef" * 4
    for header in ("Basic YWxpY2U6c2VjcmV0", "Bearer", "Bearer ", "Bearer kivo_12", "Bearer " + alice_key + " x",
                   "Bearer " + alice_key.upper(), "Bearer " + alice_key[:-1] + "g", "Bearer\t" + alice_key,
                   "Token " + alice_key, "Bearer " + unknown, "Bearer " + alice_key + "0", alice_key,
                   "Bearer " + " " * 200 + alice_key, "Bearer " + "k" * 5000,
                   "Bearer %0a" + alice_key, [f"Bearer {alice_key}", f"Bearer {alice_key}"]):
        for method, path in (("GET", "/api/jobs"), ("POST", "/api/jobs")):
            status, body = api.json(method, path, None, {"Authorization": header,
                                                          "Cookie": "kivo_session=" + "a" * 64})
            check(status == 401 and body == {"error": "the API key is not valid"},
                  f"{method} {path} with Authorization {header!r:.60}: 401, not {status} {body}")
    against_file("/api/jobs", "GET", "/api/jobs", unknown, 401)
    check(api.json("GET", "/api/jobs", None, {"Authorization": "bEaReR  " + alice_key})[0] == 200,
          "the scheme is read in any case, with blanks after it")

    # Revoked: refused exactly as an unknown key; only its owner revokes it.
    r = kivoq(BOB, "key", "revoke", str(alice_id))
    check(r.returncode == 1 and f"no key {alice_id}" in r.stderr, f"bob cannot revoke alice's key: {r.stderr!r}")
    r = kivoq(ALICE, "key", "revoke", str(alice_id))
    check(r.returncode == 0 and r.stdout == f"key {alice_id}: revoked\n", f"alice revokes her key: {r.stdout!r}")
    for method, path, call in (("GET", "/api/jobs", None),
                               ("POST", "/api/jobs", lambda: api.send(alice_key, "5550123", [("x.txt", b"x\n")]))):
        r, data = against_file("/api/jobs", method, path, alice_key, 401, call)
        check(json.loads(data) == {"error": "the API key is not valid"}, f"a revoked key is told as unknown: {data!r}")
    status, _ = api.json("GET", "/api/jobs", alice_read)
    check(status == 200, f"alice's other key still works: {status}")
    check(kivoq(ALICE, "key", "revoke", str(alice_id)).returncode == 1, "a key revoked twice: refused")

    # Every documented operation was asked, and answered as documented.
    for template, ops in openapi["paths"].items():
        for method in ops:
            if method in ("get", "post"):
                check(any(t == template and m == method for t, m, _ in covered),
                      f"the test asks {method.upper()} {template}")
finally:
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
        out = p.stdout.read()
        check(p.returncode == 0, f"kivod ended with status {p.returncode}: {out[-2000:]}")
        logged = out
        if os.path.exists(env["KIVO_LOG"]):
            with open(env["KIVO_LOG"]) as f:
                logged += f.read()
        keys = re.findall(r"kivo_[0-9a-f]{64}", logged)
        check(not keys and "API key" in logged, f"kivod logs the keys by id alone: {keys}")
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("ok")
