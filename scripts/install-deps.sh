#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, skipping those present.
# --demo: only what the demo needs (scripts/demo.sh): the build of the gateway
# and blat, lighttpd, and the SMTP server that keeps the demo's mails.
set -euo pipefail

demo_packages=(
  g++ cmake ninja-build python3 nettle-dev
  # blat's libcurl: Debian's curl source package, which dpkg-dev unpacks,
  # else the system's; OpenSSL's headers come with it.
  libcurl4-openssl-dev dpkg-dev
  lighttpd python3-aiosmtpd
)
packages=(
  g++ cmake ninja-build googletest libgtest-dev python3
  # The gateway's hashes and keyed hashes.
  nettle-dev
  # The shape of the C and C++ sources (scripts/check-format.sh).
  clang-format
  # The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizers.
  clang libclang-rt-14-dev libfuzzer-14-dev
  # The POSIX mailer (src/blat) and its tests: libcurl, a real SMTP
  # server, and openssl to make the test certificates.
  libcurl4-openssl-dev python3-aiosmtpd openssl
  # The demo and the deployment tests: the web servers, the browser, and
  # dpkg-dev for the Debian package's library dependencies and changelog
  # (and for unpacking Debian's curl source package, scripts/fetch-debian-source.sh).
  # spawn-fcgi starts fcgiwrap as Debian's init script does (without it
  # that script quietly does nothing); man-db and mandoc check the package's
  # manual pages.
  lighttpd apache2 nginx fcgiwrap spawn-fcgi chromium dpkg-dev man-db mandoc
  # Other parsers' multipart vectors (tests/multipart_vectors_test.py):
  # python-multipart's come as YAML in its Debian source package, which
  # dpkg-dev unpacks; busboy's are read by node from its npm tarball.
  python3-yaml
  # The virus scan's tests start clamd themselves, with a configuration and
  # a signature database of their own; the daemons stay stopped.
  clamav-daemon
)
# The demo needs no relay, browser or Node.js.
if [ "${1:-}" = --demo ]; then
  packages=("${demo_packages[@]}")
# Postfix is the relay that the deployment tests run under a configuration
# of their own. It would replace another mail server, so it comes only where
# there is none (every one brings /usr/sbin/sendmail).
elif dpkg-query -W -f='${Status}' postfix 2>/dev/null | grep -q "install ok installed" || [ ! -e /usr/sbin/sendmail ]; then
  packages+=(postfix)
else
  echo "install-deps: another mail server is installed; not replacing it with Postfix (its relay test is skipped)" >&2
fi
# The browser tests install playwright-core with npm; the machine's Node.js
# may come with its own npm, which Debian's would conflict with.
[ "${1:-}" = --demo ] || command -v npm >/dev/null || packages+=(nodejs npm)
# The Windows suite (scripts/test-windows.sh): the cross compiler and Wine.
# The benchmark (bench/run.sh): the floor's compiler, the measuring tools and
# the mailer's peers, installed under the same guard against starting daemons.
case "${1:-}" in
  --windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64) ;;
  --bench) packages+=(gcc libc6-dev time valgrind strace lighttpd wrk msmtp curl python3-aiosmtpd) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # Another apt-get or dpkg (an unattended upgrade, a second CI run) may
  # hold the package locks; apt waits for them this long instead of failing
  # at once. debconf's own database lock is not covered, so that step retries.
  lock_wait=600
  apt_get=(apt-get -o "DPkg::Lock::Timeout=$lock_wait")
  [ -z "$SUDO" ] || apt_get=("$SUDO" "${apt_get[@]}")
  "${apt_get[@]}" update -qq
  # The web servers' packages would start their daemons on port 80; a
  # policy-rc.d that refuses keeps them stopped (the tests start their own).
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  # Postfix unconfigured: no main.cf of the machine's own, nothing listening.
  waited=0
  until err=$(echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections 2>&1); do
    if ! grep -q "locked" <<<"$err" || [ "$waited" -ge "$lock_wait" ]; then
      echo "$err" >&2
      exit 1
    fi
    [ "$waited" -gt 0 ] || echo "install-deps: waiting for debconf's database, locked by another package run" >&2
    sleep 5
    waited=$((waited + 5))
  done
  DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
