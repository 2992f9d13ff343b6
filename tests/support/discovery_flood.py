#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A peer that answers every discovery probe from many new loopback addresses.

Runs inside a lab's console namespace only (netns_lab.sh --loopback): it answers broadcasts on
the namespace's own loopback. Each probe is answered with REPLIES datagrams, each from an address
no earlier reply used (IP_PKTINFO picks the source, 127.1.0.1 onwards), so every scan finds that
many devices it has never seen. Prints "ready" once listening and one line per probe answered.

  discovery_flood.py REPLIES [SECONDS]
"""
import json
import os
import socket
import struct
import sys
import threading
import time

DISCOVERY_PORT = 8888
PROBE = b"WHO_IS_VELMORA"
IP_PKTINFO = 8


def inside_lab():
    name = os.environ.get("VELMORA_LAB_CONSOLE_NS", "")
    if not name:
        return False
    try:
        return os.stat("/proc/self/ns/net").st_ino == os.stat(f"/run/netns/{name}").st_ino
    except OSError:
        return False


def flood(replies, stop, answered):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    sock.bind(("0.0.0.0", DISCOVERY_PORT))
    sock.settimeout(0.2)
    print("ready", flush=True)
    payload = json.dumps({"group": 1, "row": 1, "col": 1, "isMaster": False, "blendPct": 20,
                          "gamma": 2.2}).encode()
    serial = 0
    while not stop.is_set():
        try:
            data, source = sock.recvfrom(2048)
        except socket.timeout:
            continue
        if data != PROBE:
            continue
        for _ in range(replies):
            serial += 1
            # 127.1.0.0 onwards: a fresh address for every reply of every probe.
            address = socket.inet_aton("127.%d.%d.%d" % (1 + (serial >> 16) % 250,
                                                        (serial >> 8) & 255, serial & 255))
            info = struct.pack("=I4s4s", 0, address, address)
            for attempt in range(50):
                try:
                    sock.sendmsg([payload], [(socket.IPPROTO_IP, IP_PKTINFO, info)], 0, source)
                    break
                except BlockingIOError:
                    time.sleep(0.001)
        answered.append(time.monotonic())
        print(f"answered probe {len(answered)} with {replies} replies", flush=True)



def main():
    if not inside_lab():
        print("discovery_flood: refusing to answer broadcasts outside a lab's console namespace",
              file=sys.stderr)
        return 2
    replies = int(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3600
    stop = threading.Event()
    thread = threading.Thread(target=flood, args=(replies, stop, []), daemon=True)
    thread.start()
    time.sleep(seconds)
    stop.set()
    thread.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
