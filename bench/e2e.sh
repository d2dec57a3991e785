#!/usr/bin/env bash
# End-to-end benchmark: mosquitto, platform-sim, the driver and station-sim
# with many stations on loopback, plus a subscriber that counts the points and
# measures their latency from the point time (the packets' DataTime, which
# station-sim stamps with milliseconds). In the same run a plain libmosquitto
# publisher measures the broker's ceiling with the same subscriber.
#
#   bench/e2e.sh [BUILD_DIR]   (env: STATIONS=1000 POLLUTANTS=15 PACKETS=200000,
#                               LATENCY_RATE=<packets/s of the latency phase; default half the ceiling>,
#                               RATES="1000 5000 20000" RATE_SECONDS=10 RATE_REPEAT=3,
#                               SYSCALLS=0 PROFILE=0 SYSCALL_RATE=1000 SYSCALL_SECONDS=10,
#                               OUTAGE=1 OUTAGE_RATE=2000 OUTAGE_SECONDS=60 OUTAGE_STOP=10,
#                               DRIVER_CONF=<lines added to both drivers' config.yaml>)
#
# Phases: the broker's ceiling; the driver at full speed; at half the ceiling
# (latency); at each of RATES packets/s for RATE_SECONDS, the CPU the driver
# spends per point beside the CPU mosquitto spends per message (from
# /proc/<pid>/stat) and the CPU a bare epoll loop (floor_receiver) spends
# per frame of the same traffic; with SYSCALLS=1 the driver's system calls
# per point under strace -c, with PROFILE=1 a perf profile; then the outage
# phase: a standalone driver with MQTT QoS 1
# at OUTAGE_RATE while mosquitto is stopped for OUTAGE_STOP seconds in the
# middle, reporting loss, the outbox's peak depth and how long the replay took.
#
# Prints a CPU table to stderr and one JSON summary line at the end, with the
# CPU per point of every process of the chain in the ceiling and full-speed runs.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib.sh"  # free_port, bench_start_config
BUILD=${1:-$ROOT/build}
BIN=$(cd "$BUILD/bin" && pwd)
STATIONS=${STATIONS:-1000}
POLLUTANTS=${POLLUTANTS:-15}
PACKETS=${PACKETS:-200000}
WORK=$(mktemp -d /tmp/hj212-e2e.XXXXXX)
PIDS=()
cleanup() {
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${PIDS[i]}" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# lib.sh's, with a wait of 30 s instead of 60.
wait_port() {
  for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "nothing listens on port $1" >&2; return 1
}
log() { echo "e2e: $*" >&2; }
# Runs a command and writes the CPU seconds it used (user + system) to $1.
cpu_run() {
  python3 -c 'import resource, subprocess, sys
rc = subprocess.call(sys.argv[2:])
r = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[1], "w").write(str(r.ru_utime + r.ru_stime))
sys.exit(rc)' "$@"
}

MQTT_PORT=$(free_port); GRPC_PORT=$(free_port); STATION_PORT=$(free_port)
cat >"$WORK/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 0
CONF
[[ $(id -u) -eq 0 ]] && echo "user root" >>"$WORK/mosquitto.conf"
/usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
BROKER=$!
PIDS+=($BROKER)
wait_port "$MQTT_PORT"

# A sample point of the size the driver publishes, for the ceiling run.
POINT_SIZE=$((120 + POLLUTANTS * 18))

# 1. Broker ceiling: plain publisher -> broker -> the same subscriber.
cpu_run "$WORK/ceiling-sub.cpu" "$BIN/mqtt_probe" sub --port "$MQTT_PORT" --expect "$PACKETS" --idle-ms 3000 >"$WORK/ceiling.json" &
SUB=$!
sleep 0.5
CB0=$(proc_cpu "$BROKER")
cpu_run "$WORK/ceiling-pub.cpu" "$BIN/mqtt_probe" pub --port "$MQTT_PORT" --count "$PACKETS" --size "$POINT_SIZE" >/dev/null
wait "$SUB"
CB1=$(proc_cpu "$BROKER")
CEILING=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().splitlines()[-1])["perSecond"])' "$WORK/ceiling.json")
log "broker ceiling with one subscriber: $CEILING msg/s"

