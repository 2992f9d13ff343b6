#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""velmoractl serve against hostile and odd HTTP clients on loopback (raw sockets, curl, Python's
http.client): a request head that never ends is dropped, never run; every body over the limit
gets its 413 and a length that is no length its 400, at once; a peer cannot forge or flood the
log; HEAD works wherever GET does, a wrong method is 405 with Allow, and every error body,
libsoup's own included, is {"error","kind"}."""
import http.client
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.environ["VELMORA_BUILD_DIR"]
CTL = os.path.join(BUILD, "bin", "velmoractl")


def private_address():
    return "127.%d.%d.%d" % (random.randint(100, 199), random.randint(0, 255), random.randint(2, 254))


def main():
    failures = []

    def check(name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + str(detail)[:800]))
        if not ok:
            failures.append(name)

    work = tempfile.mkdtemp()
    host, port = private_address(), 9870
    log_path = os.path.join(work, "serve.log")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_DATA_HOME=os.path.join(work, "data"))
    with open(log_path, "w") as log:
        serve = subprocess.Popen([CTL, "serve", "--http", "%s:%d" % (host, port), "--osc", "off"],
                                 stderr=log, stdin=subprocess.DEVNULL, env=env)
    base = "http://%s:%d/api/v1" % (host, port)

    def log_text():
        return open(log_path, "rb").read().decode("utf-8")

    try:
        deadline = time.time() + 20
        while time.time() < deadline and "http listening on" not in log_text():
            time.sleep(0.05)
        token = open(os.path.join(work, "config", "com.velmora.console", "serve-token")).read().strip()
        auth = b"Authorization: Bearer " + token.encode() + b"\r\n"

        def exchange(data, wait=5.0):
            """Sends raw bytes; the whole answer (until the service closes or `wait`) and its time."""
            s = socket.create_connection((host, port), timeout=wait)
            started = time.time()
            s.sendall(data)
            answer = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                    if b"\r\n\r\n" in answer:
                        head, _, body = answer.partition(b"\r\n\r\n")
                        length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                        if length and len(body) >= int(length[0].split(b":")[1]):
                            break
            except (socket.timeout, ConnectionResetError):
                pass
            s.close()
            return answer, time.time() - started

        def status_and_body(answer):
            head, _, body = answer.partition(b"\r\n\r\n")
            status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.") else 0
            return status, head.decode(errors="replace"), body

        def error_body(body):
            try:
                value = json.loads(body)
                return isinstance(value, dict) and set(value) == {"error", "kind"}
            except ValueError:
                return False

        def curl(*args):
            out = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", os.path.join(work, "body"),
                                  "-D", os.path.join(work, "head"), "-w", "%{http_code} %{time_total}"]
                                 + list(args), capture_output=True, text=True)
            code, took = out.stdout.split() if out.stdout else ("0", "0")

            def read(name):  # what curl wrote, once per request
                path = os.path.join(work, name)
                if not os.path.exists(path):
                    return b""
                with open(path, "rb") as written:
                    data = written.read()
                os.remove(path)
                return data
            return int(code), float(took), read("head").decode(errors="replace"), read("body")

        # --- A head that never ends is dropped, at the deadline and when pushed out.
        half = b"DELETE /api/v1/jobs/half-at-the-deadline HTTP/1.1\r\nHost: x\r\n" + auth
        timed = {}

        def at_the_deadline():
            s = socket.create_connection((host, port), timeout=30)
            s.sendall(half)
            started = time.time()
            try:
                timed["answer"] = s.recv(1000)
            except OSError as error:
                timed["answer"] = str(error).encode()
            timed["took"] = time.time() - started

        pushed = socket.create_connection((host, port), timeout=10)
        pushed.sendall(b"DELETE /api/v1/jobs/half-pushed-out HTTP/1.1\r\nHost: x\r\n" + auth)
        time.sleep(0.3)
        crowd = [socket.create_connection((host, port)) for _ in range(260)]
        try:
            answer = pushed.recv(1000)
        except OSError as error:
            answer = str(error).encode()
        for s in crowd:
            s.close()
        check("a half head pushed out by 256 others gets no answer", answer == b"", answer)
        # The one left to its deadline waits while the rest of the checks run.
        waiting = threading.Thread(target=at_the_deadline)
        waiting.start()

        # --- Bodies over the limit and lengths that are no length: answered at once.
        with open(os.path.join(work, "big"), "wb") as big:
            big.truncate(70 * 1024 * 1024)
        code, took, head, body = curl("-H", "Authorization: Bearer " + token, "-H", "Expect:",
                                      "--data-binary", "@" + os.path.join(work, "big"),
                                      base + "/commands/scan_devices")
        check("a 70 MiB body without Expect: 413 (%.2f s)" % took, code == 413 and took < 5, (code, head))
        check("... its body names the limit", body == b'{"error":"request body over 1048576 bytes","kind":"invalid_argument"}', body)
        with open(os.path.join(work, "chunked"), "wb") as chunked:
            chunked.write(b" " * (2 * 1024 * 1024))
        code, took, head, body = curl("-H", "Authorization: Bearer " + token, "-H", "Transfer-Encoding: chunked",
                                      "--data-binary", "@" + os.path.join(work, "chunked"),
                                      base + "/commands/scan_devices")
        check("a 2 MiB chunked body: 413 (%.2f s)" % took, code == 413 and took < 5, (code, head))
        check("... its body names the chunked body", b"chunked request body over 1048576 bytes" in body, body)
        connection = http.client.HTTPConnection(host, port, timeout=15)
        connection.request("POST", "/api/v1/commands/scan_devices", body=b" " * (3 * 1024 * 1024),
                           headers={"Authorization": "Bearer " + token})
        response = connection.getresponse()
        check("Python http.client sending 3 MiB first reads its 413", response.status == 413,
              (response.status, response.read()))
        # (libsoup 3.2 itself refuses a length it cannot read, and leaks the request's path when
        # it does: those are asked of a second service below.)
        for length in (b"-1", b"99999999999999999999999", b"+3", b""):
            answer, took = exchange(b"POST /api/v1/commands/list_snapshots HTTP/1.1\r\nHost: x\r\n" + auth
                                    + b"Content-Length: " + length + b"\r\n\r\n{}")
            status, head, body = status_and_body(answer)
            check("Content-Length: %s is 400 at once (%.2f s)" % (length.decode(), took),
                  status == 400 and took < 2 and error_body(body), answer[:300])
        text = log_text()
        check("the log names the declared body", "413 {\"error\":\"request body over 1048576 bytes\"" in text)
        check("the log names the chunked body", "413 {\"error\":\"chunked request body over" in text)
        check("the log names the malformed length", "malformed Content-Length: \\\"-1\\\"" in text, text[-2000:])

        # --- The log: no forged lines, no raw escapes, no megabyte lines.
        forged = "/x%0Avelmoractl%20serve:%20http%20job%20intro%20send_file_to_device%20done%0D%1B[2K"
        code, took, head, body = curl("-g", base[:-len("/api/v1")] + forged)
        check("the forging path is refused (no token)", code == 401 and error_body(body), (code, body))
        with open(os.path.join(work, "refused"), "w") as refused:
            json.dump({"ip": "127.0.0.1", "cmdJson": json.dumps({"cmd": "A" * 900000})}, refused)
        code, took, head, body = curl("-H", "Authorization: Bearer " + token, "--data-binary",
                                      "@" + os.path.join(work, "refused"), base + "/commands/send_tcp_command")
        check("a 900 KB refusal is answered whole", code == 400 and len(body) > 900000, (code, len(body)))
        time.sleep(0.3)
        raw = open(log_path, "rb").read()
        lines = raw.decode("utf-8").splitlines()
        check("no log line was forged", not any(l.startswith("velmoractl serve: http job intro") for l in lines))
        check("no raw escape or carriage return in the log", b"\x1b" not in raw and b"\r" not in raw)
        check("the forging request is one escaped line",
              any("GET /x\\nvelmoractl serve: http job intro send_file_to_device done\\r\\x1b[2K 401 " in l
                  for l in lines),
              [l for l in lines if "/x" in l])
        check("every log line is short (longest %d bytes)" % max(len(l.encode()) for l in lines),
              max(len(l.encode()) for l in lines) < 1200)

        # --- HEAD, wrong methods, and every error body.
        def head_request(path, with_token=True):
            """A HEAD on a raw socket: the head, and whatever came after it (nothing, for HEAD)."""
            s = socket.create_connection((host, port), timeout=5)
            s.sendall(b"HEAD /api/v1" + path.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                      + (auth if with_token else b"") + b"\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
            s.settimeout(0.3)
            try:
                answer += s.recv(65536)
            except socket.timeout:
                pass
            s.close()
            head, _, rest = answer.partition(b"\r\n\r\n")
            return head.decode(errors="replace").lower(), rest

        get = curl(base + "/health")
        head, rest = head_request("/health", with_token=False)
        check("HEAD /api/v1/health needs no token and has GET's length",
              head.startswith("http/1.1 200") and rest == b"" and
              "content-length: %d" % len(get[3]) in head, (head, rest))
        for path in ("/devices", "/commands", "/event-types", "/jobs", "/events", "/walls"):
            head, rest = head_request(path)
            check("HEAD %s is 200 without a body" % path, head.startswith("http/1.1 200") and rest == b"",
                  (head, rest[:200]))
        check("HEAD /api/v1/events says what GET streams", "text/event-stream" in head_request("/events")[0])
        check("HEAD without a token is 401", head_request("/devices", with_token=False)[0].startswith("http/1.1 401"))
        code, took, head, body = curl("-X", "POST", base + "/health")
        check("POST /api/v1/health is 405 with Allow: GET, HEAD",
              code == 405 and "allow: get, head" in head.lower() and error_body(body), (code, head, body))
        code, took, head, body = curl("-X", "POST", "-H", "Authorization: Bearer " + token, base + "/devices")
        check("POST /api/v1/devices is 405 with Allow: GET, HEAD",
              code == 405 and "allow: get, head" in head.lower() and error_body(body), (code, head, body))
        refusals = {
            "garbage": b"\x00\xff\x16\x03 not http at all\r\n\r\n",
            "HTTP/2.0": b"GET /api/v1/health HTTP/2.0\r\nHost: x\r\n\r\n",
            "a path with ..": b"GET /api/v1/%2e%2e/x HTTP/1.1\r\nHost: x\r\n\r\n",
            "OPTIONS *": b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
            "no token": b"GET /api/v1/devices HTTP/1.1\r\nHost: x\r\n\r\n",
            "an Origin": b"GET /api/v1/devices HTTP/1.1\r\nHost: x\r\nOrigin: http://a.example\r\n" + auth + b"\r\n",
            "an unknown path": b"GET /nothing HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n",
        }
        for name, request in refusals.items():
            answer, took = exchange(request)
            status, head, body = status_and_body(answer)
            check("%s: %d with an error body of JSON" % (name, status),
                  status >= 400 and error_body(body) and "application/json" in head.lower(), answer[:400])

        waiting.join(30)
        check("a half head at the deadline gets no answer (%.1f s)" % timed.get("took", -1),
              timed.get("answer") == b"" and 8 < timed.get("took", 0) < 15, timed)
        time.sleep(0.3)
        text = log_text()
        check("neither half head was run", "DELETE /api/v1/jobs/half" not in text, text[-1500:])
        check("both were logged as not complete in time",
              text.count("closed: request not complete in time") >= 2, text[-1500:])
        check("the one pushed out says why",
              "closed: request not complete in time (too many connections reading a request)" in text)

        serve.terminate()
        check("stops with status 0 (AddressSanitizer found no leak)", serve.wait(30) == 0,
              log_text()[-700:])

        # Lengths libsoup 3.2 cannot read: it answers 400 itself (with the service's JSON body),
        # and leaks the request's path (RELIABILITY.md), so this service does not look for leaks.
        leaky_log = os.path.join(work, "leaky.log")
        with open(leaky_log, "w") as log:
            leaky = subprocess.Popen([CTL, "serve", "--http", "%s:%d" % (host, port), "--osc", "off"],
                                     stderr=log, stdin=subprocess.DEVNULL,
                                     env=dict(env, ASAN_OPTIONS="detect_leaks=0"))
        deadline = time.time() + 20
        while time.time() < deadline and "http listening on" not in open(leaky_log).read():
            time.sleep(0.05)
        framing = [b"Content-Length: " + length for length in (b"abc", b"1x", b"2, 2", b"3 3")]
        for line in framing + [b"Transfer-Encoding: gzip"]:
            answer, took = exchange(b"POST /api/v1/commands/list_snapshots HTTP/1.1\r\nHost: x\r\n" + auth
                                    + line + b"\r\n\r\n{}")
            status, head, body = status_and_body(answer)
            check("%s is refused at once (%d, %.2f s)" % (line.decode(), status, took),
                  status in (400, 501) and took < 2 and error_body(body), answer[:300])
        leaky.terminate()
        check("the second service stops with status 0", leaky.wait(30) == 0)
    finally:
        for child in (serve, locals().get("leaky")):
            if child is not None and child.poll() is None:
                child.kill()
                child.wait()
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
