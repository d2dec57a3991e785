# Helpers of the deployment tests (sourced): a temporary folder removed at
# exit, background processes stopped at exit, free ports, a mosquitto broker.
set -euo pipefail

# Debian's interpreter when present (a user's python3 on PATH may start slowly).
PY=python3
if [[ -x /usr/bin/python3 ]]; then PY=/usr/bin/python3; fi

WORK=$(mktemp -d /tmp/hj212-deploy.XXXXXX)
PIDS=()

cleanup() {
  local status=$?
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${PIDS[i]}" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if ((status != 0)); then
    for f in "$WORK"/*.log; do
      [[ -f $f ]] || continue
      echo "--- last lines of $(basename "$f"):" >&2
      tail -n 30 "$f" >&2
    done
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

free_port() {
  "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on port $1"
}

# start_mosquitto PORT: a broker on 127.0.0.1:PORT for this test.
start_mosquitto() {
  cat >"$WORK/mosquitto.conf" <<CONF
listener $1 127.0.0.1
allow_anonymous true
persistence false
CONF
  if [[ $(id -u) -eq 0 ]]; then echo "user root" >>"$WORK/mosquitto.conf"; fi
  /usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
  PIDS+=($!)
  wait_port "$1"
}

# start_config_on_port IN OUT PORT: a start configuration listening on PORT.
start_config_on_port() {
  "$PY" - "$1" "$2" "$3" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["device"]["settings"]["port"] = int(sys.argv[3])
json.dump(c, open(sys.argv[2], "w"), ensure_ascii=False)
PY
}
