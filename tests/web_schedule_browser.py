#!/usr/bin/python3
"""The web page's send later, priority and resend in headless Chromium (run
by kivod_web_schedule.sh; kivod has no line, so no call is made).

Arguments: BASE_URL SIGNIN_LINK DOCUMENT AT_LOCAL OUT_FILE
  DOCUMENT  a text file sent from the Send view
  AT_LOCAL  the time to send as the datetime-local input takes it
            (2026-12-14T18:30), some hours ahead
  OUT_FILE  the two jobs made are written there: "SENT RESENT"

Sends DOCUMENT at AT_LOCAL with priority 8; the Outbox must say when the job
is due. Once the job has ended (the shell cancels it: its "cancelled" file
appears), "Resend" sends it again to 5550100 through the page's prompt.
Ends with status 0, or 1 and one line saying what failed.
"""
import os
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

base, signin_link, document, at_local, out_file = sys.argv[1:6]


class Failure(Exception):
    pass


def check(ok, message):
    if not ok:
        raise Failure(message)


def wait_for(driver, seconds, what, condition):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.1).until(lambda d: condition(d))
    except TimeoutException:
        raise Failure("after %d s: %s" % (seconds, what)) from None


def text_of(driver, selector):
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def run(driver):
    driver.get(signin_link)
    wait_for(driver, 20, "the sign-in link did not lead to the page",
             lambda d: d.current_url == base + "/" and d.find_elements(By.ID, "view-inbox"))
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

    problems = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    check(not problems, "browser console: " + "; ".join(problems))


def main():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,1000", "--lang=en"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        run(driver)
    except (Failure, WebDriverException) as e:
        print((str(e).splitlines() or [type(e).__name__])[0])
        return 1
    finally:
        driver.quit()
    print("the page: job sent later, then resent as job " + open(out_file).read().split()[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
