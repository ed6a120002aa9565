#!/usr/bin/env bash
# Measures the gateway as a web server pays for it, whole processes side by
# side in one run, and prints a Markdown table (docs/performance.md holds one):
#   - wall time per request, with a mailer that exits at once, for a 59-byte and
#     a 4095-byte form, and for the 59-byte form with every guarding and
#     convenience setting on, beside the floor (bench/floor.c) and a bare exec
#     (bench/noop.c); medians and ratios from interleaved runs
#   - the 59-byte form with the bot shield's proof of work on, a valid
#     solution each time (the used-solution file planted empty before each
#     run, so that its lock, read and write are counted)
#   - instructions per request under callgrind, peak memory, system calls
#   - requests per second through lighttpd, loaded by wrk on 127.0.0.1
#   - the project's mailer beside msmtp and curl, each submitting one mail to
#     the same SMTP server on 127.0.0.1, with its libcurl built in and with the
#     system's (TOVANEL_SYSTEM_CURL); its start (blat -h) beside a static
#     do-nothing program, also fully static; one STARTTLS mail beside curl's,
#     with the roots looked up in the system's directory and with the whole
#     bundle read; a whole submission (gateway and blat) beside its floor
#   - a form with a file of 7 MiB beside the floor that streams the same body
#     into a file
#   - the form with a file of 1 MiB with "Allowed upload types" on, and with
#     the virus scan by a clamd of the benchmark's own (one signature, its
#     own socket; freshclam never runs)
#   - with --base REV, the gateway built from commit REV beside today's, for
#     the 59-byte form
# and the gates on the figures that do not drift: instructions and system
# calls of the settings row against the plain run (and of the plain run
# against REV's).
#
# Usage: bench/run.sh [--quick | --gate] [--base REV]
#   --quick     a few seconds of each measurement, for a check
#   --gate      only instructions and system calls, and the gates on them;
#               exits 1 when one is missed
#   --base REV  also build commit REV (git archive, in a scratch directory
#               under /tmp) with the same flags, and compare with it
# Builds Release in build-bench/ and installs the Debian packages it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0 gate=0 base_rev=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --gate) gate=1 ;;
    --base)
      [ $# -ge 2 ] || { echo "bench: --base needs a commit" >&2; exit 2; }
      base_rev=$2
      shift
      ;;
    *) echo "usage: bench/run.sh [--quick | --gate] [--base REV]" >&2; exit 2 ;;
  esac
  shift
done
if [ "$quick" = 1 ]; then
  runs=150 rounds=1 wrk_seconds=2 mails=20
else
  runs=1500 rounds=5 wrk_seconds=4 mails=200
fi

# --- what the benchmark needs beyond the tests' own packages -------------------
scripts/install-deps.sh --bench

# --- build ---------------------------------------------------------------------
build=$root/build-bench
release=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVANEL_BUILD_TESTS=OFF)
cmake -S . -B "$build" "${release[@]}" >/dev/null
cmake --build "$build" >/dev/null
mkdir -p "$build/bench"
cc -O2 -static -Wall -Wextra -o "$build/bench/noop" bench/noop.c
cc -O2 -static -Wall -Wextra -o "$build/bench/floor" bench/floor.c
cc -O2 -static -Wall -Wextra -o "$build/bench/smtp-floor" bench/smtp_floor.c
cc -O2 -Wall -Wextra -o "$build/bench/harness" bench/harness.c
gateway=$build/tovanel
mailer="" mailer_system="" mailer_static=""
[ -x "$build/blat" ] && mailer=$build/blat
if [ -n "$mailer" ]; then
  # Today's link beside it: the system's shared libcurl.
  build_system=$root/build-bench-system-curl
  cmake -S . -B "$build_system" "${release[@]}" -DTOVANEL_SYSTEM_CURL=ON >/dev/null
  cmake --build "$build_system" --target blat >/dev/null
  mailer_system=$build_system/blat
  # Fully static, OpenSSL and glibc too: a figure only, never shipped (a
  # static glibc cannot load its name-service modules, and OpenSSL's
  # security updates would need a rebuild).
  if [ -f "$build/curl/curl-source.txt" ]; then
    mailer_static=$build/bench/blat-static
    c++ -static -O2 -o "$mailer_static" "$build/src/blat/CMakeFiles/blat.dir/main.cpp.o" \
      "$build/src/blat/libblat_system.a" "$build/src/blat/libblat_logic.a" "$build/libtovanel_common.a" \
      "$build/curl/build/lib/libcurl.a" -l:libssl.a -l:libcrypto.a -lpthread 2>/dev/null
  fi
fi

load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# --- the scene: a CGI directory with the gateway, the floor and the mailer -----
work=$(mktemp -d /tmp/tovanel-bench.XXXXXX)
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # BENCH_KEEP=1 leaves the scene behind for a look at its logs.
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The commit to compare with, from the repository's history, built with the
# same flags in the scratch directory, apart from this tree and its build.
base=""
if [ -n "$base_rev" ]; then
  commit=$(git -C "$root" rev-parse --verify --quiet "$base_rev^{commit}") || {
    echo "bench: $base_rev is not a commit of this repository" >&2
    exit 2
  }
  base=$(git -C "$root" rev-parse --short "$commit")
  mkdir -p "$work/base/src"
  git -C "$root" archive "$commit" | tar -x -C "$work/base/src"
  cmake -S "$work/base/src" -B "$work/base/build" "${release[@]}" >/dev/null
  cmake --build "$work/base/build" --target tovanel >/dev/null
fi

