#!/usr/bin/env bash
# Station server benchmark with station-sim (no broker): the rate at which
# 1,000 stations' packets (15 pollutants, one device each) are accepted and
# turned into points, and the resident memory of 10,000 idle stations.
#   bench/station/run.sh [build-dir]
# Environment: PORT (24212), DURATION seconds of sending (10), RATE total
# packets/s for the paced run (300000), BATCH packets per write (8),
# STATIONS (1000), IDLE (10000).
set -euo pipefail
BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/bin"
PORT=${PORT:-24212}
DURATION=${DURATION:-10}
RATE=${RATE:-300000}
BATCH=${BATCH:-8}
STATIONS=${STATIONS:-1000}
IDLE=${IDLE:-10000}
OUT=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$OUT"' EXIT

for b in station-sim bench_station_server; do
  [[ -x "$BIN/$b" ]] || { echo "missing $BIN/$b (build the targets station-sim bench_station_server)" >&2; exit 1; }
done

# run NAME SERVER_ARGS SIM_ARGS: one harness, one station-sim, both logs kept.
run() {
  local name=$1 server_args=$2 sim_args=$3
  # shellcheck disable=SC2086
  "$BIN/bench_station_server" --port "$PORT" $server_args > "$OUT/$name.server" &
  local server=$!
  sleep 1
  # shellcheck disable=SC2086
  "$BIN/station-sim" --port "$PORT" $sim_args > "$OUT/$name.sim"
  wait "$server"
}

run fast "--stations $STATIONS --seconds $((DURATION + 8))" \
  "-c $STATIONS -d $DURATION --batch $BATCH"
run paced "--stations $STATIONS --seconds $((DURATION + 5))" \
  "-c $STATIONS -d $DURATION --batch $BATCH --rate $RATE"
run idle "--stations $IDLE --seconds 25 --interval 2" "-c $IDLE --idle -d 15"

python3 - "$OUT" <<'PY'
import json, sys, os
out = sys.argv[1]
def lines(name):
    return [json.loads(l) for l in open(os.path.join(out, name)) if l.startswith("{")]
fast_sim, fast = lines("fast.sim")[-1], lines("fast.server")
paced_sim, paced = lines("paced.sim")[-1], lines("paced.server")
idle = lines("idle.server")
full = [l for l in paced if l["kind"] == "interval" and l["connections"] == paced_sim["connections"]]
steady = full[1:-1] or full
idle_full = [l for l in idle if l["kind"] == "interval" and l["connections"] >= lines("idle.sim")[-1]["connections"]]
summary = {
    "fastSim": fast_sim,
    "fastServer": fast[-1],
    "pacedSim": paced_sim,
    "pacedSteadyPointsPerSecond": round(sum(l["pointsPerSecond"] for l in steady) / max(1, len(steady))),
    "pacedServer": paced[-1],
    "idleConnections": idle_full[-1]["connections"] if idle_full else 0,
    "idleRssMB": max(l["rssMB"] for l in idle_full) if idle_full else None,
}
for k, v in summary.items():
    print(f"{k}: {json.dumps(v)}")
PY
