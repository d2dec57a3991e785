#!/usr/bin/env bash
# The packaged driver, extracted with dpkg-deb -x, runs in standalone mode
# with the packaged config.yaml (paths and ports overridden by environment
# variables): it tells systemd it is ready only once the station port
# accepts, publishes a station's point, and serves a /metrics page that
# promtool accepts, with the last-seen time of each configured station.
source "$(dirname "$0")/lib.sh"
BUILD=$1
SRC=$2
ROOT=$WORK/root
dpkg-deb -x "$(ls "$BUILD"/packages/hj212-driver_*.deb)" "$ROOT"
dpkg-deb -x "$(ls "$BUILD"/packages/hj212-driver-tools_*.deb)" "$ROOT"

MQTT_PORT=$(free_port)
STATION_PORT=$(free_port)
DIAG_PORT=$(free_port)
start_mosquitto "$MQTT_PORT"
start_config_on_port "$ROOT/usr/share/doc/hj212-driver/examples/start-config.json" \
  "$WORK/start-config.json" "$STATION_PORT"

# A service manager's notification socket: records each message together
# with whether the station port accepted a connection at that moment.
"$PY" - "$WORK/notify.sock" "$STATION_PORT" >"$WORK/notify.txt" 2>"$WORK/notify.log" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    msg = s.recv(4096).decode()
    c = socket.socket()
    listening = c.connect_ex(("127.0.0.1", int(sys.argv[2]))) == 0
    c.close()
    for line in msg.splitlines():
        print(f"{line} listening={int(listening)}", flush=True)
PY
PIDS+=($!)
for _ in $(seq 1 50); do [[ -S $WORK/notify.sock ]] && break; sleep 0.1; done

stdbuf -oL /usr/bin/mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t 'data/#' -v >"$WORK/points.txt" &
PIDS+=($!)

mkdir -p "$WORK/state"
env NOTIFY_SOCKET="$WORK/notify.sock" \
  OUTBOX.DIR="$WORK/state/outbox" \
  MQ.MQTT.HOST=127.0.0.1 MQ.MQTT.PORT="$MQTT_PORT" \
  PPROF.HOST=127.0.0.1 PPROF.PORT="$DIAG_PORT" \
  "$ROOT/usr/bin/hj212-driver" --config "$ROOT/etc/hj212-driver/" --serviceId package-test \
  --start-config "$WORK/start-config.json" >"$WORK/driver.log" 2>&1 &
DRIVER=$!
PIDS+=($DRIVER)
wait_port "$STATION_PORT"
wait_port "$DIAG_PORT"

for _ in $(seq 1 50); do grep -q '^READY=1' "$WORK/notify.txt" && break; sleep 0.1; done
grep -qx 'READY=1 listening=1' "$WORK/notify.txt" ||
  fail "no READY=1 with the station port listening: $(cat "$WORK/notify.txt")"
[[ $(grep -c '^READY=1' "$WORK/notify.txt") -eq 1 ]] || fail "READY=1 sent more than once"

# One station (STATION00000 is in the example configuration) sends a packet.
"$ROOT/usr/bin/station-sim" --host 127.0.0.1 --port "$STATION_PORT" --connections 1 \
  --pollutants 3 --mn-pattern 'STATION%05d' --mn-start 0 --count 1 >"$WORK/station-sim.json"
for _ in $(seq 1 100); do [[ -s $WORK/points.txt ]] && break; sleep 0.1; done
grep -q '^data/default/[^ ]* {"id":"outlet_0"' "$WORK/points.txt" ||
  fail "no point of outlet_0 published: $(head -c 500 "$WORK/points.txt")"

[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$DIAG_PORT/healthz") == 200 ]] ||
  fail "/healthz is not 200"
curl -sf "http://127.0.0.1:$DIAG_PORT/metrics" >"$WORK/metrics.txt"
promtool check metrics <"$WORK/metrics.txt" >"$WORK/promtool.log" 2>&1 ||
  fail "promtool check metrics: $(cat "$WORK/promtool.log")"
# Every MN of the configuration has a last-seen series; the one that sent is recent.
configured=$("$PY" -c '
import json, sys
c = json.load(open(sys.argv[1]))
print(len({d["device"]["settings"]["customID"] for t in c["tables"] for d in t["devices"]}))' \
  "$WORK/start-config.json")
grep -qx "hj212_stations_configured $configured" "$WORK/metrics.txt" ||
  fail "hj212_stations_configured is not $configured"
[[ $(grep -c '^hj212_station_last_seen_timestamp_seconds{mn="' "$WORK/metrics.txt") -eq $configured ]] ||
  fail "not one last-seen series per configured MN"
seen=$(sed -n 's/^hj212_station_last_seen_timestamp_seconds{mn="STATION00000"} //p' "$WORK/metrics.txt")
"$PY" -c 'import sys, time; sys.exit(0 if abs(time.time() - float(sys.argv[1])) < 60 else 1)' "$seen" ||
  fail "last seen of STATION00000 is $seen"

# The packaged spool setting is in force (here under the overridden path).
[[ -d $WORK/state/outbox ]] || fail "no spool folder at OUTBOX.DIR"

kill -TERM "$DRIVER"
wait "$DRIVER" || fail "driver exit status $?"
grep -q '^STOPPING=1' "$WORK/notify.txt" || fail "no STOPPING=1"
echo "ok: $(cat "$WORK/station-sim.json")"
