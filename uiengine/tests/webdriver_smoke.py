#!/usr/bin/python3
"""WebDriver smoke test: Debian's WebKitWebDriver starts our automation host
(a window with the test page and the native "add"), Selenium clicks the
page's button and reads the sum the page shows."""
import argparse
import os
import sys

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--host", required=True)
    args = ap.parse_args()

    options = webdriver.WebKitGTKOptions()
    options.binary_location = args.host
    # The driver matches the browser name against the name the program
    # reports for itself: its program name.
    options.set_capability("browserName", os.path.basename(args.host))
    driver = webdriver.WebKitGTK(executable_path=args.driver, options=options)
    try:
        wait = WebDriverWait(driver, 60)
        button = wait.until(EC.element_to_be_clickable((By.ID, "go")))
        if driver.current_url != "app://testpages/index.html":
            print("unexpected page", driver.current_url, file=sys.stderr)
            return 1
        button.click()
        wait.until(EC.text_to_be_present_in_element((By.ID, "out"), "sum 42"))
        print("clicked, page shows:", driver.find_element(By.ID, "out").text)
        return 0
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
