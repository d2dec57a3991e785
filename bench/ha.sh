#!/usr/bin/env bash
# Two drivers behind HAProxy (deploy/haproxy/haproxy.cfg), both publishing to
# one mosquitto: stations that want data answers send through HAProxy at a
# steady rate, driver A is killed with SIGKILL in the middle and started
# again later. Prints one JSON line: frames sent and answered, points
# received (all and distinct), frames lost, duplicates published and
# suppressed, how long stations were without a driver, and the answer latency.
#
#   bench/ha.sh [BUILD_DIR]   env: STATIONS=200 RATE=400 DURATION=60 KILL_AT=20
#                                  RESTART_AT=40 POLLUTANTS=10 QOS=1
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
BIN=$(cd "$BUILD/bin" && pwd)
STATIONS=${STATIONS:-200}
RATE=${RATE:-400}
DURATION=${DURATION:-60}
KILL_AT=${KILL_AT:-20}
RESTART_AT=${RESTART_AT:-40}
POLLUTANTS=${POLLUTANTS:-10}
QOS=${QOS:-1}
source "$ROOT/bench/lib.sh"
bench_init ha
wait_healthy() {
  for _ in $(seq 1 300); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/healthz") == 200 ]] && return 0
    sleep 0.1
  done
  echo "driver with diagnostics on $1 is not healthy" >&2
  return 1
}

MQTT_PORT=$(free_port)
HA_PORT=$(free_port)
declare -A STATION_PORT DIAG_PORT PID
for d in a b; do
  STATION_PORT[$d]=$(free_port)
  DIAG_PORT[$d]=$(free_port)
done

log "mosquitto on 127.0.0.1:$MQTT_PORT"
start_mosquitto "$MQTT_PORT"
stdbuf -oL /usr/bin/mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -q 1 -t 'data/#' -v \
  >"$WORK/points.txt" 2>"$WORK/sub.log" &
SUB=$!
PIDS+=($SUB)

# One start configuration for both drivers (only the station port differs,
# since both run on this machine): STATIONS devices, one per MN.
for d in a b; do
  bench_start_config "$WORK/start-$d.json" "${STATION_PORT[$d]}" "$STATIONS" "$POLLUTANTS"
  mkdir -p "$WORK/etc-$d"
  cat >"$WORK/etc-$d/config.yaml" <<CONF
serviceId: ha-$d
project: ha
driver:
  id: hj212
  name: hj212
log:
  level: 4
  format: json
  output: stdout
mq:
  type: mqtt
  mqtt:
    host: 127.0.0.1
    port: $MQTT_PORT
    username: ""
    qos: $QOS
pprof:
  enable: true
  host: 127.0.0.1
  port: "${DIAG_PORT[$d]}"
standalone:
  startConfig: $WORK/start-$d.json
outbox:
  dir: $WORK/spool-$d
station:
  reply: true
CONF
done

start_driver() {
  env "${UNIT_ENV[@]}" "$BIN/hj212-driver" --config "$WORK/etc-$1/" >>"$WORK/driver-$1.log" 2>&1 &
  PID[$1]=$!
  PIDS+=(${PID[$1]})
  wait_port "${STATION_PORT[$1]}"
  wait_healthy "${DIAG_PORT[$1]}"
}
for d in a b; do
  log "driver $d: stations on ${STATION_PORT[$d]}, diagnostics on ${DIAG_PORT[$d]}"
  start_driver "$d"
done

# The deployed HAProxy configuration, on loopback ports.
sed -e "s|^    maxconn .*|    maxconn 4096|" -e "s|^    bind :10212|    bind 127.0.0.1:$HA_PORT|" \
  -e "s|^    server driver-a .*|    server driver-a 127.0.0.1:${STATION_PORT[a]} port ${DIAG_PORT[a]}|" \
  -e "s|^    server driver-b .*|    server driver-b 127.0.0.1:${STATION_PORT[b]} port ${DIAG_PORT[b]}|" \
  "$ROOT/deploy/haproxy/haproxy.cfg" >"$WORK/haproxy.cfg"
grep -q "127.0.0.1:$HA_PORT" "$WORK/haproxy.cfg"
log "haproxy on 127.0.0.1:$HA_PORT"
haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
PIDS+=($!)
wait_port "$HA_PORT"
sleep 1

log "station-sim: $STATIONS stations, $RATE frames/s for ${DURATION}s, answers awaited"
"$BIN/station-sim" --host 127.0.0.1 --port "$HA_PORT" --connections "$STATIONS" \
  --pollutants "$POLLUTANTS" --mn-pattern 'STATION%05d' --mn-start 0 --rate "$RATE" \
  --duration "$DURATION" --await-reply --source-base 127.1.0.1 --source-count "$STATIONS" \
  >"$WORK/station-sim.json" 2>"$WORK/station-sim.log" &
SIM=$!
PIDS+=($SIM)

sleep "$KILL_AT"
open_a=$(curl -s "http://127.0.0.1:${DIAG_PORT[a]}/metrics" | sed -n 's/^hj212_station_connections_open //p')
log "SIGKILL to driver a (${open_a:-?} stations connected to it)"
kill -KILL "${PID[a]}"
wait "${PID[a]}" 2>/dev/null || true
sleep $((RESTART_AT - KILL_AT))
log "driver a started again"
start_driver a
wait "$SIM"
log "station-sim: $(cat "$WORK/station-sim.json")"

# Let the last deliveries arrive: until the subscriber's count stands still.
last=-1
for _ in $(seq 1 60); do
  n=$(wc -l <"$WORK/points.txt")
  [[ $n == "$last" ]] && break
  last=$n
  sleep 1
done
for d in a b; do curl -s "http://127.0.0.1:${DIAG_PORT[$d]}/metrics" >"$WORK/metrics-$d.txt" || true; done
kill -TERM "$SUB"

"$PY" - "$WORK" "$STATIONS" "$RATE" "$DURATION" "$KILL_AT" "$RESTART_AT" "${open_a:-0}" <<'PY'
import json, re, sys
w, stations, rate, duration, kill_at, restart_at, open_a = sys.argv[1:]
sim = json.load(open(f"{w}/station-sim.json"))
total, keys = 0, set()
for line in open(f"{w}/points.txt", encoding="utf-8", errors="replace"):
    topic, _, payload = line.rstrip("\n").partition(" ")
    try:
        p = json.loads(payload)
    except ValueError:
        continue
    total += 1
    keys.add((topic, p.get("time")))
def metric(d, pattern):
    s = 0.0
    try:
        for line in open(f"{w}/metrics-{d}.txt"):
            if not line.startswith("#") and re.match(pattern, line):
                s += float(line.split()[-1])
    except OSError:
        pass
    return s
dup_pattern = r"hj212_[a-z_]*dup[a-z_]*(_total)?(\{| )"
out = {
    "stations": int(stations), "rate": float(rate), "seconds": float(duration),
    "killedAt": float(kill_at), "restartedAt": float(restart_at),
    "stationsOnKilledDriver": int(float(open_a)),
    "framesSent": sim["framesSent"], "answered": sim["answered"], "unanswered": sim["unanswered"],
    "resends": sim["resends"],
    "pointsReceived": total, "distinctPoints": len(keys),
    "lost": sim["framesSent"] - len(keys),
    "duplicatesPublished": total - len(keys),
    "duplicatesSuppressed": metric("a", dup_pattern) + metric("b", dup_pattern),
    "withoutDriver": sim["withoutDriver"],
    "answerLatencyMs": sim["latencyMs"],
}
print(json.dumps(out))
PY
