#!/usr/bin/python3
"""Drives the remote page as a phone would: a phone-sized Chromium opens the link,
waits until the page shows the host's state, taps Next and Play, waits until the host's
answer (its published state) shows "Pause", and saves a screenshot.

Usage: phone_remote.py URL SCREENSHOT.png
Prints one JSON line with what the phone showed; exits non-zero on any failure.
"""

import json
import os
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait

PHONE = {"width": 390, "height": 844, "pixelRatio": 2.0}
PHONE_AGENT = ("Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 "
               "(KHTML, like Gecko) Chrome/124.0 Mobile Safari/537.36")


def main():
    url, screenshot = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="morvane-phone-") as profile:
        drive(url, screenshot, profile)


def drive(url, screenshot, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    options.add_argument("--window-size=390,844")
    options.add_argument("--disable-gpu")
    options.add_argument("--disable-dev-shm-usage")
    options.add_argument("--user-data-dir=" + profile)
    if os.geteuid() == 0:
        # Chromium refuses to start its sandbox as root.
        options.add_argument("--no-sandbox")
    options.add_experimental_option("mobileEmulation", {"deviceMetrics": PHONE, "userAgent": PHONE_AGENT})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        wait = WebDriverWait(driver, 30)
        driver.get(url)
        wait.until(ec.text_to_be_present_in_element((By.ID, "link"), "Connected"))
        first_clip = driver.find_element(By.ID, "clip").text
        driver.find_element(By.ID, "next").click()
        wait.until(lambda d: d.find_element(By.ID, "clip").text != first_clip)
        driver.find_element(By.ID, "toggle").click()
        wait.until(ec.text_to_be_present_in_element((By.ID, "toggle"), "Pause"))
        result = {
            "firstClip": first_clip,
            "clip": driver.find_element(By.ID, "clip").text,
            "detail": driver.find_element(By.ID, "detail").text,
            "toggle": driver.find_element(By.ID, "toggle").text,
            "sent": driver.find_element(By.ID, "sent").text,
            "viewport": driver.execute_script("return [window.innerWidth, window.innerHeight]"),
        }
        driver.save_screenshot(screenshot)
        print(json.dumps(result))
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
