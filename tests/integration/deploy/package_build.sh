#!/usr/bin/env bash
# Builds the Debian packages from the programs of the build folder (cpack).
set -euo pipefail
BUILD=$1
cd "$BUILD"
rm -f packages/*.deb
cpack >cpack.log 2>&1 || { cat cpack.log >&2; exit 1; }
ls packages/hj212-driver_*.deb packages/hj212-driver-tools_*.deb
