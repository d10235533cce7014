#!/usr/bin/python3
"""kivod's web page in headless Chromium, with a Release build:
  1. a received fax's last page to its thumbnails on the open page: from
     fax.json written at the end of the call to the thumbnails' load events
     in the browser (goal: under 2 s); kivoline's far end calls twice
  2. the page's first load with 200 faxes in the inbox, on loopback, the
     browser's cache off (goal: under 300 ms to the inbox drawn with the
     thumbnails in view loaded; the rest load as they scroll into view)
  3. kivod's memory (RSS, with its web page's process) idle, with the
     page open, and after every thumbnail of the 200 faxes has been shown

  bench/web_page.py [BUILD_DIR]     (default build-release)
  KIVO_BENCH_FAX=RECEIVED_FOLDER bench/web_page.py ...: only 2 and 3, the
  200 faxes copies of that folder (fax.json and its PDF)
"""
import glob
import json
import re
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-release"))
work = tempfile.mkdtemp()
state = os.path.join(work, "state")
env = dict(os.environ, KIVO_STATE=state, KIVO_LOG=os.path.join(work, "kivo.log"))
procs = []

# In the page before its own script: the time each image loads and when
# the inbox list reaches a given length, on the page's clock.
PROBE = """
window.bench = { loads: [], rows_at: null, want_rows: %d };
document.addEventListener("load", (e) => {
    if (e.target.tagName === "IMG") window.bench.loads.push([e.target.getAttribute("src"), performance.now(), Date.now()]);
}, true);
new MutationObserver(() => {
    const list = document.getElementById("fax-list");
    if (window.bench.rows_at === null && list && list.children.length >= window.bench.want_rows)
        window.bench.rows_at = performance.now();
}).observe(document, { childList: true, subtree: true });
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(args, log):
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, log), "w"), env=env,
                         cwd=work)
    procs.append(p)
    return p


def wait_until(seconds, condition, what):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return
        time.sleep(0.05)
    raise SystemExit("gave up after %d s: %s" % (seconds, what))


def web_up(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        return True
    except OSError:
        return False


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def rss_kb(pid):
    """kivod's RSS with its web page's process (the child of kivod that
    runs threads; the calls' children run none)."""
    total = status_field(pid, "VmRSS")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            if parent == pid and status_field(int(entry), "Threads") > 1:
                total += status_field(int(entry), "VmRSS")
        except (OSError, ValueError, IndexError):
            pass
    return total


def browser(rows):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1000"):
        options.add_argument(arg)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    d.execute_cdp_cmd("Network.enable", {})
    d.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PROBE % rows})
    return d


def start_kivod(port, device):
    p = start([os.path.join(work, "kivod")] + (["-l", device] if device else []), "kivod.log")
    wait_until(20, lambda: web_up(port), "kivod's web listener")
    return p


def sign_in(d):
    """The browser signed in with the page of kivoq web -n (kivod's own user: an admin)."""
    page = subprocess.run([os.path.join(work, "kivoq"), "web", "-n"], env=env, capture_output=True, text=True,
                          check=True).stdout.strip()
    d.get("file://" + page)


def stop(p):
    p.send_signal(signal.SIGTERM)
    p.wait(30)


def receive_and_show(port, base, device):
    print("== 1. a received fax's last page to its thumbnails on the open page (2 calls)")
    start([os.path.join(build, "line", "kivoline"), "--keep", "--link", device, "--send",
           os.path.join(work, "two.tif"), "--calls", "2"], "in.log")
    wait_until(5, lambda: os.path.islink(device), "kivoline")
    d = browser(1)
    kivod = start_kivod(port, device)
    rss_idle = rss_kb(kivod.pid)
    sign_in(d)
    d.get(base + "/#inbox")
    delays = []
    seen = set()
    end = time.time() + 360
    while len(delays) < 2 and time.time() < end:
        time.sleep(0.2)
        for record in glob.glob(os.path.join(state, "received", "*", "fax.json")):
            folder = os.path.basename(os.path.dirname(record))
            if folder in seen:
                continue
            written_ms = os.stat(record).st_mtime_ns / 1e6
            thumbs = [l for l in d.execute_script("return window.bench.loads")
                      if ("/faxes/%s/pages/" % folder) in l[0] and "w=" in l[0]]
            if len(thumbs) < 2:
                continue
            seen.add(folder)
            delays.append(max(t[2] for t in thumbs) - written_ms)
            print("   %s: thumbnails loaded %.0f ms after fax.json" % (folder, delays[-1]))
    if len(delays) < 2:
        raise SystemExit("only %d of 2 faxes reached the page" % len(delays))
    worst = max(delays)
    print("   worst %.0f ms, median %.0f ms (goal under 2000 ms): %s" %
          (worst, statistics.median(delays), "met" if worst < 2000 else "NOT met"))
    rss_open = rss_kb(kivod.pid)
    d.quit()
    stop(kivod)
    return rss_idle, rss_open



