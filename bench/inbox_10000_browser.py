#!/usr/bin/python3
"""The web page with a large inbox and outbox in headless Chromium, the
browser's cache off (run by bench/inbox_10000.sh, kivod already filled):
  - the first load: from the navigation to the inbox's first rows drawn,
    and to the outbox's first rows drawn (its first page)
  - a search typed into the inbox's box: from its submit to the list
    showing only the matching faxes
Goal: under 300 ms at the median and under 400 ms at worst. Each load's
times (the page, the script and stylesheet, each list's request, the
script run) are printed as it ends, to tell where its time went. The
first load of a new browser (its renderer starting) is shown, not
counted; then five of each, median and worst.
Each load comes 16 s after the one before: kivod notices a page gone only
when it next writes to its event stream (within 15 s), and it admits few
streams from one address, so quicker loads would wait for a stream.

  bench/inbox_10000_browser.py BASE_URL SIGNIN_LINK WORDS SENDER
    WORDS   what is typed into the search box
    SENDER  the sender ID every fax found has
"""
import statistics
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

base, signin_link, words, sender = sys.argv[1:5]

# In the page before its own script: when the inbox first has rows and the
# outbox first has rows, on the page's clock (from the navigation).
PROBE = """
window.bench = { inbox_at: null, outbox_at: null };
new MutationObserver(() => {
    const inbox = document.getElementById("fax-list"), jobs = document.getElementById("job-rows");
    if (window.bench.inbox_at === null && inbox && inbox.children.length > 0)
        window.bench.inbox_at = performance.now();
    if (window.bench.outbox_at === null && jobs && jobs.children.length > 0)
        window.bench.outbox_at = performance.now();
}).observe(document, { childList: true, subtree: true });
"""

# Submits the search already typed and answers the time until every fax
# listed is from the sender looked for, a frame after the change.
SEARCH = """
const [sender, done] = arguments;
const list = document.getElementById("fax-list");
const found = () => list.children.length > 0 &&
    [...list.querySelectorAll(".fax-from")].every((e) => e.textContent === sender);
const t0 = performance.now();
document.getElementById("inbox-search").requestSubmit();
const poll = () => found() ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(poll);
requestAnimationFrame(poll);
"""


def wait_until(seconds, condition, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    sys.exit("bench: no %s after %d s" % (what, seconds))


# Where a load's time went, on the page's clock: the page's answer, the
# script's and the stylesheet's (start-end), each list's request, and the
# script run (DOMContentLoaded, after the deferred script).
TIMES = """
const t = (e) => e ? Math.round(e.startTime) + "-" + Math.round(e.responseEnd) : "-";
const r = performance.getEntriesByType("resource"), n = performance.getEntriesByType("navigation")[0];
const find = (part) => r.find((e) => e.name.includes(part));
return "page " + Math.round(n.responseEnd) + ", script " + t(find(".js")) + ", style " + t(find(".css")) +
    ", /api/faxes " + t(find("/api/faxes")) + ", /api/jobs " + t(find("/api/jobs")) +
    ", script run to " + Math.round(n.domContentLoadedEventEnd);
"""


def first_load(d):
    d.get("about:blank")
    time.sleep(16)
    d.get(base + "/#inbox")
    i, o, jobs = wait_until(60, lambda: d.execute_script(
        "const b = window.bench; return b && b.inbox_at !== null && b.outbox_at !== null && "
        "[b.inbox_at, b.outbox_at, document.querySelectorAll('#job-rows tr').length];"), "rows")
    print("    inbox rows %.0f ms, outbox rows %.0f ms: %s" % (i, o, d.execute_script(TIMES)))
    return i, o, jobs


def search(d):
    box = d.find_element(By.ID, "inbox-q")
    box.clear()
    box.send_keys(words)
    return d.execute_async_script(SEARCH, sender)


def report(name, values):
    worst = max(values)
    print("  %-36s median %4.0f ms, worst %4.0f ms (%s)" % (
        name, statistics.median(values), worst, ", ".join("%.0f" % v for v in values)) +
        ("" if statistics.median(values) < 300 and worst < 400 else "  NOT under 300 ms median, 400 ms worst"))


def main():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1000"):
        options.add_argument(arg)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    d.set_script_timeout(60)
    try:
        d.execute_cdp_cmd("Network.enable", {})
        d.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PROBE})
        d.get(signin_link)
        wait_until(20, lambda: d.current_url.startswith(base + "/"), "sign-in")
        print("  (each load 16 s after the one before)")
        inbox, outbox, searches = [], [], []
        for run in range(6):
            i, o, jobs = first_load(d)
            s = search(d)
            if run == 0:
                print("  (cold browser) inbox rows %.0f ms, outbox's %d rows %.0f ms, search %.0f ms" % (i, jobs, o, s))
                continue
            inbox.append(i)
            outbox.append(o)
            searches.append(s)
        report("page load to the inbox's first rows", inbox)
        report("page load to the outbox's %d rows" % jobs, outbox)
        report("search '%s' to its faxes listed" % words, searches)
    finally:
        d.quit()


if __name__ == "__main__":
    main()
