#!/usr/bin/env bash
# Builds the codec fuzzer with clang (libFuzzer + ASan + UBSan) straight from
# the sources into build-fuzz/, then runs it for the given number of seconds
# (default 600). New inputs go to build-fuzz/corpus; fuzz/seeds is read only.
set -euo pipefail
SECONDS_TO_RUN=${1:-600}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${HJ_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
mkdir -p "$OUT/corpus" "$OUT/artifacts"

# The codec and what it uses: the shared foundation and the logger.
SOURCES=(
  "$ROOT"/src/common/*.cc
  "$ROOT"/src/runtime/log/*.cc
  "$ROOT"/src/station/protocol/*.cc
  "$ROOT"/fuzz/fuzz_codec.cc
)
# clang 14 cannot compile libstdc++'s std::source_location; supply it.
COMPAT=()
if ! echo '#include <source_location>
std::source_location l = std::source_location::current();' |
  clang++ -std=c++20 -x c++ -fsyntax-only - 2>/dev/null; then
  COMPAT=(-include "$ROOT/fuzz/source_location_compat.h")
fi
echo "building $OUT/fuzz_codec"
clang++ -std=c++20 "${COMPAT[@]}" -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT/src" "${SOURCES[@]}" -o "$OUT/fuzz_codec" -lfmt -lz -lpthread

export TZ=Asia/Shanghai
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "running for ${SECONDS_TO_RUN}s"
"$OUT/fuzz_codec" -max_total_time="$SECONDS_TO_RUN" -max_len=16384 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$OUT/artifacts/" "$OUT/corpus" "$ROOT/fuzz/seeds"
