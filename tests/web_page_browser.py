#!/usr/bin/python3
"""Drives kivod's web page in headless Chromium (run by kivod_web_page.sh).

Arguments: BASE_URL SIGNIN_LINK DOCUMENT NUMBER REMOTE_ID ARTIFACTS JOB_FILE
  SIGNIN_LINK  a link of `kivoq web` for the user kivod runs as (an admin)
  DOCUMENT   a two-page PDF whose file name holds markup, sent from the Send view
  REMOTE_ID  the identifier of the far fax machine that sends to kivod
  ARTIFACTS  folder for a screenshot of each view
  JOB_FILE   the new job's number is written there

Adds NUMBER to the Address book view under a name holding markup (and
another entry, removed again), then sends DOCUMENT to that name from the
page (preview first) and follows the job
in the Outbox until it is done; meanwhile the far end's fax must appear in
the Inbox without a reload, its thumbnails real images, and the Lines view
must follow the call on the line "out" (dialling, then sending page 1) as
kivod's event stream tells it. Prints the delay from kivod's change of a
line to the page showing it, and checks that the open page asks nothing
while idle but its event stream (for KIVO_IDLE_SECONDS, 10 by default).
Ends with status 0, or 1 and one line saying what failed.
"""
import os
import sys
import time

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from browser import Failure, browser, check, wait_for  # noqa: E402

base, signin_link, document, number, remote_id, artifacts, job_file = sys.argv[1:8]
os.makedirs(artifacts, exist_ok=True)






def shot(driver, name):
    driver.save_screenshot(os.path.join(artifacts, name + ".png"))


def images_loaded(driver, selector):
    """True when every image under selector (at least one) has loaded as a
    real picture; lazy images are scrolled into view first."""
    return driver.execute_script("""
        const imgs = Array.from(document.querySelectorAll(arguments[0]));
        if (imgs.length === 0) return false;
        for (const img of imgs) {
            if (!img.complete) { img.scrollIntoView({block: "nearest"}); return false; }
            if (img.naturalWidth === 0) throw new Error("not an image: " + img.src);
        }
        return true;""", selector)


