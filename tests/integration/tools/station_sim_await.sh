#!/usr/bin/env bash
# station-sim --await-reply against a station server that answers, drops
# first transmissions and closes connections, and one that never answers.
source "$(dirname "$0")/../deploy/lib.sh"
SIM=$1
HERE=$(cd "$(dirname "$0")" && pwd)

# run MODE ARGS...: starts the answerer, runs station-sim, prints its summary.
run() {
  local mode=$1
  shift
  rm -f "$WORK/port"
  "$PY" "$HERE/answerer.py" "$WORK/port" "$mode" >"$WORK/$mode.frames" 2>"$WORK/answerer.log" &
  local pid=$!
  for _ in $(seq 1 100); do [[ -s $WORK/port ]] && break; sleep 0.1; done
  "$SIM" --host 127.0.0.1 --port "$(cat "$WORK/port")" --mn-pattern 'AW%03d' --await-reply "$@"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
field() { "$PY" -c 'import json,sys; v=json.loads(sys.argv[1]); [v:=v[k] for k in sys.argv[2].split(".")]; print(v)' "$1" "$2"; }
expect() { # SUMMARY FIELD OP VALUE
  local v
  v=$(field "$1" "$2")
  "$PY" -c "import sys; sys.exit(0 if $v $3 $4 else 1)" || fail "$2 = $v, expected $3 $4 in $1"
}

# Every frame answered at last, through dropped transmissions and closed connections.
s=$(run flaky -c 3 --count 12 --duration 0 --reply-timeout 0.3 --reconnect-delay 0.1)
echo "flaky: $s"
expect "$s" framesSent == 12
expect "$s" answered == 12
expect "$s" unanswered == 0
expect "$s" badAnswers == 0
expect "$s" disconnects '>=' 3
# 4 frames per station: frame 3 loses its first transmission, frame 2 its connection.
expect "$s" resends '>=' 6
expect "$s" latencyMs.p50 '>' 0
expect "$s" withoutDriver.outages '>=' 6
grep -q '"flag": "5"' "$WORK/flaky.frames" || fail "frames do not ask for answers (Flag=5)"
# The same frame (same QN) is what comes again.
"$PY" - "$WORK/flaky.frames" <<'PY' || fail "a resend was not the same frame"
import collections, json, sys
n = collections.Counter((r["mn"], r["qn"]) for r in map(json.loads, open(sys.argv[1])))
assert len(n) == 12 and max(n.values()) >= 2, n
PY

# Nobody answers: each frame is sent 1 + 3 times, then counted unanswered.
s=$(run silent -c 2 --count 2 --duration 0 --reply-timeout 0.2)
echo "silent: $s"
expect "$s" framesSent == 2
expect "$s" answered == 0
expect "$s" unanswered == 2
expect "$s" sends == 8
