"""station-sim --logger against a server written here: the server plays the
platform side of HJ 212 (commands with their QN, PW and MN) and checks every
answer, data frame and upload of the simulated data loggers byte by byte.

usage: station_sim_logger.py STATION_SIM
"""
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

from hj212_frames import crc16, frame

SIM = sys.argv[1]
DEADLINE = 30  # seconds to wait for any one event on a busy machine


# The 2017 appendix example of the command notes, to check the CRC here.
assert frame("QN=20160801085857223;ST=32;CN=1062;PW=100000;MN=010000A8900016F000169DC0;"
             "Flag=5;CP=&&RtdInterval=30&&").endswith(b"1C80\r\n")


class Frame:
    def __init__(self, raw: bytes):
        self.raw = raw
        line = raw[:-2]
        seg = line[6:-4]
        assert raw.startswith(b"##") and raw.endswith(b"\r\n"), raw
        assert int(line[2:6]) == len(seg), f"length field of {raw!r}"
        assert "%04X" % crc16(seg) == line[-4:].decode(), f"CRC of {raw!r}"
        text = seg.decode()
        head, _, cp = text.partition("CP=&&")
        self.head = dict(kv.split("=", 1) for kv in head.rstrip(";").split(";"))
        self.cp_text = cp[:-2] if cp.endswith("&&") else cp
        self.cp = {}
        for part in self.cp_text.replace(",", ";").split(";"):
            if part:
                k, v = part.split("=", 1)
                self.cp[k] = v
        self.qn, self.cn, self.mn = self.head["QN"], int(self.head["CN"]), self.head["MN"]
        self.flag = int(self.head["Flag"])

    def __repr__(self):
        return self.raw.decode(errors="replace").strip()


