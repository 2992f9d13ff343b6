#!/usr/bin/env python3
"""Writes a wall record of N scanned-only devices (as a flood of scan replies leaves it) to PATH."""
import json
import sys

count, path = int(sys.argv[1]), sys.argv[2]
at = "2027-01-03T20:00:00Z"


def scanned(value):
    return {"value": value, "source": "scan", "at": at, "face": ""}


devices = []
for i in range(count):
    ip = f"127.{1 + i // 65536}.{i // 256 % 256}.{i % 256}"
    devices.append({
        "ip": ip,
        "settings": {"group_id": scanned(1), "self_row": scanned(1), "self_col": scanned(1),
                     "blend_percentage": scanned(20), "gamma": scanned(2.2)},
        "content": {"stored": [], "listed": None},
        "lastScan": {"at": at, "missed": 1, "device": {
            "ip": ip, "group": 1, "row": 1, "col": 1, "isMaster": False, "blendPct": 20,
            "gamma": 2.2}},
        "placedAt": at,
    })
with open(path, "w", encoding="utf-8") as out:
    json.dump({"version": 1, "devices": devices, "cues": []}, out, indent=2)
    out.write("\n")
