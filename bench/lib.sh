# Shared by the benchmark scripts: a work folder, the processes started (all
# stopped at exit, the last lines of their logs shown when the script
# failed), free ports, and a mosquitto on loopback.
#
#   source "$(dirname "$0")/lib.sh"; bench_init NAME
#   PORT=$(free_port); start_mosquitto "$PORT"; some_program & PIDS+=($!)

PY=python3
if [[ -x /usr/bin/python3 ]]; then PY=/usr/bin/python3; fi

bench_init() {
  BENCH_NAME=$1
  WORK=$(mktemp -d "/tmp/hj212-$1.XXXXXX")
  PIDS=()
  KEEP=${KEEP:-0}
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local status=$?
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${PIDS[i]}" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if ((status != 0)); then
    for f in "$WORK"/*.log; do
      echo "--- last lines of $f:" >&2
      tail -n 15 "$f" >&2 || true
    done
  fi
  if [[ $KEEP == 1 ]]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi
}

# The environment the packaged systemd unit gives the driver (its
# Environment= lines, one unquoted NAME=VALUE each): the benchmarks run the
# driver as the service runs it, e.g. env "${UNIT_ENV[@]}" "$BIN/hj212-driver" ...
UNIT_ENV=()
while IFS= read -r line; do UNIT_ENV+=("$line"); done < <(
  sed -n 's/^Environment=//p' "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/packaging/hj212-driver.service")

# CPU seconds (user + system) a process has used so far.
proc_cpu() { awk -v t="$(getconf CLK_TCK)" '{print ($14+$15)/t}' "/proc/$1/stat"; }
log() { echo "[$BENCH_NAME $(date +%T)] $*" >&2; }
free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 600); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "nothing listens on port $1" >&2
  return 1
}

# bench_start_config OUT PORT STATIONS POLLUTANTS: a start configuration with
# one table, one device per station (MN STATION%05d from 0, as station-sim
# --mn-start 0 names them) and one up2011 -Rtd tag per pollutant.
bench_start_config() {
  "$PY" - "$1" "$2" "$3" "$4" "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/station-sim/sim_packets.h" <<'PY'
import json, re, sys
out, port, n, k, hdr = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
codes = re.findall(r'"(a\d{5})"', open(hdr).read())
codes += ["w9%04d" % (i + 1) for i in range(max(0, k - len(codes)))]
tags = [{"id": "v%02d" % i, "name": c, "CN": "up2011", "pollutantCode": c, "fieldType": "Rtd",
         "fixed": 2, "mod": 1.5} for i, c in enumerate(codes[:k])]
cfg = {"id": "bench", "debug": False,
       "device": {"settings": {"port": port, "bufferSize": 65536}},
       "tables": [{"id": "bench_table", "device": {"tags": tags, "settings": {"useServerTime": "dataTime"}},
                   "devices": [{"id": "dev%05d" % i, "device": {"settings": {"customID": "STATION%05d" % i}}}
                               for i in range(n)]}]}
json.dump(cfg, open(out, "w"))
PY
}

# mosquitto on 127.0.0.1:$1, its queue large enough for a benchmark's subscriber.
start_mosquitto() {
  cat >"$WORK/mosquitto.conf" <<CONF
listener $1 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 1000000
CONF
  if [[ $(id -u) -eq 0 ]]; then echo "user root" >>"$WORK/mosquitto.conf"; fi
  /usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
  PIDS+=($!)
  wait_port "$1"
}
