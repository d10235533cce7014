#!/usr/bin/python3
"""The web page's inbox search, paging and delete, and its send later,
priority, resend and job delete in headless Chromium (run by
kivod_web_schedule.sh; kivod has no line, so no call is made).

Arguments: BASE_URL SIGNIN_LINK DOCUMENT AT_LOCAL OUT_FILE
  DOCUMENT  a text file sent from the Send view
  AT_LOCAL  the time to send as the datetime-local input takes it
            (2026-12-14T18:30), some hours ahead
  OUT_FILE  the two jobs made are written there: "SENT RESENT", then the
            fax deleted: "SENT RESENT FAX"

The inbox holds 60 received faxes made by the shell, three of them from
"ACME Sales": it is listed by a page whose event stream kivod refuses; Older and Newer page through them 50 at a time, a search for
"acme" shows those three only, and the newest fax is deleted through the
page's confirmation. Then the page sends DOCUMENT at AT_LOCAL with priority 8; the Outbox must say when the job
is due. Once the job has ended (the shell cancels it), "Resend" sends it again to
5550100 through the page's prompt, and the ended job is deleted.
Ends with status 0, or 1 and one line saying what failed.
"""
import http.client
import os
import sys
import time
import urllib.parse

from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from browser import Failure, browser, check, wait_for  # noqa: E402

base, signin_link, document, at_local, out_file = sys.argv[1:6]





def text_of(driver, selector):
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def inbox_state(driver):
    """The pager's text and the faxes listed, by id."""
    return driver.execute_script(
        "return [document.getElementById('inbox-page').textContent,"
        " [...document.querySelectorAll('#fax-list .fax')].map((e) => e.dataset.fax)];")


def wait_inbox(driver, what, page, count, seconds=20):
    return wait_for(driver, seconds, "%s: the inbox shows %s" % (what, inbox_state(driver)),
                    lambda d: (lambda s: s[0] == page and len(s[1]) == count and s)(inbox_state(d)))[1]


def search(driver, words):
    box = driver.find_element(By.ID, "inbox-q")
    box.clear()
    box.send_keys(words)
    driver.find_element(By.CSS_SELECTOR, "#inbox-search button[type=submit]").click()


def clicked(driver, selector):
    """Clicks the element, found again if a list drawn anew replaced it."""
    try:
        driver.find_element(By.CSS_SELECTOR, selector).click()
        return True
    except StaleElementReferenceException:
        return False


def delete_confirmed(driver, button):
    wait_for(driver, 10, "no button " + button, lambda d: clicked(d, button))
    confirm = wait_for(driver, 10, "no confirmation asked", lambda d: d.switch_to.alert)
    check(confirm.text.startswith("Delete "), "the confirmation says: " + confirm.text)
    confirm.accept()


def streams_taken(driver):
    """Event streams of this session opened until kivod refuses one: the
    open connections, to be closed."""
    cookie = "; ".join("%s=%s" % (c["name"], c["value"]) for c in driver.get_cookies())
    where = urllib.parse.urlsplit(base)
    held = []
    for _ in range(8):
        c = http.client.HTTPConnection(where.hostname, where.port, timeout=10)
        c.request("GET", "/api/events", headers={"Cookie": cookie})
        status = c.getresponse().status
        if status != 200:
            c.close()
            check(status == 503, "a stream too many answered %d" % status)
            return held
        held.append(c)
    raise Failure("kivod admits every event stream")


def check_inbox(driver):
    """Pages, searches and deletes in the inbox; returns the fax deleted."""
    # A page loaded while kivod refuses it an event stream (the streams
    # one address may open are taken) still lists the inbox, well before
    # the old page's stream is let go (at its next heartbeat, 15 s on).
    held = streams_taken(driver)
    try:
        driver.get(base + "/#inbox")
        driver.refresh()
        first = wait_inbox(driver, "first load, its stream refused", "1–50 of 60", 50, seconds=8)
        others = [e["message"] for e in driver.get_log("browser")
                  if e["level"] == "SEVERE" and "/api/events" not in e["message"]]
        check(not others, "browser console: " + "; ".join(others))
    finally:
        for c in held:
            c.close()
    driver.find_element(By.ID, "inbox-older").click()
    older = wait_inbox(driver, "Older", "51–60 of 60", 10)
    check(not set(first) & set(older), "Older shows faxes of the first page again")
    check(first[-1] > older[0], "Older does not show older faxes: %s after %s" % (older[0], first[-1]))
    check(not driver.find_element(By.ID, "inbox-older").is_enabled(), "Older is enabled on the last page")
    driver.find_element(By.ID, "inbox-newer").click()
    check(wait_inbox(driver, "Newer", "1–50 of 60", 50) == first, "Newer does not show the first page again")

    search(driver, "acme")
    found = wait_inbox(driver, "search 'acme'", "1–3 of 3", 3)
    senders = [text_of(driver, '[data-fax="%s"] .fax-from' % fax) for fax in found]
    check(senders == ["ACME Sales"] * 3, "the search shows " + repr(senders))
    check(not driver.find_element(By.ID, "inbox-pager").is_displayed(), "paging is offered for three faxes")
    search(driver, "")
    wait_inbox(driver, "the search emptied", "1–50 of 60", 50)

    newest = first[0]
    delete_confirmed(driver, '[data-fax="%s"] button.danger' % newest)
    after = wait_inbox(driver, "fax %s deleted" % newest, "1–50 of 59", 50)
    check(newest not in after and after[0] == first[1], "fax %s is still listed" % newest)
    return newest


