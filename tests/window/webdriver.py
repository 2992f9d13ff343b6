# SPDX-License-Identifier: MIT
"""A minimal W3C WebDriver client over urllib, enough to drive the console through
WebKitWebDriver."""

import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, desktop, binary, args=()):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        # The program's own output (FFmpeg's included) arrives on the service's standard error: it
        # goes to a file, since a pipe nobody reads would fill and stall the program mid-job.
        self.log_path = os.path.join(desktop.scratch, "webdriver.log")
        with open(self.log_path, "wb") as log:
            self.service = desktop.start(["WebKitWebDriver", "--port=%d" % self.port,
                                          "--host=127.0.0.1"], stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                self._call("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError, WebDriverError):
                time.sleep(0.2)
        else:
            raise WebDriverError("WebKitWebDriver did not start")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self._call("POST", "/session", caps, timeout=120)
        self.session = value["sessionId"]
        self._call("POST", self._path("/timeouts"), {"script": 120000, "pageLoad": 60000})

    def _path(self, suffix):
        return "/session/%s%s" % (self.session, suffix)

    def _call(self, method, path, body=None, timeout=150):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read().decode() or "{}")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            raise WebDriverError("%s %s -> %d %s" % (method, path, e.code, text))
        return payload.get("value")

    def navigate(self, url):
        return self._call("POST", self._path("/url"), {"url": url})

    def url(self):
        return self._call("GET", self._path("/url"))

    def execute(self, script, *args):
        return self._call("POST", self._path("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs `script` with `done` (the last argument) to call with the result."""
        return self._call("POST", self._path("/execute/async"), {"script": script, "args": list(args)})

    def quit(self):
        try:
            self._call("DELETE", self._path(""), timeout=30)
        except Exception:  # the session may already be gone with the window
            pass