# 2. The driver: one table, one device per station, POLLUTANTS tags each.
bench_start_config "$WORK/start.json" "$STATION_PORT" "$STATIONS" "$POLLUTANTS"
"$BIN/platform-sim" --listen "127.0.0.1:$GRPC_PORT" --start-config "$WORK/start.json" </dev/null >/dev/null 2>&1 &
PIDS+=($!)
mkdir -p "$WORK/etc"
cat >"$WORK/etc/config.yaml" <<CONF
serviceId: bench
project: bench
driver: {id: hj212, name: hj212}
driverGrpc: {host: 127.0.0.1, port: $GRPC_PORT, waitTime: 1s}
log: {level: 3, format: json, output: stdout}
mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: $MQTT_PORT, username: ""}}
${DRIVER_CONF:-}
CONF
env "${UNIT_ENV[@]}" "$BIN/hj212-driver" --config "$WORK/etc/" >"$WORK/driver.log" 2>&1 &
DRIVER=$!
PIDS+=($DRIVER)
wait_port "$STATION_PORT"
cpu_seconds() { proc_cpu "${1:-$DRIVER}"; }

run_phase() {  # $1 rate (0: as fast as possible), $2 packets; prints "sent sub.json"
  local rate=$1 count=$2
  cpu_run "$WORK/sub.cpu" "$BIN/mqtt_probe" sub --port "$MQTT_PORT" --expect "$count" --idle-ms 4000 >"$WORK/sub.json" &
  local sub=$!
  sleep 0.5
  cpu_run "$WORK/sim.cpu" "$BIN/station-sim" --host 127.0.0.1 --port "$STATION_PORT" --connections "$STATIONS" \
    --pollutants "$POLLUTANTS" --mn-pattern 'STATION%05d' --mn-start 0 --no-flags \
    --rate "$rate" --count "$count" --duration 0 >"$WORK/sim.json"
  wait "$sub"
}

# 3. Full speed: how many points per second reach the subscriber, and loss.
CPU0=$(cpu_seconds); FB0=$(proc_cpu "$BROKER")
run_phase 0 "$PACKETS"
CPU1=$(cpu_seconds); FB1=$(proc_cpu "$BROKER")
cp "$WORK/sub.json" "$WORK/full.json"; cp "$WORK/sim.json" "$WORK/full-sim.json"
# Where the two cores go, per point, in the ceiling run and at full speed: on
# a machine this small every process of the chain shares them, so the
# fraction of the ceiling follows what the whole chain costs per point.
python3 - "$WORK" "$PACKETS" "$CB0" "$CB1" "$FB0" "$FB1" "$CPU0" "$CPU1" >"$WORK/budget.json" <<'PY'
import json, sys
w, n = sys.argv[1], int(sys.argv[2])
cb0, cb1, fb0, fb1, d0, d1 = map(float, sys.argv[3:])
cpu = lambda f: float(open(f"{w}/{f}").read())
us = lambda s: round(s / n * 1e6, 1)
print(json.dumps({"ceilingChainMicrosPerPoint": {
    "publisher": us(cpu("ceiling-pub.cpu")), "mosquitto": us(cb1 - cb0), "subscriber": us(cpu("ceiling-sub.cpu"))},
  "fullSpeedChainMicrosPerPoint": {
    "stationSim": us(cpu("sim.cpu")), "driver": us(d1 - d0), "mosquitto": us(fb1 - fb0), "subscriber": us(cpu("sub.cpu"))}}))
PY
log "CPU per point: $(cat "$WORK/budget.json")"

# 4. Half the broker's ceiling: latency.
HALF=${LATENCY_RATE:-$(python3 -c "print(max(1, int(float('$CEILING') / 2)))")}
HALF_COUNT=$(python3 -c "print(min($PACKETS, $HALF * 10))")
run_phase "$HALF" "$HALF_COUNT"
cp "$WORK/sub.json" "$WORK/half.json"

RSS_KB=$(awk '/VmHWM/ {print $2}' "/proc/$DRIVER/status")

# 5. CPU per point at fixed rates, beside the broker's CPU per message.
RATES=${RATES-1000 5000 20000}
RATE_SECONDS=${RATE_SECONDS:-10}
# Each rate runs RATE_REPEAT times (driver, then floor, alternating); the
# table and the JSON line give the medians, since one 10-second sample on a
# shared VM moves by a third from run to run.
RATE_REPEAT=${RATE_REPEAT:-3}
echo "[]" >"$WORK/rates.json"
for rate in $RATES; do
 for rep in $(seq 1 "$RATE_REPEAT"); do
  D0=$(cpu_seconds); B0=$(cpu_seconds "$BROKER")
  run_phase "$rate" $((rate * RATE_SECONDS))
  D1=$(cpu_seconds); B1=$(cpu_seconds "$BROKER")
  # The floor: the same stations and traffic into a bare epoll loop that
  # only reads the frames.
  FLOOR_PORT=$(free_port)
  "$BIN/floor_receiver" --port "$FLOOR_PORT" --connections "$STATIONS" >"$WORK/floor.json" &
  FLOOR=$!
  wait_port "$FLOOR_PORT"
  "$BIN/station-sim" --host 127.0.0.1 --port "$FLOOR_PORT" --connections "$STATIONS" \
    --pollutants "$POLLUTANTS" --mn-pattern 'STATION%05d' --mn-start 0 --no-flags \
    --rate "$rate" --count $((rate * RATE_SECONDS)) --duration 0 >/dev/null
  wait "$FLOOR"
  python3 - "$WORK" "$rate" "$D0" "$D1" "$B0" "$B1" <<'PY'
