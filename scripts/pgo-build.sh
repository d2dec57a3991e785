#!/usr/bin/env bash
# Release build with profile-guided optimisation, in its own build folder:
#   1. builds the driver and station-sim instrumented (HJ_PGO=generate);
#   2. trains them on loopback: mosquitto, the driver in standalone mode with
#      1,000 configured stations, and station-sim sending real-time data at
#      a low and a high rate, with and without asking for answers;
#   3. builds everything (tests left out) with the profile (HJ_PGO=use).
# The profile lays the hot path (framing, parsing, conversion, the message,
# the outbox) out together and keeps the rest out of its way. Both builds are
# link-time optimised, so the compiler also inlines across those files.
#   scripts/pgo-build.sh [BUILD_DIR]   (default build-release; env JOBS,
#                                       LTO=ON|OFF link-time optimisation, default ON,
#                                       TARGETS: what the last step builds, default all)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build-release}
JOBS=${JOBS:-$(nproc)}

source "$ROOT/bench/lib.sh"
bench_init pgo-train

LTO=${LTO:-ON}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHJ_BUILD_TESTS=OFF \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION="$LTO" -DHJ_PGO=generate >/dev/null
find "$BUILD" -name '*.gcda' -delete
cmake --build "$BUILD" -j "$JOBS" --target hj212-driver station-sim

log "training"
STATIONS=1000
MQTT_PORT=$(free_port)
STATION_PORT=$(free_port)
start_mosquitto "$MQTT_PORT"
bench_start_config "$WORK/start.json" "$STATION_PORT" "$STATIONS" 15
mkdir -p "$WORK/etc"
cat >"$WORK/etc/config.yaml" <<CONF
serviceId: pgo
project: pgo
driver: {id: hj212, name: hj212}
log: {level: 3, format: json, output: stdout}
mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: $MQTT_PORT, username: ""}}
station: {reply: true}
CONF
"$BUILD/bin/hj212-driver" --config "$WORK/etc/" --start-config "$WORK/start.json" >"$WORK/driver.log" 2>&1 &
DRIVER=$!
PIDS+=($DRIVER)
wait_port "$STATION_PORT"
sim() {
  "$BUILD/bin/station-sim" --host 127.0.0.1 --port "$STATION_PORT" --mn-pattern 'STATION%05d' \
    --mn-start 0 "$@" >>"$WORK/sim.log"
}
sim --connections "$STATIONS" --no-flags --rate 2000 --duration 4
sim --connections "$STATIONS" --no-flags --rate 20000 --duration 4
sim --connections "$STATIONS" --rate 5000 --duration 3
sim --connections 200 --await-reply --rate 2000 --duration 3
# The driver writes its profile when it ends.
kill -TERM "$DRIVER"
wait "$DRIVER" || true
gcda=$(find "$BUILD" -name '*.gcda' | wc -l)
((gcda > 0)) || { echo "the training wrote no profile" >&2; exit 1; }
log "profile: $gcda files"

cmake -S "$ROOT" -B "$BUILD" -DHJ_PGO=use >/dev/null
if [[ -n ${TARGETS:-} ]]; then
  # shellcheck disable=SC2086  # a list of targets
  cmake --build "$BUILD" -j "$JOBS" --target $TARGETS
else
  cmake --build "$BUILD" -j "$JOBS"
fi
log "built $BUILD with the profile"