def main():
    for prog in ("kivod", "kivoq"):
        shutil.copy(os.path.join(build, prog), work)
    port = free_port()
    with open(os.path.join(root, "kivo.cfg")) as f:
        cfg = f.read()
    with open(os.path.join(work, "kivo.cfg"), "w") as f:
        f.write(re.sub(r"(?m)^WaitTime .*$", "WaitTime         15", cfg))
        f.write("\nWebListen 127.0.0.1:%d\n" % port)
    base = "http://127.0.0.1:%d" % port

    # Two pages of text as a fax TIFF for the far end to send.
    with open(os.path.join(work, "doc.txt"), "w") as f:
        for i in range(120):
            f.write("Line %d of the web page benchmark, a page of text as a fax machine sends it\n" % i)
    subprocess.run(["efix", "-i", "text", "-o", "tiffg3", "-r", "204x196", "-n", os.path.join(work, "p.%d"),
                    os.path.join(work, "doc.txt")], check=True, stderr=subprocess.DEVNULL)
    subprocess.run(["tiffcp", os.path.join(work, "p.1"), os.path.join(work, "p.2"), os.path.join(work, "two.tif")],
                   check=True)

    rss_idle = rss_open = None
    device = os.path.join(work, "in")
    if os.environ.get("KIVO_BENCH_FAX"):
        # A received folder given: the first load only, kivod with no port.
        os.makedirs(os.path.join(state, "received"))
        shutil.copytree(os.environ["KIVO_BENCH_FAX"], os.path.join(state, "received", "2026-12-13_120000"))
        device = None
    else:
        rss_idle, rss_open = receive_and_show(port, base, device)

    print("== 2. first load with 200 faxes in the inbox (5 loads, cache off)")
    received = os.path.join(state, "received")
    first = sorted(os.listdir(received))[0]
    with open(os.path.join(received, first, "fax.json")) as f:
        record = json.load(f)
    for n in range(200 - len(os.listdir(received))):
        name = "2026-11-%02d_%06d" % (1 + n % 28, 100000 + n)
        os.mkdir(os.path.join(received, name))
        shutil.copy(os.path.join(received, first, record["pdf"]), os.path.join(received, name, record["pdf"]))
        r = dict(record, time="2026-11-%02dT10:%02d:%02d" % (1 + n % 28, n // 60 % 60, n % 60))
        with open(os.path.join(received, name, "fax.json"), "w") as f:
            json.dump(r, f)
    kivod = start_kivod(port, device)
    loads = []
    # One browser, as a user has one open: each load a new navigation with
    # the cache off.
    d = browser(200)
    sign_in(d)
    for run in range(6):
        d.get("about:blank")
        d.get(base + "/")
        wait_until(20, lambda: d.execute_script("return window.bench.rows_at") is not None, "200 rows")
        # The thumbnails in view (and those Chromium fetches ahead of the
        # scroll) have loaded when no image has come for half a second.
        wait_until(20, lambda: d.execute_script(
            "return window.bench.loads.length > 0 && "
            "performance.now() - Math.max(...window.bench.loads.map((l) => l[1])) > 500"), "thumbnails")
        t = d.execute_script("""
            const nav = performance.getEntriesByType("navigation")[0];
            const inview = Array.from(document.querySelectorAll("#fax-list img")).filter((img) => {
                const r = img.getBoundingClientRect(); return r.top < innerHeight && r.bottom > 0; });
            const loaded = window.bench.loads.filter((l) => inview.some((img) => img.getAttribute("src") === l[0]));
            return { load_event: nav.loadEventEnd, rows: window.bench.rows_at, inview: inview.length,
                     thumbs: Math.max(...loaded.map((l) => l[1])), fetched: window.bench.loads.length };""")
        if run == 0:
            # The browser's first page from this origin starts its renderer,
            # and kivod makes the PNGs for the first time: shown, not counted.
            print("   (cold: browser and kivod's pictures) load event %.0f ms, 200 faxes drawn %.0f ms, "
                  "thumbnails in view %.0f ms" % (t["load_event"], t["rows"], t["thumbs"]))
            continue
        loads.append(t)
        print("   load event %.0f ms, 200 faxes drawn %.0f ms, the %d thumbnails in view loaded %.0f ms "
              "(%d fetched of %d)" % (t["load_event"], t["rows"], t["inview"], t["thumbs"], t["fetched"], 200 * 2))
    worst = max(t["thumbs"] for t in loads)
    print("   median %.0f ms, worst %.0f ms to the inbox with its thumbnails in view (goal under 300 ms): %s" %
          (statistics.median(t["thumbs"] for t in loads), worst, "met" if worst < 300 else "NOT met"))
    rss_200 = rss_kb(kivod.pid)
    # Scroll to the end: every thumbnail is fetched.
    for _ in range(200):
        d.execute_script("window.scrollBy(0, 600)")
        time.sleep(0.05)
    wait_until(60, lambda: d.execute_script(
        "return Array.from(document.querySelectorAll('#fax-list img')).every((i) => i.complete)"), "all thumbnails")
    rss_all = rss_kb(kivod.pid)
    d.quit()
    stop(kivod)

    print("== 3. kivod's memory (RSS)")
    if rss_idle is not None:
        print("   idle, no page: %d KB; after 2 faxes shown on the open page: %d KB" % (rss_idle, rss_open))
    print("   200 faxes, page open: %d KB; after all 400 thumbnails: %d KB" % (rss_200, rss_all))


try:
    main()
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)
