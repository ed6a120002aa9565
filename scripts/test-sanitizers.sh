#!/usr/bin/env bash
# Builds the gateway, the tests and their fixtures with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test on that build: an overrun,
# a leak or undefined behaviour anywhere ends the program it happens in and
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TOVANEL_SANITIZE_BUILD:-build-sanitize}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVANEL_SANITIZE=ON -DTOVANEL_STATIC=OFF
cmake --build "$build"
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
