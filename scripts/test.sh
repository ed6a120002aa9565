#!/usr/bin/env bash
# The whole test suite, from a fresh Debian machine: installs what it needs,
# builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh
cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
scripts/test-deployment.sh
scripts/test-sanitizers.sh
scripts/fuzz.sh
scripts/test-windows.sh
