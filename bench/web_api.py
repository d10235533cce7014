#!/usr/bin/env python3
"""kivod's web server figures with a Release build, on 200 received faxes
(fixture folders, each a one-page A4 fax of text in kivorec's PDF):
  1. kivod's memory (RSS of the parent) idle with the web server on, and
     after the figures below (its PNG cache filled); its processor time
     over 10 s idle
  2. GET /api/faxes with 200 faxes (first and median of 20)
  3. the 200 thumbnails (?w=200): first made, then again (from the cache),
     then revalidated (If-None-Match: 304); one connection and six (as a
     browser opens them)

  bench/web_api.py [BUILD_DIR]     (default build-release)"""
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-release"))
work = tempfile.mkdtemp(prefix="kivo-web-bench-")
state = os.path.join(work, "state")
kivod = None


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, cwd=work)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def get(port, path, headers=None, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", path, headers={"Host": f"127.0.0.1:{port}", **(headers or {})})
    r = c.getresponse()
    data = r.read()
    if conn is None:
        c.close()
    return r, data


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


try:
    # One A4 page of text (1143 lines at 98 lines per inch) as kivorec's PDF.
    lines = "\\n".join(f"Line {n} of a received fax: the quick brown fox jumps over the lazy dog." for n in range(60))
    sh(f"printf '{lines}\\n' | pbmtext -builtin fixed | pnmpad -width 1728 -halign 0 -height 1143 -valign 0 > p.pbm")
    sh("{ printf '\\r\\nCONNECT\\r\\n'; pbmtog3 -reversebits p.pbm; printf '\\x10\\x03'; } > temp001.fxr")
    sh(f"{build}/kivorec -c -P temp001.fxr > /dev/null")
    for n in range(200):
        folder = os.path.join(state, "received", f"2026-12-{1 + n // 24:02d}_{n % 24:02d}0000")
        os.makedirs(folder)
        shutil.copy(os.path.join(work, "temp.pdf"), os.path.join(folder, "fax.pdf"))
        with open(os.path.join(folder, "fax.json"), "w") as f:
            json.dump({"time": "2026-12-01T00:00:00", "remote_id": f"+1 555 0100 {n}", "pages": 1, "refused": 0,
                       "status": "received", "reason": "fax received", "pdf": "fax.pdf", "port": "/dev/ttyS0"}, f)
    shutil.copy(os.path.join(build, "kivod"), work)
    shutil.copy(os.path.join(root, "kivo.cfg"), work)
    env = dict(os.environ, KIVO_STATE=state, KIVO_LOG=os.path.join(work, "kivo.log"))
    kivod = subprocess.Popen([os.path.join(work, "kivod"), "--web", "127.0.0.1:0"], env=env,
                             stdout=subprocess.PIPE, text=True)
    port = int(re.search(r":(\d+)/", kivod.stdout.readline()).group(1))
    time.sleep(2)
    idle = rss_kb(kivod.pid)
    cpu = cpu_seconds(kivod.pid)
    time.sleep(10)
    idle_cpu = cpu_seconds(kivod.pid) - cpu

    first = timed(lambda: get(port, "/api/faxes"))
    times = [timed(lambda: get(port, "/api/faxes")) for _ in range(20)]
    r, data = get(port, "/api/faxes")
    urls = [f["page_urls"][0] + "?w=200" for f in json.loads(data)["faxes"]]
    assert len(urls) == 200

    def all_thumbnails(connections, headers=None):
        etags = {}

        def one(chunk):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            for u in chunk:
                r, _ = get(port, u, headers and {"If-None-Match": headers[u]}, c)
                etags[u] = r.getheader("ETag")
            c.close()

        chunks = [urls[i::connections] for i in range(connections)]
        with concurrent.futures.ThreadPoolExecutor(connections) as ex:
            t = time.perf_counter()
            list(ex.map(one, chunks))
            return time.perf_counter() - t, etags

    cold1, etags = all_thumbnails(1)
    warm1, _ = all_thumbnails(1)
    warm6, _ = all_thumbnails(6)
    revalidate6, _ = all_thumbnails(6, etags)
    # Made again on six connections: a kivod with an empty cache.
    kivod.terminate()
    kivod.wait(30)
    kivod = subprocess.Popen([os.path.join(work, "kivod"), "--web", f"127.0.0.1:{port}"], env=env,
                             stdout=subprocess.PIPE, text=True)
    kivod.stdout.readline()
    time.sleep(1)
    cold6, _ = all_thumbnails(6)
    after = rss_kb(kivod.pid)

    print(f"kivod RSS idle with the web server: {idle / 1024:.1f} MB; after 200 thumbnails: {after / 1024:.1f} MB")
    print(f"kivod processor time over 10 s idle: {idle_cpu:.2f} s")
    print(f"GET /api/faxes (200 faxes, {len(data) / 1024:.0f} kB): first {first * 1000:.1f} ms, "
          f"median {statistics.median(times) * 1000:.1f} ms")
    print(f"200 thumbnails made: {cold1:.2f} s on one connection, {cold6:.2f} s on six")
    print(f"200 thumbnails from the cache: {warm1 * 1000:.0f} ms on one connection, {warm6 * 1000:.0f} ms on six; "
          f"revalidated (304): {revalidate6 * 1000:.0f} ms")
finally:
    if kivod and kivod.poll() is None:
        kivod.terminate()
        kivod.wait(30)
    shutil.rmtree(work, ignore_errors=True)
