#!/usr/bin/env bash
# Runs every benchmark of a build folder, one after another (they measure
# throughput, so never in parallel). Figures go to stdout.
set -uo pipefail
BUILD_DIR=${1:-build}
export TZ=${TZ:-Asia/Shanghai}
export HJ_CORPUS_DIR=${HJ_CORPUS_DIR:-$(cd "$(dirname "$0")/.." && pwd)/../shared/corpus}
status=0
for b in "$BUILD_DIR"/bin/bench_*; do
  [[ -x "$b" ]] || continue
  # The station-server harness is a server driven by bench/station/run.sh.
  [[ $(basename "$b") == bench_station_server ]] && continue
  echo "=== $(basename "$b")"
  "$b" || status=1
done
echo "=== bench/station/run.sh"
bash "$(dirname "$0")/../bench/station/run.sh" "$BUILD_DIR" || status=1
exit $status