def text_of(driver, selector):
    """The text of the first element selector finds, or None; read in one
    step, as the Outbox's rows are rebuilt when the list changes."""
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def run(driver):
    # Nothing but the sign-in page before the link is opened; the link
    # signs in and goes on to the page.
    driver.get(base + "/")
    check("kivoq web" in driver.find_element(By.TAG_NAME, "body").text, "no sign-in page before the sign-in")
    driver.get(signin_link)
    wait_for(driver, 10, "the sign-in link did not lead to the page",
             lambda d: d.current_url == base + "/" and d.find_elements(By.ID, "view-inbox"))
    driver.get(base + "/")
    check(driver.find_element(By.CSS_SELECTOR, 'meta[name="csrf-token"]').get_attribute("content") not in
          ("", "{{csrf_token}}"), "the page carries no token")
    # Set once: still there at the end means the page was never reloaded.
    driver.execute_script("window.kivo_test_marker = 1;")
    # Every state the Lines view shows for the line "out", with when kivod
    # changed it and when the page showed it (one clock: the same machine).
    driver.execute_script("""
        performance.setResourceTimingBufferSize(100000);
        window.kivo_line_states = [];
        const note = () => {
            for (const row of document.querySelectorAll('#line-rows tr')) {
                if (!row.dataset.line.endsWith('/out')) continue;
                const text = row.querySelector('td[data-label="State"] .badge').textContent;
                const seen = window.kivo_line_states;
                if (seen.length === 0 || seen[seen.length - 1].text !== text)
                    seen.push({text: text, changed: Number(row.dataset.changed), shown: Date.now()});
            }
        };
        new MutationObserver(note).observe(document.getElementById('line-rows'), {childList: true, subtree: true});
        note();""")
    wait_for(driver, 10, "the Inbox view is not shown", lambda d: d.find_element(By.ID, "view-inbox").is_displayed())

    # The address book: an entry whose name holds markup shown as text and
    # offered by the send form's number field; another added and removed.
    entry = "Far <b>end</b>"
    driver.get(base + "/#book")
    wait_for(driver, 10, "the Address book view is not shown",
             lambda d: d.find_element(By.ID, "view-book").is_displayed())

    def listed(d, name):
        return name in [r.get_attribute("data-entry") for r in d.find_elements(By.CSS_SELECTOR, "#book-rows tr")]
    for name, company, dial in ((entry, "Acme & <i>Co</i>", number), ("Spare", "", "5550999")):
        driver.find_element(By.ID, "book-name").send_keys(name)
        driver.find_element(By.ID, "book-company").send_keys(company)
        driver.find_element(By.ID, "book-number").send_keys(dial)
        driver.find_element(By.ID, "book-add").click()
        wait_for(driver, 10, "the entry %r is not listed (%s)" % (name, driver.find_element(By.ID, "book-error").text),
                 lambda d: listed(d, name) and d.find_element(By.ID, "book-name").get_attribute("value") == "")
    def first_row(d):
        row = d.find_element(By.CSS_SELECTOR, "#book-rows tr:first-child")
        return row.find_element(By.CSS_SELECTOR, 'td[data-label="Name"]').text, bool(row.find_elements(By.CSS_SELECTOR, "b, i"))
    shown, markup = wait_for(driver, 10, "the address book's first row", first_row)
    check(shown == entry, "the entry's name shows as %r" % shown)
    check(not markup, "the entry's name or company became markup")
    shot(driver, "book")
    wait_for(driver, 10, "no Remove on the entry Spare",
             lambda d: d.find_element(By.CSS_SELECTOR, '#book-rows tr[data-entry="Spare"] .book-remove').click() or True)
    wait_for(driver, 10, "the entry Spare was not removed", lambda d: not listed(d, "Spare") and listed(d, entry))
    check([o.get_attribute("value") for o in driver.find_elements(By.CSS_SELECTOR, "#book-names option")] == [entry],
          "the send form's number field is not offered the entry")

    # Send: the file chosen (its name holds markup), a preview of its two
    # pages, then the job, to the address book's name.
    driver.get(base + "/#send")
    driver.find_element(By.ID, "send-files").send_keys(document)
    chosen = driver.find_element(By.CSS_SELECTOR, "#send-chosen .file-name")
    name = os.path.basename(document)
    check(chosen.text == name, "the chosen file shows as %r, not %r" % (chosen.text, name))
    check(not chosen.find_elements(By.XPATH, ".//*"), "the file name became markup")
    driver.find_element(By.ID, "send-number").send_keys(entry)
    driver.find_element(By.ID, "send-preview").click()
    wait_for(driver, 60, "no preview (%s)" % driver.find_element(By.ID, "send-error").text,
             lambda d: len(d.find_elements(By.CSS_SELECTOR, "#preview-pages img")) > 0 or
             d.find_element(By.ID, "send-error").is_displayed())
    check(not driver.find_element(By.ID, "send-error").is_displayed(),
          "preview: " + driver.find_element(By.ID, "send-error").text)
    check(len(driver.find_elements(By.CSS_SELECTOR, "#preview-pages img")) == 2, "the preview has not 2 pages")
    wait_for(driver, 20, "the preview's pages did not load", lambda d: images_loaded(d, "#preview-pages img"))
    shot(driver, "send-preview")
    driver.find_element(By.ID, "send-submit").click()
    wait_for(driver, 30, "the page did not switch to the Outbox (%s)" % driver.find_element(By.ID, "send-error").text,
             lambda d: d.execute_script("return location.hash").startswith("#outbox/"))
    job = driver.execute_script("return location.hash").split("/")[1]
    with open(job_file, "w") as f:
        f.write(job + "\n")

    # The Outbox: the new job highlighted, its state followed to Done
    # without a reload.
    row_css = 'tr[data-job="%s"]' % job
    wait_for(driver, 10, "job %s is not in the Outbox" % job, lambda d: d.find_elements(By.CSS_SELECTOR, row_css))
    check(driver.execute_script("return document.querySelector(arguments[0]).classList.contains('highlight')",
                                row_css), "the new job is not highlighted")
    check(text_of(driver, row_css + ' td[data-label="Number"] .recipient') == entry,
          "job %s does not show the name it was sent to" % job)
    states = []

    def job_state(d):
        text = text_of(d, row_css + ' td[data-label="State"] .badge')
        if not states or states[-1] != text:
            states.append(text)
        return text in ("Done", "Failed", "Cancelled")
    wait_for(driver, 150, "job %s did not end: states %s" % (job, states), job_state)
    check(states[-1] == "Done", "job %s ended %s (states %s)" % (job, states[-1], states))
    check(len(states) > 1, "job %s was never seen before it was done" % job)
    pages = text_of(driver, row_css + ' td[data-label="Pages sent"]')
    check(pages == "2/2", "job %s: pages sent %s" % (job, pages))
    # Once kivod made the job's proof of sending, its row links to it.
    wait_for(driver, 30, "job %s has no Proof link" % job,
             lambda d: d.find_elements(By.CSS_SELECTOR, row_css + " a.proof"))
    check(driver.find_elements(By.CSS_SELECTOR, row_css + " button.danger"), "the delivered job has no Delete")
    href = driver.find_element(By.CSS_SELECTOR, row_css + " a.proof").get_attribute("href")
    check(href == "%s/api/jobs/%s/proof.pdf" % (base, job), "the Proof link goes to %s" % href)
    got = driver.execute_script(
        "return fetch(arguments[0]).then((r) => r.status + ' ' + r.headers.get('Content-Type'))", href)
    check(got == "200 application/pdf", "the proof came as %s" % got)
    shot(driver, "outbox")

    # The Outbox a page at a time: the new job and the sixty older ones
    # (5559001 to 5559060, put in the store in that order), newest first,
    # 50 to a page, then a search.
    def outbox_shows(page, count):
        return lambda d: (text_of(d, "#outbox-page") == page and
                          len(d.find_elements(By.CSS_SELECTOR, "#job-rows tr")) == count)
    wait_for(driver, 10, "the Outbox does not show 1–50 of 61: %s" % text_of(driver, "#outbox-page"),
             outbox_shows("1–50 of 61", 50))
    driver.find_element(By.ID, "outbox-older").click()
    wait_for(driver, 10, "Older did not show 51–61 of 61: %s" % text_of(driver, "#outbox-page"),
             outbox_shows("51–61 of 61", 11))
    numbers = [e.text for e in driver.find_elements(By.CSS_SELECTOR, '#job-rows td[data-label="Number"] .num')]
    check(numbers[0] == "5559011" and numbers[-1] == "5559001", "the second page holds %s" % numbers)
    check(driver.find_element(By.ID, "outbox-older").get_attribute("disabled"), "Older is not disabled on the last page")
    for words, page, count in (("5559007", "1–1 of 1", 1), ("no such job", "None", 0), ("", "1–50 of 61", 50)):
        box = driver.find_element(By.ID, "outbox-q")
        box.clear()
        box.send_keys(words + Keys.ENTER)
        wait_for(driver, 10, "the search %r did not show %s: %s" % (words, page, text_of(driver, "#outbox-page")),
                 lambda d: text_of(d, "#outbox-page") == page and
                 len(d.find_elements(By.CSS_SELECTOR, "#job-rows tr")) == count)
        check(driver.find_element(By.ID, "outbox-none").is_displayed() == (count == 0),
              "the search %r: the note of no match is %s" % (words, "missing" if count == 0 else "shown"))

    # The Lines view followed the call as it went, without a reload.
    driver.get(base + "/#lines")
    wait_for(driver, 10, "the Lines view is not shown", lambda d: d.find_element(By.ID, "view-lines").is_displayed())
    seen = driver.execute_script("return window.kivo_line_states")
    texts = [s["text"] for s in seen]
    dialling = next((i for i, t in enumerate(texts) if t == "dialling " + number), None)
    sending = next((i for i, t in enumerate(texts) if t.startswith("sending page 1 of 2 at ")), None)
    check(dialling is not None and sending is not None and dialling < sending,
          "the Lines view did not show dialling, then sending page 1: %s" % texts)
    delays = sorted(s["shown"] - s["changed"] for s in seen if s["changed"] > 0)
    check(delays, "no change of the line was timed")
    print("the Lines view: %s" % " | ".join(texts))
    print("delay from kivod's change of the line to the page: median %d ms, longest %d ms over %d changes" %
          (delays[len(delays) // 2], delays[-1], len(delays)))
    check(delays[-1] < 2000, "a change of the line took %d ms to show" % delays[-1])
    shot(driver, "lines")

    # The Inbox: the far end's fax, its remote ID as text, its two
    # thumbnails real pictures.
    driver.get(base + "/#inbox")
    wait_for(driver, 150, "no fax appeared in the Inbox",
             lambda d: len(d.find_elements(By.CSS_SELECTOR, "#fax-list .fax .thumbs img")) >= 2)
    fax = driver.find_element(By.CSS_SELECTOR, "#fax-list .fax")
    sender = fax.find_element(By.CSS_SELECTOR, ".fax-from")
    check(sender.text == remote_id, "the remote ID shows as %r, not %r" % (sender.text, remote_id))
    check(not sender.find_elements(By.CSS_SELECTOR, "b, i, img, script"), "the remote ID became markup")
    check(len(fax.find_elements(By.CSS_SELECTOR, ".thumbs img")) == 2, "the fax has not 2 thumbnails")
    wait_for(driver, 20, "the thumbnails did not load", lambda d: images_loaded(d, "#fax-list .fax .thumbs img"))
    check(driver.execute_script("return window.kivo_test_marker") == 1, "the page was reloaded")
    shot(driver, "inbox")

    # A thumbnail opens the page at full size with the other pages beside.
    fax.find_elements(By.CSS_SELECTOR, ".thumbs a")[1].click()
    wait_for(driver, 10, "the full page view is not shown", lambda d: d.find_element(By.ID, "view-fax").is_displayed())
    wait_for(driver, 20, "the full page did not load", lambda d: images_loaded(d, "#page-image"))
    check(driver.find_element(By.ID, "page-of").text == "Page 2 of 2", "not page 2 of 2")
    width = driver.execute_script("return document.getElementById('page-image').naturalWidth")
    check(width > 400, "the full page is %d pixels wide" % width)
    check(len(driver.find_elements(By.CSS_SELECTOR, "#page-strip img")) == 2, "the strip has not 2 pages")
    pdf = driver.find_element(By.ID, "fax-pdf")
    check(pdf.is_displayed() and "/fax.pdf" in pdf.get_attribute("href"), "no link to the PDF")
    ActionChains(driver).send_keys(Keys.ARROW_LEFT).perform()
    wait_for(driver, 5, "the left arrow did not go to page 1",
             lambda d: d.find_element(By.ID, "page-of").text == "Page 1 of 2")
    wait_for(driver, 20, "page 1 did not load", lambda d: images_loaded(d, "#page-image"))
    driver.execute_script("window.scrollTo(0, 0)")  # images_loaded scrolled the tall page into view
    shot(driver, "fax-page")

    # The call log: both calls, newest first.
    driver.get(base + "/#log")
    wait_for(driver, 10, "the log has not both calls",
             lambda d: {"send", "receive"} <= {td.text for td in d.find_elements(By.CSS_SELECTOR, "#log-rows td.f-direction")})
    shot(driver, "log")

    # Idle, the page asks nothing: what it shows comes over its one event
    # stream (which, open, is no finished request).
    idle = int(os.environ.get("KIVO_IDLE_SECONDS", "10"))
    count = "return performance.getEntriesByType('resource').filter((e) => !e.name.endsWith('/api/events')).length"
    before = driver.execute_script(count)
    time.sleep(idle)
    asked = driver.execute_script(count) - before
    print("requests of the idle page in %d s: %d" % (idle, asked))
    check(asked == 0, "the idle page made %d requests in %d s" % (asked, idle))

    # No script error and no content security policy violation.
    problems = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    check(not problems, "browser console: " + "; ".join(problems))


def main():
    driver = browser()
    try:
        run(driver)
    except (Failure, WebDriverException) as e:
        said = ""
        try:
            shot(driver, "failure")
            said = driver.execute_script("return document.getElementById('link-state').textContent")
        except WebDriverException:
            pass
        print((str(e).splitlines() or [type(e).__name__])[0] + (" (the page says: %s)" % said if said else ""))
        return 1
    finally:
        driver.quit()
    print("the page: job %s done, the far end's fax in the Inbox" % open(job_file).read().strip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
