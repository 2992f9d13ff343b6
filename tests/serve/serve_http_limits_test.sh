#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmoractl serve under bad HTTP clients on loopback: thousands of idle connections, a request
# trickled a byte at a time, a declared and a chunked body over the limit, and garbage instead of
# HTTP. Each is refused or closed after its limit, and the service keeps answering a good client.
set -u
. "$(dirname "$0")/serve_lib.sh"

addr=$(private_address)
start_serve --http "$addr:9870" --osc off || exit 1
token=$(cat "$work/config/com.velmora.console/serve-token")
good() { curl -sS --max-time 5 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "http://$addr:9870/api/v1/commands"; }

python3 - "$addr" 9870 "$token" > "$work/clients" 2>&1 <<'PY' &
import socket, sys, time
host, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def connect():
    s = socket.create_connection((host, port), timeout=30)
    return s
def closed_within(s, seconds):
    s.settimeout(seconds)
    start = time.time()
    try:
        while True:
            data = s.recv(4096)
            if not data:
                return time.time() - start
    except (ConnectionResetError, BrokenPipeError):
        return time.time() - start
    except socket.timeout:
        return None
# Idle connections: 2000 that never send a byte, opened at once (a blocking connect per socket
# would mostly measure SYN retries while the listen backlog is full).
import selectors
idle = []
for _ in range(2000):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect((host, port))
    except BlockingIOError:
        pass
    idle.append(s)
pending = set(idle)
selector = selectors.DefaultSelector()
for s in idle:
    selector.register(s, selectors.EVENT_WRITE)
deadline = time.time() + 60
while pending and time.time() < deadline:
    for key, _ in selector.select(timeout=1):
        selector.unregister(key.fileobj)
        pending.discard(key.fileobj)
for s in idle:
    s.setblocking(True)
connected = sum(1 for s in idle if s not in pending and s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0)
print("idle opened", connected, flush=True)
# A trickled request: one byte a second never completes its head.
t = connect()
head = b"GET /api/v1/commands HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode() + b"\r\n\r\n"
start = time.time()
closed = False
for b in head:
    try:
        t.send(bytes([b]))
    except OSError:
        closed = True
        break
    time.sleep(1)
    if time.time() - start > 25:
        break
print("trickle closed" if closed or closed_within(t, 1) is not None else "trickle still open",
      round(time.time() - start), flush=True)
# A chunked body past 1 MiB is cut off.
c = connect()
c.sendall(b"POST /api/v1/commands/scan_devices HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode()
          + b"\r\nTransfer-Encoding: chunked\r\n\r\n")
chunk = b"%x\r\n%s\r\n" % (65536, b" " * 65536)
cut = False
try:
    for _ in range(40):
        c.sendall(chunk)
except OSError:
    cut = True
print("chunked cut" if cut or closed_within(c, 5) is not None else "chunked still open", flush=True)
# Garbage instead of a request line.
g = connect()
g.sendall(b"\x00\xff\x16\x03 not http at all\r\n\r\n")
reply = g.recv(200)
print("garbage answered", reply.split(b"\r\n")[0].decode(errors="replace"), flush=True)
# What the service still holds: its side of every established connection. Its own address
# too, not only the port: other services on other loopback addresses may share the port when
# tests run side by side.
import subprocess
held = subprocess.run(["ss", "-tnH", "state", "established", "( src %s:%d )" % (host, port)],
                      capture_output=True, text=True).stdout.strip().splitlines()
print("service still holds", len(held), flush=True)
PY
clients=$!
for _ in $(seq 1200); do grep -q "idle opened" "$work/clients" && break; sleep 0.1; done
grep -q "idle opened 2000" "$work/clients"; check "2000 idle connections opened" $? "$(cat "$work/clients")"
[ "$(good)" = 200 ]; check "a good client is served among 2000 idle connections" $?
wait "$clients"
cat "$work/clients"
grep -Eq "trickle closed (9|1[0-9])$" "$work/clients"; check "trickled request closed after its time limit" $?
grep -q "chunked cut" "$work/clients"; check "chunked body over 1 MiB cut off" $?
grep -Eq "garbage answered HTTP/1.[01] 400" "$work/clients"; check "garbage answered 400" $?
grep -q "service still holds 0$" "$work/clients"; check "idle connections closed after the limit" $?
[ "$(good)" = 200 ]; check "still serving afterwards" $?
# A declared body over the limit is refused from its head, before a byte of it is read.
status=$(head -c $((8 * 1024 * 1024)) /dev/zero | curl -sS --max-time 10 -o /dev/null -w '%{http_code}' \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data-binary @- \
  "http://$addr:9870/api/v1/commands/scan_devices")
[ "$status" = 413 ]; check "8 MiB declared body refused with 413" $? "$status"
# Without "Expect: 100-continue" the body is on its way at once; the service reads and drops it,
# so the client gets to read the 413 instead of a reset connection.
status=$(head -c $((8 * 1024 * 1024)) /dev/zero | curl -sS --max-time 15 -o /dev/null -w '%{http_code}' \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -H 'Expect:' --data-binary @- \
  "http://$addr:9870/api/v1/commands/scan_devices" 2>"$work/curl-expect.err")
[ "$status" = 413 ]; check "8 MiB body without Expect answered 413" $? "$status $(cat "$work/curl-expect.err")"
answer=$(python3 - "$addr" 9870 "$token" <<'PY' 2>&1
import http.client, sys
host, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
c = http.client.HTTPConnection(host, port, timeout=15)
c.request("POST", "/api/v1/commands/scan_devices", body=b" " * (2 * 1024 * 1024),
          headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
r = c.getresponse()
print(r.status, r.read().decode())
PY
)
[ "$answer" = '413 {"error":"request body over 1048576 bytes","kind":"invalid_argument"}' ]; check "Python http.client reads the 413" $? "$answer"
[ "$(good)" = 200 ]; check "still serving after drained bodies" $?
kill -0 "$serve_pid"; check "service alive" $?
finish
