"""A station server for station-sim's tests: answers data frames that ask for
it (Flag bit 0) with CN 9014, or misbehaves as told.

usage: answerer.py PORT_FILE MODE
  answer       answer every frame
  flaky        ignore the first transmission of every third frame (by QN) and
               close the connection of each station once, unanswered, at its
               second frame
  silent       never answer
Prints one JSON line per received frame: {"mn", "qn", "flag", "answered"}.
"""
import asyncio
import json
import sys

from hj212_frames import frame


# The answer of the corpus README, to check the CRC here.
assert frame("QN=20190925181031464;ST=91;CN=9014;PW=BF470F88957588DE902D1A52;"
             "MN=Z13401000010301;Flag=4;CP=&&&&").endswith(b"CE81\r\n")

MODE = sys.argv[2]
seen_qn = {}
closed_once = set()
frames_of = {}


async def serve(reader, writer):
    try:
        while True:
            line = await reader.readuntil(b"\r\n")
            seg = line[6:-6].decode()
            f = dict(kv.split("=", 1) for kv in seg.split(";CP=")[0].split(";"))
            qn, mn = f["QN"], f["MN"]
            n = seen_qn[qn + mn] = seen_qn.get(qn + mn, 0) + 1
            answer = int(f["Flag"]) & 1 == 1
            if MODE == "silent":
                answer = False
            elif MODE == "flaky":
                k = frames_of[mn] = frames_of.get(mn, 0) + (1 if n == 1 else 0)
                if n == 1 and k % 3 == 0:
                    answer = False
                if k == 2 and mn not in closed_once:
                    closed_once.add(mn)
                    print(json.dumps({"mn": mn, "qn": qn, "closed": True}), flush=True)
                    writer.close()
                    return
            print(json.dumps({"mn": mn, "qn": qn, "flag": f["Flag"], "answered": answer}),
                  flush=True)
            if answer:
                writer.write(frame(f"QN={qn};ST=91;CN=9014;PW={f['PW']};MN={mn};Flag=4;CP=&&&&"))
                await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    with open(sys.argv[1], "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    async with server:
        await server.serve_forever()


asyncio.run(main())