class Station:
    """The server's side of one station connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.sock.settimeout(0.2)
        self.uploads = []  # uploads met while waiting for something else

    def send(self, seg: str):
        self.sock.sendall(frame(seg))

    def next(self, timeout=DEADLINE) -> Frame:
        end = time.monotonic() + timeout
        while b"\r\n" not in self.buf:
            if time.monotonic() > end:
                raise AssertionError("no frame from the station in time")
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise EOFError
            self.buf += chunk
        i = self.buf.index(b"\r\n") + 2
        raw, self.buf = self.buf[:i], self.buf[i:]
        return Frame(raw)

    def answer(self, upload_cn=None) -> Frame:
        """The next frame that is not a periodic upload (kept in uploads)."""
        while True:
            f = self.next()
            if upload_cn is not None and f.cn == upload_cn and f.flag & 1 == 0 and \
                    getattr(self, "open_qn", None) != f.qn:
                self.uploads.append(f)
                continue
            return f

    def upload(self, cn) -> Frame:
        while self.uploads:
            f = self.uploads.pop(0)
            if f.cn == cn:
                return f
        while True:
            f = self.next()
            if f.cn == cn:
                return f
            raise AssertionError(f"expected an upload of {cn}, got {f}")


class Sim:
    """station-sim --logger --events against a listening socket of ours."""

    def __init__(self, *args, pollutants=2):
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(64)
        self.srv.settimeout(DEADLINE)
        port = self.srv.getsockname()[1]
        self.proc = subprocess.Popen(
            [SIM, "--logger", "--events", "--duration", "0", "--port", str(port),
             "--mn-pattern", "LG%03d", "-k", str(pollutants), *args],
            stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.summary = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            v = json.loads(line)
            if "event" in v:
                self.events.put(v)
            else:
                self.summary = v

    def accept(self, n=1):
        """n connections, by the MN of their first frame when they upload."""
        return [Station(self.srv.accept()[0]) for _ in range(n)]

    def event(self, **want):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            try:
                v = self.events.get(timeout=0.2)
            except queue.Empty:
                continue
            if all(v.get(k) == x for k, x in want.items()):
                return v
        raise AssertionError(f"no event {want}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=DEADLINE)
        end = time.monotonic() + 5
        while self.summary is None and time.monotonic() < end:
            time.sleep(0.05)
        self.srv.close()
        return self.summary


QN = iter(range(1, 10**6))


def request(st: Station, mn, cn, cp="", pw="123456", flag=5, qn=None):
    qn = qn or "20260101000000%03d" % next(QN)
    st.send(f"QN={qn};ST=22;CN={cn};PW={pw};MN={mn};Flag={flag};CP=&&{cp}&&")
    return qn


def expect_answer(f: Frame, qn, cn, **cp):
    assert f.cn == cn and f.qn == qn, f"expected {cn} for {qn}, got {f}"
    assert f.head["ST"] == "91", f
    for k, v in cp.items():
        assert f.cp.get(k) == v, f"{k}={v} expected in {f}"


def local(t: float) -> str:
    return time.strftime("%Y%m%d%H%M%S", time.localtime(t))


def epoch(text: str) -> float:
    return time.mktime(time.strptime(text[:14], "%Y%m%d%H%M%S"))


def history(st, mn, cn, begin, end, version_flag):
    """Sends a history request; returns (its QN, the data frames, ExeRtn)."""
    qn = request(st, mn, cn, f"BeginTime={begin};EndTime={end}", flag=version_flag | 1)
    st.open_qn = qn
    f = st.answer(cn)
    expect_answer(f, qn, 9011, QnRtn="1")
    assert f.flag == version_flag, f
    data = []
    while True:
        f = st.next()
        if f.cn == 9012:
            break
        assert f.cn == cn, f
        if f.qn == qn or (version_flag == 8 and f.head.get("RF") is None and
                          epoch(f.cp["DataTime"]) <= epoch(end)):
            data.append(f)
        else:
            st.uploads.append(f)
    expect_answer(f, qn, 9012)
    st.open_qn = None
    return qn, data, f.cp["ExeRtn"]


def test_answers_2017():
    sim = Sim("-c", "2", "--cn", "2051", "--interval", "60", "--clock-speed", "60")
    a, b = sim.accept(2)
    first = {s: s.upload(2051) for s in (a, b)}
    if first[a].mn != "LG001":
        a, b = b, a
    mn = "LG001"
    ups = [first[a], a.upload(2051), a.upload(2051)]
    for u in ups:
        assert u.mn == mn and u.flag == 4 and u.head["ST"] == "22" and u.head["PW"] == "123456"
        assert u.cp["DataTime"].endswith("00"), u
        assert set(u.cp) == {"DataTime", "a01012-Min", "a01012-Avg", "a01012-Max", "a01012-Flag",
                             "a01013-Min", "a01013-Avg", "a01013-Max", "a01013-Flag"}, u
    times = [epoch(u.cp["DataTime"]) for u in ups]
    assert times[1] - times[0] == 60 and times[2] - times[1] == 60, times
    assert ups[0].qn < ups[1].qn < ups[2].qn

    # History of the uploaded window: the same data, the request's QN.
    qn, data, rtn = history(a, mn, 2051, ups[0].cp["DataTime"], ups[2].cp["DataTime"], 4)
    assert rtn == "1"
    assert [d.cp_text for d in data] == [u.cp_text for u in ups], (data, ups)
    assert all(d.qn == qn and d.flag == 4 for d in data)
    # A window without data: ExeRtn 100 and no frame.
    _, data, rtn = history(a, mn, 2051, "20000101000000", "20000102000000", 4)
    assert data == [] and rtn == "100"
    # 2061 (hourly) of the last day comes from the same generator.
    _, data, rtn = history(a, mn, 2061, local(time.time() - 86400), local(time.time() + 86400), 4)
    assert rtn == "1" and 1 <= len(data) <= 50
    assert all(d.cp["DataTime"].endswith("0000") for d in data)

    # A wrong PW is answered QnRtn=3 and nothing more: the next frame that is
    # not an upload answers the following command.
    bad = request(a, mn, 1011, pw="999999")
    expect_answer(a.answer(2051), bad, 9011, QnRtn="3")
    qn = request(a, mn, 1063)
    expect_answer(a.answer(2051), qn, 9011, QnRtn="1")
    f = a.answer(2051)
    assert f.cn == 1063 and f.qn == qn and f.cp == {"MinInterval": "1"}, f
    expect_answer(a.answer(2051), qn, 9012, ExeRtn="1")

    # The clock: read, set (2020), read again; uploads go on from the new clock.
    qn = request(a, mn, 1011)
    expect_answer(a.answer(2051), qn, 9011, QnRtn="1")
    f = a.answer(2051)
    assert f.cn == 1011 and f.qn == qn and len(f.cp["SystemTime"]) == 14, f
    assert epoch(f.cp["SystemTime"]) >= times[2]
    expect_answer(a.answer(2051), qn, 9012, ExeRtn="1")
    qn = request(a, mn, 1012, "SystemTime=20200101000000")
    expect_answer(a.answer(2051), qn, 9011, QnRtn="1")
    expect_answer(a.answer(2051), qn, 9012, ExeRtn="1")
    ev = sim.event(event="clockSet", mn=mn)
    assert ev["systemTime"] == "20200101000000" and ev["stepMs"] < 0
    qn = request(a, mn, 1011)
    expect_answer(a.answer(2051), qn, 9011)
    f = a.answer(2051)
    assert f.cp["SystemTime"].startswith("2020010100"), f
    expect_answer(a.answer(2051), qn, 9012)
    a.uploads.clear()
    assert a.upload(2051).cp["DataTime"].startswith("2020010100")
    # The other station keeps its own clock.
    assert b.upload(2051).cp["DataTime"].startswith(ups[0].cp["DataTime"][:4])
    # A 1012 without a time fails with ExeRtn 3; a stop is answered 9013 only.
    qn = request(a, mn, 1012)
    expect_answer(a.answer(2051), qn, 9011)
    expect_answer(a.answer(2051), qn, 9012, ExeRtn="3")
    qn = request(a, mn, 2012)
    expect_answer(a.answer(2051), qn, 9013)
    qn = request(a, mn, 9999)
    expect_answer(a.answer(2051), qn, 9011, QnRtn="8")

    # SIGUSR1: every station asks for the time (CN 1013, answer wanted).
    sim.proc.send_signal(signal.SIGUSR1)
    for st, m in ((a, "LG001"), (b, "LG002")):
        f = st.answer(2051)
        assert f.cn == 1013 and f.mn == m and f.flag == 5 and f.head["PW"] == "123456", f
    s = sim.stop()
    assert s["stations"] == 2 and s["clockSets"] == 1 and s["timeRequests"] == 2, s
    assert s["rejected"] == 2 and s["historyFrames"] >= 4 and s["missed"] == 0, s


def test_2025_new_qn_and_reupload():
    sim = Sim("--hj2025", "--reupload", "--cn", "2051", "--interval", "60", "--clock-speed", "60",
              "--reconnect-delay", "3")
    (st,) = sim.accept()
    ups = [st.upload(2051) for _ in range(3)]
    assert all(u.flag == 8 and "RF" not in u.head for u in ups), ups
    qn, data, rtn = history(st, "LG001", 2051, ups[0].cp["DataTime"], ups[2].cp["DataTime"], 8)
    assert rtn == "1"
    assert [d.cp_text for d in data] == [u.cp_text for u in ups], (data, ups)
    qns = [d.qn for d in data]
    assert qn not in qns and len(set(qns)) == 3 and qns == sorted(qns), qns
    qn = request(st, "LG001", 1011, flag=9)
    st.open_qn = qn
    expect_answer(st.answer(2051), qn, 9011, QnRtn="1")
    f = st.answer(2051)
    assert f.cn == 1011 and f.qn != qn and len(f.cp["SystemTime"]) == 17, f
    expect_answer(st.answer(2051), qn, 9012, ExeRtn="1")
    st.open_qn = None

    # Cut the connection: the data times missed meanwhile come again with RF=1
    # after the reconnect, then the uploads go on; no time twice, none lost.
    last = st.upload(2051)
    st.sock.close()
    sim.event(event="disconnected")
    (st,) = sim.accept()
    # (Uploads written before the station saw the end are lost with our socket.)
    seen, re = [], []
    while len(seen) < 8:
        f = st.next()
        assert f.cn == 2051, f
        seen.append(epoch(f.cp["DataTime"]))
        if f.head.get("RF") == "1":
            assert len(re) == len(seen) - 1, "re-uploads come first"
            re.append(f)
    assert len(re) >= 2, "no re-upload"
    assert seen[0] > epoch(last.cp["DataTime"]), (seen, last)
    assert seen == [seen[0] + 60 * k for k in range(8)], seen
    s = sim.stop()
    assert s["reuploads"] == s["missed"] == len(re), (s, re)


def test_reject_silent_dropped_slow_disconnect():
    sim = Sim("--no-uploads", "--on-command", "reject", "--reject-code", "2")
    (st,) = sim.accept()
    q1 = request(st, "LG001", 1011)
    q2 = request(st, "LG001", 1061)
    expect_answer(st.next(), q1, 9011, QnRtn="2")
    expect_answer(st.next(), q2, 9011, QnRtn="2")
    sim.stop()

    # Silent: the command is read (event) and never answered; the station's
    # next frame is the 1013 asked for afterwards.
    sim = Sim("--no-uploads", "--on-command", "silent")
    (st,) = sim.accept()
    request(st, "LG001", 1011)
    sim.event(event="command", action="silent")
    sim.proc.send_signal(signal.SIGUSR1)
    assert st.next().cn == 1013
    sim.stop()

    # The first two transmissions of a QN are ignored, the third answered.
    sim = Sim("--no-uploads", "--drop-first", "2")
    (st,) = sim.accept()
    for n in (1, 2):
        qn = request(st, "LG001", 1011, qn="20260101000000999")
        sim.event(event="command", action="dropped", transmission=n)
    request(st, "LG001", 1011, qn=qn)
    expect_answer(st.next(), qn, 9011, QnRtn="1")
    sim.stop()

    # Slow: 9011 after --answer-delay, the rest --exec-delay later.
    sim = Sim("--no-uploads", "--answer-delay", "1.5", "--exec-delay", "1")
    (st,) = sim.accept()
    t0 = time.monotonic()
    qn = request(st, "LG001", 1011)
    expect_answer(st.next(), qn, 9011)
    assert time.monotonic() - t0 >= 1.5
    assert st.next().cn == 1011
    assert time.monotonic() - t0 >= 2.5
    expect_answer(st.next(), qn, 9012)
    sim.stop()

    # Disconnect: 9011, then the station closes and comes back.
    sim = Sim("--no-uploads", "--on-command", "disconnect", "--reconnect-delay", "0.2")
    (st,) = sim.accept()
    qn = request(st, "LG001", 1011)
    expect_answer(st.next(), qn, 9011, QnRtn="1")
    try:
        f = st.next()
        raise AssertionError(f"frame after a disconnecting 9011: {f}")
    except EOFError:
        pass
    sim.accept()
    sim.event(event="connected")
    s = sim.stop()
    assert s["hangups"] == 1, s


def test_skewed_clock_and_time_calibration():
    # Ten minutes behind; asks for the time at connect; the server's answer
    # 9013 and its 1012 put the clock right.
    sim = Sim("--cn", "2011", "--interval", "1", "--clock-offset", "-600", "--ask-time",
              pollutants=1)
    (st,) = sim.accept()
    f = st.next()
    while f.cn == 2011:
        f = st.next()
    assert f.cn == 1013 and f.flag == 5, f
    st.send(f"QN={f.qn};ST=91;CN=9013;PW=123456;MN=LG001;Flag=4;CP=&&&&")
    sim.event(event="notification", qn=f.qn)
    up = st.upload(2011)
    skew = epoch(up.cp["DataTime"]) - time.time()
    assert -640 < skew < -560, skew
    assert list(up.cp) == ["DataTime", "a01012-Rtd", "a01012-Flag"], up
    qn = request(st, "LG001", 1012, f"SystemTime={local(time.time())}")
    expect_answer(st.answer(2011), qn, 9011)
    expect_answer(st.answer(2011), qn, 9012, ExeRtn="1")
    st.uploads.clear()  # uploads ahead of the 9012 may predate the new clock
    up = st.upload(2011)
    assert abs(epoch(up.cp["DataTime"]) - time.time()) < 30, up
    s = sim.stop()
    assert s["timeRequests"] == 1 and s["notifications"] == 1 and s["clockSets"] == 1, s


if __name__ == "__main__":
    failed = 0
    for name, fn in list(globals().items()):
        if name.startswith("test_"):
            t0 = time.monotonic()
            try:
                fn()
                print(f"ok   {name} ({time.monotonic() - t0:.1f}s)", flush=True)
            except Exception as e:  # report every case, then fail
                failed += 1
                import traceback
                traceback.print_exc()
                print(f"FAIL {name}: {e!r}", flush=True)
    sys.exit(1 if failed else 0)
