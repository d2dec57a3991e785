#!/usr/bin/env bash
# Two drivers at once, each with its own stations, publishing to the same
# mosquitto and subscriber: the CPU each spends per point at the same rates.
# Whatever else runs on the machine weighs on both alike, so a difference of a
# few percent between two builds or two settings shows, where runs one after
# another move by a third on a shared VM. Run it twice with A and B swapped.
#
#   bench/side_by_side.sh [BUILD_DIR]   (env: A_BIN, B_BIN = the drivers (default
#                                        BUILD_DIR's), A_CONF, B_CONF = lines added to
#                                        each one's config.yaml, e.g. 'station: {ioThreads: 2}',
#                                        STATIONS=1000 (each), POLLUTANTS=15,
#                                        RATES="1000 5000 10000" (packets/s, each), SECONDS_EACH=8)
set -euo pipefail
BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
source "$(dirname "$0")/lib.sh"
bench_init side-by-side
STATIONS=${STATIONS:-1000}
POLLUTANTS=${POLLUTANTS:-15}
RATES=${RATES:-1000 5000 10000}
SECONDS_EACH=${SECONDS_EACH:-8}
A_BIN=${A_BIN:-$BIN/hj212-driver}
B_BIN=${B_BIN:-$BIN/hj212-driver}

MQTT_PORT=$(free_port)
start_mosquitto "$MQTT_PORT"
declare -A PORT DRV
for side in A B; do
  PORT[$side]=$(free_port)
  mkdir -p "$WORK/$side"
  bench_start_config "$WORK/$side/start.json" "${PORT[$side]}" "$STATIONS" "$POLLUTANTS"
  conf=${side}_CONF
  cat >"$WORK/$side/config.yaml" <<CONF
serviceId: bench$side
project: bench
driver: {id: hj212, name: hj212}
log: {level: 3, format: json, output: stdout}
mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: $MQTT_PORT, username: ""}}
${!conf:-}
CONF
  bin=${side}_BIN
  env "${UNIT_ENV[@]}" "${!bin}" --config "$WORK/$side/" --start-config "$WORK/$side/start.json" >"$WORK/driver$side.log" 2>&1 &
  DRV[$side]=$!
  PIDS+=(${DRV[$side]})
  wait_port "${PORT[$side]}"
done
"$BIN/mqtt_probe" sub --port "$MQTT_PORT" --expect 1000000000 --idle-ms 600000 >/dev/null &
PIDS+=($!)

sim() { # PORT RATE COUNT
  "$BIN/station-sim" --host 127.0.0.1 --port "$1" --connections "$STATIONS" --pollutants "$POLLUTANTS" \
    --mn-pattern 'STATION%05d' --mn-start 0 --no-flags --rate "$2" --count "$3" --duration 0 >/dev/null
}
# The stations connect first, at a trickle.
sim "${PORT[A]}" 500 "$STATIONS"
sim "${PORT[B]}" 500 "$STATIONS"
sleep 1
echo "| packets/s (each) | A: µs of CPU per point | B | B / A |"
echo "|---|---|---|---|"
for rate in $RATES; do
  n=$((rate * SECONDS_EACH))
  sim "${PORT[A]}" "$rate" $((n + rate * 4)) &
  SA=$!
  sim "${PORT[B]}" "$rate" $((n + rate * 4)) &
  SB=$!
  sleep 2
  a0=$(proc_cpu "${DRV[A]}") b0=$(proc_cpu "${DRV[B]}")
  sleep "$SECONDS_EACH"
  a1=$(proc_cpu "${DRV[A]}") b1=$(proc_cpu "${DRV[B]}")
  wait "$SA" "$SB"
  "$PY" -c "
a = ($a1 - $a0) / $n * 1e6; b = ($b1 - $b0) / $n * 1e6
print('| %s | %.1f | %.1f | %.3f |' % ('{:,}'.format($rate), a, b, b / a if a else 0))"
done