import json, sys
w, rate, d0, d1, b0, b1 = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:])
sub = json.loads(open(w + "/sub.json").read().splitlines()[-1])
sim = json.loads(open(w + "/sim.json").read().splitlines()[-1])
floor = json.loads(open(w + "/floor.json").read().splitlines()[-1])
n = sub["received"] or 1
rows = json.load(open(w + "/rates.json"))
rows.append({"packetsPerSecond": rate, "sent": sim["packetsSent"], "received": sub["received"],
             "driverMicrosPerPoint": round((d1 - d0) / n * 1e6, 1),
             "brokerMicrosPerMessage": round((b1 - b0) / n * 1e6, 1),
             "floorMicrosPerFrame": round(floor["microsPerFrame"], 1),
             "floorFrames": floor["frames"]})
json.dump(rows, open(w + "/rates.json", "w"))
PY
 done
done
# One entry per rate: the median of each column over the repeats (sent and
# received summed, so a loss in any repeat shows), with the samples kept.
python3 - "$WORK/rates.json" <<'PY'
import json, statistics, sys
rows = json.load(open(sys.argv[1]))
out = []
for rate in dict.fromkeys(r["packetsPerSecond"] for r in rows):
    rs = [r for r in rows if r["packetsPerSecond"] == rate]
    med = lambda k: round(statistics.median(r[k] for r in rs), 1)
    out.append({"packetsPerSecond": rate, "sent": sum(r["sent"] for r in rs),
                "received": sum(r["received"] for r in rs), "repeats": len(rs),
                "driverMicrosPerPoint": med("driverMicrosPerPoint"),
                "brokerMicrosPerMessage": med("brokerMicrosPerMessage"),
                "floorMicrosPerFrame": med("floorMicrosPerFrame"),
                "floorFrames": sum(r["floorFrames"] for r in rs),
                "driverSamples": [r["driverMicrosPerPoint"] for r in rs],
                "floorSamples": [r["floorMicrosPerFrame"] for r in rs]})
json.dump(out, open(sys.argv[1], "w"))
PY
python3 - "$WORK/rates.json" >&2 <<'PY'
import json, sys
print("| packets/s | sent | received | driver CPU per point | mosquitto CPU per message | floor CPU per frame | driver / floor | driver, floor samples |")
print("|---|---|---|---|---|---|---|---|")
for r in json.load(open(sys.argv[1])):
    ratio = r['driverMicrosPerPoint'] / r['floorMicrosPerFrame'] if r['floorMicrosPerFrame'] else 0
    print(f"| {r['packetsPerSecond']:,} | {r['sent']:,} | {r['received']:,} | "
          f"{r['driverMicrosPerPoint']} µs | {r['brokerMicrosPerMessage']} µs | "
          f"{r['floorMicrosPerFrame']} µs | {ratio:.2f}× | "
          f"{'/'.join(map(str, r['driverSamples']))}, {'/'.join(map(str, r['floorSamples']))} |")
PY

# 5b. System calls per point (SYSCALLS=1): strace -c on every thread of the
# driver for SYSCALL_SECONDS in the middle of a phase at SYSCALL_RATE
# packets/s, after the stations have connected (what a connection costs once
# is left out). strace slows the driver down, but the number of calls per
# point does not depend on it; points = rate x seconds (station-sim paces).
echo '{}' >"$WORK/syscalls.json"
if [[ ${SYSCALLS:-0} == 1 ]]; then
  command -v strace >/dev/null || { echo "e2e: SYSCALLS=1 needs strace (apt-get install strace)" >&2; exit 1; }
  SYSCALL_RATE=${SYSCALL_RATE:-1000}; SYSCALL_SECONDS=${SYSCALL_SECONDS:-10}
  run_phase "$SYSCALL_RATE" $((SYSCALL_RATE * (SYSCALL_SECONDS + 8))) &
  PHASE=$!
  sleep 4
  TIDS=()
  for t in /proc/"$DRIVER"/task/*; do TIDS+=(-p "${t##*/}"); done
  timeout -s INT "$SYSCALL_SECONDS" strace -c -f -o "$WORK/strace.txt" "${TIDS[@]}" 2>/dev/null || true
  wait "$PHASE"
  python3 - "$WORK" "$SYSCALL_RATE" "$SYSCALL_SECONDS" <<'PY' >&2
