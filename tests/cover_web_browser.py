#!/usr/bin/python3
"""The send form's cover page in headless Chromium (run by kivod_cover_web.sh).

Arguments: BASE_URL SIGNIN_LINK DOCUMENT NUMBER JOB_FILE

The cover fields show only with the box ticked; a preview with the cover
has one page more than the document; a changed field drops the preview;
the fax is sent and its number written to JOB_FILE; the form's reset hides
the fields again. Ends with status 0, or 1 and one line saying what failed.
"""
import os
import sys

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from browser import Failure, browser, check, wait_for  # noqa: E402

base, signin_link, document, number, job_file = sys.argv[1:6]





def preview_pages(driver):
    driver.find_element(By.ID, "send-preview").click()
    wait_for(driver, 60, "no preview (%s)" % driver.find_element(By.ID, "send-error").text,
             lambda d: d.find_elements(By.CSS_SELECTOR, "#preview-pages img") or
             d.find_element(By.ID, "send-error").is_displayed())
    check(not driver.find_element(By.ID, "send-error").is_displayed(),
          "preview: " + driver.find_element(By.ID, "send-error").text)
    return len(driver.find_elements(By.CSS_SELECTOR, "#preview-pages img"))


def run(driver):
    driver.get(signin_link)
    wait_for(driver, 10, "the sign-in link did not lead to the page",
             lambda d: d.find_elements(By.ID, "view-inbox"))
    driver.get(base + "/#send")
    fields = driver.find_element(By.ID, "send-cover-fields")
    check(not fields.is_displayed(), "the cover fields show before the box is ticked")
    driver.find_element(By.ID, "send-files").send_keys(document)
    driver.find_element(By.ID, "send-number").send_keys(number)
    check(preview_pages(driver) == 1, "the document alone is not one page")

    driver.find_element(By.ID, "send-cover").click()
    check(fields.is_displayed(), "the cover fields do not show with the box ticked")
    check(not driver.find_element(By.ID, "send-preview-box").is_displayed(), "the box kept the old preview")
    for name, value in (("to", "Ann Smith"), ("company", "Acme"), ("regarding", "Order {to}"),
                        ("comments", "Line one\nLine two")):
        driver.find_element(By.ID, "send-cover-" + name).send_keys(value)
    check(preview_pages(driver) == 2, "the preview with a cover is not two pages")
    driver.find_element(By.ID, "send-cover-regarding").send_keys(" 42")
    check(not driver.find_element(By.ID, "send-preview-box").is_displayed(), "a changed field kept the preview")
    check(preview_pages(driver) == 2, "the second preview is not two pages")

    driver.find_element(By.ID, "send-submit").click()
    wait_for(driver, 30, "the page did not switch to the Outbox (%s)" % driver.find_element(By.ID, "send-error").text,
             lambda d: d.execute_script("return location.hash").startswith("#outbox/"))
    with open(job_file, "w") as f:
        f.write(driver.execute_script("return location.hash").split("/")[1] + "\n")
    driver.get(base + "/#send")
    check(not driver.find_element(By.ID, "send-cover-fields").is_displayed(), "the fields show after the send")


driver = browser()
try:
    run(driver)
except Failure as e:
    print("FAIL: %s" % e)
    sys.exit(1)
finally:
    driver.quit()
print("the cover page's form: every check passed")
