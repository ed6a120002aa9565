#!/usr/bin/env bash
# Measures the gateway as a web server pays for it, whole processes side by
# side in one run, and prints a Markdown table (docs/performance.md holds one):
#   - wall time per request, with a mailer that exits at once, for a 59-byte and
#     a 4095-byte form, beside the floor (bench/floor.c) and a bare exec
#     (bench/noop.c); medians and ratios from interleaved runs
#   - instructions per request under callgrind, peak memory, system calls
#   - requests per second through lighttpd, loaded by wrk on 127.0.0.1
#   - the project's mailer beside msmtp and curl, each submitting one mail to
#     the same SMTP server on 127.0.0.1 (when the mailer is in the tree)
#
# Usage: bench/run.sh [--quick]
# Builds Release in build-bench/ and installs the Debian packages it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
[ "${1:-}" = "--quick" ] && quick=1
if [ "$quick" = 1 ]; then
  runs=150 rounds=1 wrk_seconds=2 mails=20
else
  runs=1500 rounds=5 wrk_seconds=4 mails=200
fi

# --- what the benchmark needs beyond the tests' own packages -------------------
scripts/install-deps.sh --bench

# --- build ---------------------------------------------------------------------
build=$root/build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVANEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null
mkdir -p "$build/bench"
cc -O2 -static -Wall -Wextra -o "$build/bench/noop" bench/noop.c
cc -O2 -static -Wall -Wextra -o "$build/bench/floor" bench/floor.c
cc -O2 -Wall -Wextra -o "$build/bench/harness" bench/harness.c
gateway=$build/tovanel
mailer=""
[ -x "$build/blat" ] && mailer=$build/blat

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

cgi=$work/www/cgi-bin
temp=$work/temp
mkdir -p "$cgi" "$temp"
cp "$gateway" "$cgi/tovanel"
cp "$build/bench/floor" "$cgi/floor"
cp "$build/bench/noop" "$cgi/blat"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat]\r\n"SMTP server"="127.0.0.1"\r\n' \
  >"$work/settings.reg"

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
cd "$cgi"
"${cgi_env[@]}" "$build/bench/harness" -r "$runs" -c "$temp" \
  -- floor-59 "$body59" CONTENT_LENGTH=59 ./floor \
  -- gateway-59 "$body59" CONTENT_LENGTH=59 ./tovanel \
  -- floor-4095 "$body4095" CONTENT_LENGTH=4095 ./floor \
  -- gateway-4095 "$body4095" CONTENT_LENGTH=4095 ./tovanel \
  -- exec-noop - ./blat >"$work/wall"
wall() { awk -v l="$1" '$1 == l {print $2}' "$work/wall"; }

# --- instructions, memory, system calls -----------------------------------------
instructions() {
  local program=$1 body=$2 length=$3
  "${cgi_env[@]}" CONTENT_LENGTH="$length" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    "$program" <"$body" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  rm -f "$temp"/*
}
peak_kib() {
  local program=$1 body=$2 length=$3
  "${cgi_env[@]}" CONTENT_LENGTH="$length" /usr/bin/time -v "$program" <"$body" 2>&1 >/dev/null |
    sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\).*/\1/p'
  rm -f "$temp"/*
}
syscalls() {
  local program=$1 body=$2 length=$3
  # The process itself, its child not counted: that is the mailer's cost.
  "${cgi_env[@]}" CONTENT_LENGTH="$length" strace -c -o "$work/strace" "$program" <"$body" >/dev/null
  awk '$NF == "total" {print $4}' "$work/strace"
  rm -f "$temp"/*
}
for what in gateway floor; do
  program=./tovanel
  [ "$what" = floor ] && program=./floor
  for size in 59 4095; do
    body=$work/body$size
    eval "ir_${what}_$size=$(instructions "$program" "$body" "$size")"
    eval "rss_${what}_$size=$(peak_kib "$program" "$body" "$size")"
    eval "sys_${what}_$size=$(syscalls "$program" "$body" "$size")"
  done
done
sys_noop=$("${cgi_env[@]}" strace -c -o "$work/strace" ./blat && awk '$NF == "total" {print $4}' "$work/strace")
ir_noop=$("${cgi_env[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null ./blat 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
rss_noop=$("${cgi_env[@]}" /usr/bin/time -v ./blat 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\).*/\1/p')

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
    -- curl "$work/mail.eml" /usr/bin/curl -s -S "smtp://127.0.0.1:$smtp_port" --mail-from bench@example.org \
    --mail-rcpt webmaster@example.org -T - >"$work/mail"
  mail_rows=$(awk '{printf "| %s, one mail | %.0f | %.2f |\n", $1, $2, $3}' "$work/mail")
fi
cd "$root"

# --- the table -------------------------------------------------------------------
g59=$(wall gateway-59) f59=$(wall floor-59) g4095=$(wall gateway-4095) f4095=$(wall floor-4095) noop=$(wall exec-noop)
verdict() { awk -v v="$1" -v limit="$2" -v way="$3" 'BEGIN {ok = way == "max" ? v <= limit : v >= limit; print ok ? "met" : "MISSED"}'; }
r59=$(ratio "$g59" "$f59") r4095=$(ratio "$g4095" "$f4095") rrps=$(ratio "$rps_gateway" "$rps_floor")
peak_mib=$(awk -v a="$rss_gateway_59" -v b="$rss_gateway_4095" 'BEGIN {printf "%.2f", (a > b ? a : b) / 1024}')

cat <<EOF
Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr)
Runs: $runs per command, interleaved; lighttpd: $rounds rounds of ${wrk_seconds}s each, wrk -t 2 -c 8

| per request (median wall time of the whole process) | µs | ratio to the floor | instructions | peak KiB | system calls |
| --- | ---: | ---: | ---: | ---: | ---: |
| floor, 59-byte form | $(printf %.0f "$f59") | 1.00 | $ir_floor_59 | $rss_floor_59 | $sys_floor_59 |
| gateway, 59-byte form | $(printf %.0f "$g59") | $r59 | $ir_gateway_59 | $rss_gateway_59 | $sys_gateway_59 |
| floor, 4095-byte form | $(printf %.0f "$f4095") | 1.00 | $ir_floor_4095 | $rss_floor_4095 | $sys_floor_4095 |
| gateway, 4095-byte form | $(printf %.0f "$g4095") | $r4095 | $ir_gateway_4095 | $rss_gateway_4095 | $sys_gateway_4095 |
| exec of a static do-nothing program | $(printf %.0f "$noop") | $(ratio "$noop" "$f59") | $ir_noop | $rss_noop | $sys_noop |

| through lighttpd, 59-byte form (median of $rounds) | requests/s | ratio to the floor |
| --- | ---: | ---: |
| floor | $(printf %.0f "$rps_floor") | 1.00 |
| gateway | $(printf %.0f "$rps_gateway") | $rrps |
EOF
if [ -n "$mail_rows" ]; then
  cat <<EOF

| mailer, median wall time per mail to a local SMTP server | µs | ratio to msmtp |
| --- | ---: | ---: |
$mail_rows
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
  echo "| mailer per mail no slower than msmtp | $rblat | $(verdict "$rblat" 1.0 max) |"
fi
