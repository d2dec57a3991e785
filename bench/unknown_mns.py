#!/usr/bin/env python3
"""Memory held for stations that send CRC-valid frames with made-up MNs.

Starts mosquitto and the driver standalone (one configured device), sends
COUNT frames of about SIZE bytes, each with an MN no device has, over one
connection, waits until the driver has taken them all (/debug/vars), and
prints one JSON line: the driver's resident memory before and after, and how
many MNs /debug/stations holds.

  bench/unknown_mns.py [BUILD_DIR] [--count 100000] [--size 4000]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _table():
    t = []
    for x in range(256):
        reg = x
        for _ in range(8):
            reg = (reg >> 1) ^ 0xA001 if reg & 1 else reg >> 1
        t.append(reg)
    return t


T = _table()


def crc16(data: bytes, reg: int = 0xFFFF) -> int:
    for b in data:
        reg = T[(reg >> 8) ^ b]
    return reg


class Frames:
    """Frames of about `size` bytes that differ only in their MN. After each
    byte the CRC register depends on its high byte alone, so the CRC of the
    common tail is tabulated once per high byte: a frame costs its head only."""

    def __init__(self, size: int):
        self.head = "QN=20240101120000000;ST=22;CN=2011;PW=123456;MN="
        tail = ";Flag=4;CP=&&DataTime=20240101120000"
        values, i = [], 0
        # "##" + 4 length digits + segment + 4 CRC digits + CR LF; MN of 14 bytes
        while len(self.head) + 14 + len(tail) + sum(len(v) + 1 for v in values) + 2 + 12 < size:
            values.append(f"w{i:05d}-Rtd=12.345")
            i += 1
        self.tail = (tail + "".join(";" + v for v in values) + "&&").encode()
        self.after = [crc16(self.tail, h << 8) for h in range(256)]

    def frame(self, mn: str) -> bytes:
        head = (self.head + mn).encode()
        seg = head + self.tail
        crc = self.after[crc16(head) >> 8]
        return b"##%04d" % len(seg) + seg + b"%04X\r\n" % crc


def free_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port: int, timeout: float = 30) -> None:
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"nothing listens on port {port}")


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def get_json(port: int, path: str):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
        return json.loads(r.read())


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--size", type=int, default=4000)
    a = ap.parse_args()
    driver_bin = os.path.join(a.build, "bin", "hj212-driver")
    work = tempfile.mkdtemp(prefix="hj212-unknown-mns.")
    procs = []
    try:
        mqtt, station, diag = free_port(), free_port(), free_port()
        with open(f"{work}/mosquitto.conf", "w") as f:
            f.write(f"listener {mqtt} 127.0.0.1\nallow_anonymous true\npersistence false\n")
            if os.getuid() == 0:
                f.write("user root\n")
        procs.append(subprocess.Popen(["/usr/sbin/mosquitto", "-c", f"{work}/mosquitto.conf"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(mqtt)
        start = {"id": "rss", "device": {"settings": {"port": station, "bufferSize": 8192}},
                 "tables": [{"id": "t1", "device": {"tags": [
                     {"id": "v", "CN": "up2011", "pollutantCode": "w00000", "fieldType": "Rtd"}]},
                     "devices": [{"id": "d1", "device": {"settings": {"customID": "KNOWN01"}}}]}]}
        with open(f"{work}/start.json", "w") as f:
            json.dump(start, f)
        os.makedirs(f"{work}/etc")
        with open(f"{work}/etc/config.yaml", "w") as f:
            f.write("serviceId: rss\nproject: rss\ndriver: {id: hj212, name: hj212}\n"
                    "log: {level: 2, format: json, output: stdout}\n"
                    f"mq: {{type: mqtt, mqtt: {{host: 127.0.0.1, port: {mqtt}, username: \"\"}}}}\n"
                    f"pprof: {{enable: true, host: 127.0.0.1, port: \"{diag}\"}}\n")
        drv = subprocess.Popen([driver_bin, "--config", f"{work}/etc/", "--start-config",
                                f"{work}/start.json"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        procs.append(drv)
        wait_port(station)
        wait_port(diag)
        base_frames = get_json(diag, "/debug/vars").get("hj212_frames_received_total", 0)
        before = rss_kb(drv.pid)
        frames = Frames(a.size)
        sample = frames.frame("UNKNOWN%07d" % 0)
        with socket.create_connection(("127.0.0.1", station)) as s:
            batch = []
            for i in range(a.count):
                batch.append(frames.frame("UNKNOWN%07d" % i))
                if len(batch) == 64:
                    s.sendall(b"".join(batch))
                    batch = []
            if batch:
                s.sendall(b"".join(batch))
            end = time.time() + 600
            while time.time() < end:
                got = get_json(diag, "/debug/vars").get("hj212_frames_received_total", 0)
                if got - base_frames >= a.count:
                    break
                time.sleep(0.5)
            time.sleep(1)
            after = rss_kb(drv.pid)
            stations = get_json(diag, "/debug/stations")
        print(json.dumps({
            "frames": a.count, "frameBytes": len(sample),
            "framesTaken": get_json(diag, "/debug/vars").get("hj212_frames_received_total", 0) - base_frames,
            "rssBeforeMB": round(before / 1024, 1), "rssAfterMB": round(after / 1024, 1),
            "stationsListed": len(stations),
            "longestErrorBytes": max((len(v["lastError"].encode()) for v in stations.values()), default=0),
        }))
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
