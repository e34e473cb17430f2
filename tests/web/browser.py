#!/usr/bin/python3
"""Headless Chromium driven over the DevTools protocol, for the web view's tests.

Usage: browser.py URL STEP...

Opens URL in a new headless Chromium (a profile of its own in a new folder, no network but
what the page asks for) and runs the steps in order, each on the page as it is then:
  text:SELECTOR:TEXT       wait until the element's text is TEXT (which has no colon)
  contains:SELECTOR:TEXT   wait until the element's text contains TEXT
  class:SELECTOR:NAME      wait until the element has the class NAME
  js:EXPRESSION            wait until the expression is true
  goto:URL                 load URL
  mark                     remember this page load (a later `same` fails after a reload)
  same                     the page was not loaded again since `mark`
After each step it prints "step N ok" (N from 1); a step that does not come true within
--timeout seconds prints "step N failed: " and what the element showed, and exits 1.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--remote-debugging-port=0", "--remote-allow-origins=*"]


class Page:
    def __init__(self, socket_url):
        self.socket = websocket.create_connection(socket_url, timeout=30)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")


def start(url, profile):
    browser = subprocess.Popen(["/usr/bin/chromium", *FLAGS, f"--user-data-dir={profile}", url],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(profile, "DevToolsActivePort")
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if os.path.exists(port_file):
            with open(port_file, encoding="ascii") as f:
                lines = f.read().split("\n")
            if lines and lines[0].isdigit():
                port = int(lines[0])
                targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
                pages = [t for t in targets if t.get("type") == "page"]
                if pages:
                    return browser, Page(pages[0]["webSocketDebuggerUrl"])
        time.sleep(0.1)
    browser.kill()
    raise RuntimeError("chromium did not open its DevTools port within 30 s")


def element_text(page, selector):
    return page.evaluate(
        f"(() => {{ const e = document.querySelector({json.dumps(selector)}); "
        "return e ? e.textContent : null; })()")


def run(page, steps, timeout):
    for number, step in enumerate(steps, 1):
        kind, _, rest = step.partition(":")
        if kind == "goto":
            page.call("Page.navigate", url=rest)
            ok, shown = True, ""
            time.sleep(0.2)
        elif kind == "mark":
            ok, shown = page.evaluate("window.testMark = 'kept'; true"), ""
        elif kind == "js":
            end = time.monotonic() + timeout
            while True:
                shown = page.evaluate(f"(() => {{ try {{ return {rest}; }} catch (e) {{ return String(e); }} }})()")
                ok = shown is True
                if ok or time.monotonic() > end:
                    break
                time.sleep(0.05)
        elif kind == "same":
            shown = page.evaluate("window.testMark === 'kept' && "
                                  "performance.getEntriesByType('navigation').length === 1")
            ok = shown is True
        else:
            selector, _, want = rest.rpartition(":")
            end = time.monotonic() + timeout
            while True:
                if kind == "class":
                    shown = page.evaluate(
                        f"(() => {{ const e = document.querySelector({json.dumps(selector)}); "
                        "return e ? e.className : null; })()")
                    ok = shown is not None and want in shown.split()
                else:
                    shown = element_text(page, selector)
                    ok = shown is not None and (shown == want if kind == "text" else want in shown)
                if ok or time.monotonic() > end:
                    break
                time.sleep(0.05)
        if not ok:
            print(f"step {number} failed: {shown!r}", flush=True)
            return 1
        print(f"step {number} ok", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("url")
    parser.add_argument("steps", nargs="*")
    arguments = parser.parse_args()
    profile = tempfile.mkdtemp(prefix="vomrel-browser-")
    browser = None
    try:
        browser, page = start(arguments.url, profile)
        page.call("Runtime.enable")
        # The first page is loaded once its body is there.
        end = time.monotonic() + 30
        while page.evaluate("document.readyState") != "complete" and time.monotonic() < end:
            time.sleep(0.05)
        return run(page, arguments.steps, arguments.timeout)
    finally:
        if browser:
            browser.terminate()
            try:
                browser.wait(10)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
