#!/usr/bin/env python3
"""The station console in a real browser.

Starts mosquitto, the driver in standalone mode (examples/start-config.json,
diagnostic server on loopback), station-sim for three stations and a station
of our own that sends a frame with a broken CRC, a frame holding <script> and
a frame of an unknown MN, and keeps its connection open. Then drives Debian's
headless Chromium over the DevTools protocol (a pipe, no download, no
third-party module): the page loads, lists the stations, the filter narrows
the table, the station with the broken frame shows the CRC reason, the
<script> of a frame shows as text and never runs, PW is masked, the decode
panel decodes a pasted frame. Saves a screenshot of the page.

usage: console_browser.py --driver BIN --sim BIN --start-config FILE --screenshot PNG
"""
import argparse
import base64
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from hj212_frames import crc16  # noqa: E402  (the tool tests' CRC and envelope)

DEADLINE = 60.0  # seconds for anything to happen on a busy machine


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(what, pred, timeout=DEADLINE):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = pred()
            if last:
                return last
        except Exception as e:  # not up yet
            last = e
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def frame(mn, cp, cn=2011, pw="123456", broken_crc=False):
    seg = f"QN={time.strftime('%Y%m%d%H%M%S')}000;ST=22;CN={cn};PW={pw};MN={mn};Flag=4;CP=&&{cp}&&"
    raw = seg.encode()
    crc = crc16(raw) ^ (0x1111 if broken_crc else 0)
    return b"##%04d%s%04X\r\n" % (len(raw), raw, crc)


