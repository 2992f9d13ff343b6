#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the fuzzers' seed corpora into fuzz/corpus/<target>/ from the tests' cases and the
JSON test suite. Run again after adding cases; files are named after their content's hash so
reruns add nothing twice. Seeds stay small: no file above 64 KiB."""
import hashlib
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SUITE = ROOT / "tests" / "data" / "json-test-suite" / "test_parsing"
OUT = ROOT / "fuzz" / "corpus"
LIMIT = 64 * 1024


def put(target, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    if len(data) > LIMIT:
        return
    folder = OUT / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def suite_files():
    if not SUITE.is_dir():
        sys.exit(f"missing {SUITE}")
    return sorted(p for p in SUITE.iterdir() if p.stat().st_size <= LIMIT)


DEVICE = {"ip": "10.77.0.2", "row": 1, "col": 2, "blend_pct": 20, "enable_feather": True,
          "show_red_zone": False, "color_r": 1.0, "color_g": 0.9, "color_b": 1.1,
          "brightness": 1.0, "gamma": 2.2}
CONFIG = {"matrix_rows": 2, "matrix_cols": 3, "self_row": 1, "self_col": 2,
          "blend_percentage": 20, "enable_feather": True, "show_red_zone": False,
          "color_r": 1.0, "color_g": 1.0, "color_b": 1.0, "brightness": 1.0, "gamma": 2.2,
          "group_id": 1, "play_mode": 0, "startup_mode": 0, "auto_start": False}


def json_parse():
    # Every other file of the suite keeps the seed set small; the deep-nesting and number
    # cases are kept whole because they are where readers break.
    for i, path in enumerate(suite_files()):
        name = path.name
        if i % 3 == 0 or "structure" in name or "number" in name:
            put("json_parse_fuzz", path.read_bytes())


def snapshot_reader():
    record = {"version": "1.0", "timestamp": "2024-05-01T08:30:15.123+00:00", "group_id": 1,
              "matrix_rows": 1, "matrix_cols": 2,
              "devices": [DEVICE, dict(DEVICE, ip="10.77.0.3", col=2)]}
    put("snapshot_reader_fuzz", json.dumps(record, indent=2, ensure_ascii=False))
    put("snapshot_reader_fuzz", json.dumps(dict(record, devices=[]), indent=2))
    put("snapshot_reader_fuzz", json.dumps(list(record.values())[:5] + [[list(DEVICE.values())]]))
    put("snapshot_reader_fuzz", json.dumps(dict(record, version="9.9", extra={"a": [1]})))
    put("snapshot_reader_fuzz", json.dumps(record) + " trailing")
    put("snapshot_reader_fuzz", '{"version":"1.0","version":"2.0"}')
    put("snapshot_reader_fuzz", json.dumps(dict(record, devices=[dict(DEVICE, gamma=2.123456789)])))
    put("snapshot_reader_fuzz", json.dumps(dict(record, devices=[dict(DEVICE, row=2.5)])))
    put("snapshot_reader_fuzz", json.dumps(dict(record, devices=[dict(DEVICE, color_r=1e300)])))
    put("snapshot_reader_fuzz", json.dumps(dict(record, group_id=2147483648)))


def bridge_args():
    # The first byte picks the command in registration order.
    cases = [
        (0, {}),
        (1, {"ip": "10.77.0.2", "cmdJson": '{"cmd":"TOGGLE_GRID"}'}),
        (1, {"ip": 5, "cmdJson": "x"}),
        (2, {"ip": "[::1]", "cmdJson": '{"cmd":"LIST_FILES"}', "prefix": "extra"}),
        (3, {"cmd": "PLAY", "prefix": "GLOBAL"}),
        (4, {"ip": "10.77.0.2", "config": CONFIG}),
        (4, {"ip": "10.77.0.2", "config": list(CONFIG.values())}),
        (4, {"ip": "10.77.0.2", "config": dict(CONFIG, matrix_rows=2.0)}),
        (5, {"groupId": 1, "matrixRows": 1, "matrixCols": 2, "devices": [DEVICE]}),
        (5, {"groupId": 1, "matrixRows": 1, "matrixCols": 2, "devices": [list(DEVICE.values())]}),
        (6, {"filename": "snapshot_20240501_083015.json"}),
        (7, {"inputPath": "/tmp/a.mp4", "prefix": "wall", "group": 1, "rows": 2, "cols": 2,
             "blendPct": 15, "outWidth": 1920, "outHeight": 1080}),
        (7, {"inputPath": "/tmp/a.mp4", "prefix": "wall", "group": 1, "rows": 2.5}),
        (8, {"ip": "10.77.0.2", "filePath": "/tmp/clip.mp4"}),
    ]
    for index, args in cases:
        put("bridge_args_fuzz", bytes([index]) + json.dumps(args, ensure_ascii=False).encode())


def discovery_reply():
    replies = [
        '{"group":1,"row":1,"col":2,"isMaster":true,"blendPct":20,"gamma":2.2}',
        '{"group":2.0}', '{"group":-3}', '{"row":4294967297}', '{"row":9223372036854775808}',
        '{"isMaster":1}', '{"isMaster":"true"}', '{"gamma":2}', '{"gamma":"2.2"}', '[]', '42',
        '"text"', 'null', 'hello', '{"group":1}\n', '{"group":1}\x00', '{"group":1} x',
        '{"group":1,"group":7}', '{"blendPct":1e400}',
        '{"group":3,"matrixRows":2,"matrixCols":2,"playback":"stopped","model":"velmora-devsim"}',
    ]
    for reply in replies:
        put("discovery_reply_fuzz", reply)
    put("discovery_reply_fuzz", b'{"group":1,"name":"\xff\xfe"}')
    put("discovery_reply_fuzz", '{"pad":"' + "x" * 1100 + '"}')


def query_reply():
    # The first byte: low 4 bits the chunk size - 1, the top bit a small line cap.
    lines = ['[]\r\n', '[{"name":"a.mp4","size":10,"ip":"10.77.0.2"}]\n', 'first\nsecond\n',
             'no line feed', '', '\u3000 text \u00a0\n', '\u2028\n', 'x' * 200 + '\n']
    for control in (0x00, 0x03, 0x0F, 0x80, 0xF0):
        for line in lines:
            put("query_reply_fuzz", bytes([control]) + line.encode())
    put("query_reply_fuzz", b'\x01\xe3\x80\x80abc\xe3\x80\n')
    put("query_reply_fuzz", b'\x02\xc0\xaf\n')
    put("query_reply_fuzz", b'\x02\xed\xa0\x80\n')


def devsim_command():
    lines = [
        '{"cmd":"SELECT_POINT","direction":"UP"}', '{"cmd":"MOVE_POINT","direction":"LEFT","speed":5}',
        '{"cmd":"MOVE_POINT","direction":"RIGHT","speed":2147483647}', '{"cmd":"GRID_INC"}',
        '{"cmd":"GRID_DEC"}', '{"cmd":"TOGGLE_GRID"}', '{"cmd":"SHOW_INFO"}',
        '{"cmd":"LIST_FILES"}', '{"cmd":"DEVSIM_STATE"}', '{"cmd":"DELETE_FILE","name":"a.mp4"}',
        '{"cmd":"DELETE_FILE","name":"../etc/passwd"}', '{"cmd":"SET_GAMMA","gamma":2}',
        '{"cmd":"SET_BLEND_PCT","blendPct":2.5}', '{"cmd":"SET_AUTO_START","autoStart":true}',
        '{"cmd":"SET_CONFIG",' + json.dumps(CONFIG)[1:],
        '{"cmd":"PLAY","prefix":"GLOBAL"}', 'WHO_IS_VELMORA', '0', '18446744073709551616', '007',
        '[]', 'not json', '{"cmd":5}',
    ]
    for line in lines:
        put("devsim_command_fuzz", line)
    put("devsim_command_fuzz", "\n".join(['{"cmd":"GRID_INC"}'] * 30 + lines[:2] + ['{"cmd":"GRID_DEC"}'] * 40 + lines[:3]))


def osc_string(text):
    data = text.encode("utf-8") + b"\0"
    return data + b"\0" * (-len(data) % 4)


def osc_message(address, *strings, types=None):
    types = types if types is not None else "s" * len(strings)
    out = osc_string(address) + osc_string("," + types)
    for text in strings:
        out += osc_string(text)
    return out


def osc_bundle(time_tag, *elements):
    out = osc_string("#bundle") + time_tag.to_bytes(8, "big")
    for element in elements:
        out += len(element).to_bytes(4, "big") + element
    return out


def serve_osc():
    messages = [
        osc_message("/velmora/play"), osc_message("/velmora/pause", "GLOBAL"),
        osc_message("/velmora/stop", "A", "B"), osc_message("/velmora/blackout"),
        osc_message("/velmora/snapshot/apply", "snapshot_20240501_083015.json"),
        osc_message("/velmora/send", "10.77.0.11", '{"cmd":"SHOW_GRID","value":true}'),
        osc_message("/velmora/play", types="i") + (7).to_bytes(4, "big"),
        osc_message("/velmora/rewind"), b"/velmora/play", b"",
    ]
    for message in messages:
        put("serve_osc_fuzz", message)
    put("serve_osc_fuzz", osc_bundle(1, messages[0], osc_bundle(1, messages[1], messages[5])))
    put("serve_osc_fuzz", osc_bundle(0xFFFFFFFF00000000, messages[0]))
    put("serve_osc_fuzz", osc_bundle(1, messages[0])[:-3])


def serve_http():
    token = "a" * 64
    heads = [
        ("POST", "/api/v1/commands/send_tcp_command", "Bearer " + token, "-", '{"ip":"10.77.0.11","cmdJson":"{}"}'),
        ("GET", "/api/v1/commands", "Bearer " + token, "-", ""),
        ("GET", "/api/v1/events", "bearer " + token, "-", ""),
        ("POST", "/api/v1/commands/scan_devices", "Bearer " + token, "http://example.com", "{}"),
        ("POST", "/api/v1/commands/scan_devices", "Bearer " + "b" * 64, "-", "{}"),
        ("POST", "/api/v1/commands/scan_device", "Bearer " + token, "-", "{}"),
        ("POST", "/api/v1/commands/save_snapshot", "Bearer " + token, "-", "[1,2]"),
        ("POST", "/api/v1/commands/save_snapshot", "Bearer " + token, "-", r'{"a":"\udc00"}'),
    ]
    for method, path, auth, origin, body in heads:
        put("serve_http_fuzz", "\n".join([method, path, auth, origin, body]))
    put("serve_http_fuzz", b"POST\n/api/v1/commands/send_tcp_command\nBearer " + token.encode() + b"\n-\n{\"ip\":\"\xff\"}")


def main():
    json_parse()
    snapshot_reader()
    bridge_args()
    discovery_reply()
    query_reply()
    devsim_command()
    serve_osc()
    serve_http()
    for folder in sorted(OUT.iterdir()):
        print(f"{folder.name}: {sum(1 for _ in folder.iterdir())} seeds")


if __name__ == "__main__":
    main()