cgi=$work/www/cgi-bin
temp=$work/temp
mkdir -p "$cgi" "$temp"
cp "$gateway" "$cgi/tovanel"
[ -z "$base" ] || cp "$work/base/build/tovanel" "$cgi/tovanel-base"
cp "$build/bench/floor" "$cgi/floor"
cp "$build/bench/noop" "$cgi/blat"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat]\r\n"SMTP server"="127.0.0.1"\r\n' \
  >"$work/settings.reg"
# Every setting that guards a submission or changes its answer, each on.
sed 's/$/\r/' >"$work/settings-all.reg" <<'SETTINGS'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Public Domain\Blat]
"SMTP server"="127.0.0.1"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tovanel]
"Allowed methods"="POST"
"Submissions per minute"="1000"
"Trusted proxies"="127.0.0.1"
"Minimum free space"="1"
"Max recipients"="10"
"Honeypot field"="website_url"
"Allowed origins"="https://forms.example.org"
"Visitor address"="Reply-To"
"Max form bytes"="65536"
"Page charset"="utf-8"
SETTINGS

# Every content rule on, and the duplicate check; the form passes them all.
sed 's/$/\r/' >"$work/settings-content.reg" <<'SETTINGS'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Public Domain\Blat]
"SMTP server"="127.0.0.1"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tovanel]
"Max links"="3"
"Blocked words"="casino, free money, cheap pills, crypto offer"
"Blocked senders"="spammer@example.net, @spam.example"
"Allowed fields"="comment"
"Duplicate window"="60"
SETTINGS

# The bot shield: a solution checked and remembered on every run, with
# every content rule and the duplicate check on too.
sed 's/$/\r/' >"$work/settings-shield.reg" <<'SETTINGS'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Public Domain\Blat]
"SMTP server"="127.0.0.1"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tovanel]
"Proof of work"="on"
"Challenge lifetime"="86400"
"Max links"="3"
"Blocked words"="casino, free money, cheap pills, crypto offer"
"Blocked senders"="spammer@example.net, @spam.example"
"Allowed fields"="comment"
"Duplicate window"="60"
SETTINGS

# A form with one file of 1 MiB, kept and passed to the mailer: a PDF, so
# that the same body passes the type check of the rows that add it.
sed 's/$/\r/' >"$work/settings-upload.reg" <<'SETTINGS'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Public Domain\Blat]
"SMTP server"="127.0.0.1"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tovanel]
"Max upload bytes"="2097152"
SETTINGS
upload=$work/upload1m
/usr/bin/python3 - "$upload" <<'PYTHON'
import os, sys
head = (b"--BenchBoundary\r\nContent-Disposition: form-data; name=\"mailto\"\r\n\r\nwebmaster\r\n"
        b"--BenchBoundary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"data.pdf\"\r\n"
        b"Content-Type: application/octet-stream\r\n\r\n")
with open(sys.argv[1], "wb") as f:
    f.write(head + b"%PDF-" + os.urandom(1048576 - 5) + b"\r\n--BenchBoundary--\r\n")
PYTHON
upload_length=$(wc -c <"$upload")
upload_env=(TOVANEL_SETTINGS="$work/settings-upload.reg" "CONTENT_TYPE=multipart/form-data; boundary=BenchBoundary")
clamd_dir=$work/clamd
mkdir -m 0755 "$clamd_dir" "$clamd_dir/db"
echo "Bench.Marker:0:*:$(printf 'TOVANEL-BENCH-MARKER' | od -An -tx1 | tr -d ' \n')" >"$clamd_dir/db/bench.ndb"
cat >"$clamd_dir/clamd.conf" <<EOF
LocalSocket $clamd_dir/clamd.ctl
LocalSocketMode 666
Foreground yes
DatabaseDirectory $clamd_dir/db
TemporaryDirectory $clamd_dir
StreamMaxLength 8M
Bytecode no
EOF
{
  cat "$work/settings-upload.reg"
  printf '"Allowed upload types"="pdf, jpg, jpeg, png, gif, webp, txt, csv, docx, xlsx, odt, ods, zip"\r\n'
} >"$work/settings-upload-types.reg"
{
  cat "$work/settings-upload-types.reg"
  printf '"Virus scanner"="%s"\r\n' "$clamd_dir/clamd.ctl"
} >"$work/settings-upload-scan.reg"
upload_types_env=(TOVANEL_SETTINGS="$work/settings-upload-types.reg" "${upload_env[@]:1}")
upload_scan_env=(TOVANEL_SETTINGS="$work/settings-upload-scan.reg" "${upload_env[@]:1}")
# The same form with a file of 7 MiB, under a limit of 8 MiB.
sed 's/2097152/8388608/' "$work/settings-upload.reg" >"$work/settings-upload7.reg"
upload7=$work/upload7m
/usr/bin/python3 - "$upload7" <<'PYTHON'
import os, sys
head = (b"--BenchBoundary\r\nContent-Disposition: form-data; name=\"mailto\"\r\n\r\nwebmaster\r\n"
        b"--BenchBoundary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"data.bin\"\r\n"
        b"Content-Type: application/octet-stream\r\n\r\n")
with open(sys.argv[1], "wb") as f:
    f.write(head + os.urandom(7 * 1048576) + b"\r\n--BenchBoundary--\r\n")
PYTHON
upload7_length=$(wc -c <"$upload7")
upload7_env=(TOVANEL_SETTINGS="$work/settings-upload7.reg" "CONTENT_TYPE=multipart/form-data; boundary=BenchBoundary")