import json, re, sys
w, rate, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
n = rate * secs
calls = {}
for line in open(w + "/strace.txt"):
    f = line.split()
    if len(f) >= 5 and re.match(r"^[\d.]+$", f[0]) and f[-1] != "total":
        calls[f[-1]] = int(f[3])
total = sum(calls.values())
top = sorted(calls.items(), key=lambda kv: -kv[1])
print(f"system calls per point at {rate} packets/s: {total / n:.2f} ("
      + ", ".join(f"{k} {v / n:.2f}" for k, v in top[:8]) + ")")
json.dump({"syscallRate": rate, "syscallsPerPoint": round(total / n, 2),
           "syscallsByName": {k: round(v / n, 3) for k, v in top}},
          open(w + "/syscalls.json", "w"))
PY
fi

# 5c. Profile (PROFILE=1): perf record -e cpu-clock on the driver for
# SYSCALL_SECONDS at SYSCALL_RATE packets/s; the top entries go to stderr and
# the recording stays in PROFILE_OUT (default /tmp/hj212-e2e-perf.data).
if [[ ${PROFILE:-0} == 1 ]]; then
  command -v perf >/dev/null || { echo "e2e: PROFILE=1 needs perf (apt-get install linux-perf)" >&2; exit 1; }
  SYSCALL_RATE=${SYSCALL_RATE:-1000}; SYSCALL_SECONDS=${SYSCALL_SECONDS:-10}
  PROFILE_OUT=${PROFILE_OUT:-/tmp/hj212-e2e-perf.data}
  perf record -q -e cpu-clock -F 2000 -g -p "$DRIVER" -o "$PROFILE_OUT" 2>/dev/null &
  PERF=$!
  sleep 1
  run_phase "$SYSCALL_RATE" $((SYSCALL_RATE * SYSCALL_SECONDS))
  kill -INT "$PERF"; wait "$PERF" 2>/dev/null || true
  log "profile at $SYSCALL_RATE packets/s (self time, by thread and symbol):"
  perf report -i "$PROFILE_OUT" --no-children -g none --sort comm,sym --stdio 2>/dev/null |
    grep -E '^ +[0-9]' | head -25 >&2 || true
fi

# 6. Outage: a standalone driver with QoS 1 at OUTAGE_RATE; mosquitto stopped
# for OUTAGE_STOP seconds in the middle and started again on the same port.
echo '{}' >"$WORK/outage.json"
if [[ ${OUTAGE:-1} == 1 ]]; then
  kill -TERM "$DRIVER"; wait "$DRIVER" 2>/dev/null || true
  OUTAGE_RATE=${OUTAGE_RATE:-2000}; OUTAGE_SECONDS=${OUTAGE_SECONDS:-60}; OUTAGE_STOP=${OUTAGE_STOP:-10}
  DIAG_PORT=$(free_port)
  mkdir -p "$WORK/etc2"
  cat >"$WORK/etc2/config.yaml" <<CONF
serviceId: bench
project: bench
driver: {id: hj212, name: hj212}
log: {level: 3, format: json, output: stdout}
mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: $MQTT_PORT, username: "", qos: 1}}
pprof: {enable: true, host: 127.0.0.1, port: "$DIAG_PORT"}
${DRIVER_CONF:-}
CONF
  env "${UNIT_ENV[@]}" "$BIN/hj212-driver" --config "$WORK/etc2/" --start-config "$WORK/start.json" >"$WORK/driver2.log" 2>&1 &
  DRIVER=$!
  PIDS+=($DRIVER)
  wait_port "$STATION_PORT"
  COUNT=$((OUTAGE_RATE * OUTAGE_SECONDS))
  "$BIN/mqtt_probe" sub --port "$MQTT_PORT" --expect "$COUNT" --idle-ms 30000 >"$WORK/sub.json" &
  SUB=$!
  # The outbox's depth, sampled every 100 ms: "<seconds since start> <messages>".
  python3 - "$DIAG_PORT" >"$WORK/depth.txt" <<'PY' &