def get_json(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return json.load(r)


class Browser:
    """Chromium driven over --remote-debugging-pipe: JSON messages ending in NUL."""

    def __init__(self, chromium, profile, log):
        to_r, self._to_w = os.pipe()
        self._from_r, from_w = os.pipe()
        args = [
            chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-extensions", "--hide-scrollbars", "--mute-audio",
            f"--user-data-dir={profile}", "--remote-debugging-pipe", "about:blank",
        ]
        # The pipe ends become the browser's descriptors 3 (commands) and 4 (replies).
        cmd = ["/bin/sh", "-c", f'exec "$@" 3<&{to_r} 4>&{from_w} {to_r}<&- {from_w}>&-', "sh"] + args
        self.proc = subprocess.Popen(cmd, pass_fds=(to_r, from_w), stdout=subprocess.DEVNULL,
                                     stderr=open(log, "wb"))
        os.close(to_r)
        os.close(from_w)
        self._next = 0
        self._replies = {}
        self._cv = threading.Condition()
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]

    def _read(self):
        buf = b""
        while True:
            chunk = os.read(self._from_r, 65536)
            if not chunk:
                with self._cv:
                    self._replies[None] = {"error": {"message": "browser closed its pipe"}}
                    self._cv.notify_all()
                return
            buf += chunk
            while b"\0" in buf:
                msg, buf = buf.split(b"\0", 1)
                m = json.loads(msg)
                if "id" in m:
                    with self._cv:
                        self._replies[m["id"]] = m
                        self._cv.notify_all()
                else:
                    self.events.put(m)

    def call(self, method, session=None, **params):
        self._next += 1
        mid = self._next
        msg = {"id": mid, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self._to_w, json.dumps(msg).encode() + b"\0")
        with self._cv:
            ok = self._cv.wait_for(lambda: mid in self._replies or None in self._replies, DEADLINE)
            if not ok:
                raise AssertionError(f"no answer to {method}")
            m = self._replies.pop(mid, None) or self._replies[None]
        if "error" in m:
            raise AssertionError(f"{method}: {m['error']}")
        return m["result"]

    def page(self, method, **params):
        return self.call(method, session=self.session, **params)

    def eval(self, expression):
        r = self.page("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r:
            raise AssertionError(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--start-config", required=True)
    ap.add_argument("--screenshot", required=True)
    ap.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    a = ap.parse_args()
    if not os.path.exists(a.chromium):
        sys.exit(f"FAIL: no Chromium at {a.chromium} (scripts/setup.sh installs Debian's chromium)")

    work = tempfile.mkdtemp(prefix="hj212-console.")
    procs = []
    ok = False
    try:
        mqtt, station, diag = free_port(), free_port(), free_port()
        with open(os.path.join(work, "mosquitto.conf"), "w") as f:
            f.write(f"listener {mqtt} 127.0.0.1\nallow_anonymous true\npersistence false\n")
            if os.getuid() == 0:
                f.write("user root\n")
        procs.append(subprocess.Popen(["/usr/sbin/mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for("mosquitto", lambda: socket.create_connection(("127.0.0.1", mqtt), 1).close() or True)

        cfg = json.load(open(a.start_config))
        cfg["device"]["settings"]["port"] = station
        json.dump(cfg, open(os.path.join(work, "start.json"), "w"), ensure_ascii=False)
        etc = os.path.join(work, "etc")
        os.mkdir(etc)
        with open(os.path.join(etc, "config.yaml"), "w") as f:
            f.write(f"""driver: {{id: hj212, name: hj212}}
log: {{level: 4, output: stdout}}
mq: {{type: mqtt, mqtt: {{host: 127.0.0.1, port: {mqtt}, username: "", password: ""}}}}
pprof: {{enable: true, host: "127.0.0.1", port: "{diag}"}}
standalone: {{startConfig: {os.path.join(work, "start.json")}}}
""")
        log = open(os.path.join(work, "driver.log"), "wb")
        procs.append(subprocess.Popen([a.driver, "--config", etc, "--serviceId", "console-test"],
                                      stdout=log, stderr=subprocess.STDOUT))
        wait_for("the diagnostic server", lambda: get_json(diag, "/debug/console"))
        wait_for("the station port", lambda: socket.create_connection(("127.0.0.1", station), 1).close() or True)

        # Three stations of the configuration send valid traffic and leave.
        subprocess.run([a.sim, "--host", "127.0.0.1", "--port", str(station), "-c", "3", "-k", "6",
                        "--count", "9", "--rate", "30", "--duration", "0"], check=True, stdout=subprocess.DEVNULL, timeout=DEADLINE)
        # Our station stays connected with the frames the console must explain.
        dt = time.strftime("%Y%m%d%H%M%S")
        st = socket.create_connection(("127.0.0.1", station))
        st.sendall(frame("STATION00001", f"DataTime={dt};a01012-Rtd=20.5,a01012-Flag=N", broken_crc=True))
        st.sendall(frame("STATION00002", f"DataTime={dt};a01012-Rtd=21.5,a01012-Flag=<script>window.__xss=1</script>"))
        st.sendall(frame("<script>window.__xss=2</script>", f"DataTime={dt};a01012-Rtd=1"))
        wait_for("the frames in /debug/stations", lambda: (
            (s := get_json(diag, "/debug/stations"))["STATION00001"]["rejects"]["crc"] == 1
            and s["STATION00002"]["lastFrameTime"] > 0 and "<script>window.__xss=2</script>" in s))

        b = Browser(a.chromium, os.path.join(work, "profile"), os.path.join(work, "chromium.log"))
        procs.append(b.proc)
        b.page("Page.enable")
        b.page("Runtime.enable")
        # An alert would block the page: none is expected, but never wait on one.
        b.page("Page.addScriptToEvaluateOnNewDocument", source="window.alert = () => { window.__alerted = true; };")
        b.page("Emulation.setDeviceMetricsOverride", width=1500, height=1300, deviceScaleFactor=1, mobile=False)
        b.page("Page.navigate", url=f"http://127.0.0.1:{diag}/")
        wait_for("the page to load its data", lambda: b.eval("document.body.dataset.loaded === 'true'"))

        mns = b.eval("[...document.querySelectorAll('#table tbody tr')].map(r => r.dataset.mn)")
        for mn in ["STATION00000", "STATION00001", "STATION00002", "STATION00003", "<script>window.__xss=2</script>"]:
            assert mn in mns, f"{mn} not listed: {mns}"
        assert b.eval("document.querySelector('tr[data-mn=\"STATION00001\"]').textContent.includes('connected')")
        delivery = b.eval("document.getElementById('delivery-figures').textContent")
        assert "Broker" in delivery and "connected" in delivery, delivery

        # The filter narrows the table as one types.
        b.eval("document.getElementById('filter').focus()")
        b.page("Input.insertText", text="00001")
        wait_for("the filter", lambda: b.eval(
            "[...document.querySelectorAll('#table tbody tr')].map(r => r.dataset.mn).join()") == "STATION00001")
        b.eval("const f = document.getElementById('filter'); f.value = ''; f.dispatchEvent(new Event('input')); true")
        assert b.eval("document.querySelectorAll('#table tbody tr').length") >= 5

        # Sorting by the CRC column puts the broken station first.
        b.eval("document.querySelector('th[data-key=\"crc\"]').click(); true")
        assert b.eval("document.querySelector('#table tbody tr').dataset.mn") == "STATION00001"

        # Stations silent longer than the chosen time stand out, also one that
        # never sent anything since the configuration was applied.
        b.eval("const s = document.getElementById('silent'); s.value = '10'; s.dispatchEvent(new Event('change')); true")
        wait_for("silent stations to stand out", lambda: b.eval(
            "['STATION00000', 'STATION00003'].every(m => document.querySelector(`tr[data-mn=\"${m}\"]`).classList.contains('silent'))"))

        # The station with the broken frame shows why it was dropped; PW masked.
        b.eval("document.querySelector('tr[data-mn=\"STATION00001\"]').click(); true")
        wait_for("the CRC frame in the station's detail", lambda: b.eval(
            "[...document.querySelectorAll('#frames .card')].some(c => c.querySelector('.badge.crc') && c.querySelector('.reason').textContent.includes('CRC'))"))
        frames_text = b.eval("document.getElementById('frames').textContent")
        assert "PW=******" in frames_text and "123456" not in frames_text, frames_text
        devices = b.eval("document.getElementById('devices').textContent")
        assert "outlet_1" in devices and "a01012-Rtd" in devices, devices
        assert b.eval("document.getElementById('commands').hidden") is True
        b.eval("window.scrollTo(0, 0); true")
        shot = b.page("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        os.makedirs(os.path.dirname(os.path.abspath(a.screenshot)), exist_ok=True)
        with open(a.screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        # A frame holding <script> shows as text and never runs.
        b.eval("document.querySelector('tr[data-mn=\"STATION00002\"]').click(); true")
        wait_for("the <script> frame as text", lambda: b.eval(
            "[...document.querySelectorAll('#frames pre')].some(p => p.textContent.includes('<script>window.__xss=1</script>'))"))
        assert b.eval("document.querySelectorAll('script').length") == 1
        assert b.eval("window.__xss === undefined && window.__alerted === undefined")
        assert b.eval("document.querySelector('tr[data-mn=\"<script>window.__xss=2</script>\"] td').textContent.startsWith('<script>')")

        # Decode: a pasted frame, with LF only, as copied from a log.
        pasted = frame("STATION00003", f"DataTime={dt};a01012-Rtd=30.25").decode().replace("\r\n", "\n")
        b.eval(f"document.getElementById('decode-input').value = {json.dumps(pasted)}; document.getElementById('decode-run').click(); true")
        wait_for("the decoded frame", lambda: b.eval(
            "document.querySelector('#decode-output .badge') && document.querySelector('#decode-output .badge').textContent"))
        decoded = b.eval("document.getElementById('decode-output').textContent")
        assert "published" in decoded and "temp=30.3" in decoded and "******" in decoded, decoded
        b.close()
        st.close()
        ok = True
        print("console browser test: 1 passed, 0 failed")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if not ok:
            try:
                sys.stderr.write(open(os.path.join(work, "driver.log"), errors="replace").read()[-4000:])
            except OSError:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
