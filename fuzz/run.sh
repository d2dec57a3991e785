#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (libFuzzer + ASan + UBSan) straight
# from the sources into build-fuzz/, then runs each for the given number of
# seconds (default 600):
#   fuzz/run.sh [SECONDS] [TARGET...]
# Targets: codec (frame reader, Decode, Parse), framer_keys (the frame reader
# with a key store, encrypted frames), json (the start configuration's JSON
# reader), key_file (the key file). New inputs go to build-fuzz/corpus/TARGET;
# fuzz/seeds/TARGET is read only. SECONDS=0 only builds. Exits non-zero when
# a target does not build or finds a fault.
set -euo pipefail
SECONDS_TO_RUN=${1:-600}
shift || true
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${HJ_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
ALL=(codec framer_keys json key_file)
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=("${ALL[@]}")
mkdir -p "$OUT/obj" "$OUT/artifacts"

CXX=${HJ_FUZZ_CXX:-clang++}
if command -v ccache >/dev/null; then CXX="ccache $CXX"; fi

# clang 14 cannot compile libstdc++'s std::source_location; supply it.
COMPAT=()
if ! echo '#include <source_location>
std::source_location l = std::source_location::current();' |
  clang++ -std=c++20 -x c++ -fsyntax-only - 2>/dev/null; then
  COMPAT=(-include "$ROOT/fuzz/source_location_compat.h")
fi
FLAGS=(-std=c++20 "${COMPAT[@]}" -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
  -fno-sanitize-recover=undefined -I"$ROOT/src")

# What each target is made of, beside its own file.
common=("$ROOT"/src/common/*.cc "$ROOT"/src/runtime/log/*.cc)
protocol=("${common[@]}" "$ROOT"/src/station/protocol/*.cc)
sources() {
  case "$1" in
    codec | framer_keys) echo "${protocol[@]}" ;;
    json) echo "${common[@]}" "$ROOT"/src/runtime/convert/*.cc "$ROOT"/src/station/model/*.cc ;;
    key_file) echo "${protocol[@]}" "$ROOT/src/station/keys/key_store.cc" ;;
    *)
      echo "unknown fuzz target: $1 (known: ${ALL[*]})" >&2
      return 1
      ;;
  esac
}
LIBS=(-lfmt -lz -lcrypto -lyaml-cpp -lgmpxx -lgmp -lpthread)

# Each source is compiled once (two at a time, through ccache when there is
# one, which also sees header changes) and shared by the targets.
object() {
  local rel=${1#"$ROOT"/}
  echo "$OUT/obj/${rel//\//_}.o"
}
compile() {
  $CXX $FLAGSTR -fsanitize=fuzzer-no-link -c "$1" -o "$(object "$1")"
}
declare -A want=()
for t in "${TARGETS[@]}"; do
  for s in $(sources "$t") "$ROOT/fuzz/fuzz_$t.cc"; do want[$s]=1; done
done
FLAGSTR="${FLAGS[*]}"
export -f object compile
export ROOT OUT CXX FLAGSTR
echo "compiling ${#want[@]} sources"
printf '%s\n' "${!want[@]}" | sort | xargs -P 2 -I{} bash -c 'compile "$1"' _ {}

for t in "${TARGETS[@]}"; do
  objs=()
  for s in $(sources "$t") "$ROOT/fuzz/fuzz_$t.cc"; do objs+=("$(object "$s")"); done
  echo "linking $OUT/fuzz_$t"
  clang++ "${FLAGS[@]}" -fsanitize=fuzzer "${objs[@]}" -o "$OUT/fuzz_$t" "${LIBS[@]}"
done
((SECONDS_TO_RUN > 0)) || exit 0

export TZ=Asia/Shanghai
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${TARGETS[@]}"; do
  echo "running fuzz_$t for ${SECONDS_TO_RUN}s"
  mkdir -p "$OUT/corpus/$t"
  "$OUT/fuzz_$t" -max_total_time="$SECONDS_TO_RUN" -max_len=16384 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$OUT/artifacts/$t-" "$OUT/corpus/$t" "$ROOT/fuzz/seeds/$t"
done