import json, sys, time, urllib.request
t0 = time.time()
while True:
    try:
        v = json.load(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/debug/vars", timeout=1))
        print(f"{time.time() - t0:.2f} {int(v.get('hj212_outbox_messages', 0))}", flush=True)
    except Exception:
        pass
    time.sleep(0.1)
PY
  POLL=$!
  sleep 0.5
  "$BIN/station-sim" --host 127.0.0.1 --port "$STATION_PORT" --connections "$STATIONS" \
    --pollutants "$POLLUTANTS" --mn-pattern 'STATION%05d' --mn-start 0 --no-flags \
    --rate "$OUTAGE_RATE" --count "$COUNT" --duration 0 >"$WORK/sim.json" &
  SIM=$!
  T0=$(date +%s.%N)
  sleep $(((OUTAGE_SECONDS - OUTAGE_STOP) / 2))
  log "outage: stopping mosquitto for ${OUTAGE_STOP}s"
  kill -TERM "$BROKER"; wait "$BROKER" 2>/dev/null || true
  T_STOP=$(python3 -c "import time; print(time.time() - $T0)")
  sleep "$OUTAGE_STOP"
  /usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >>"$WORK/mosquitto.log" 2>&1 &
  BROKER=$!
  PIDS+=($BROKER)
  T_START=$(python3 -c "import time; print(time.time() - $T0)")
  wait "$SIM"
  wait "$SUB" || true
  kill "$POLL" 2>/dev/null || true
  python3 - "$WORK" "$T_STOP" "$T_START" "$T0" "$OUTAGE_RATE" <<'PY'
import json, sys
w, tstop, tstart = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
sub = json.loads(open(w + "/sub.json").read().splitlines()[-1])
sim = json.loads(open(w + "/sim.json").read().splitlines()[-1])
rows = [tuple(map(float, l.split())) for l in open(w + "/depth.txt") if l.strip()]
# depth.txt counts from its own start (0.5 s before the stations began).
peak = max((d for _, d in rows), default=0)
# Caught up: the depth back under 100 ms of traffic (QoS 1 keeps what is in
# flight in the outbox until its PUBACK, so it is rarely exactly 0 under load).
rate = int(sys.argv[5])
after = [t for t, d in rows if t - 0.5 > tstart and d <= max(1, rate // 10)]
replay = round(after[0] - 0.5 - tstart, 2) if after else None
json.dump({"outagePacketsPerSecond": int(sim["packetsSent"] / max(sim.get("seconds", 1), 1e-9)) if sim.get("seconds") else None,
           "outageSent": sim["packetsSent"], "outageReceived": sub["received"],
           "outageDistinct": sub["distinct"], "outageLost": sim["packetsSent"] - sub["distinct"],
           "outageBrokerDownSeconds": round(tstart - tstop, 2), "outagePeakOutboxDepth": int(peak),
           "outageReplaySeconds": replay}, open(w + "/outage.json", "w"))
PY
  log "outage: $(cat "$WORK/outage.json")"
fi
python3 - "$WORK" "$CEILING" "$CPU0" "$CPU1" "$RSS_KB" "$STATIONS" "$POLLUTANTS" "$HALF" <<'PY'
import json, sys
w, ceiling, cpu0, cpu1, rss, stations, k, half = sys.argv[1:]
last = lambda f: json.loads(open(f).read().splitlines()[-1])
full, sim, halfr = last(w + "/full.json"), last(w + "/full-sim.json"), last(w + "/half.json")
sent = sim["packetsSent"]
recv = full["received"]
cpu = float(cpu1) - float(cpu0)
print(json.dumps({
  "stations": int(stations), "pollutants": int(k),
  "packetsSent": sent, "pointsReceived": recv, "lost": sent - recv,
  "pointsPerSecond": full["perSecond"], "brokerCeilingPerSecond": float(ceiling),
  "fractionOfCeiling": round(full["perSecond"] / float(ceiling), 3) if float(ceiling) else None,
  "fullSpeedP50Ms": full["p50Ms"], "fullSpeedP99Ms": full["p99Ms"],
  "halfRatePerSecond": int(half), "halfRateP50Ms": halfr["p50Ms"], "halfRateP99Ms": halfr["p99Ms"],
  "driverCpuSeconds": round(cpu, 3), "driverCpuMicrosPerPoint": round(cpu / recv * 1e6, 2) if recv else None,
  "driverPeakRssMB": round(int(rss) / 1024, 1),
  **json.load(open(w + "/budget.json")),
  "rates": json.load(open(w + "/rates.json")), **json.load(open(w + "/syscalls.json")),
  **json.load(open(w + "/outage.json"))}))
PY
