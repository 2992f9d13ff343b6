#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""velmoractl serve against hostile and odd OSC peers on loopback, with raw datagrams: whatever a
datagram holds, it gets at most one error reply (to its sender and each feedback address) and one
log line, no reply larger than the datagram or 8 KiB, and only UTF-8 text back; a sender that is
also a feedback address gets one copy; press and release sent as strings are a press and release,
an empty prefix and a NaN are refused. Nothing here broadcasts: no press reaches the engine."""
import os
import random
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

BUILD = os.environ["VELMORA_BUILD_DIR"]
CTL = os.path.join(BUILD, "bin", "velmoractl")


def private_address():
    return "127.%d.%d.%d" % (random.randint(100, 199), random.randint(0, 255), random.randint(2, 254))


def osc_string(raw):
    raw = raw + b"\0"
    return raw + b"\0" * (-len(raw) % 4)


def message(address, types="", *args):
    out = osc_string(address if isinstance(address, bytes) else address.encode())
    out += osc_string(("," + types).encode())
    for kind, value in zip(types, args):
        if kind == "s":
            out += osc_string(value.encode())
        elif kind == "f":
            out += struct.pack(">f", value)
        elif kind == "d":
            out += struct.pack(">d", value)
        elif kind == "i":
            out += struct.pack(">i", value)
    return out


def bundle(elements):
    out = b"#bundle\0" + struct.pack(">II", 0, 1)
    for element in elements:
        out += struct.pack(">I", len(element)) + element
    return out


def strings_of(data):
    """The address and string arguments of a datagram; raises on text that is not UTF-8."""
    parts, i = [], 0
    while i < len(data):
        end = data.index(b"\0", i)
        parts.append(data[i:end])
        i = (end + 4) & ~3
    address, tags = parts[0], parts[1].decode()
    assert set(tags[1:]) <= {"s"}, tags
    return [address.decode("utf-8")] + [p.decode("utf-8") for p in parts[2:2 + len(tags) - 1]]


def drain(sock, wait=0.6):
    got = []
    deadline = time.time() + wait
    while True:
        left = deadline - time.time()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return got
        got.append(sock.recv(65536))


def udp(bind="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    return s


def main():
    failures = []

    def check(name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else " " + str(detail)[:600]))
        if not ok:
            failures.append(name)

    work = tempfile.mkdtemp()
    service = private_address()
    sender, both, tally = udp(), udp(), udp()  # both: a sender that is also a feedback address
    log_path = os.path.join(work, "serve.log")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_DATA_HOME=os.path.join(work, "data"))
    with open(log_path, "w") as log:
        serve = subprocess.Popen(
            [CTL, "serve", "--http", "off", "--osc", service + ":9871", "--watch-interval", "0",
             "--osc-feedback", "127.0.0.1:%d" % both.getsockname()[1],
             "--osc-feedback", "127.0.0.1:%d" % tally.getsockname()[1]],
            stderr=log, stdin=subprocess.DEVNULL, env=env)
    try:
        deadline = time.time() + 20
        while time.time() < deadline and "osc listening on" not in open(log_path).read():
            time.sleep(0.05)
        drain(both, 0.3), drain(tally, 0.3)  # whatever the start sends the feedback addresses

        def lines():
            return [l for l in open(log_path, errors="strict").read().splitlines()
                    if l.startswith("velmoractl serve: osc ")]

        def ask(sock, datagram, wait=0.6):
            before = len(lines())
            sock.sendto(datagram, (service, 9871))
            got = drain(sock, wait)
            # What each feedback address got that is not the sender.
            copies = [len(drain(f, 0.1)) for f in (both, tally) if f is not sock]
            return got, copies, lines()[before:]

        # A sender that is also a feedback address gets one copy of each reply.
        got, copies, logged = ask(both, message("/velmora/ping"))
        check("a sender that is a feedback address gets one pong", len(got) == 1, got)
        check("the other feedback address gets one too", copies == [1], copies)

        # 8,000 unreadable elements in one 64 KiB bundle: one reply, one log line.
        junk = bundle([b"\0\0\0\0"] * ((65507 - 16) // 8))
        got, copies, logged = ask(sender, junk, 1.5)
        check("8,000 unreadable elements: one reply (%d)" % len(got), len(got) == 1, got[:2])
        check("... one copy to each feedback address", copies == [1, 1], copies)
        check("... one log line (%d)" % len(logged), len(logged) == 1, logged[:3])
        if got:
            text = strings_of(got[0])
            check("... the reply says how many more", "more errors in this datagram" in text[3], text)
            check("... no larger than the bundle", len(got[0]) <= len(junk))

        # 64 + 3,000 messages: the rest are one problem, not 3,000 replies.
        many = bundle([message("/x")] * (64 + 3000))
        got, copies, logged = ask(sender, many, 1.5)
        check("64 + 3,000 messages: one reply (%d)" % len(got), len(got) == 1, got[:2])
        check("... one log line (%d)" % len(logged), len(logged) == 1, logged[:3])
        if got:
            check("... naming the rest", "the rest (3000) are ignored" in strings_of(got[0])[3]
                  or "more errors" in strings_of(got[0])[3], strings_of(got[0]))

        # A 60,000-character unknown address is not echoed whole: 8 KiB at most.
        long_address = message("/" + "a" * 60000)
        got, copies, logged = ask(sender, long_address)
        check("a 60,000-character address: one reply", len(got) == 1, got)
        if got:
            check("... of at most 8 KiB (%d bytes)" % len(got[0]), len(got[0]) <= 8192)
            check("... its log line is cut (%d bytes)" % len(logged[0]), len(logged[0]) < 1200)
        # A small datagram gets no more back than its own size, or the least an error needs.
        small = message("/" + "b" * 400)
        got, copies, logged = ask(sender, small)
        check("a %d-byte datagram gets at most as much back" % len(small),
              len(got) == 1 and len(got[0]) <= len(small), [len(g) for g in got])

        # Bytes that are not UTF-8 (a SLIP END byte) are never sent back as such.
        slip = message(b"/velmora/\xc0\xdb")
        got, copies, logged = ask(sender, slip)
        try:
            text = strings_of(got[0]) if got else None
            check("a 0xC0 byte is answered in UTF-8", text is not None and "\ufffd" in text[1], text)
        except UnicodeDecodeError as error:
            check("a 0xC0 byte is answered in UTF-8", False, error)
        check("... and logged as UTF-8", len(logged) == 1, logged)

        # Press and release as strings; an empty prefix and numbers that are not numbers.
        for types, value in (("s", "0"), ("s", "false")):
            got, copies, logged = ask(sender, message("/velmora/play", types, value), 0.4)
            check("/velmora/play %s %r is a release: no reply" % (types, value), got == [], got)
            check("... logged as a release", any("ignored (release)" in l for l in logged), logged)
        refusals = (("s", "", "empty prefix for /velmora/play"),
                    ("f", float("nan"), "not a press or release for /velmora/play"),
                    ("d", float("inf"), "not a press or release for /velmora/play"),
                    ("f", float("-inf"), "not a press or release for /velmora/play"))
        for types, value, start in refusals:
            got, copies, logged = ask(sender, message("/velmora/play", types, value))
            text = strings_of(got[0]) if got else []
            check("/velmora/play %s %r refused" % (types, value),
                  len(got) == 1 and text[2] == "error" and text[3].startswith(start), text)
        check("nothing was broadcast", "broadcast" not in open(log_path).read()
              and "/velmora/play ok" not in open(log_path).read())

        serve.terminate()
        check("stops with status 0", serve.wait(30) == 0)
    finally:
        if serve.poll() is None:
            serve.kill()
            serve.wait()
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
