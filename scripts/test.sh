#!/usr/bin/env bash
# The whole test suite, from a fresh Debian machine: installs what it needs,
# builds, and runs every test. blat links the static libcurl that the build
# makes from Debian's curl source package (docs/mailer.md).
#
# --system-curl instead builds blat with the system's shared libcurl
# (-DTOVANEL_SYSTEM_CURL=ON, in build-system-curl) and runs every test that
# runs blat against it; CI runs both.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line at the end says what ran and whether it passed, so a long log
# need not be read back to find out (set -e stops at the first failing step).
started=$SECONDS
passed=()
step=""
summary() {
  local status=$? took=$((SECONDS - started)) list
  list=$(IFS=,; echo "${passed[*]:-}")
  list=${list//,/, }
  if [ "$status" -eq 0 ]; then
    echo "test.sh: passed: ${list} ($((took / 60))m$((took % 60))s)"
  else
    echo "test.sh: FAILED at ${step:-start} (exit $status); passed before it: ${list:-nothing} ($((took / 60))m$((took % 60))s)"
  fi
}
trap summary EXIT
run() {
  step=$1
  shift
  "$@"
  passed+=("$step")
}

case "${1:-}" in
  "") ;;
  --system-curl)
    run install-deps scripts/install-deps.sh
    build=build-system-curl
    run configure cmake -S . -B "$build" -G Ninja -DTOVANEL_SYSTEM_CURL=ON
    # Only what the tests labelled blat run: the gateway, the mailers, the
    # administrator's tool, the mailer's unit tests.
    run build cmake --build "$build" --target tovanel tovanel-admin blat recording_blat blat_unit_tests blat_system_tests
    run "ctest -L blat (system libcurl)" ctest --test-dir "$build" -L blat --output-on-failure -j "$(nproc)"
    exit 0
    ;;
  *) echo "usage: $0 [--system-curl]" >&2; exit 2 ;;
esac

run install-deps scripts/install-deps.sh
run check-format scripts/check-format.sh
run configure cmake -S . -B build -G Ninja
run build cmake --build build
run ctest ctest --test-dir build --output-on-failure -j "$(nproc)"
run test-deployment scripts/test-deployment.sh
run test-sanitizers scripts/test-sanitizers.sh
run fuzz scripts/fuzz.sh
run test-windows scripts/test-windows.sh
