#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""velmoractl serve under an OSC flood on loopback: thousands of /velmora/send datagrams at a
device that never accepts a connection. OSC work waits in a bounded queue: what does not fit is
answered "忙：OSC 队列已满" at once, the busy log lines are rate-limited, and an HTTP request sent
in the middle of the flood is answered while the OSC queue is still full. Figures (memory,
threads, the HTTP answer time) are printed for the record, never asserted beyond generous
bounds."""
import json
import os
import random
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import http.client

BUILD = os.environ["VELMORA_BUILD_DIR"]
CTL = os.path.join(BUILD, "bin", "velmoractl")
DEVSIM = os.path.join(BUILD, "bin", "velmora-devsim")
# The flood; RELIABILITY.md quotes a run with VELMORA_OSC_FLOOD=20000 (about 5 s).
DATAGRAMS = int(os.environ.get("VELMORA_OSC_FLOOD", "5000"))


def private_address():
    return "127.%d.%d.%d" % (random.randint(100, 199), random.randint(0, 255), random.randint(2, 254))


def osc_string(text):
    raw = text.encode() + b"\0"
    return raw + b"\0" * (-len(raw) % 4)


def osc_message(address, *strings):
    return osc_string(address) + osc_string("," + "s" * len(strings)) + b"".join(
        osc_string(s) for s in strings)


def read_osc_strings(data):
    out, i = [], 0
    while i < len(data):
        end = data.index(b"\0", i)
        out.append(data[i:end].decode("utf-8", "replace"))
        i = end + 1
        i += -i % 4
    return out


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]) // 1024, int(fields["Threads"])


def wait_for(path, text, limit=20):
    deadline = time.time() + limit
    while time.time() < deadline:
        if os.path.exists(path) and text in open(path, errors="replace").read():
            return True
        time.sleep(0.05)
    return False


def main():
    failures = []

    def check(name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + detail))
        if not ok:
            failures.append(name)

    work = tempfile.mkdtemp()
    device, service = private_address(), private_address()
    children = []
    try:
        dev = subprocess.Popen([DEVSIM, "--address", device, "--no-accept", "--storage", work],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        children.append(dev)
        dev.stdout.readline()
        log_path = os.path.join(work, "serve.log")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"),
                   XDG_DATA_HOME=os.path.join(work, "data"))
        with open(log_path, "w") as log:
            serve = subprocess.Popen([CTL, "serve", "--http", service + ":9870", "--osc", service + ":9871", "--osc-send"],
                                     stderr=log, stdin=subprocess.DEVNULL, env=env)
        children.append(serve)
        if not (wait_for(log_path, "http listening on") and wait_for(log_path, "osc listening on")):
            check("service started", False, open(log_path).read())
            return 1
        token = open(os.path.join(work, "config", "com.velmora.console", "serve-token")).read().strip()
        rss_before, threads_before = proc_status(serve.pid)

        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind(("127.0.0.1", 0))
        sender.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        datagram = osc_message("/velmora/send", device, '{"cmd":"TOGGLE_GRID"}')
        replies = []

        def collect(timeout=0.0):
            while select.select([sender], [], [], timeout)[0]:
                replies.append(read_osc_strings(sender.recv(65536)))
                timeout = 0.0

        flood_started = time.monotonic()
        for i in range(DATAGRAMS):
            sender.sendto(datagram, (service, 9871))
            if i % 100 == 99:
                collect()
                time.sleep(0.02)
        flood_took = time.monotonic() - flood_started
        most_threads = proc_status(serve.pid)[1]

        # While the OSC queue is still full, an operator's HTTP request.
        asked = time.monotonic()
        conn = http.client.HTTPConnection(service, 9870, timeout=30)
        conn.request("POST", "/api/v1/commands/tile_plan",
                     body=json.dumps({"width": 320, "height": 180, "rows": 1, "cols": 2, "blendPct": 20,
                                      "outWidth": 1920, "outHeight": 1080}),
                     headers={"Authorization": "Bearer " + token})
        response = conn.getresponse()
        body = response.read()
        http_ms = (time.monotonic() - asked) * 1000
        rss_after, threads_after = proc_status(serve.pid)
        collect(1.0)

        busy = [r for r in replies if r[-3:] == ["/velmora/send", "error", "忙：OSC 队列已满"]]
        check("HTTP answered during the flood", response.status == 200, "%s %s" % (response.status, body))
        check("HTTP answered within 10 s (%.0f ms)" % http_ms, http_ms < 10000)
        check("busy replies arrive (%d of %d replies)" % (len(busy), len(replies)), len(busy) > 0,
              str(replies[:3]))
        check("every reply is a /velmora/reply", all(r and r[0] == "/velmora/reply" for r in replies))
        check("threads stay at 40 or fewer (%d)" % max(most_threads, threads_after),
              max(most_threads, threads_after) <= 40)
        check("memory grows by at most 64 MiB (%d -> %d MiB)" % (rss_before, rss_after),
              rss_after - rss_before <= 64)
        log_text = open(log_path, errors="replace").read()
        busy_lines = log_text.count("refused: 忙：OSC 队列已满")
        check("busy log lines are rate-limited (%d lines)" % busy_lines,
              0 < busy_lines <= 2 + int(flood_took + 3))
        print("figures: %d datagrams in %.2f s; RSS %d -> %d MiB; threads %d -> %d (most %d); "
              "HTTP tile_plan %.1f ms; %d busy replies of %d replies" %
              (DATAGRAMS, flood_took, rss_before, rss_after, threads_before, threads_after,
               most_threads, http_ms, len(busy), len(replies)))

        serve.terminate()
        check("stops with status 0", serve.wait(30) == 0, open(log_path).read()[-500:])
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
