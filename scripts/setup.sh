#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: when everything is
# installed it does no network work.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build make pkg-config ccache clang-format git
  # libraries
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libmosquitto-dev librabbitmq-dev librdkafka-dev
  libyaml-cpp-dev nlohmann-json3-dev libcli11-dev libboost-dev zlib1g-dev libfmt-dev
  libcpp-httplib-dev libasio-dev libgmp-dev uuid-dev libssl-dev
  # tests and benchmarks; Chromium drives the station console's browser test
  # (with a font for the Chinese texts of its screenshot); clang and libFuzzer
  # (libclang-rt-14-dev) for the fuzz targets, which the test run builds and runs briefly
  libgtest-dev libgmock-dev libbenchmark-dev python3 chromium fonts-wqy-microhei
  clang libclang-rt-14-dev
  # brokers and their command-line clients (started by the tests on loopback)
  mosquitto mosquitto-clients rabbitmq-server amqp-tools kcat
  # service integration: sd_notify, Debian packages (cpack, dpkg-shlibdeps), unit checks
  libsystemd-dev dpkg-dev file systemd curl
  # deployment checks: promtool (of prometheus) and haproxy for bench/ha.sh
  prometheus haproxy
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# The rabbitmq-server, prometheus and haproxy packages start their services when a
# service manager is present; the tests run their own instances (and only need
# promtool of prometheus), so keep the packages' services from starting.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Only promtool and the haproxy program are used; the services these packages
# enable would otherwise start at the next boot.
if [[ -d /run/systemd/system ]]; then
  for svc in prometheus haproxy; do
    if [[ " ${missing[*]} " == *" $svc "* ]]; then
      $SUDO systemctl disable --now "$svc.service" >/dev/null 2>&1 || true
    fi
  done
fi
