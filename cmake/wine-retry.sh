#!/bin/sh
# Runs a Windows program under Wine for ctest. Under load Wine now and then
# fails to start one: it ends at once, with an error status and nothing
# written. A test program always writes, so that case is tried again, up
# to three times in all; any other ending is the program's own.
out=$(mktemp) || exit 1
tries=0
while :; do
  tries=$((tries + 1))
  wine "$@" >"$out"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$tries" -ge 3 ]; then
    break
  fi
  echo "wine-retry: wine did not start $1 (status $status); trying again" >&2
done
cat "$out"
rm -f "$out"
exit "$status"
