#!/usr/bin/env bash
# The Windows suite: cross-builds tovanel.exe and its tests with MinGW-w64
# into build-windows and runs them under Wine, in a Wine prefix of its own
# that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --windows

export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tovanel-wine.XXXXXX")
export WINEPREFIX
# Wine keeps the server's socket in a folder of /tmp named after the prefix.
server_dir=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  for dir in /tmp/wine-*/"$server_dir" /tmp/.wine-"$(id -u)"/"$server_dir"; do
    [ -d "$dir" ] || continue
    rm -rf "$dir"
    rmdir "$(dirname "$dir")" 2>/dev/null || true
  done
}
trap cleanup EXIT

# One server for the whole run spares every later program its start.
wineserver -p
wineboot -i >/dev/null 2>&1
# Wine's own TEMP and TMP would win over the ones the tests hand over.
for key in 'HKCU\Environment' 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment'; do
  for name in TEMP TMP; do
    wine reg delete "$key" /v "$name" /f >/dev/null 2>&1 || true
  done
done

cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build build-windows
ctest --test-dir build-windows --output-on-failure -j "$(nproc)"
