#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A peer that answers every discovery probe from thousands of new loopback addresses, and a
probe of the service's main loop while it does.

Runs inside a lab's console namespace only (run_roster_bench.sh starts it there); the peer is
tests/support/discovery_flood.py, answering each probe with --replies datagrams from new
addresses, so every scan of the device watch finds that many devices it has never seen.

Meanwhile GET /api/v1/health is asked every 10 ms; its answer waits for the service's main loop,
so the slowest answer is the longest the loop stalled (plus one round trip). At the end one line
per figure: scans answered, devices listed, the health answers' median and worst, the log lines.
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from discovery_flood import flood, inside_lab  # noqa: E402


def probe_health(url, stop, samples):
    while not stop.is_set():
        started = time.monotonic()
        try:
            with urllib.request.urlopen(url, timeout=30) as answer:
                answer.read()
            samples.append(time.monotonic() - started)
        except OSError:
            pass
        time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--replies", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--http", default="127.0.0.1:9870")
    parser.add_argument("--token-file", required=True)
    parser.add_argument("--log", required=True, help="the service's log, to count its lines")
    args = parser.parse_args()
    if not inside_lab():
        print("roster_flood: refusing to answer broadcasts outside a lab's console namespace",
              file=sys.stderr)
        return 2
    stop = threading.Event()
    answered, samples = [], []
    threads = [threading.Thread(target=flood, args=(args.replies, stop, answered)),
               threading.Thread(target=probe_health,
                                args=(f"http://{args.http}/api/v1/health", stop, samples))]
    for thread in threads:
        thread.start()
    time.sleep(args.seconds)
    stop.set()
    for thread in threads:
        thread.join()
    token = open(args.token_file).read().strip()
    request = urllib.request.Request(f"http://{args.http}/api/v1/devices",
                                     headers={"Authorization": f"Bearer {token}"})
    started = time.monotonic()
    with urllib.request.urlopen(request, timeout=60) as answer:
        body = answer.read()
    devices_took = time.monotonic() - started
    listed = len(json.loads(body))
    with open(args.log, errors="replace") as log:
        lines = log.read().splitlines()
    print(f"scans answered: {len(answered)} with {args.replies} new addresses each")
    print(f"devices listed: {listed} ({len(body)} bytes, read in {devices_took * 1000:.0f} ms)")
    if samples:
        print(f"health answers: {len(samples)}, median {statistics.median(samples) * 1000:.1f} ms,"
              f" worst {max(samples) * 1000:.1f} ms")
    print(f"log lines: {len(lines)} (device watch: "
          f"{sum('device watch' in line for line in lines)})")
    for line in lines:
        if "forgotten" in line or "full" in line:
            print("log:", line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