body59=$work/body59
printf 'mailto=webmaster&subject=Hello%%21&name=Bob&comment=Hi+there' >"$body59"
body4095=$work/body4095
{
  printf 'mailto=webmaster&subject=Hello%%21&name=Bob&comment='
  head -c 8192 /dev/zero | tr '\0' 'x'
} | head -c 4095 >"$body4095"
[ "$(wc -c <"$body59")" = 59 ] && [ "$(wc -c <"$body4095")" = 4095 ]

# One fixed environment, as a web server would pass it: glibc's start-up
# reads the whole environment, so instruction counts depend on it.
cgi_env=(env -i PATH=/usr/bin:/bin TEMP="$temp" TOVANEL_SETTINGS="$work/settings.reg"
  GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 SERVER_SOFTWARE=bench
  REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded)
# The settings row's request: the client behind the trusted proxy, from the
# listed origin, so that every check runs and the form is mailed.
all_env=(TOVANEL_SETTINGS="$work/settings-all.reg" REMOTE_ADDR=127.0.0.1 HTTP_X_FORWARDED_FOR=192.0.2.7
  HTTP_ORIGIN=https://forms.example.org)
content_env=(TOVANEL_SETTINGS="$work/settings-content.reg" REMOTE_ADDR=192.0.2.7)

# The settings row must be a whole submission: every setting taken (no log
# line), the answer carrying what they add, the rate file used.
cd "$cgi"
"${cgi_env[@]}" CONTENT_LENGTH=59 "${all_env[@]}" ./tovanel <"$body59" >"$work/all.page" 2>"$work/all.log"
if [ -s "$work/all.log" ] || ! grep -q "charset=utf-8" "$work/all.page" ||
  ! grep -q "Access-Control-Allow-Origin: https://forms.example.org" "$work/all.page" ||
  ! grep -q "Thank you Bob" "$work/all.page" || [ ! -f "$temp/tovanel.rate" ]; then
  echo "bench: the gateway with every setting on did not mail the form as expected:" >&2
  cat "$work/all.page" "$work/all.log" >&2
  exit 1
fi
# The content row must be mailed too, each run a first copy.
"${cgi_env[@]}" CONTENT_LENGTH=59 "${content_env[@]}" ./tovanel <"$body59" >"$work/content.page" 2>"$work/content.log"
if [ -s "$work/content.log" ] || ! grep -q "Thank you Bob" "$work/content.page" || [ ! -f "$temp/tovanel.duplicates" ]; then
  echo "bench: the gateway with every content rule on did not mail the form as expected:" >&2
  cat "$work/content.page" "$work/content.log" >&2
  exit 1
fi
# Every run starts from the same rate file: the one the gateway made, its
# counts emptied (the header is the first 32 bytes, src/guards/rate_limit.h),
# so that each run counts the first submission of its minute whatever the
# clock says, as on a site that is not under attack.
rate_size=$(wc -c <"$temp/tovanel.rate")
(
  umask 077
  head -c 32 "$temp/tovanel.rate" >"$work/tovanel.rate"
  head -c $((rate_size - 32)) /dev/zero >>"$work/tovanel.rate"
  # And from the same duplicate file, its entries emptied in the same way
  # (src/guards/duplicates.h): each run is a first copy that is looked up.
  duplicates_size=$(wc -c <"$temp/tovanel.duplicates")
  head -c 32 "$temp/tovanel.duplicates" >"$work/tovanel.duplicates"
  head -c $((duplicates_size - 32)) /dev/zero >>"$work/tovanel.duplicates"
)
# The shield row's key and its used-solution file, emptied as the rate
# file is (the header is the first 32 bytes, src/shield/pow_used.h), with one
# challenge solved: every run of it checks and remembers the same solution,
# which is then new each time.
shield=$work/shield
mkdir -p "$shield"
"${cgi_env[@]}" REQUEST_METHOD=GET QUERY_STRING=Tovanel-Challenge TOVANEL_SETTINGS="$work/settings-shield.reg" \
  ./tovanel >"$shield/challenge"
body_shield=$shield/body
PYTHONPATH=$root/tests /usr/bin/python3 - "$shield/challenge" "$body59" "$body_shield" <<'PYTHON'
import json, sys, urllib.parse
import altcha_solver
challenge = json.loads(open(sys.argv[1], "rb").read().partition(b"\r\n\r\n")[2])
form = open(sys.argv[2], "rb").read()
open(sys.argv[3], "wb").write(form + b"&altcha=" + urllib.parse.quote(altcha_solver.solved(challenge)).encode())
PYTHON
body_shield_length=$(wc -c <"$body_shield")
shield_env=(TOVANEL_SETTINGS="$work/settings-shield.reg")
"${cgi_env[@]}" CONTENT_LENGTH="$body_shield_length" "${shield_env[@]}" ./tovanel <"$body_shield" \
  >"$work/shield.page" 2>"$work/shield.log"
if [ -s "$work/shield.log" ] || ! grep -q "Thank you Bob" "$work/shield.page" || [ ! -f "$temp/tovanel.used" ]; then
  echo "bench: the gateway with the bot shield did not mail the solved form as expected:" >&2
  cat "$work/shield.page" "$work/shield.log" >&2
  exit 1
fi
(
  umask 077
  cp "$temp/tovanel.key" "$shield/tovanel.key"
  head -c 32 "$temp/tovanel.used" >"$shield/tovanel.used"
  head -c $(($(wc -c <"$temp/tovanel.used") - 32)) /dev/zero >>"$shield/tovanel.used"
)
shield_plant=(-p "$shield/tovanel.key" -p "$shield/tovanel.used" -p "$work/tovanel.duplicates")
fresh_temp() {
  rm -rf "${temp:?}"/*
  cp -p "$work/tovanel.rate" "$temp/tovanel.rate"
  cp -p "$work/tovanel.duplicates" "$temp/tovanel.duplicates"
  cp -p "$shield/tovanel.key" "$shield/tovanel.used" "$temp/"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    if /usr/bin/python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2)' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "bench: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# --- wall time ------------------------------------------------------------------
if [ "$gate" = 0 ]; then
  clamd --config-file="$clamd_dir/clamd.conf" </dev/null >"$clamd_dir/clamd.out" 2>&1 &
  clamd_pid=$!
  server_pids+=("$clamd_pid")
  for _ in $(seq 300); do
    [ -S "$clamd_dir/clamd.ctl" ] && break
    sleep 0.1
  done
  [ -S "$clamd_dir/clamd.ctl" ] || { echo "bench: clamd did not start" >&2; cat "$clamd_dir/clamd.out" >&2; exit 1; }
  # The scanned row must be a file that clamd scanned and the gateway kept.
  fresh_temp
  scan_log=$("${cgi_env[@]}" CONTENT_LENGTH="$upload_length" "${upload_scan_env[@]}" ./tovanel <"$upload" 2>&1 >/dev/null)
  [ -z "$scan_log" ] && ls "$temp"/*.files/data.pdf >/dev/null || {
    echo "bench: the scanned upload was not kept: $scan_log" >&2
    exit 1
  }
  base_command=()
  [ -z "$base" ] || base_command=(-- gateway-base-59 "$body59" CONTENT_LENGTH=59 ./tovanel-base)
  # The shield's files and the duplicate file are there for every row: the
  # others never open them.
  "${cgi_env[@]}" "$build/bench/harness" -r "$runs" -c "$temp" -p "$work/tovanel.rate" "${shield_plant[@]}" \
    -- floor-59 "$body59" CONTENT_LENGTH=59 ./floor \
    -- gateway-59 "$body59" CONTENT_LENGTH=59 ./tovanel \
    -- gateway-shield-59 "$body_shield" CONTENT_LENGTH="$body_shield_length" "${shield_env[@]}" ./tovanel \
    -- floor-4095 "$body4095" CONTENT_LENGTH=4095 ./floor \
    -- gateway-4095 "$body4095" CONTENT_LENGTH=4095 ./tovanel \
    -- gateway-all-59 "$body59" CONTENT_LENGTH=59 "${all_env[@]}" ./tovanel \
    -- gateway-content-59 "$body59" CONTENT_LENGTH=59 "${content_env[@]}" ./tovanel \
    -- floor-upload "$upload" CONTENT_LENGTH="$upload_length" ./floor \
    -- gateway-upload "$upload" CONTENT_LENGTH="$upload_length" "${upload_env[@]}" ./tovanel \
    -- gateway-upload-types "$upload" CONTENT_LENGTH="$upload_length" "${upload_types_env[@]}" ./tovanel \
    -- gateway-upload-scan "$upload" CONTENT_LENGTH="$upload_length" "${upload_scan_env[@]}" ./tovanel \
    -- floor-upload7 "$upload7" CONTENT_LENGTH="$upload7_length" ./floor \
    -- gateway-upload7 "$upload7" CONTENT_LENGTH="$upload7_length" "${upload7_env[@]}" ./tovanel \
    "${base_command[@]}" \
    -- exec-noop - ./blat >"$work/wall"
fi
wall() { awk -v l="$1" '$1 == l {print $2}' "$work/wall"; }

# --- instructions, memory, system calls -----------------------------------------
# Each takes PROGRAM BODY LENGTH [NAME=VALUE...], the assignments added to the
# fixed environment, and measures one run in the temporary directory as
# every timed run finds it.
instructions() {
  local program=$1 body=$2 length=$3
  shift 3
  fresh_temp
  "${cgi_env[@]}" CONTENT_LENGTH="$length" "$@" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    "$program" <"$body" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
peak_kib() {
  local program=$1 body=$2 length=$3
  shift 3
  fresh_temp
  "${cgi_env[@]}" CONTENT_LENGTH="$length" "$@" /usr/bin/time -v "$program" <"$body" 2>&1 >/dev/null |
    sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\).*/\1/p'
}
syscalls() {
  local program=$1 body=$2 length=$3
  shift 3
  fresh_temp
  # The process itself, its child not counted: that is the mailer's cost.
  "${cgi_env[@]}" CONTENT_LENGTH="$length" "$@" strace -c -o "$work/strace" "$program" <"$body" >/dev/null
  awk '$NF == "total" {print $4}' "$work/strace"
}
declare -A ir rss sys
measure() {
  local row=$1
  shift
  ir[$row]=$(instructions "$@")
  rss[$row]=$(peak_kib "$@")
  sys[$row]=$(syscalls "$@")
}
measure gateway-59 ./tovanel "$body59" 59
measure gateway-all-59 ./tovanel "$body59" 59 "${all_env[@]}"
measure gateway-content-59 ./tovanel "$body59" 59 "${content_env[@]}"
measure gateway-shield-59 ./tovanel "$body_shield" "$body_shield_length" "${shield_env[@]}"
[ -z "$base" ] || measure gateway-base-59 ./tovanel-base "$body59" 59
if [ "$gate" = 0 ]; then
  measure gateway-4095 ./tovanel "$body4095" 4095
  measure gateway-upload ./tovanel "$upload" "$upload_length" "${upload_env[@]}"
  measure gateway-upload-types ./tovanel "$upload" "$upload_length" "${upload_types_env[@]}"
  measure gateway-upload-scan ./tovanel "$upload" "$upload_length" "${upload_scan_env[@]}"
  measure floor-upload ./floor "$upload" "$upload_length"
  measure gateway-upload7 ./tovanel "$upload7" "$upload7_length" "${upload7_env[@]}"
  measure floor-upload7 ./floor "$upload7" "$upload7_length"
  measure floor-59 ./floor "$body59" 59
  measure floor-4095 ./floor "$body4095" 4095
  sys_noop=$("${cgi_env[@]}" strace -c -o "$work/strace" ./blat && awk '$NF == "total" {print $4}' "$work/strace")
  ir_noop=$("${cgi_env[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null ./blat 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
  rss_noop=$("${cgi_env[@]}" /usr/bin/time -v ./blat 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\).*/\1/p')
  kill "$clamd_pid"
  wait "$clamd_pid" 2>/dev/null || true
  server_pids=()
fi
rm -rf "${temp:?}"/*

# --- the gates: the figures that do not drift from run to run --------------------
verdict() { awk -v v="$1" -v limit="$2" -v way="$3" 'BEGIN {ok = way == "max" ? v <= limit : v >= limit; print ok ? "met" : "MISSED"}'; }
# What the settings add to the system calls by design: for the rate file an
# exclusive create that finds it there, the open, fstat and owner check
# (geteuid), lock, read, the write of one slot, unlock and close; and the
# free-space check's statfs.
settings_syscalls=10
rall=$(ratio "${ir[gateway-all-59]}" "${ir[gateway-59]}")
extra_sys=$((sys[gateway-all-59] - sys[gateway-59]))
# What the duplicate check adds: the duplicate file opened as the rate file
# is, locked, its header and the entry's slots read, one slot written and
# the lock released; after the mailer the lock, the slot read and its mark
# written, the unlock and the close.
content_syscalls=14
content_sys=$((sys[gateway-content-59] - sys[gateway-59]))
gates="| every setting on: instructions at most 1.10 x the plain run, 59-byte form | $rall | $(verdict "$rall" 1.10 max) |
| every setting on: at most $settings_syscalls system calls more than the plain run | +$extra_sys | $(verdict "$extra_sys" "$settings_syscalls" max) |
| every content rule on and the duplicate check: at most $content_syscalls system calls more than the plain run | +$content_sys | $(verdict "$content_sys" "$content_syscalls" max) |"
if [ -n "$base" ]; then
  rbase=$(ratio "${ir[gateway-59]}" "${ir[gateway-base-59]}")
  gates="$gates
| plain run: instructions at most 1.02 x those at $base, 59-byte form | $rbase | $(verdict "$rbase" 1.02 max) |
| plain run: no more system calls than at $base | ${sys[gateway-59]} / ${sys[gateway-base-59]} | $(verdict "${sys[gateway-59]}" "${sys[gateway-base-59]}" max) |"
fi

if [ "$gate" = 1 ]; then
  base_row=""
  [ -z "$base" ] || base_row="
| gateway at $base, 59-byte form | ${ir[gateway-base-59]} | ${rss[gateway-base-59]} | ${sys[gateway-base-59]} |"
  cat <<EOF
| per request | instructions | peak KiB | system calls |
| --- | ---: | ---: | ---: |
| gateway, 59-byte form | ${ir[gateway-59]} | ${rss[gateway-59]} | ${sys[gateway-59]} |
| gateway, 59-byte form, every setting on | ${ir[gateway-all-59]} | ${rss[gateway-all-59]} | ${sys[gateway-all-59]} |
| gateway, 59-byte form, every content rule on and the duplicate check | ${ir[gateway-content-59]} | ${rss[gateway-content-59]} | ${sys[gateway-content-59]} |$base_row
| gateway, 59-byte form and a solution, the bot shield on, every content rule and the duplicate check too | ${ir[gateway-shield-59]} | ${rss[gateway-shield-59]} | ${sys[gateway-shield-59]} |$base_row

| gate | figure | |
| --- | --- | --- |
$gates
EOF
  if grep -q MISSED <<<"$gates"; then
    exit 1
  fi
  exit 0
fi

# --- through lighttpd ------------------------------------------------------------
port=$(free_port)
cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd.log"
server.modules = ("mod_setenv", "mod_cgi")
setenv.add-environment = ("TEMP" => "$temp", "TOVANEL_SETTINGS" => "$work/settings.reg")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
EOF
printf 'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\nwrk.body = [[%s]]\n' \
  "$(cat "$body59")" >"$work/post.lua"
lighttpd -D -f "$work/lighttpd.conf" </dev/null >"$work/lighttpd.out" 2>&1 &
lighttpd_pid=$!
server_pids+=("$lighttpd_pid")
wait_for_port "$port"

load() {
  rm -f "$temp"/*
  timeout $((wrk_seconds + 30)) wrk -t 2 -c 8 -d "${wrk_seconds}s" --timeout 5s -s "$work/post.lua" \
    "http://127.0.0.1:$port/cgi-bin/$1" >"$work/wrk.out"
  if grep -q "Non-2xx\|Socket errors" "$work/wrk.out"; then
    echo "bench: errors while loading $1:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
}
# Each request of the gateway must have been a whole one, page and mail.
curl -s -d @"$body59" -H 'Content-Type: application/x-www-form-urlencoded' \
  "http://127.0.0.1:$port/cgi-bin/tovanel" | grep -q "Thank you Bob" || {
  echo "bench: the gateway behind lighttpd did not answer with its page" >&2
  exit 1
}
: >"$work/rps-floor"
: >"$work/rps-gateway"
for _ in $(seq "$rounds"); do
  load floor >>"$work/rps-floor"
  load tovanel >>"$work/rps-gateway"
done
rps_floor=$(median <"$work/rps-floor")
rps_gateway=$(median <"$work/rps-gateway")
kill "$lighttpd_pid"
wait "$lighttpd_pid" 2>/dev/null || true
server_pids=()

# --- the mailer against its peers ------------------------------------------------
mail_rows=""
if [ -n "$mailer" ]; then
  smtp_port=$(free_port)
  /usr/bin/python3 -m aiosmtpd -n -c aiosmtpd.handlers.Sink -l "127.0.0.1:$smtp_port" </dev/null >"$work/smtp.log" 2>&1 &
  server_pids+=("$!")
  wait_for_port "$smtp_port"
  printf 'Sent: Friday, December 18, 2026 13:48:43\r\nmailto = webmaster \r\ncomment = Hi there \r\n' >"$work/message.txt"
  # msmtp and curl send a file as it stands: theirs carries the headers that
  # the project's mailer writes itself.
  {
    printf 'From: bench@example.org\r\nTo: webmaster@example.org\r\nSubject: Hello!\r\n\r\n'
    cat "$work/message.txt"
  } >"$work/mail.eml"
  mkdir -p "$work/mailer"
  cd "$work/mailer"
  env -i PATH=/usr/bin:/bin HOME="$work/mailer" "$build/bench/harness" -r "$mails" -w 5 \
    -- msmtp "$work/mail.eml" /usr/bin/msmtp --host=127.0.0.1 --port="$smtp_port" --auth=off --tls=off \
    --from=bench@example.org webmaster@example.org \
    -- blat - "$mailer" "$work/message.txt" -s Hello! -t webmaster@example.org -f bench@example.org \
    -server "127.0.0.1:$smtp_port" \
    -- blat-system-curl - "$mailer_system" "$work/message.txt" -s Hello! -t webmaster@example.org \
    -f bench@example.org -server "127.0.0.1:$smtp_port" \
    -- curl "$work/mail.eml" /usr/bin/curl -s -S "smtp://127.0.0.1:$smtp_port" --mail-from bench@example.org \
    --mail-rcpt webmaster@example.org -T - >"$work/mail"
  mail_rows=$(awk '{printf "| %s, one mail | %.0f | %.2f |\n", $1, $2, $3}' "$work/mail")

  # Its start: the loader's work and libcurl's set-up, nothing sent.
  start=(-- noop - "$build/bench/noop" -- blat-h - "$mailer" -h -- blat-h-system-curl - "$mailer_system" -h)
  [ -z "$mailer_static" ] || start+=(-- blat-h-static - "$mailer_static" -h)
  "$build/bench/harness" -r "$runs" "${start[@]}" >"$work/start"

  # A whole submission, the gateway starting blat, beside its floor: the
  # floor program starting bench/smtp_floor.c, two static executions that
  # hold the same SMTP dialogue.
  mail_cgi=$work/www/cgi-mail
  mkdir -p "$mail_cgi"
  cp "$gateway" "$mail_cgi/tovanel"
  cp "$build/bench/floor" "$build/bench/smtp-floor" "$mail_cgi/"
  cp "$mailer" "$mail_cgi/blat"
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat]\r\n"SMTP server"="127.0.0.1:%s"\r\n"Sender"="bench@example.org"\r\n' \
    "$smtp_port" >"$work/settings-mail.reg"
  cd "$mail_cgi"
  fresh_temp
  "${cgi_env[@]}" CONTENT_LENGTH=59 TOVANEL_SETTINGS="$work/settings-mail.reg" ./tovanel <"$body59" >/dev/null 2>"$work/mail.log"
  grep -q "^blat: sent: " "$temp/tovanel.output" || {
    echo "bench: the gateway and blat did not mail the form:" >&2
    cat "$temp/tovanel.output" "$work/mail.log" >&2
    exit 1
  }
  SMTP_PORT=$smtp_port ./smtp-floor || { echo "bench: the SMTP floor did not send its mail" >&2; exit 1; }
  "${cgi_env[@]}" "$build/bench/harness" -r "$mails" -w 5 -c "$temp" -p "$work/tovanel.rate" \
    -- floor-mail "$body59" CONTENT_LENGTH=59 FLOOR_CHILD=./smtp-floor SMTP_PORT="$smtp_port" ./floor \
    -- gateway-mail "$body59" CONTENT_LENGTH=59 TOVANEL_SETTINGS="$work/settings-mail.reg" ./tovanel \
    >"$work/submission"

  # One STARTTLS mail to a TLS sink whose certificate a CA of the
  # benchmark's own signed. That CA goes into a copy of /etc/ssl/certs (the
  # bundle and the hashed directory, as update-ca-certificates puts it),
  # which a private mount namespace puts over the original: blat with no CA
  # file and curl with its defaults then trust it as a system root, and the
  # machine's store is never touched. Where a namespace is refused, both get
  # the CA as a file instead.
  certs=$work/certs
  mkdir -p "$certs"
  (
    cd "$certs"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -days 2 -subj "/CN=Bench CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req "${ec[@]}" -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 \
      -extfile server.ext 2>/dev/null
  )
  store=$work/store
  cp -a /etc/ssl/certs "$store"
  cp "$certs/ca.crt" "$store/bench-ca.pem"
  cat "$certs/ca.crt" >>"$store/ca-certificates.crt"
  openssl rehash "$store" 2>/dev/null
  mkdir -p "$work/tls-sink"
  /usr/bin/python3 "$root/tests/smtp_server.py" --dir "$work/tls-sink" --tls starttls --cert "$certs/server.crt" \
    --key "$certs/server.key" </dev/null >/dev/null 2>&1 &
  server_pids+=("$!")
  for _ in $(seq 200); do
    [ -f "$work/tls-sink/port" ] && break
    sleep 0.05
  done
  tls_port=$(cat "$work/tls-sink/port")
  tls_settings() {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat]\r\n"TLS"="starttls"\r\n%s' \
      "$2" >"$1"
  }
  tls_settings "$work/settings-tls.reg" ""
  tls_settings "$work/settings-tls-bundle.reg" "\"CA file\"=\"$store/ca-certificates.crt\""
  tls_settings "$work/settings-tls-ca.reg" "\"CA file\"=\"$certs/ca.crt\""
  tls_args=("$work/message.txt" -s Hello! -t webmaster@example.org -f bench@example.org -server "127.0.0.1:$tls_port")
  curl_tls=(/usr/bin/curl -s -S --ssl-reqd "smtp://127.0.0.1:$tls_port" --mail-from bench@example.org
    --mail-rcpt webmaster@example.org -T -)
  if unshare --mount --propagation private -- sh -c "mount --bind '$store' /etc/ssl/certs" 2>/dev/null; then
    tls_where="in a private mount namespace over a copy of /etc/ssl/certs that holds the benchmark's CA"
    tls_rows=(-- curl "$work/mail.eml" "${curl_tls[@]}"
      -- blat-no-ca-file - TOVANEL_SETTINGS="$work/settings-tls.reg" "$mailer" "${tls_args[@]}"
      -- blat-no-ca-file-system-curl - TOVANEL_SETTINGS="$work/settings-tls.reg" "$mailer_system" "${tls_args[@]}"
      -- blat-ca-file-whole-bundle - TOVANEL_SETTINGS="$work/settings-tls-bundle.reg" "$mailer" "${tls_args[@]}")
    # shellcheck disable=SC2016
    tls_wrap=(unshare --mount --propagation private -- sh -c 'mount --bind "$0" /etc/ssl/certs && exec "$@"' "$store")
  else
    tls_where="with the benchmark's CA as a file (no private mount namespace here)"
    tls_rows=(-- curl "$work/mail.eml" "${curl_tls[@]}" --cacert "$certs/ca.crt"
      -- blat-ca-file - TOVANEL_SETTINGS="$work/settings-tls-ca.reg" "$mailer" "${tls_args[@]}"
      -- blat-ca-file-whole-bundle - TOVANEL_SETTINGS="$work/settings-tls-bundle.reg" "$mailer" "${tls_args[@]}")
    tls_wrap=()
  fi
  cd "$work/mailer"
  env -i PATH=/usr/bin:/bin HOME="$work/mailer" "${tls_wrap[@]}" "$build/bench/harness" -r "$mails" -w 5 \
    "${tls_rows[@]}" >"$work/tls"
fi
cd "$root"

# --- the table -------------------------------------------------------------------
f59=$(wall floor-59)
row() {
  local label=$1 wall_label=$2 us ratio_to_floor
  us=$(wall "$wall_label")
  ratio_to_floor=$(ratio "$us" "$f59")
  case $wall_label in
    *-4095) ratio_to_floor=$(ratio "$us" "$(wall floor-4095)") ;;
    *-upload | *-upload-types | *-upload-scan) ratio_to_floor=$(ratio "$us" "$(wall floor-upload)") ;;
    *-upload7) ratio_to_floor=$(ratio "$us" "$(wall floor-upload7)") ;;
  esac
  echo "| $label | $(printf %.0f "$us") | $ratio_to_floor | ${ir[$wall_label]} | ${rss[$wall_label]} | ${sys[$wall_label]} |"
}
r59=$(ratio "$(wall gateway-59)" "$f59") r4095=$(ratio "$(wall gateway-4095)" "$(wall floor-4095)")
rrps=$(ratio "$rps_gateway" "$rps_floor")
peak_mib=$(printf '%s\n' "${rss[gateway-59]}" "${rss[gateway-4095]}" "${rss[gateway-all-59]}" |
  awk '$1 > most {most = $1} END {printf "%.2f", most / 1024}')
base_row=""
[ -z "$base" ] || base_row=$'\n'"$(row "gateway at $base, 59-byte form" gateway-base-59)"

cat <<EOF
Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr); load average at the start: $load_start
Runs: $runs per command, interleaved; lighttpd: $rounds rounds of ${wrk_seconds}s each, wrk -t 2 -c 8

| per request (median wall time of the whole process) | µs | ratio to the floor | instructions | peak KiB | system calls |
| --- | ---: | ---: | ---: | ---: | ---: |
$(row "floor, 59-byte form" floor-59)
$(row "gateway, 59-byte form" gateway-59)
$(row "gateway, 59-byte form, every setting on" gateway-all-59)
$(row "gateway, 59-byte form, every content rule on and the duplicate check" gateway-content-59)
$(row "gateway, 59-byte form and a solution, the bot shield on, every content rule and the duplicate check too" gateway-shield-59)$base_row
$(row "floor, 4095-byte form" floor-4095)
$(row "gateway, 4095-byte form" gateway-4095)
$(row "gateway, a form with a file of 1 MiB, kept" gateway-upload)
$(row "gateway, the same with Allowed upload types (a PDF)" gateway-upload-types)
$(row "gateway, the same, also scanned by clamd" gateway-upload-scan)
$(row "floor, the same body streamed into a file" floor-upload)
$(row "gateway, a form with a file of 7 MiB, kept" gateway-upload7)
$(row "floor, the same body streamed into a file" floor-upload7)
| exec of a static do-nothing program | $(printf %.0f "$(wall exec-noop)") | $(ratio "$(wall exec-noop)" "$f59") | $ir_noop | $rss_noop | $sys_noop |

| through lighttpd, 59-byte form (median of $rounds) | requests/s | ratio to the floor |
| --- | ---: | ---: |
| floor | $(printf %.0f "$rps_floor") | 1.00 |
| gateway | $(printf %.0f "$rps_gateway") | $rrps |
EOF
if [ -n "$mail_rows" ]; then
  us_of() { awk -v l="$1" '$1 == l {printf "%.0f", $2}' "$2"; }
  ratio_of() { awk -v a="$1" -v b="$2" '$1 == a {x = $2} $1 == b {y = $2} END {printf "%.2f", x / y}' "$3"; }
  static_row=""
  [ -z "$mailer_static" ] ||
    static_row="| blat -h, fully static (a figure only, never shipped) | $(us_of blat-h-static "$work/start") | $(ratio_of blat-h-static noop "$work/start") |"
  cat <<EOF

| mailer, median wall time per mail to a local SMTP server | µs | ratio to msmtp |
| --- | ---: | ---: |
$mail_rows

| the mailer's start (median of $runs) | µs | ratio to a static do-nothing program |
| --- | ---: | ---: |
| static do-nothing program | $(us_of noop "$work/start") | 1.00 |
| blat -h | $(us_of blat-h "$work/start") | $(ratio_of blat-h noop "$work/start") |
| blat -h, system's libcurl | $(us_of blat-h-system-curl "$work/start") | $(ratio_of blat-h-system-curl noop "$work/start") |
$static_row

| one STARTTLS mail to a local TLS sink, $tls_where (median of $mails) | µs | ratio to curl |
| --- | ---: | ---: |
$(awk '{printf "| %s | %.0f | %.2f |\n", $1, $2, $3}' "$work/tls")

| a whole submission, 59-byte form, mailed to a local SMTP server (median of $mails) | µs | ratio to the floor |
| --- | ---: | ---: |
| floor: bench/floor.c starting bench/smtp_floor.c | $(us_of floor-mail "$work/submission") | 1.00 |
| gateway starting blat | $(us_of gateway-mail "$work/submission") | $(ratio_of gateway-mail floor-mail "$work/submission") |
EOF
else
  echo
  echo "(no mailer at $build/blat: the mailer comparison was skipped)"
fi
cat <<EOF

| target | figure | |
| --- | --- | --- |
| wall time at most 1.3 x the floor, 59-byte form | $r59 | $(verdict "$r59" 1.3 max) |
| wall time at most 1.3 x the floor, 4095-byte form | $r4095 | $(verdict "$r4095" 1.3 max) |
| peak memory under 2 MiB | $peak_mib MiB | $(verdict "$peak_mib" 1.999 max) |
| through lighttpd at least 0.8 x the floor | $rrps | $(verdict "$rrps" 0.8 min) |
EOF
if [ -n "$mail_rows" ]; then
  rblat=$(awk '$1 == "blat" {printf "%.2f", $3}' "$work/mail")
  rstart=$(ratio_of blat-h noop "$work/start")
  rplain=$(ratio_of blat blat-system-curl "$work/mail")
  tls_blat=blat-no-ca-file
  grep -q "^$tls_blat " "$work/tls" || tls_blat=blat-ca-file
  rtls=$(ratio_of "$tls_blat" curl "$work/tls")
  rsubmission=$(ratio_of gateway-mail floor-mail "$work/submission")
  echo "| mailer per mail no slower than msmtp | $rblat | $(verdict "$rblat" 1.0 max) |"
  echo "| blat -h at most 3.0 x a static do-nothing program | $rstart | $(verdict "$rstart" 3.0 max) |"
  if [ -n "$mailer_static" ]; then
    rstatic=$(ratio_of blat-h-static noop "$work/start")
    echo "| blat -h fully static at most 1.3 x a static do-nothing program | $rstatic | $(verdict "$rstatic" 1.3 max) |"
  fi
  echo "| one plain mail at most 0.5 x the same with the system's libcurl | $rplain | $(verdict "$rplain" 0.5 max) |"
  echo "| one STARTTLS mail no slower than curl's | $rtls | $(verdict "$rtls" 1.0 max) |"
  echo "| a whole submission at most 2.0 x its floor | $rsubmission | $(verdict "$rsubmission" 2.0 max) |"
fi
rcontent=$(ratio "$(wall gateway-content-59)" "$(wall gateway-59)")
echo "| every content rule on and the duplicate check: wall time at most 1.10 x the plain run, 59-byte form | $rcontent | $(verdict "$rcontent" 1.10 max) |"
rshield=$(ratio "$(wall gateway-shield-59)" "$(wall gateway-59)")
echo "| the bot shield, every content rule and the duplicate check on: wall time at most 1.10 x the plain run, 59-byte form | $rshield | $(verdict "$rshield" 1.10 max) |"
rupload7=$(ratio "$(wall gateway-upload7)" "$(wall floor-upload7)")
echo "| a file of 7 MiB at most 1.15 x the floor that streams it into a file | $rupload7 | $(verdict "$rupload7" 1.15 max) |"
rtypes=$(ratio "${ir[gateway-upload-types]}" "${ir[gateway-upload]}")
wtypes=$(ratio "$(wall gateway-upload-types)" "$(wall gateway-upload)")
echo "| a file of 1 MiB with Allowed upload types: instructions at most 1.02 x without | $rtypes | $(verdict "$rtypes" 1.02 max) |"
echo "| a file of 1 MiB with Allowed upload types: wall time at most 1.02 x without | $wtypes | $(verdict "$wtypes" 1.02 max) |"
echo "$gates"
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
