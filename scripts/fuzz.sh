#!/usr/bin/env bash
# Builds the fuzz targets in fuzz/ with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each from its committed seed corpus for
# a bounded time, as many at once as there are cores. A crash, an overrun, a
# leak, a failed check or an input that hangs fails the run; the input that
# did it is left in the target's folder under <build>/fuzz/run/.
#
# Usage: scripts/fuzz.sh [-t SECONDS] [TARGET...]
#   -t SECONDS  time for each target (default 60, or FUZZ_SECONDS)
#   TARGET      run only these (default: every folder in fuzz/corpus/)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
while getopts t: option; do
  case $option in
    t) seconds=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build=${TOVANEL_FUZZ_BUILD:-build-fuzz}
# No fuzz target is in blat, so it keeps the system's libcurl here rather
# than have the build make one of its own; none is in the widget either, so
# the build needs no npm.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTOVANEL_FUZZ=ON -DTOVANEL_BUILD_TESTS=OFF -DTOVANEL_STATIC=OFF -DTOVANEL_SYSTEM_CURL=ON \
  -DTOVANEL_WIDGET=OFF >/dev/null
cmake --build "$build"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for seeds in fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
fi

fuzz_one() {
  local target=$1 run="$build/fuzz/run/$1" status=0
  rm -rf "$run"
  mkdir -p "$run/corpus"
  # New inputs go to the run's own corpus; the committed seeds stay as they are.
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$run/" "$run/corpus" "fuzz/corpus/$target" >"$run/log" 2>&1 ||
    status=$?
  echo "$status" >"$run/status"
}

jobs=$(nproc)
for target in "${targets[@]}"; do
  [ -x "$build/fuzz/$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  fuzz_one "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  run="$build/fuzz/run/$target"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
  if [ "$(cat "$run/status")" = 0 ]; then
    echo "fuzz $target: ${runs:-?} inputs in ${seconds}s, nothing found"
  else
    failed=1
    echo "fuzz $target: FAILED (status $(cat "$run/status")); log and input in $run" >&2
    tail -n 40 "$run/log" >&2
  fi
done
exit $failed
