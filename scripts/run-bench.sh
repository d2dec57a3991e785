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
  echo "=== $(basename "$b")"
  "$b" || status=1
done
exit $status