def run(driver):
    driver.get(signin_link)
    wait_for(driver, 20, "the sign-in link did not lead to the page",
             lambda d: d.current_url == base + "/" and d.find_elements(By.ID, "view-inbox"))
    fax = check_inbox(driver)
    driver.get(base + "/#send")
    wait_for(driver, 10, "no Send at field", lambda d: d.find_elements(By.ID, "send-at"))
    driver.find_element(By.ID, "send-files").send_keys(document)
    driver.find_element(By.ID, "send-number").send_keys("5551234")
    # A datetime-local input takes its value as the page's script sets it.
    driver.execute_script("document.getElementById('send-at').value = arguments[0];", at_local)
    Select(driver.find_element(By.ID, "send-priority")).select_by_value("8")
    driver.find_element(By.ID, "send-submit").click()
    wait_for(driver, 60, "the page did not switch to the Outbox (%s)" % driver.find_element(By.ID, "send-error").text,
             lambda d: d.execute_script("return location.hash").startswith("#outbox/"))
    job = driver.execute_script("return location.hash").split("/")[1]
    row = 'tr[data-job="%s"]' % job
    wait_for(driver, 20, "the Outbox does not say when job %s is due" % job,
             lambda d: (text_of(d, row + " .due") or "").startswith("due "))
    due = driver.find_element(By.CSS_SELECTOR, row + " .due time").get_attribute("datetime")
    check(due.startswith(at_local), "due at %s, not %s" % (due, at_local))
    check(Select(driver.find_element(By.ID, "send-priority")).first_selected_option.get_attribute("value") == "5",
          "the form's priority is not back at 5 after the send")
    with open(out_file, "w") as f:
        f.write(job)

    # The shell cancels the job; then it is sent again to another number.
    wait_for(driver, 30, "job %s did not end" % job,
             lambda d: d.find_elements(By.CSS_SELECTOR, row + " button.resend"))
    driver.find_element(By.CSS_SELECTOR, row + " button.resend").click()
    prompt = wait_for(driver, 10, "no prompt for the number", lambda d: d.switch_to.alert)
    prompt.send_keys("5550100")
    prompt.accept()
    wait_for(driver, 20, "the page did not go to the new job (%s)" % text_of(driver, "#outbox-message"),
             lambda d: d.execute_script("return location.hash") not in ("#outbox/" + job, "#outbox"))
    again = driver.execute_script("return location.hash").split("/")[1]
    wait_for(driver, 20, "the new job %s is not listed to 5550100" % again,
             lambda d: "5550100" in (text_of(d, 'tr[data-job="%s"]' % again) or ""))
    with open(out_file, "w") as f:
        f.write(job + " " + again)

    # The ended job is deleted once confirmed and leaves the Outbox.
    delete_confirmed(driver, row + " button.danger")
    wait_for(driver, 20, "job %s is still listed (%s)" % (job, text_of(driver, "#outbox-message")),
             lambda d: not d.find_elements(By.CSS_SELECTOR, row))
    with open(out_file, "w") as f:
        f.write(job + " " + again + " " + fax)

    # A stream refused while the ones held in the inbox check are let go
    # (at the server's next heartbeat) is tried again by the page.
    problems = [e["message"] for e in driver.get_log("browser")
                if e["level"] == "SEVERE" and not ("/api/events" in e["message"] and "503" in e["message"])]
    check(not problems, "browser console: " + "; ".join(problems))


def main():
    driver = browser()
    try:
        run(driver)
    except (Failure, WebDriverException) as e:
        print((str(e).splitlines() or [type(e).__name__])[0])
        return 1
    finally:
        driver.quit()
    print("the page: inbox paged, searched and a fax deleted; job sent later, resent as job %s and deleted"
          % open(out_file).read().split()[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
