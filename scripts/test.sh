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

case "${1:-}" in
  "") ;;
  --system-curl)
    scripts/install-deps.sh
    build=build-system-curl
    cmake -S . -B "$build" -G Ninja -DTOVANEL_SYSTEM_CURL=ON
    # Only what the tests labelled blat run: the gateway, the mailers, the
    # administrator's tool, the mailer's unit tests.
    cmake --build "$build" --target tovanel tovanel-admin blat recording_blat blat_unit_tests blat_system_tests
    ctest --test-dir "$build" -L blat --output-on-failure -j "$(nproc)"
    exit 0
    ;;
  *) echo "usage: $0 [--system-curl]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
scripts/check-format.sh
cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
scripts/test-deployment.sh
scripts/test-sanitizers.sh
scripts/fuzz.sh
scripts/test-windows.sh
