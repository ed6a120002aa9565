#!/usr/bin/env bash
# Fails on any tracked C or C++ source that clang-format, with the repository's
# .clang-format, would change: the shape is checked before anything is built,
# so a drift is named file by file instead of surfacing in a later review.
set -euo pipefail
cd "$(dirname "$0")/.."

git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
