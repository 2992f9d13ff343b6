# SPDX-License-Identifier: MIT
"""No click waits behind another device's work: the real window in a namespace lab of two
simulated devices, device 1 slow to answer every query (2 s). After selecting it, which asks it
for its files, and with a query of its own still waiting, a command to device 2 reaches device 2
and is answered first; the slow device's requests still end, in their order.

The time from the click to the healthy device's answer is printed, not asserted: it is measured
in bench/shell (see its README). Outside the lab the script re-runs itself through
`netns_lab.sh run`."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lablib import (LabWindow, check, log_has, outside_lab, read_events,  # noqa: E402
                    wait_until)

SLOW_MS = 2000


def commands(lab_dir, k, cmd):
    return [e for e in read_events(lab_dir, k) if e.get("event") == "command" and e.get("cmd") == cmd]


def inside_lab():
    lab = LabWindow(2)
    slow, healthy = lab.addresses

    def jobs(driver, page, main_window):
        page.click("#btn-scan")
        check(wait_until("two devices", lambda: len(page.devices()) == 2), "the scan lists both devices")
        page.click('.tab-btn[data-tab="global-control"]')
        rounds = int(os.environ.get("VELMORA_LANES_ROUNDS", "1"))
        took = []
        for round_number in range(1, rounds + 1):
            # Select the slow device (the page asks it for its files), and hold two queries of its
            # own on it, which its lane runs one after the other.
            page.click('#device-list .device-item[data-ip="%s"]' % slow)
            driver.execute("""
                window.__slow = [];
                for (const n of [1, 2]) {
                  window.velmora.invoke('send_tcp_query', { ip: arguments[0],
                                        cmdJson: JSON.stringify({ cmd: 'LIST_FILES' }) })
                    .then(() => window.__slow.push(n), () => window.__slow.push(-n));
                }""", slow)
            page.click('#device-list .device-item[data-ip="%s"]' % healthy)
            before = len(commands(lab.lab_dir, 2, "TOGGLE_GRID"))
            lines = len(page.log())
            started = time.time()
            page.click("#btn-toggle-grid")
            answered = wait_until("the healthy device's answer", lambda: any(
                "网格切换：" in line for line in page.log()[lines:]), timeout=30, interval=0.01)
            took.append((time.time() - started) * 1000)
            pending = driver.execute("return window.__slow.slice();")
            check(answered, "round %d: the command to the healthy device is answered" % round_number)
            check(len(commands(lab.lab_dir, 2, "TOGGLE_GRID")) == before + 1,
                  "round %d: the healthy device got TOGGLE_GRID once" % round_number)
            check(pending == [], "round %d: it was answered before the slow device's queries: %s" %
                  (round_number, pending))
            done = wait_until("the slow queries", lambda: len(driver.execute("return window.__slow;")) == 2,
                              timeout=60)
            check(done and driver.execute("return window.__slow;") == [1, 2],
                  "round %d: the slow device's queries end, in their order: %s" %
                  (round_number, driver.execute("return window.__slow;")))
        check(not commands(lab.lab_dir, 1, "TOGGLE_GRID"), "the slow device got no TOGGLE_GRID")
        check(log_has(page, "网格切换：指令发送成功"), "the log says the command went")
        took.sort()
        print("     click to the healthy device's answer, slow device busy: median %.0f ms, "
              "worst %.0f ms over %d round(s)" % (took[len(took) // 2], took[-1], len(took)))

    lab.run("lanes-failure.png", jobs)


if not os.environ.get("VELMORA_LAB_DIR"):
    outside_lab(__file__, devices=2, device_args={1: "--delay-query %d" % SLOW_MS})
inside_lab()
