#!/usr/bin/env bash
# Runs the whole test suite of a build folder with CTest.
set -euo pipefail
BUILD_DIR=${1:-build}
export TZ=${TZ:-Asia/Shanghai}
export HJ_CORPUS_DIR=${HJ_CORPUS_DIR:-$(cd "$(dirname "$0")/.." && pwd)/../shared/corpus}
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 600 -j "${HJ_TEST_JOBS:-2}"
