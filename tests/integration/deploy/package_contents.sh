#!/usr/bin/env bash
# The Debian packages: names, dependencies (runtime libraries, never -dev
# packages), file lists, the conffile, and the systemd unit (systemd-analyze).
source "$(dirname "$0")/lib.sh"
BUILD=$1
DRIVER=$(ls "$BUILD"/packages/hj212-driver_*.deb)
TOOLS=$(ls "$BUILD"/packages/hj212-driver-tools_*.deb)

# Fields.
[[ $(dpkg-deb -f "$DRIVER" Package) == hj212-driver ]] || fail "driver package name"
[[ $(dpkg-deb -f "$TOOLS" Package) == hj212-driver-tools ]] || fail "tools package name"
for deb in "$DRIVER" "$TOOLS"; do
  deps=$(dpkg-deb -f "$deb" Depends)
  [[ -n $deps ]] || fail "$(basename "$deb"): no Depends"
  if grep -Eq -- '-dev([ ,]|$)' <<<"$deps"; then fail "$(basename "$deb") depends on -dev: $deps"; fi
  for lib in libc6 libstdc++6 libgrpc++; do
    grep -q "$lib" <<<"$deps" || fail "$(basename "$deb"): $lib missing from Depends: $deps"
  done
done
deps=$(dpkg-deb -f "$DRIVER" Depends)
for lib in adduser libmosquitto1 librabbitmq4 librdkafka1 libyaml-cpp libsystemd0; do
  grep -q "$lib" <<<"$deps" || fail "driver: $lib missing from Depends: $deps"
done

# File lists (files and links; folders left out).
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }
expected_driver=$(sort <<'LIST'
/etc/hj212-driver/config.yaml
/lib/systemd/system/hj212-driver.service
/usr/bin/hj212-driver
/usr/share/doc/hj212-driver/README.Debian
/usr/share/doc/hj212-driver/examples/haproxy/haproxy.cfg
/usr/share/doc/hj212-driver/examples/prometheus/alerts.yml
/usr/share/doc/hj212-driver/examples/prometheus/prometheus.yml
/usr/share/doc/hj212-driver/examples/start-config.json
LIST
)
expected_tools=$(sort <<'LIST'
/usr/bin/hj212-inspect
/usr/bin/platform-sim
/usr/bin/station-sim
LIST
)
diff <(echo "$expected_driver") <(files "$DRIVER") || fail "driver package file list differs (< expected, > packaged)"
diff <(echo "$expected_tools") <(files "$TOOLS") || fail "tools package file list differs (< expected, > packaged)"

# Control files: the conffile and the maintainer scripts.
mkdir -p "$WORK/control" "$WORK/root"
dpkg-deb -e "$DRIVER" "$WORK/control"
[[ $(cat "$WORK/control/conffiles") == /etc/hj212-driver/config.yaml ]] || fail "conffiles"
for s in postinst prerm postrm; do
  [[ -x $WORK/control/$s ]] || fail "$s missing or not executable"
  sh -n "$WORK/control/$s" || fail "$s: syntax"
done

# The packaged configuration spools to the service's state folder.
dpkg-deb -x "$DRIVER" "$WORK/root"
grep -Eq '^  dir: /var/lib/hj212-driver/outbox( |$)' "$WORK/root/etc/hj212-driver/config.yaml" ||
  fail "outbox.dir is not /var/lib/hj212-driver/outbox in the packaged config.yaml"

# The unit: the settings an operator relies on, then systemd's own checks.
UNIT=$WORK/root/lib/systemd/system/hj212-driver.service
while read -r line; do
  grep -qxF "$line" "$UNIT" || fail "unit lacks '$line'"
done <<'LINES'
Type=notify
ExecStart=/usr/bin/hj212-driver --config /etc/hj212-driver/
User=hj212-driver
StateDirectory=hj212-driver
Restart=on-failure
KillSignal=SIGTERM
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
CapabilityBoundingSet=
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
SystemCallFilter=@system-service
LINES
# The stop timeout leaves room for the outbox's drain (5 s by default).
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$UNIT")
[[ -n $stop && $stop -gt 5 ]] || fail "TimeoutStopSec must be above the drain time"
# systemd-analyze checks that ExecStart exists: point it at the extracted program.
mkdir -p "$WORK/unit"
sed "s|^ExecStart=/usr/bin/|ExecStart=$WORK/root/usr/bin/|" "$UNIT" >"$WORK/unit/hj212-driver.service"
if ! systemd-analyze verify --man=no "$WORK/unit/hj212-driver.service" >"$WORK/verify.log" 2>&1 ||
  [[ -s $WORK/verify.log ]]; then
  cat "$WORK/verify.log" >&2
  fail "systemd-analyze verify"
fi
systemd-analyze security --offline=yes --threshold=20 "$WORK/unit/hj212-driver.service" \
  >"$WORK/security.log" 2>&1 || fail "systemd-analyze security: $(tail -n 1 "$WORK/security.log")"
echo "ok: $(grep -o 'Overall exposure level.*' "$WORK/security.log")"
