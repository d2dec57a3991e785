#!/usr/bin/env bash
# The driver's main job on a local default: a mosquitto broker on loopback,
# platform-sim handing out examples/start-config.json, the driver connected to
# both, and station-sim sending a few seconds of HJ 212 traffic. Prints the
# points as they arrive on data/#, then stops everything.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
SECONDS_OF_TRAFFIC=${DEMO_SECONDS:-5}
WORK=$(mktemp -d /tmp/hj212-demo.XXXXXX)
PIDS=()

cleanup() {
  local status=$?
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${PIDS[i]}" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if ((status != 0)); then
    echo "--- demo failed; last lines of the driver log:" >&2
    tail -n 20 "$WORK/driver.log" >&2 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

MQTT_PORT=$(free_port)
GRPC_PORT=$(free_port)
STATION_PORT=$(free_port)

echo "== mosquitto on 127.0.0.1:$MQTT_PORT"
cat >"$WORK/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
log_dest file $WORK/mosquitto.log
CONF
if [[ $(id -u) -eq 0 ]]; then echo "user root" >>"$WORK/mosquitto.conf"; fi
/usr/sbin/mosquitto -c "$WORK/mosquitto.conf" 2>>"$WORK/mosquitto.log" &
PIDS+=($!)
wait_port "$MQTT_PORT"

# The example start configuration, listening on a free port for the demo.
python3 - "$ROOT/examples/start-config.json" "$WORK/start-config.json" "$STATION_PORT" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["device"]["settings"]["port"] = int(sys.argv[3])
json.dump(c, open(sys.argv[2], "w"), ensure_ascii=False)
PY

echo "== platform-sim on 127.0.0.1:$GRPC_PORT with examples/start-config.json"
"$BIN/platform-sim" --listen "127.0.0.1:$GRPC_PORT" --start-config "$WORK/start-config.json" \
  </dev/null >"$WORK/platform.log" 2>&1 &
PIDS+=($!)
wait_port "$GRPC_PORT"

mkdir -p "$WORK/etc"
cat >"$WORK/etc/config.yaml" <<CONF
serviceId: demo-service
project: demo
driver:
  id: hj212
  name: hj212
driverGrpc:
  host: 127.0.0.1
  port: $GRPC_PORT
  waitTime: 1s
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
CONF

echo "== points published on data/# (topic, then the JSON point):"
stdbuf -oL /usr/bin/mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t 'data/#' -v >"$WORK/points.txt" &
PIDS+=($!)
tail -n +1 -f "$WORK/points.txt" 2>/dev/null | sed -u 's/^/  /' &
PIDS+=($!)

echo "== hj212-driver (log in the demo folder; stations on 127.0.0.1:$STATION_PORT)"
"$BIN/hj212-driver" --config "$WORK/etc/" >"$WORK/driver.log" 2>&1 &
DRIVER=$!
PIDS+=($DRIVER)
wait_port "$STATION_PORT"

echo "== station-sim: 4 stations, 2 packets/s for ${SECONDS_OF_TRAFFIC}s"
"$BIN/station-sim" --host 127.0.0.1 --port "$STATION_PORT" --connections 4 --pollutants 12 \
  --mn-pattern 'STATION%05d' --mn-start 0 --rate 2 --duration "$SECONDS_OF_TRAFFIC" >"$WORK/station-sim.json"
sleep 1

points=$(wc -l <"$WORK/points.txt")
echo "== station-sim: $(cat "$WORK/station-sim.json")"
echo "== $points points received"
kill -TERM "$DRIVER"
wait "$DRIVER" && echo "== driver stopped (exit status 0)"
grep -q '停止驱动完成' "$WORK/driver.log" && echo "== driver log: $(grep -c . "$WORK/driver.log") lines, stations closed cleanly"
if ((points == 0)); then
  echo "no points arrived" >&2
  exit 1
fi
