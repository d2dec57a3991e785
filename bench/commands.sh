#!/usr/bin/env bash
# Talking back to stations, measured with the real driver, station-sim data
# loggers and mosquitto:
#   1. commands through the platform link (bench_commands is the platform):
#      the round trip of CN 1011 (p50/p99) and one BatchRun of CN 1012 to
#      every station (time until its reply, driver CPU);
#   2. recovery of missed data across a driver restart: minute data (CN
#      2051) at 60 station-seconds per real second, the driver stopped for
#      DOWN real seconds (DOWN station-minutes) and started again; every
#      minute must reach the broker exactly once.
# Prints one JSON line per phase.
#
#   bench/commands.sh [BUILD_DIR]   env: STATIONS=1000 RUNS=500 REFILL_STATIONS=200 DOWN=10
#                                        READ_TICK (station.readTick, e.g. 0s)
#                                        PHASES="commands refill"
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
BIN=$(cd "$BUILD/bin" && pwd)
STATIONS=${STATIONS:-1000}
RUNS=${RUNS:-500}
REFILL_STATIONS=${REFILL_STATIONS:-200}
DOWN=${DOWN:-10}
PHASES=${PHASES:-"commands refill"}
source "$ROOT/bench/lib.sh"
bench_init commands
export TZ=${TZ:-Asia/Shanghai}
var() { curl -s "http://127.0.0.1:$DIAG_PORT/debug/vars" | "$PY" -c "import json,sys; print(int(json.load(sys.stdin).get('$1', 0)))"; }

MQTT_PORT=$(free_port)
start_mosquitto "$MQTT_PORT"

# config.yaml in $1 with the station settings of $2 (and the platform on $3).
write_config() {
  mkdir -p "$1"
  cat >"$1/config.yaml" <<YAML
serviceId: bench
project: bench
driver: {id: hj212, name: hj212}
driverGrpc: {host: 127.0.0.1, port: ${3:-9224}, waitTime: 1s}
log: {level: 4, format: json, output: stdout}
mq: {type: mqtt, timeout: 10s, mqtt: {host: 127.0.0.1, port: $MQTT_PORT, username: "", qos: 1}}
pprof: {enable: true, host: 127.0.0.1, port: "$DIAG_PORT"}
station:
$2
YAML
}

if [[ " $PHASES " == *" commands "* ]]; then
  STATION_PORT=$(free_port)
  PLATFORM_PORT=$(free_port)
  DIAG_PORT=$(free_port)
  write_config "$WORK/commands" "  commands: true${READ_TICK:+
  readTick: $READ_TICK}" "$PLATFORM_PORT"
  log "platform on $PLATFORM_PORT, $STATIONS stations on $STATION_PORT"
  "$BIN/bench_commands" --listen "127.0.0.1:$PLATFORM_PORT" --station-port "$STATION_PORT" \
    --stations "$STATIONS" --runs "$RUNS" --driver-pid-file "$WORK/driver.pid" \
    >"$WORK/commands.json" 2>"$WORK/bench_commands.log" &
  BENCH=$!
  PIDS+=($BENCH)
  wait_port "$PLATFORM_PORT"
  env "${UNIT_ENV[@]}" "$BIN/hj212-driver" --config "$WORK/commands/" >"$WORK/driver-commands.log" 2>&1 &
  PIDS+=($!)
  echo $! >"$WORK/driver.pid"
  wait_port "$STATION_PORT"
  "$BIN/station-sim" --logger --port "$STATION_PORT" -c "$STATIONS" -k 2 --cn 2011 --interval 10 \
    --mn-pattern 'LG%04d' --duration 0 >"$WORK/stations-commands.log" 2>&1 &
  PIDS+=($!)
  wait "$BENCH"
  cat "$WORK/commands.json"
fi

if [[ " $PHASES " == *" refill "* ]]; then
  STATION_PORT=$(free_port)
  DIAG_PORT=$(free_port)
  write_config "$WORK/refill" "  refill: {after: 3m}
  stateDir: $WORK/state"
  "$PY" - "$REFILL_STATIONS" "$STATION_PORT" >"$WORK/start.json" <<'PY'
