#!/usr/bin/env bash
# The bot shield's solving time in headless chromium for the shipped "Proof
# of work cost", at the machine's speed and under DevTools' CPU throttling
# at 4x and 6x (an emulation of phones, not a phone): prints a Markdown
# table (bench/widget_solve.py says what each row measures).
#
# Usage: bench/widget-solve.sh [--runs N]
# Builds Release in build-bench/, as bench/run.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=$PWD/build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVANEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null
TOVANEL_NODE_DIR=$build/browser-node TOVANEL_WIDGET_NODE_DIR=$build/widget-node \
  exec /usr/bin/python3 bench/widget_solve.py --gateway "$build/tovanel" --blat "$build/blat" "$@"