import json, sys
n, port = int(sys.argv[1]), int(sys.argv[2])
print(json.dumps({"id": "inst", "groupId": "bench",
  "device": {"settings": {"port": port, "bufferSize": 4096}},
  "tables": [{"id": "t1", "device": {
      "tags": [{"id": "v", "name": "v", "CN": "up2051", "pollutantCode": "a01012", "fieldType": "Avg"}],
      "settings": {"useServerTime": "dataTime"}},
    "devices": [{"id": f"d{i}", "name": f"d{i}", "device": {"settings": {"customID": f"RF{i:04d}"}}}
                for i in range(1, n + 1)]}]}))
PY
  stdbuf -oL /usr/bin/mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -q 1 -t 'data/#' \
    >"$WORK/points.txt" 2>"$WORK/sub.log" &
  PIDS+=($!)
  sleep 0.5
  start_driver() {
    env "${UNIT_ENV[@]}" "$BIN/hj212-driver" --config "$WORK/refill/" --start-config "$WORK/start.json" \
      >>"$WORK/driver-refill.log" 2>&1 &
    DRIVER=$!
    PIDS+=($DRIVER)
    wait_port "$STATION_PORT"
  }
  start_driver
  # 20 s before the stop, DOWN s without a driver, 30 s after: station-sim
  # ends by itself and prints what it missed and served.
  "$BIN/station-sim" --logger --port "$STATION_PORT" -c "$REFILL_STATIONS" -k 2 --cn 2051 \
    --interval 60 --clock-speed 60 --mn-pattern 'RF%04d' --reconnect-delay 0.5 \
    --duration $((50 + DOWN)) >"$WORK/stations-refill.log" 2>&1 &
  SIM=$!
  PIDS+=($SIM)
  sleep 20
  log "stopping the driver for $DOWN s ($DOWN station-minutes)"
  kill -TERM "$DRIVER"
  wait "$DRIVER" || true
  sleep "$DOWN"
  start_driver
  wait "$SIM" || true
  # Refills still running finish within the command timeouts.
  for _ in $(seq 1 60); do
    [[ $(var hj212_refill_requests_total) -gt 0 &&
      $(($(var hj212_refill_requests_total) - $(var hj212_refill_failures_total))) -eq \
      $(grep -c '"msg":"数据补采完成' "$WORK/driver-refill.log" || true) ]] && break
    sleep 1
  done
  sleep 2
  REQUESTS=$(var hj212_refill_requests_total)
  FAILURES=$(var hj212_refill_failures_total)
  RECOVERED=$(var hj212_refill_points_total)
  CPU=$(proc_cpu "$DRIVER")
  kill -TERM "$DRIVER"
  wait "$DRIVER" || true
  "$PY" - "$WORK/points.txt" "$(tail -n 1 "$WORK/stations-refill.log")" "$REQUESTS" "$FAILURES" \
    "$RECOVERED" "$CPU" <<'PY'
import json, sys
points, summary = sys.argv[1], json.loads(sys.argv[2])
requests, failures, recovered, cpu = map(float, sys.argv[3:7])
times = {}
for line in open(points):
    p = json.loads(line)
    if "v" in p["fields"]:
        times.setdefault(p["id"], []).append(p["time"])
lost = dups = 0
for ts in times.values():
    d = sorted(set(ts))
    dups += len(ts) - len(d)
    lost += sum((b - a) // 60000 - 1 for a, b in zip(d, d[1:]))
print(json.dumps({"stations": len(times), "missedWhileDown": summary["missed"],
                  "historyFramesServed": summary["historyFrames"],
                  "refillRequests": int(requests), "refillFailures": int(failures),
                  "pointsRecovered": int(recovered), "minutesLost": lost,
                  "duplicatesPublished": dups, "driverCpuSecondsAfterRestart": cpu}))
PY
fi
